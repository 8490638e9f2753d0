// The permission check of a checked checkout: the actor must hold write at every path whose entry
// the checkout changes (add, remove, replace, or give another kind, mode, body or target). The
// check is made of the plan each attempt applies, not of the working tree as it stood when the
// call began: a writer or a commit landing between a check and the planning would otherwise have
// the checkout change a path the check never saw change. Write at the root is checked first;
// where the actor's grants withhold write nowhere below it, every path is writable and nothing is
// checked. Otherwise only paths in the subtrees at the grants that withhold write can be refused,
// together with the co-editing sidecar directory: a sidecar carries its document's state, so
// changing one needs write at the document too. A refusal at a path the actor may not read names
// the grant that hides it instead.
//
// The check decides from the grants read when the call begins and, inside the transaction that
// applies each attempt's plan, reads the grant generation: a change of grants committed before
// that transaction (a revoke the caller saw return) moves it. The actor's grants and the read
// switch are then read again there; when they changed the attempt is lost and the next one decides
// again from the grants as they are then (a change of another actor's grants loses nothing). So it
// can run inside the exclusive transaction of a checkout's last attempt, and a revoke is honoured
// by every attempt.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/sidecar_names.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

bool at_or_below(std::string_view path, std::string_view prefix) {
  return path == prefix || prefix == "/" ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

constexpr std::string_view kOp = "check out a branch";

// The check of one actor's checkout, decided from its grants under one generation and confirmed
// inside each attempt's transaction; decided again when an attempt found the generation moved.
class GrantsCheck final : public Fs::PlanCheck {
 public:
  GrantsCheck(const Fs& fs, const WriteCtx& ctx) : fs_(fs), actor_(ctx.actor) {}

  Result<void> decide() {
    VANTREL_TRY_ASSIGN(const AclView view, fs_.acl_view());
    VANTREL_TRY_ASSIGN(grants_, acl::snapshot_grants(fs_, view.generation, actor_));
    judged_ = acl::Judged{};
    judged_.generation = view.generation;
    enforce_reads_ = view.settings.enforce_reads;
    // The whole decision rests on these three answers: while they are the same under a moved
    // generation (another actor's grants changed), the plan is judged as decided here.
    judged_.note(
        fs_, acl::Asked{acl::Asked::Kind::Below, actor_, "/", Perms{}, grants_.below_root, false});
    judged_.note(fs_, acl::Asked{acl::Asked::Kind::At, actor_, "/", grants_.at_root, {}, false});
    judged_.note(fs_, acl::Asked{acl::Asked::Kind::Reads, actor_, "", Perms{}, {}, enforce_reads_});
    VANTREL_TRY(acl::workspace_write(actor_, kOp, grants_.at_root));
    // The subtrees whose paths are judged: those at the grants that withhold write, and the
    // sidecar directory (whose entries are judged at their documents too).
    judged_subtrees_.clear();
    for (const auto& [prefix, perms] : grants_.below_root)
      if (!perms.write()) judged_subtrees_.push_back(prefix);
    if (!judged_subtrees_.empty()) judged_subtrees_.emplace_back(sidecar::kDir);
    return {};
  }

  Result<void> refresh() override {
    if (!judged_.moved) return {};
    return decide();
  }

  bool judges_paths() const override { return !judged_subtrees_.empty(); }

  Result<void> judge(MetaTxn& txn, std::vector<std::string>& changed) override {
    if (!judged_.confirm(txn).ok()) {
      return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                   "the actor's grants changed while the checkout planned");
    }
    if (judged_subtrees_.empty()) return {};
    // Judged in path order, so the refusal names the first refused path whatever order the plan
    // met them in.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::string& path : changed) {
      if (std::none_of(judged_subtrees_.begin(), judged_subtrees_.end(),
                       [&](const std::string& subtree) { return at_or_below(path, subtree); })) {
        continue;
      }
      const Perms perms = grants_.at(path);
      if (!perms.write()) return refusal(path, perms);
      if (const std::optional<std::string> document = document_of(path)) {
        const Perms at_document = grants_.at(*document);
        if (!at_document.write()) return refusal(*document, at_document);
      }
    }
    return {};
  }

 private:
  // The document a path under the sidecar directory stands for; none for any other path and for
  // a name no document could have made (it guards nothing).
  static std::optional<std::string> document_of(const std::string& path) {
    const std::optional<std::string> document = sidecar::document_guarding(path);
    if (!document) return std::nullopt;
    Result<std::string> normal = acl::normalise(*document);
    if (!normal.ok()) return std::nullopt;
    return std::move(normal).value();
  }

  // A refusal names the path, unless the actor may not read it: then the grant that decides there
  // (its nearest), which is the actor's own and tells nothing of what lies below it.
  VantrelError refusal(const std::string& path, Perms perms) const {
    bool readable = !enforce_reads_ || grants_.at(path).read();
    if (readable) {
      if (const std::optional<std::string> document = document_of(path))
        readable = grants_.at(*document).read();
    }
    if (readable) return acl::denied(actor_, kOp, path, perms);
    return acl::denied(actor_, kOp, grants_.nearest(path), perms);
  }

  const Fs& fs_;
  const std::int64_t actor_;
  acl::Judged judged_;
  acl::GrantSnapshot grants_;
  bool enforce_reads_ = false;
  std::vector<std::string> judged_subtrees_;
};

}  // namespace

Result<std::unique_ptr<Fs::PlanCheck>> Fs::checkout_check(const WriteCtx& ctx) const {
  auto check = std::make_unique<GrantsCheck>(*this, ctx);
  VANTREL_TRY(check->decide());
  return std::unique_ptr<PlanCheck>(std::move(check));
}

}  // namespace vantrel
