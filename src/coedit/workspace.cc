// Loading, opening and checkpointing flat co-editing documents in the workspace.
//
// A document remembers the body it last agreed with (its base: content hash, digest, and a state
// holding that text). A checkpoint finds the file's current content; when it differs from the base,
// what was written outside the session is merged into the document first: a base document that
// holds the base's text and shares the document's history is edited to the file's text, and its
// state applied to the document. The text then lands as a compare-and-set against the body it was
// merged with, so a write that slips in between is refused, never overwritten.
//
// Every document of a path is a peer of every other: the state another one landed (perhaps with
// the same body: held text, formats, embeds) is taken in before this one replaces it, and when it
// was landed with another body, merging starts from it, never from this document's older base,
// which would insert its text again. The landing holds only while the sidecar is still the one
// taken in: a peer that landed in between (another handle, another process) is taken in too, and
// the landing tried again. Opening is no different: a stored state the file has moved on from is
// edited to the file's text, as a checkpoint merges a plain write, and never replaced by a rebuild
// whose ids its clients do not know; what it made is kept beside the workspace (opened_state.h),
// not in it, and read by every road that reads the stored state.
#include "coedit/workspace.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "coedit/file_body.h"
#include "coedit/live_hooks.h"
#include "coedit/opened_state.h"
#include "coedit/peer_state.h"
#include "coedit/sidecar.h"
#include "coedit/started_rows.h"
#include "coedit/state_files.h"
#include "coedit/sync.h"
#include "core/blame.h"
#include "core/chunk.h"
#include "core/format.h"
#include "core/text.h"
#include "identity/acl.h"
#include "platform/crdt/update.h"

namespace vantrel {

using attribution::BlameMap;
using attribution::BlameRun;
using coedit::CoeditBase;
using coedit::CoeditDoc;

namespace {

using coedit::detail::FileBody;
using coedit::detail::read_versioned;
using coedit::detail::StoredState;

// Whether a stored state carries on the history of the document whose base state is `base`: it
// holds all of it. (Another history of the same text would bring that text in a second time.)
// `alike`, when given, receives whether every struct both it and `doc` hold was made alike.
Result<bool> carries_on(const Fs& fs, std::string_view path, std::span<const std::uint8_t> stored,
                        const crdt::Bytes& base, const CoeditDoc& doc, bool* alike) {
  if (alike) *alike = true;
  if (std::equal(stored.begin(), stored.end(), base.begin(), base.end())) return true;
  VANTREL_TRY_ASSIGN(const CoeditDoc theirs, CoeditDoc::load(stored));
  VANTREL_TRY_ASSIGN(const CoeditDoc ours, CoeditDoc::load(base));
  if (!coedit::detail::holds(theirs.doc(), ours.doc())) return false;
  if (alike) {
    VANTREL_TRY_ASSIGN(*alike,
                       coedit::detail::alike_to_take_in(fs, path, theirs.doc(), doc.doc(),
                                                        doc.base() ? &*doc.base() : nullptr));
  }
  return true;
}

CoeditBase base_of(const FileBody& f, crdt::Bytes state) {
  return CoeditBase{f.content, Hash::of(f.body.view()), attribution::is_text(f.body.view()),
                    std::make_shared<const crdt::Bytes>(std::move(state)), std::nullopt};
}

crdt::Bytes bytes_of(std::span<const std::uint8_t> s) {
  return crdt::Bytes(s.begin(), s.end());
}

// The file's blame as author spans; a blame that cannot be had counts as no ranges. Bytes no
// range covers have no author here (actor 0), whoever asks: what a document derives from the
// file must not depend on who opens it, or two openers would make the same text twice.
std::vector<coedit::AuthorSpan> spans_of(const Fs& fs, std::string_view path,
                                         std::string_view text) {
  Result<std::vector<BlameRange>> ranges = fs.blame(path);
  return coedit::blame_to_spans(
      text, ranges.ok() ? std::move(ranges).value() : std::vector<BlameRange>{}, 0, std::nullopt);
}

// A document loaded from a stored state that is not the file's text, edited to it as a merge of a
// plain write is: the text both share keeps its ids, what the file adds is stamped with its
// blamed authors, and every byte the blame names takes that author (a checkpoint with no edit
// then keeps the file's blame). Rebuilding instead would hold the same text under other ids,
// which a client or another worker still holding the stored history would bring in a second
// time. None when the file is not text or the result is past the stored-state budget.
Result<std::optional<CoeditDoc>> brought_to(const Fs& fs, std::string_view path, const FileBody& f,
                                            CoeditDoc d, std::span<const std::uint8_t> stored) {
  const std::string_view text = f.body.view();
  if (!attribution::is_text(text)) return std::optional<CoeditDoc>();
  const std::vector<coedit::AuthorSpan> spans = spans_of(fs, path, text);
  VANTREL_TRY(d.reconcile_alike(stored, text, spans, true));
  crdt::Bytes state = d.state_update();
  if (!coedit::check_storable(d.doc(), state).ok()) return std::optional<CoeditDoc>();
  d.set_base(base_of(f, std::move(state)));
  return std::optional<CoeditDoc>(std::move(d));
}

// The file's text made a document under ids derived from the text and its blame; none for a
// missing, empty or binary file (nothing to make).
Result<std::optional<CoeditDoc>> rebuilt(const Fs& fs, std::string_view path, const FileBody& f) {
  const std::string_view text = f.body.view();
  if (text.empty() || !attribution::is_text(text)) return std::optional<CoeditDoc>();
  VANTREL_TRY_ASSIGN(CoeditDoc d, CoeditDoc::from_blamed(text, spans_of(fs, path, text)));
  d.set_base(base_of(f, d.state_update()));
  return std::optional<CoeditDoc>(std::move(d));
}

Result<void> take_in_landed(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                            CoeditDoc& doc) {
  // A document made in memory (fed a room's state, or only its broadcasts) knows nothing of what
  // landed since: landing as it is would drop a plain write that room merged, or replace the
  // file with the little it holds. It takes in the stored state first, and merges the file from
  // there when the state was stored with another body; with no stored state, a file that has
  // text is one it cannot know how it continues.
  coedit::detail::SidecarSeen seen;
  VANTREL_TRY_ASSIGN(const std::optional<StoredState> found,
                     coedit::detail::stored_flat_state(fs, path, std::nullopt, seen));
  if (!found) {
    if (seen.exists) return coedit::out_of_band_conflict(path, coedit::kReasonSidecarUnreadable);
    VANTREL_TRY_ASSIGN(FileBody f, read_versioned(fs, path));
    if (!f.body.view().empty() && attribution::is_text(f.body.view()))
      return coedit::out_of_band_conflict(path, coedit::kReasonSidecarGone);
    return ok();  // nothing landed: the document lands as it is (or is refused over a binary)
  }
  VANTREL_TRY(doc.take_in(found->update, found->senders));
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(fs, path));
  if (found->digest != Hash::of(f.body.view())) return fs.reconcile_out_of_band(ctx, path, doc);
  doc.set_base(CoeditBase{f.content, found->digest, attribution::is_text(f.body.view()),
                          std::make_shared<const crdt::Bytes>(bytes_of(found->update)),
                          found->content});
  return ok();
}

// A file another document of the path landed since doc's base, with the state it stored beside
// it: when that state carries on doc's history, was made alike with it, and already stamps every
// byte as the file's blame names it, merging the file by text would change none of it, and doc
// takes the state in as it stands (then agrees with that file). Its text keeps the blame the
// merge would give it, byte for byte. False, with doc unchanged, for anything else (the merge
// then decides). `seen` receives the sidecar as it was read.
Result<bool> took_in_peers_landing(const Fs& fs, std::string_view path, CoeditDoc& doc,
                                   const std::optional<Hash>& current,
                                   coedit::detail::SidecarSeen& seen) {
  if (!doc.base() || !doc.base()->state) return false;
  VANTREL_TRY_ASSIGN(const std::optional<StoredState> found,
                     coedit::detail::stored_flat_state(fs, path, doc.base()->stored, seen));
  if (!found) return false;
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(fs, path));
  const std::string_view text = f.body.view();
  // A missing file is no peer's landing (a landing writes the file): an open of the removed path
  // kept its state brought to nothing, and the removal is the merge's to refuse.
  if (!f.exists) return false;
  if (f.content != current || found->digest != Hash::of(text) || !attribution::is_text(text))
    return false;
  bool alike = false;
  VANTREL_TRY_ASSIGN(const bool peer,
                     carries_on(fs, path, found->update, *doc.base()->state, doc, &alike));
  if (!peer || !alike) return false;
  VANTREL_TRY_ASSIGN(const CoeditDoc theirs, CoeditDoc::load(found->update, found->senders));
  if (theirs.text() != text || !theirs.stamped_as(spans_of(fs, path, text))) return false;
  VANTREL_TRY(doc.take_in(found->update, found->senders, true));
  doc.set_base(CoeditBase{f.content, found->digest, true,
                          std::make_shared<const crdt::Bytes>(bytes_of(found->update)),
                          found->content});
  return true;
}

// A document whose base is an empty body with no stored state behind it (it was opened over no
// file or an empty one, where an open keeps nothing).
bool started_from_nothing(const CoeditDoc& doc) {
  // An empty file a checkout put back may have a content address of its own: the body tells.
  if (!doc.base() || !doc.base()->state || doc.base()->stored) return false;
  if (doc.base()->digest != Hash::of(std::string_view())) return false;
  return CoeditDoc().state_update() == *doc.base()->state;
}

bool same_content(const std::optional<Hash>& current, const std::optional<std::string>& marked) {
  if (!current || !marked) return !current && !marked;
  return current->to_hex() == *marked;
}

// Whether the document's typing since its base still rests where it was typed in `merged` (its
// base joined with another history, brought to `text`): where the two histories made one line
// apart and the file keeps it once, the diff may keep the other's copy and drop the document's
// own, which typing beside it rests on. Only what the base alone, brought there, keeps counts.
Result<bool> typing_rests(const CoeditDoc& doc, const CoeditDoc& merged, std::string_view text,
                          std::span<const coedit::AuthorSpan> spans, const crdt::Bytes& own_base) {
  VANTREL_TRY_ASSIGN(CoeditDoc own, CoeditDoc::load(own_base));
  const crdt::StateVector held = own.doc().state_vector();
  // What the document's own items (those past its base) were placed against, of the base's items.
  std::vector<crdt::ID> rests;
  auto of_base = [&](const crdt::OptionalId& id) {
    if (!id) return;
    const auto at = held.find(id->client);
    if (at != held.end() && id->clock < at->second) rests.push_back(*id);
  };
  for (const auto& [client, items] : doc.doc().structs()) {
    const auto at = held.find(client);
    const std::uint64_t from = at == held.end() ? 0 : at->second;
    for (std::size_t i = items.size(); i-- > 0;) {
      const crdt::Item& item = *items[i];
      if (item.id.clock + item.len <= from) break;
      if (!item.is_item()) continue;
      of_base(item.origin);
      of_base(item.right_origin);
    }
  }
  if (rests.empty()) return true;
  VANTREL_TRY(own.reconcile_alike(own_base, text, spans, true));
  crdt::DeleteSet dropped = merged.doc().store_delete_set();
  crdt::DeleteSet kept = own.doc().store_delete_set();
  dropped.sort_and_merge();
  kept.sort_and_merge();
  dropped.subtract(kept);
  return std::none_of(rests.begin(), rests.end(),
                      [&](const crdt::ID& id) { return dropped.contains(id); });
}

// Whether the document holds, past its base, part of a state another position of the working tree
// kept for the path (what an open on another branch made of a plain write there): a client moved
// here from a document of that branch, merged in since. An open here met the same text and made
// it apart under ids of its own, so the document may hold it twice, and which copy its typing
// rests on cannot be told from the text. What this position's own opens kept is its own history
// (another branch standing where it stood keeps a copy of it): holding that is no sign of a move.
Result<bool> holds_another_history(const Fs& fs, std::string_view path, const CoeditDoc& doc) {
  if (!doc.base() || !doc.base()->state) return false;
  const std::string sidecar = coedit::coedit_sidecar_path(path);
  std::optional<crdt::StateVector> base;  // read once another position kept something
  bool unreadable = false;
  std::optional<crdt::StateVector> own;  // read once a state of another position overlaps
  auto clock = [](const crdt::StateVector& sv, std::uint64_t client) -> std::uint64_t {
    const auto at = sv.find(client);
    return at == sv.end() ? 0 : at->second;
  };
  auto past = [&](const crdt::StateVector& other, const crdt::StateVector* mine) {
    for (const auto& [client, end] : other) {
      std::uint64_t from = clock(*base, client);
      if (mine) from = std::max(from, clock(*mine, client));
      if (end > from && doc.doc().state(client) > from) return true;
    }
    return false;
  };
  Result<void> failed = {};
  VANTREL_TRY_ASSIGN(
      const bool apart,
      coedit::detail::any_kept(fs, sidecar, true, [&](std::span<const std::uint8_t> state) {
        // A base the document landed itself names the clocks of that state.
        if (!base && doc.base()->clocks) base = *doc.base()->clocks;
        if (!base && !unreadable) {
          auto read = crdt::update_state_vector(*doc.base()->state);
          unreadable = !read.ok();
          if (read.ok()) base = std::move(*read);
        }
        const auto other = crdt::update_state_vector(state);
        if (!base || !other.ok() || !past(*other, nullptr)) return false;
        if (!own) {
          own.emplace();
          auto joined = coedit::detail::any_kept(fs, sidecar, false, [&](auto kept) {
            const auto sv = crdt::update_state_vector(kept);
            if (sv.ok())
              for (const auto& [client, end] : *sv)
                (*own)[client] = std::max(clock(*own, client), end);
            return false;
          });
          if (!joined.ok()) {
            failed = std::move(joined).error();
            return true;
          }
        }
        return past(*other, &*own);
      }));
  VANTREL_TRY(std::move(failed));
  return apart;
}

}  // namespace

namespace coedit {

std::vector<AuthorSpan> blame_to_spans(std::string_view text, std::vector<BlameRange> ranges,
                                       std::int64_t default_actor,
                                       std::optional<std::int64_t> default_session) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const BlameRange& a, const BlameRange& b) {
    return a.byte_start < b.byte_start;
  });
  std::vector<AuthorSpan> out;
  std::size_t cur = 0;
  std::uint64_t pos = 0;
  while (pos < text.size()) {
    const std::uint64_t len = std::max<std::uint64_t>(1, text::decode_utf8(text, pos).len);
    while (cur < ranges.size() && ranges[cur].byte_end <= pos)
      ++cur;
    std::int64_t actor = default_actor;
    std::int64_t session = default_session.value_or(0);
    if (cur < ranges.size() && ranges[cur].byte_start <= pos) {
      actor = ranges[cur].actor.id;
      session = ranges[cur].session.value_or(0);
    }
    const std::uint64_t n = std::min<std::uint64_t>(len, text.size() - pos);
    if (!out.empty() && out.back().actor == actor && out.back().session == session) {
      out.back().len += n;
    } else {
      out.push_back({actor, session, n});
    }
    pos += n;
  }
  return out;
}

std::optional<Hash> content_address(const Bytes& body) {
  if (body.empty()) return std::nullopt;
  Manifest m;
  m.total = body.size();
  for (const chunk::Bound& b : chunk::chunk_bounds(body)) {
    const Bytes piece = body.slice(b.offset, b.length);
    m.chunks.push_back(ChunkRef{Hash::of(piece.span()), static_cast<std::uint32_t>(b.length)});
  }
  Result<Bytes> encoded = m.encode();
  if (!encoded.ok()) return std::nullopt;
  return Hash::of(encoded->span());
}

Result<OpenedOn> place_of(const Fs& fs, std::string_view path) {
  VANTREL_TRY_ASSIGN(const RegistryId registry, fs.meta->registry_id());
  OpenedOn on{registry.copy.empty() ? registry.id : fmt("{}:{}", registry.id, registry.copy),
              fs.root, std::string(path)};
  if (Result<std::vector<std::string_view>> parts = Fs::split(path); parts.ok()) {
    on.path.clear();
    for (const std::string_view part : *parts)
      on.path.append("/").append(part);
    if (on.path.empty()) on.path = "/";
  }
  return on;
}

Result<OpenedOn> ensure_opened_on(const Fs& fs, std::string_view path,
                                  const std::optional<OpenedOn>& on) {
  VANTREL_TRY_ASSIGN(OpenedOn here, place_of(fs, path));
  if (!on || *on == here) return here;
  const std::string_view where = on->store != here.store ? " in another store"
                                 : on->root != here.root ? " in another workspace"
                                                         : "";
  return VantrelError::InvalidArgument(
      fmt("{}: this co-editing document was opened on {}{}, and lands and is proposed only there "
          "\u2014 open the document of {} to edit it (nothing was written)",
          path, on->path, where, path));
}

VantrelError not_utf8_text(std::string_view path) {
  return VantrelError::InvalidArgument(fmt(
      "co-edit: {} is not UTF-8 text, and only text can be co-edited (nothing was opened)", path));
}

VantrelError out_of_band_conflict(std::string_view path, std::string_view reason) {
  return VantrelError::Conflict(
      fmt("{} was written outside the co-editing session since its last checkpoint, and the two "
          "versions cannot be merged ({}) \u2014 re-open the document to pick up the current "
          "file, then checkpoint again",
          path, reason));
}

}  // namespace coedit

Result<CoeditDoc> Fs::load_coedit(const WriteCtx& ctx, std::string_view path, bool land) const {
  VANTREL_TRY_ASSIGN(const coedit::OpenedOn here, coedit::place_of(*this, path));
  for (int n = 0; n < coedit::detail::kLandingAttempts; ++n) {
    // The sidecar as read is the one the landing below is conditional on.
    coedit::detail::SidecarSeen seen;
    VANTREL_TRY_ASSIGN(std::optional<StoredState> found,
                       coedit::detail::stored_flat_state(*this, path, std::nullopt, seen));
    VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
    if (!attribution::is_text(f.body.view())) return coedit::not_utf8_text(path);
    std::optional<CoeditDoc> made;
    if (found) {
      const bool same_body = found->digest == Hash::of(f.body.view());
      Result<CoeditDoc> d = CoeditDoc::load(found->update, found->senders);
      // A state stored with this very body that does not load is an error, never rebuilt over.
      if (!d.ok() && same_body) return std::move(d).error();
      const bool in_step = d.ok() && same_body && d->text() == f.body.view();
      // Carried on from what another position of the working tree kept, the state is kept under
      // this one's too: that position drops it when it lands, and a later open here must carry on
      // from it still. A row is kept as it is; a join of rows is kept as an open's state.
      const bool borrowed = in_step && land && seen.borrowed;
      if (borrowed && seen.also.empty()) {
        VANTREL_TRY_ASSIGN(const bool kept, coedit::detail::keep_carried(
                                                *this, coedit::coedit_sidecar_path(path), seen));
        if (!kept) continue;
      }
      if (in_step && !(borrowed && !seen.also.empty())) {
        d->set_base(CoeditBase{f.content, found->digest, attribution::is_text(f.body.view()),
                               std::make_shared<const crdt::Bytes>(bytes_of(found->update)),
                               found->content, nullptr, !seen.exists});
        return coedit::handed_out(*this, here, std::move(d).value());
      }
      if (in_step) {
        made = std::move(d).value();
      } else if (d.ok()) {
        // A state the file moved on from is edited to the file's text, as a checkpoint merges a
        // plain write. One that cannot be brought there (past the budget) leaves a rebuild.
        VANTREL_TRY_ASSIGN(made, brought_to(*this, path, f, std::move(d).value(), found->update));
        if (!made) return rebuild_coedit(ctx, path);
      }
    }
    // No stored state to carry on (none, one that does not parse, or one that does not load):
    // the file is rebuilt, and that lands too. Left unlanded, an open after a later plain write
    // would rebuild the same text under other ids, and a document holding both would double it.
    if (!made) {
      VANTREL_TRY_ASSIGN(made, rebuilt(*this, path, f));
      if (!made) return rebuild_coedit(ctx, path);
    }
    // A preview keeps what it made to itself: it is what an open would keep.
    if (!land) return coedit::handed_out(*this, here, std::move(*made));
    // What this open made is kept at once, over the state it read: the plain write enters the
    // path's history here, once. A document of the path that kept or landed first is taken in
    // instead, on the next round. It is kept beside the workspace, not in it: an open is a read.
    const crdt::Bytes state = made->state_update();
    std::optional<Hash> stored;
    VANTREL_TRY_ASSIGN(
        const bool landed,
        coedit::detail::keep_opened(*this, coedit::coedit_sidecar_path(path), seen,
                                    Hash::of(f.body.view()), state, made->held_senders(), &stored));
    if (!landed) continue;
    made->set_base(CoeditBase{f.content, Hash::of(f.body.view()), true,
                              std::make_shared<const crdt::Bytes>(state), stored, nullptr,
                              !seen.exists});
    return coedit::handed_out(*this, here, std::move(*made));
  }
  return coedit::detail::landing_conflict(path);
}

// What an open makes depends only on the stored state and the file, never on who opens.
Result<CoeditDoc> Fs::rebuild_coedit(const WriteCtx& /*ctx*/, std::string_view path) const {
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
  if (!attribution::is_text(f.body.view())) return coedit::not_utf8_text(path);
  VANTREL_TRY_ASSIGN(coedit::OpenedOn here, coedit::place_of(*this, path));
  VANTREL_TRY_ASSIGN(std::optional<CoeditDoc> d, rebuilt(*this, path, f));
  if (d) return coedit::handed_out(*this, std::move(here), std::move(*d));
  CoeditDoc empty;
  empty.set_base(base_of(f, empty.state_update()));
  return coedit::handed_out(*this, std::move(here), std::move(empty));
}

Result<CoeditDoc> Fs::open_coedit(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  // Opened only while the grants that allowed it still hold where the marker is stored.
  // The document handed back is what the file held while the path was within the actor's reach:
  // the load's walk and reads stand with the grants at one moment after it, or it is made again.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<CoeditDoc> {
    VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path, &judged));
    // The document is the file's text: an open is a read too.
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    Result<CoeditDoc> loaded =
        acl::noted_read(judged, *this, [&] { return load_coedit(ctx, path); });
    if (!loaded.ok()) return loaded;
    VANTREL_TRY(coedit::live::mark(*this, ctx, path, false, &judged));
    return loaded;
  });
}

Result<CoeditDoc> Fs::load_coedit_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<CoeditDoc> {
    VANTREL_TRY(ensure_may_propose_at(ctx, "propose changes to", path, &judged));
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    return load_coedit(ctx, path);
  });
}

Result<void> Fs::checkpoint_coedit(const WriteCtx& ctx, std::string_view path,
                                   CoeditDoc& doc) const {
  VANTREL_TRY(ensure_registered(ctx));
  // The body lands only while the grants that allowed it still hold in its transaction.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_at(ctx, "check point a co-edited document to", path, &judged));
    TxnHooks hooks;
    hooks.first = judged.confirming();
    return checkpoint_coedit_unchecked(ctx, path, doc, &hooks);
  });
}

Result<void> Fs::checkpoint_coedit_unchecked(const WriteCtx& ctx, std::string_view path,
                                             CoeditDoc& doc, const TxnHooks* hooks) const {
  VANTREL_TRY_ASSIGN(const coedit::OpenedOn here,
                     coedit::ensure_opened_on(*this, path, doc.opened_on()));
  // Each attempt lands only over the stored state it took in; another document's landing in
  // between sends it round again, to take that one in too, and so does a plain write that came
  // between the merge and the landing (the next attempt merges it).
  bool written = false;
  auto attempt = [&]() -> Result<bool> {
    if (!doc.base()) VANTREL_TRY(take_in_landed(*this, ctx, path, doc));
    VANTREL_TRY_ASSIGN(const bool apart, holds_another_history(*this, path, doc));
    if (apart) return coedit::out_of_band_conflict(path, coedit::kReasonMadeApart);
    VANTREL_TRY_ASSIGN(std::optional<LiveDoc> marker, coedit::live::marker(*this, path));
    VANTREL_TRY_ASSIGN(std::optional<Hash> current, coedit::live::current_content(*this, path));

    // Was the file written since the document last agreed with it? A document that remembers its
    // base answers itself; one made in memory goes by the marker, when there is one.
    bool merge = false;
    if (doc.base()) {
      merge = current != doc.base()->content;
      if (!merge && !doc.base()->text)
        return coedit::out_of_band_conflict(path, coedit::kReasonNotText);
    } else {
      if (marker) merge = !same_content(current, marker->content_hash);
      if (!merge && current) {
        // Whatever the document replaces must be text.
        VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
        if (!attribution::is_text(f.body.view())) {
          return coedit::out_of_band_conflict(path, coedit::kReasonNotText);
        }
        current = f.content;
      }
    }
    // The file is as the document last agreed with it; another document of the path may still have
    // landed a state since (the same body, or another one put back by a plain write).
    const std::string sidecar_path = coedit::coedit_sidecar_path(path);
    coedit::detail::SidecarSeen seen;
    if (!merge && doc.base() && doc.base()->state) {
      const crdt::Bytes& base_state = *doc.base()->state;
      VANTREL_TRY_ASSIGN(const std::optional<StoredState> found,
                         coedit::detail::stored_flat_state(*this, path, doc.base()->stored, seen));
      if (found && !std::equal(found->update.begin(), found->update.end(), base_state.begin(),
                               base_state.end())) {
        // One that filled clocks of a client this document filled otherwise (a proposal under
        // the client of a typist here whose text came to nothing) would, taken in, drop the
        // typist's structs there or delete them: it is merged by text, as after a plain write.
        const bool same_body = found->digest == doc.base()->digest;
        bool alike = false;
        VANTREL_TRY_ASSIGN(const bool peer, carries_on(*this, path, found->update, base_state, doc,
                                                       same_body ? &alike : nullptr));
        if (peer && same_body && alike) {
          VANTREL_TRY(doc.take_in(found->update, found->senders));
        } else if (peer) {
          merge = true;
        }
      }
    }
    if (merge && doc.base()) {
      VANTREL_TRY_ASSIGN(const bool taken, took_in_peers_landing(*this, path, doc, current, seen));
      merge = !taken;
    }
    // A merge is made on a copy, which doc takes once it lands: a merge that does not land (a
    // peer's came first) would leave doc holding the file's text under ids no stored state has,
    // and the peer's state, which holds the same text under its own, could no longer be taken in.
    std::optional<CoeditDoc> merged;
    if (merge) {
      // Seen before the merge reads the sidecar: a landing between the two sends this one round.
      VANTREL_TRY_ASSIGN(seen, coedit::detail::sidecar_seen(*this, sidecar_path));
      VANTREL_TRY_ASSIGN(merged, CoeditDoc::load(doc.state_update(), doc.held_senders()));
      merged->set_base(doc.base());
      VANTREL_TRY(reconcile_out_of_band(ctx, path, *merged));
      current = merged->base()->content;
    } else if (!doc.base() || !doc.base()->state) {
      VANTREL_TRY_ASSIGN(seen, coedit::detail::sidecar_seen(*this, sidecar_path));
    }
    coedit::Snapshot snap = (merged ? *merged : doc).snapshot();
    std::vector<BlameRun> runs;
    runs.reserve(snap.runs.size());
    // Text no stamp names (what a file with no blame, as an unattributed write leaves it, was
    // made of) is this landing's: the state lands stamped as its blame does, so a later landing
    // that keeps a character keeps the author this one gave it, whoever lands.
    std::vector<coedit::AuthorSpan> unstamped;
    bool any_unstamped = false;
    for (const coedit::SnapshotRun& r : snap.runs) {
      if (r.actor == 0) {
        runs.push_back({ctx.actor, ctx.session.value_or(0), r.len});
        unstamped.push_back({ctx.actor, ctx.session.value_or(0), r.len});
        any_unstamped = true;
      } else {
        runs.push_back({r.actor, r.session, r.len});
        unstamped.push_back({0, 0, r.len});
      }
    }
    if (any_unstamped) {
      // Stamped on a copy, as a merge is: doc takes it once it lands.
      if (!merged) {
        VANTREL_TRY_ASSIGN(merged, CoeditDoc::load(doc.state_update(), doc.held_senders()));
        merged->set_base(doc.base());
      }
      VANTREL_TRY(merged->restamp_to(unstamped));
    }
    CoeditDoc& landing_doc = merged ? *merged : doc;
    VANTREL_TRY_ASSIGN(runs, coedit::registered_runs(*this, ctx, path, std::move(runs)));
    const crdt::Bytes state = landing_doc.state_update();
    VANTREL_TRY(coedit::check_storable(landing_doc.doc(), state));
    Bytes body(std::move(snap.text));
    const BlameMap map = BlameMap::from_spans(runs);
    // The clients this landing brings into the path's history are noted as started by whoever
    // their text is stamped with now, before a plain write could blame it on another.
    auto clocks = std::make_shared<const crdt::StateVector>(landing_doc.doc().state_vector());
    VANTREL_TRY_ASSIGN(auto starters,
                       coedit::detail::starters_over(landing_doc.doc(), *clocks,
                                                     doc.base() ? &*doc.base() : nullptr));
    VANTREL_TRY_ASSIGN(auto emptied, coedit::detail::clients_emptied_over(
                                         landing_doc.doc(), doc.base() ? &*doc.base() : nullptr));
    const TxnHooks noted = coedit::detail::forgetting_emptied(
        coedit::detail::noting_starts(hooks ? *hooks : TxnHooks{}, path, std::move(starters),
                                      coedit::detail::NotedBy::Checkpoint),
        path, std::move(emptied));
    const coedit::detail::BodyLanding landing{
        ctx, body, map, WriteBase::expecting(current).with(&noted), coedit::content_address(body)};
    std::optional<Hash> stored;
    Result<bool> landing_done = coedit::detail::land_state(
        *this, path,
        coedit::detail::flat_state_files(path, body.view(), state, landing_doc.held_senders()),
        seen, &landing, &stored);
    if (!landing_done.ok() && landing_done.error().kind() == ErrorKind::Conflict) {
      // The body's compare-and-set missed a file written since it was read: that write is merged
      // like any other, on the next attempt.
      VANTREL_TRY_ASSIGN(const std::optional<Hash> now, coedit::live::current_content(*this, path));
      if (now != current) {
        written = true;
        return false;
      }
    }
    VANTREL_TRY_ASSIGN(const bool landed, std::move(landing_done));
    if (!landed) return false;
    if (merged) {
      VANTREL_TRY(doc.take_in(state, merged->held_senders(), true));
      // The copy took the written text first; the document it lands for now does.
      if (const auto w = merged->written()) doc.note_written(w->first, w->second);
    }
    doc.set_base(CoeditBase{landing.content, Hash::of(body.view()), true,
                            std::make_shared<const crdt::Bytes>(state), stored, clocks});
    if (!doc.opened_on()) doc.set_opened_on(here);
    return true;
  };
  for (int n = 0; n < coedit::detail::kLandingAttempts; ++n) {
    VANTREL_TRY_ASSIGN(const bool landed, attempt());
    if (landed) return ok();
  }
  return coedit::detail::landing_conflict(path, written);
}

Result<void> Fs::reconcile_out_of_band(const WriteCtx& /*ctx*/, std::string_view path,
                                       CoeditDoc& doc) const {
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
  if (!f.exists) return coedit::out_of_band_conflict(path, coedit::kReasonRemoved);
  const std::string_view text = f.body.view();
  if (!attribution::is_text(text))
    return coedit::out_of_band_conflict(path, coedit::kReasonNotText);
  coedit::detail::SidecarSeen seen;
  VANTREL_TRY_ASSIGN(const std::optional<StoredState> found,
                     coedit::detail::stored_flat_state(*this, path, std::nullopt, seen));
  if (!found && !seen.exists && doc.base() && doc.base()->state &&
      (doc.base()->over_no_sidecar || started_from_nothing(doc))) {
    // No sidecar was ever landed under the document: it started from what an open kept over none
    // (taken in since by a landing of another branch, or past the rows' bound), or from nothing
    // (opened over no file or an empty one, where an open keeps nothing). The write outside is
    // merged from that base, as where the state is still kept; what lands is the path's history
    // from then on.
    VANTREL_TRY_ASSIGN(CoeditDoc base, CoeditDoc::load(*doc.base()->state));
    VANTREL_TRY(base.reconcile_alike(*doc.base()->state, text, spans_of(*this, path, text), true));
    crdt::Bytes merged = base.state_update();
    const std::uint64_t written = base.reconciled_client();
    const std::uint64_t had = doc.doc().state(written);
    VANTREL_TRY(doc.take_in(merged, base.held_senders(), true));
    doc.note_written(written, had);
    doc.set_base(CoeditBase{f.content, Hash::of(text), true,
                            std::make_shared<const crdt::Bytes>(std::move(merged)), std::nullopt});
    return ok();
  }
  if (!found) {
    return coedit::out_of_band_conflict(
        path, seen.exists ? coedit::kReasonSidecarUnreadable : coedit::kReasonSidecarGone);
  }

  // The common base: the stored state, with what it holds back and who sent it, when it carries
  // on the document's history (whichever document of the path landed it, with whatever body:
  // the plain write was made over that body). One that filled clocks of a client this document
  // filled otherwise (a proposal made under the client of a typist here) would lose the one text
  // or the other: the document's own state at its base stands in for it. One that lacks part of
  // the document's base (a merge of branches put the other branch's state at the path, or it is
  // older, or of another history) is joined with that base, never dropped: documents that hold
  // it would otherwise meet its text a second time, made again by this landing. Text the two
  // made apart is then there twice, and bringing the join to the file's text keeps it once.
  const Hash now = Hash::of(text);
  VANTREL_TRY_ASSIGN(CoeditDoc base, CoeditDoc::load(found->update, found->senders));
  std::span<const std::uint8_t> from = found->update;
  crdt::Bytes both;
  if (doc.base() && doc.base()->state) {
    VANTREL_TRY_ASSIGN(CoeditDoc own, CoeditDoc::load(*doc.base()->state));
    bool alike = false;
    VANTREL_TRY_ASSIGN(
        alike, coedit::detail::alike_to_take_in(*this, path, base.doc(), doc.doc(), &*doc.base()));
    if (!alike) {
      base = std::move(own);
      from = *doc.base()->state;
    } else if (!coedit::detail::holds(base.doc(), own.doc())) {
      bool apart = false;
      VANTREL_TRY_ASSIGN(std::optional<crdt::Bytes> joined,
                         coedit::detail::joined(found->update, *doc.base()->state, apart));
      if (joined) {
        both = std::move(*joined);
        VANTREL_TRY_ASSIGN(const coedit::HeldSenders senders,
                           coedit::held_within(found->senders, found->update));
        VANTREL_TRY_ASSIGN(base, CoeditDoc::load(both, senders));
        from = both;
      } else if (apart) {
        base = std::move(own);
        from = *doc.base()->state;
      }
    }
  }
  // Made alike, the edits are those any other document (an open, another worker's checkpoint)
  // makes bringing the same state to the same file: a client moving between them gets them once.
  // Text both keep takes the file's blame too: the write may have given a whole line to its
  // writer. Where the merge's stamps land beside the document's own keystrokes, the take-in
  // gives each character its stamp again.
  const std::vector<coedit::AuthorSpan> spans = spans_of(*this, path, text);
  VANTREL_TRY(base.reconcile_alike(from, text, spans, true));
  crdt::Bytes merged = base.state_update();
  const std::uint64_t written = base.reconciled_client();
  const std::uint64_t had = doc.doc().state(written);
  if (!both.empty()) {
    // A join may hold text the two made apart (an open on each branch brought the same line in
    // under ids of its own), and the file keeps it once: which copy goes is the diff's choice,
    // and the document's typing may rest on the copy that goes. Where it does, the typing cannot
    // be placed, and nothing lands.
    VANTREL_TRY_ASSIGN(const bool placed, typing_rests(doc, base, text, spans, *doc.base()->state));
    if (!placed) return coedit::out_of_band_conflict(path, coedit::kReasonMadeApart);
  }
  // What the merge holds is stamped as the write left it; the document's own keystrokes, which
  // the merge lacks, keep theirs.
  VANTREL_TRY(doc.take_in(merged, base.held_senders(), true));
  // The written text reaches this worker's clients, and through them maybe another worker, once
  // the host publishes the document's state: this worker took it first.
  doc.note_written(written, had);
  doc.set_base(CoeditBase{f.content, now, true,
                          std::make_shared<const crdt::Bytes>(std::move(merged)), std::nullopt});
  return ok();
}

}  // namespace vantrel
