// ObjectMemo: the history objects one call that switches the working tree (a checkout, a merge, a
// resync) read from the content store while planning, kept across the call's attempts. An attempt
// that plans inside an exclusive transaction takes them from here, so that transaction waits on
// the content store only for what changed since the attempt before it; attempts that run beside
// writers read afresh and only record (a race staged at a read sees each planning). Objects never
// change once stored, so nothing kept goes stale. One memo belongs to one call on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/hash.h"
#include "core/result.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel {

class Fs;

class ObjectMemo {
 public:
  // From now on, reads are taken from what was kept where they can be.
  void serve() { serving_ = true; }
  bool serving() const { return serving_; }

  Result<std::shared_ptr<const Tree>> tree(const Fs& fs, const Hash& hash);
  Result<Commit> commit(const Fs& fs, const Hash& hash);
  // A manifest's total and a link object's target text, when kept and served.
  std::optional<std::uint64_t> size(const Hash& manifest) const;
  const std::string* target(const Hash& link) const;
  void keep_size(const Hash& manifest, std::uint64_t size) {
    sizes_.insert_or_assign(manifest, size);
  }
  void keep_target(const Hash& link, const std::string& target) {
    targets_.insert_or_assign(link, target);
  }

 private:
  bool serving_ = false;
  std::unordered_map<Hash, std::shared_ptr<const Tree>> trees_;
  std::unordered_map<Hash, Commit> commits_;
  std::unordered_map<Hash, std::uint64_t> sizes_;
  std::unordered_map<Hash, std::string> targets_;
};

}  // namespace vantrel
