// The permission checks and the read filters. A check decides on the path's syntactic normal
// form, so "//secret/x" or "/secret//x/" cannot slip past a grant at "/secret", and reports the
// path as the caller gave it.
//
// A co-editing sidecar holds its document's whole text and is loaded back into the document, so
// a path under the sidecar directory is also checked at the document its name stands for: reading,
// writing or listing a sidecar needs what reading or writing the document needs.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

enum class Need { Read, Write, WriteOrPropose };

bool holds(Perms perms, Need need) {
  switch (need) {
    case Need::Read:
      return perms.read();
    case Need::Write:
      return perms.write();
    case Need::WriteOrPropose:
      return perms.write() || perms.propose();
  }
  return false;
}

// The normal form of the document whose sidecar a normalised path is (or lies under); none for any
// other path and for a name that stands for no valid path (no document could have made it).
std::optional<std::string> guarded_document(std::string_view normal) {
  std::optional<std::string> document = sidecar::document_guarding(normal);
  if (!document) return std::nullopt;
  Result<std::string> normal_document = acl::normalise(*document);
  if (!normal_document.ok()) return std::nullopt;
  return std::move(normal_document).value();
}

// What holds for actor at the normalised path under generation; judged (when given) notes it.
Result<Perms> perms_noting(const Fs& fs, acl::Judged* judged, std::uint64_t generation,
                           std::int64_t actor, std::string_view normal) {
  VANTREL_TRY_ASSIGN(const Perms perms, fs.effective_perms_under(generation, actor, normal));
  if (judged) {
    judged->note(fs,
                 acl::Asked{acl::Asked::Kind::At, actor, std::string(normal), perms, {}, false});
  }
  return perms;
}

// The check at path under a generation the caller has read; a refusal at the guarded document
// names the document. judged (when given) notes the answers it read.
Result<void> check_under(const Fs& fs, std::uint64_t generation, const WriteCtx& ctx,
                         std::string_view op, std::string_view path, Need need,
                         acl::Judged* judged) {
  VANTREL_TRY_ASSIGN(const std::string normal, acl::normalise(path));
  VANTREL_TRY_ASSIGN(const Perms perms, perms_noting(fs, judged, generation, ctx.actor, normal));
  if (!holds(perms, need)) return acl::denied(ctx.actor, op, path, perms);
  if (std::optional<std::string> document = guarded_document(normal)) {
    VANTREL_TRY_ASSIGN(const Perms at_document,
                       perms_noting(fs, judged, generation, ctx.actor, *document));
    if (!holds(at_document, need)) return acl::denied(ctx.actor, op, *document, at_document);
  }
  return {};
}

// Write at every grant of the actor below the normalised path: moving a subtree moves everything
// in it, so a grant that withholds write anywhere inside holds the whole move back.
Result<void> check_below(const Fs& fs, std::uint64_t generation, const WriteCtx& ctx,
                         std::string_view op, std::string_view normal, acl::Judged* judged) {
  VANTREL_TRY_ASSIGN(const auto below, fs.grants_below(generation, ctx.actor, normal));
  if (judged) {
    judged->note(fs, acl::Asked{acl::Asked::Kind::Below, ctx.actor, std::string(normal), Perms{},
                                below, false});
  }
  for (const auto& [prefix, perms] : below) {
    if (!perms.write()) return acl::denied(ctx.actor, op, prefix, perms);
  }
  return {};
}

// Whether the normalised path is the sidecar directory or one of its ancestors.
bool holds_sidecar_dir(std::string_view normal) {
  if (normal == "/") return true;
  return sidecar::kDir.starts_with(normal) &&
         (sidecar::kDir.size() == normal.size() || sidecar::kDir[normal.size()] == '/');
}

// Write at the document of every sidecar in the directory at dir (normalised); nothing when there
// is no such directory.
Result<void> check_sidecars_in(const Fs& fs, std::uint64_t generation, const WriteCtx& ctx,
                               std::string_view op, std::string_view dir, acl::Judged* judged) {
  Result<std::vector<DirEntry>> listed = fs.ls(dir);
  if (!listed.ok()) {
    const ErrorKind kind = listed.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::NotADirectory) return {};
    return std::move(listed).error();
  }
  for (const DirEntry& entry : listed.value()) {
    const std::optional<std::string> document = sidecar::document_of(entry.name);
    if (!document) continue;
    Result<std::string> normal_document = acl::normalise(*document);
    if (!normal_document.ok()) continue;
    VANTREL_TRY_ASSIGN(const Perms perms,
                       perms_noting(fs, judged, generation, ctx.actor, normal_document.value()));
    if (!perms.write()) return acl::denied(ctx.actor, op, normal_document.value(), perms);
  }
  return {};
}

}  // namespace

Result<void> Fs::ensure_may_write_at(const WriteCtx& ctx, std::string_view op,
                                     std::string_view path, acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  if (judged) judged->generation = generation;
  return check_under(*this, generation, ctx, op, path, Need::Write, judged);
}

Result<void> Fs::ensure_may_propose_at(const WriteCtx& ctx, std::string_view op,
                                       std::string_view path, acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  if (judged) judged->generation = generation;
  return check_under(*this, generation, ctx, op, path, Need::WriteOrPropose, judged);
}

Result<void> Fs::ensure_may_read_at(const WriteCtx& ctx, std::string_view op, std::string_view path,
                                    acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  if (judged) {
    judged->generation = view.generation;
    judged->note(*this, acl::Asked{acl::Asked::Kind::Reads,
                                   ctx.actor,
                                   std::string(),
                                   Perms{},
                                   {},
                                   view.settings.enforce_reads});
  }
  if (!view.settings.enforce_reads) return {};
  return check_under(*this, view.generation, ctx, op, path, Need::Read, judged);
}

Result<void> Fs::ensure_may_write_workspace(const WriteCtx& ctx, std::string_view op,
                                            acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  if (judged) judged->generation = generation;
  VANTREL_TRY_ASSIGN(const Perms perms, perms_noting(*this, judged, generation, ctx.actor, "/"));
  return acl::workspace_write(ctx.actor, op, perms);
}

Result<void> Fs::ensure_may_rename(const WriteCtx& ctx, std::string_view from, std::string_view to,
                                   acl::Judged* judged) const {
  constexpr std::string_view kFrom = "rename files from";
  constexpr std::string_view kTo = "rename files to";
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  if (judged) judged->generation = generation;
  VANTREL_TRY(check_under(*this, generation, ctx, kFrom, from, Need::Write, judged));
  VANTREL_TRY(check_under(*this, generation, ctx, kTo, to, Need::Write, judged));
  VANTREL_TRY_ASSIGN(const std::string normal_from, acl::normalise(from));
  VANTREL_TRY_ASSIGN(const std::string normal_to, acl::normalise(to));
  // What the subtree holds leaves every path below from and arrives at every path below to.
  VANTREL_TRY(check_below(*this, generation, ctx, kFrom, normal_from, judged));
  VANTREL_TRY(check_below(*this, generation, ctx, kTo, normal_to, judged));
  // Moving the sidecar directory (or an ancestor) takes every sidecar out of its guard; moving a
  // directory into its place makes every file in it a sidecar.
  if (holds_sidecar_dir(normal_from)) {
    // What the sidecar directory holds is part of this decision too: none of it is noted.
    if (judged) judged->pin();
    VANTREL_TRY(check_sidecars_in(*this, generation, ctx, kFrom, sidecar::kDir, judged));
  }
  if (holds_sidecar_dir(normal_to)) {
    const std::string arriving =
        (normal_from == "/" ? std::string() : normal_from) +
        std::string(sidecar::kDir.substr(normal_to == "/" ? 0 : normal_to.size()));
    if (judged) judged->pin();
    VANTREL_TRY(check_sidecars_in(*this, generation, ctx, kTo, arriving, judged));
  }
  return {};
}

Result<Fs::MoveCheck> Fs::rename_check(const WriteCtx& ctx, std::string_view from,
                                       std::string_view to, acl::Judged& judged) const {
  VANTREL_TRY_ASSIGN(const std::string normal_from, acl::normalise(from));
  VANTREL_TRY_ASSIGN(const std::string normal_to, acl::normalise(to));
  // Where the sidecar directory lies inside the moved directory, for a side whose path holds it:
  // the components of its path after that side's.
  using Parts = std::optional<std::vector<std::string_view>>;
  auto inside = [](std::string_view normal) -> Result<Parts> {
    if (!holds_sidecar_dir(normal)) return Parts();
    VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, split(sidecar::kDir));
    VANTREL_TRY_ASSIGN(const std::vector<std::string_view> above, split(normal));
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(above.size()));
    return Parts(std::move(parts));
  };
  VANTREL_TRY_ASSIGN(const Parts leaving, inside(normal_from));
  VANTREL_TRY_ASSIGN(const Parts arriving, inside(normal_to));
  acl::Judged* const confirmed = &judged;
  if (!leaving && !arriving) {
    return MoveCheck([confirmed](MetaTxn& txn, std::int64_t) { return confirmed->confirm(txn); });
  }
  // The sidecars are judged from a snapshot of the judged generation's grants, which no answer
  // noted stands for: only that generation is confirmed.
  judged.pin();
  VANTREL_TRY_ASSIGN(const acl::GrantSnapshot grants,
                     acl::snapshot_grants(*this, judged.generation, ctx.actor));
  const std::int64_t actor = ctx.actor;
  auto judge = [grants, actor](MetaTxn& txn, std::int64_t moved,
                               const std::vector<std::string_view>& parts,
                               std::string_view op) -> Result<void> {
    std::int64_t dir = moved;
    for (const std::string_view part : parts) {
      VANTREL_TRY_ASSIGN(const std::vector<DirEntry> listing, txn.list_dir(dir));
      const auto found = std::find_if(listing.begin(), listing.end(),
                                      [&](const DirEntry& e) { return e.name == part; });
      if (found == listing.end()) return {};
      dir = found->ino;
    }
    const std::int64_t one[] = {dir};
    VANTREL_TRY_ASSIGN(const std::vector<Inode> found, txn.get_inodes(one));
    if (found.empty() || found.front().kind != InodeKind::Dir) return {};
    // Its row first, as every writer of an entry in it takes it: none arrives unseen before the
    // move commits.
    VANTREL_TRY(txn.set_times(dir, std::nullopt));
    VANTREL_TRY_ASSIGN(const std::vector<DirEntry> sidecars, txn.list_dir(dir));
    for (const DirEntry& entry : sidecars) {
      const std::optional<std::string> document = sidecar::document_of(entry.name);
      if (!document) continue;
      Result<std::string> normal_document = acl::normalise(*document);
      if (!normal_document.ok()) continue;
      const Perms perms = grants.at(normal_document.value());
      if (!perms.write()) return acl::denied(actor, op, normal_document.value(), perms);
    }
    return {};
  };
  MoveCheck check = [confirmed, judge, leaving, arriving](MetaTxn& txn,
                                                          std::int64_t moved) -> Result<void> {
    VANTREL_TRY(confirmed->confirm(txn));
    if (leaving) VANTREL_TRY(judge(txn, moved, *leaving, "rename files from"));
    if (arriving) VANTREL_TRY(judge(txn, moved, *arriving, "rename files to"));
    return {};
  };
  return check;
}

Result<void> Fs::ensure_registered(const WriteCtx& ctx) const {
  VANTREL_TRY_ASSIGN(const std::optional<Actor> actor, meta->get_actor(ctx.actor));
  if (actor) return {};
  return VantrelError::NotFound(fmt("actor {}", ctx.actor));
}

Result<Perms> Fs::checked_perms(std::int64_t actor, std::string_view path) const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  return checked_perms_under(generation, actor, path);
}

Result<Perms> Fs::checked_perms_under(std::uint64_t generation, std::int64_t actor,
                                      std::string_view path, acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::string normal, acl::normalise(path));
  VANTREL_TRY_ASSIGN(Perms perms, perms_noting(*this, judged, generation, actor, normal));
  if (std::optional<std::string> document = guarded_document(normal)) {
    VANTREL_TRY_ASSIGN(const Perms at_document,
                       perms_noting(*this, judged, generation, actor, *document));
    perms.bits &= at_document.bits;
  }
  return perms;
}

Result<std::optional<Suggestion>> Fs::get_suggestion_as(const WriteCtx& ctx,
                                                        std::int64_t id) const {
  // The path to check comes from the suggestion, so it is read first; an unreadable one answers
  // exactly as a missing one.
  VANTREL_TRY_ASSIGN(std::optional<Suggestion> found, meta->get_suggestion(id));
  if (!found) return found;
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, found->path));
  if (!readable) return std::optional<Suggestion>();
  return found;
}

Result<bool> Fs::may_read_under(const AclView& view, const WriteCtx& ctx,
                                std::string_view path) const {
  if (!view.settings.enforce_reads) return true;
  Result<std::string> normal = acl::normalise(path);
  if (!normal.ok()) return false;
  VANTREL_TRY_ASSIGN(const Perms perms,
                     effective_perms_under(view.generation, ctx.actor, normal.value()));
  if (!perms.read()) return false;
  if (std::optional<std::string> document = guarded_document(normal.value())) {
    VANTREL_TRY_ASSIGN(const Perms at_document,
                       effective_perms_under(view.generation, ctx.actor, *document));
    return at_document.read();
  }
  return true;
}

}  // namespace vantrel
