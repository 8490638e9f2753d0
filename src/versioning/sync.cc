// The object and branch primitives that synchronisation between workspaces builds on.
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/types.h"
#include "versioning/take_back.h"

namespace vantrel {

Result<Bytes> Fs::get_object(const Hash& hash) const {
  return content->get(hash);
}

Result<std::optional<Hash>> Fs::branch_head(std::string_view name) const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> value, meta->get_ref(name));
  if (!value) return std::optional<Hash>();
  return Hash::from_hex(*value);
}

Result<bool> Fs::cas_branch(std::string_view name, const std::optional<Hash>& expected,
                            const Hash& next, versioning::TakeBack* taken) const {
  VANTREL_TRY(engine::validate_ref_name(name));
  std::optional<versioning::TakeBack> own;
  if (taken == nullptr) taken = &own.emplace(*this, "branch move");
  VANTREL_TRY(taken->add(next));
  std::optional<std::string> expected_hex;
  if (expected) expected_hex = expected->to_hex();
  // Dated again before the transaction, so that the one inside it asks the store nothing unless
  // the transaction waited long at its start.
  VANTREL_TRY(taken->confirm());
  VANTREL_TRY(engine::detail::checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
  VANTREL_TRY_ASSIGN(bool moved, txn->cas_ref(name, expected_hex, next.to_hex()));
  if (!moved) {
    (void)txn->rollback();
    return false;
  }
  // Dated again right before the commit: the transaction may have waited at its start.
  VANTREL_TRY(taken->confirm_at_commit());
  VANTREL_TRY(engine::detail::checkpoint());
  VANTREL_TRY(txn->commit());
  VANTREL_TRY(mirror_refs_post_commit());
  return true;
}

}  // namespace vantrel
