// The attributed forms of the versioning operations: the context's actor must be registered and
// hold the permission the operation needs before anything else is read.
#include <string>
#include <vector>

#include "core/engine.h"
#include "identity/acl.h"
#include "versioning/history.h"

namespace vantrel {

Result<Hash> Fs::commit_as(const WriteCtx& ctx, std::string_view author,
                           std::string_view message) const {
  VANTREL_TRY(ensure_registered(ctx));
  // The commit lands only while the grants that allowed it still hold in its transaction.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<Hash> {
    VANTREL_TRY(ensure_may_write_workspace(ctx, "commit", &judged));
    return commit(author, message, judged.confirming());
  });
}

Result<void> Fs::create_branch_as(const WriteCtx& ctx, std::string_view name) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_workspace(ctx, "create a branch", &judged));
    return create_branch(name, judged.confirming());
  });
}

Result<void> Fs::checkout_as(const WriteCtx& ctx, std::string_view branch) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(const std::unique_ptr<PlanCheck> check, checkout_check(ctx));
  return checkout_checked(branch, check.get());
}

Result<std::vector<DiffEntry>> Fs::diff_as(const WriteCtx& ctx, std::string_view from,
                                           std::string_view to) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(std::vector<DiffEntry> entries, diff(from, to));
  return retain_readable(ctx, std::move(entries),
                         [](const DiffEntry& e) -> std::string_view { return e.path; });
}

Result<std::string> Fs::diff_file_as(const WriteCtx& ctx, std::string_view from,
                                     std::string_view to, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<std::string> {
    VANTREL_TRY(ensure_may_read_at(ctx, "diff", path, &judged));
    return diff_file(from, to, path);
  });
}

}  // namespace vantrel
