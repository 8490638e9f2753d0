/*
 * Keeps a byte-bounded map from a (dir, cookie) pair to a name, with an age list holding the order
 * entries were last noted. bind adds or refreshes an entry, then forgets the oldest ones until the
 * total fits; find reads an entry under the same lock.
 */
#include "nfs/listing_cookies.h"

namespace vantrel::nfs {

bool ListingCookies::bind(std::int64_t dir, std::uint64_t cookie, std::string_view name) {
  const std::size_t cost = name.size() + kOverhead;
  std::lock_guard lock(mu_);
  const Key key{dir, cookie};
  auto it = names_.find(key);
  if (it != names_.end()) {
    if (it->second.name != name) return false;
    // Binding the same name again moves the key to the newest end, so it is forgotten last.
    ages_.splice(ages_.end(), ages_, it->second.age);
  } else {
    // For example, with max_bytes_ of 100, a 10-byte name costs 106 and is never kept.
    if (cost > max_bytes_) return true;  // too large to keep: the cookie decodes itself
    ages_.push_back(key);
    names_.emplace(key, Noted{std::string(name), std::prev(ages_.end())});
    bytes_ += cost;
  }
  while (bytes_ > max_bytes_ && !ages_.empty())
    forget_oldest_locked();
  return true;
}

std::optional<std::string> ListingCookies::find(std::int64_t dir, std::uint64_t cookie) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(Key{dir, cookie});
  if (it == names_.end()) return std::nullopt;
  return it->second.name;
}

std::size_t ListingCookies::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void ListingCookies::forget_oldest_locked() {
  auto it = names_.find(ages_.front());
  // Subtracts the same cost bind added, so bytes_ stays the sum over the kept entries.
  bytes_ -= it->second.name.size() + kOverhead;
  names_.erase(it);
  ages_.pop_front();
}

}  // namespace vantrel::nfs
