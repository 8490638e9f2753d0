#include "core/metadata.h"

namespace vantrel {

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
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> ino, lookup(parent, name));
  if (!ino) return std::optional<Inode>();
  return get_inode(*ino);
}

Result<std::optional<std::int64_t>> MetaTxn::parent_of(std::int64_t /*ino*/) {
  return std::optional<std::int64_t>();
}

}  // namespace vantrel
