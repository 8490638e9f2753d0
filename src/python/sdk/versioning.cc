// The workspace handle's versioning operations: the engine's, plus their change-feed events.
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "python/sdk/workspace.h"

namespace vantrel::sdk {

// Logs only the author; the message reaches the change feed through the event below, not the log.
Result<Hash> Workspace::commit(std::string_view author, std::string_view message) const {
  log::emit(log::Level::Info, "commit", {{"author", author}});
  VANTREL_TRY_ASSIGN(Hash hash, fs.commit(author, message));
  // The unattributed commit's event has neither actor nor session. Because VANTREL_TRY_ASSIGN
  // returns early on failure, the event is appended only after fs.commit has produced a hash.
  emit(std::nullopt, std::nullopt, "commit", "/", message);
  return hash;
}

Result<Hash> Workspace::commit_as(const WriteCtx& ctx, std::string_view author,
                                  std::string_view message) const {
  log::emit(log::Level::Info, "commit_as", {{"author", author}});
  VANTREL_TRY_ASSIGN(Hash hash, fs.commit_as(ctx, author, message));
  // Unlike commit, the event carries the context's actor and session.
  emit(ctx.actor, ctx.session, "commit", "/", message);
  return hash;
}

Result<void> Workspace::create_branch_as(const WriteCtx& ctx, std::string_view name) const {
  VANTREL_TRY(fs.create_branch_as(ctx, name));
  emit(ctx.actor, ctx.session, "branch", "/", name);
  return {};
}

Result<void> Workspace::checkout_as(const WriteCtx& ctx, std::string_view branch) const {
  VANTREL_TRY(fs.checkout_as(ctx, branch));
  emit(ctx.actor, ctx.session, "checkout", "/", branch);
  return {};
}

Result<MergeOutcome> Workspace::merge(const Hash& theirs, std::string_view author,
                                      std::string_view message) const {
  // The hash is passed straight to the engine; no name lookup and no log line.
  return fs.merge(theirs, author, message);
}

Result<MergeOutcome> Workspace::merge_branch(std::string_view branch, std::string_view author,
                                             std::optional<std::string_view> message) const {
  log::emit(log::Level::Info, "merge_branch", {});
  // With no message, branch "dev" gives the text "merge dev"; a given message, even an empty one,
  // is used as it is.
  const std::string text = message ? std::string(*message) : fmt("merge {}", branch);
  VANTREL_TRY_ASSIGN(auto branches, fs.list_branches());
  // Linear scan of the listed pairs; the first exact, case-sensitive name match is merged by the
  // hash listed with it at this moment.
  for (const auto& [name, hash] : branches) {
    if (name == branch) return fs.merge(hash, author, text);
  }
  // Reached when no listed name equals branch, including when the list is empty.
  return VantrelError::NotFound(fmt("branch {}", branch));
}

}  // namespace vantrel::sdk
