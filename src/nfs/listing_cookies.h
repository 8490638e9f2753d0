// ListingCookies: where each cookie a directory listing handed out stands in name order. A
// listing resumes after the name its cookie was handed out for, so an entry renamed or removed
// between two pages moves neither the listing's place nor what follows it.
//
// Bounded by bytes, the least recently noted cookies forgotten first: a client resumes from a
// cookie of the page it was just sent. A forgotten cookie is decoded from itself by the caller
// (it names its inode and a hash of its name), which finds its place while the entry keeps that
// name. A noted cookie never stands for another name while it is kept.
//
// Threads: any; every method takes the one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::nfs {

class ListingCookies {
 public:
  explicit ListingCookies(std::size_t max_bytes = std::size_t{16} << 20) : max_bytes_(max_bytes) {}

  // Notes that cookie, handed out in dir, stands after name; true when it does (noted now, or
  // before for that same name). False when it is kept for another name: a cookie handed out once
  // keeps its place while it is kept, so the caller hands out another one for this name.
  bool bind(std::int64_t dir, std::uint64_t cookie, std::string_view name);
  // The name cookie stands after in dir, while it is kept.
  std::optional<std::string> find(std::int64_t dir, std::uint64_t cookie) const;

  std::size_t bytes() const;

 private:
  struct Key {
    std::int64_t dir;
    std::uint64_t cookie;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.cookie * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(k.dir));
    }
  };
  struct Noted {
    std::string name;
    std::list<Key>::iterator age;
  };
  // What one noted cookie costs besides its name: the map node, the age list node, the string.
  static constexpr std::size_t kOverhead = 96;

  void forget_oldest_locked();

  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Noted, KeyHash> names_;
  std::list<Key> ages_;  // least recently noted first
  std::size_t bytes_ = 0;
};

}  // namespace vantrel::nfs
