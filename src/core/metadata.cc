#include "core/metadata.h"

namespace vantrel {

namespace {
// Re-reads of an entry whose inode went between the two reads, before it answers as missing.
constexpr int kLookupPasses = 16;
}  // namespace

Result<void> MetadataStore::ping() {
  VANTREL_TRY(schema_version());
  return ok();
}

Result<std::string> MetadataStore::backup_to(const std::string& /*dest*/) {
  return VantrelError::InvalidArgument(
      "this metadata backend has no built-in backup; use the backend's own tooling (for "
      "Postgres: pg_dump, or continuous archiving/PITR)");
}

Result<std::unique_ptr<MetaTxn>> MetadataStore::begin_exclusive() {
  return begin();
}

Result<std::optional<Inode>> MetadataStore::lookup_inode(std::int64_t parent,
                                                         std::string_view name) {
  // The entry and its inode are two reads: an inode gone in between was replaced (the entry names
  // another now) or is one the entry was left naming by an earlier fault (the entry stands for no
  // file). Inode numbers are never reused, so the second read tells which.
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> ino, lookup(parent, name));
  for (int pass = 1; ino; ++pass) {
    VANTREL_TRY_ASSIGN(std::optional<Inode> inode, get_inode(*ino));
    if (inode || pass == kLookupPasses) return inode;
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> now, lookup(parent, name));
    if (now == ino) return std::optional<Inode>();
    ino = now;
  }
  return std::optional<Inode>();
}

Result<std::optional<std::int64_t>> MetaTxn::parent_of(std::int64_t /*ino*/) {
  return std::optional<std::int64_t>();
}

Result<std::optional<std::string>> MetaTxn::read_config(std::string_view key) {
  return get_config(key);
}

}  // namespace vantrel
