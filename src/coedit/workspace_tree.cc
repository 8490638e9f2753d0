// Element-tree co-editing documents in the workspace: resuming from the tree sidecar, persisting
// it, and checkpoints of the bodies clients serialise, refused after a write made elsewhere.
//
// Every document of a path is a peer of every other. A persist or a checkpoint takes in what
// another document stored with the body this one agrees with (its held content and senders
// included) before replacing it. A file another document landed is no write made elsewhere when
// this document holds all of the state landed with it: that file becomes its base. The landing
// holds only while the sidecar is still the one taken in; a peer's landing in between is taken
// in, and the landing tried again.
#include <memory>
#include <string>
#include <utility>

#include "coedit/coedit_tree.h"
#include "coedit/file_body.h"
#include "coedit/live_hooks.h"
#include "coedit/peer_state.h"
#include "coedit/sidecar.h"
#include "coedit/started_rows.h"
#include "coedit/state_files.h"
#include "coedit/sync.h"
#include "coedit/workspace.h"
#include "core/blame.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

using attribution::BlameMap;
using coedit::CoeditBase;
using coedit::CoeditTreeDoc;
using coedit::detail::FileBody;
using coedit::detail::read_versioned;

namespace {

// A checkpoint that another document of the path outran: what that one landed carries on this
// one's history, but this one does not hold it yet, so its body would drop it.
VantrelError peer_ahead(std::string_view path) {
  return VantrelError::Conflict(
      fmt("{}: another co-editing document of this path checkpointed meanwhile, and this document "
          "does not hold all it landed yet \u2014 take in its updates, then checkpoint again "
          "(nothing was written)",
          path));
}

VantrelError tree_conflict(std::string_view path) {
  return VantrelError::Conflict(
      fmt("{} was written outside the co-editing session since its last checkpoint; a tree "
          "document cannot be reconciled with a foreign write (vantrel cannot parse bytes back "
          "into nodes) \u2014 re-read the file, reseed the document, and checkpoint again",
          path));
}

// A tree's base state is the state it resumed from or last stored (none for a document that
// opened empty): what a stored state must hold to carry on its history.
CoeditBase tree_base(const FileBody& f, std::shared_ptr<const crdt::Bytes> state = nullptr) {
  return CoeditBase{f.content, Hash::of(f.body.view()), attribution::is_text(f.body.view()),
                    std::move(state), std::nullopt};
}

// Lands doc's state, taken as state, for the body of that digest (and that body with it, when
// landing is given; else with `hooks`, when given, in the state's transaction); stored receives
// where the state landed. False when another document of the path landed since seen was read.
Result<bool> land_tree_state(const Fs& fs, std::string_view path, const CoeditTreeDoc& doc,
                             const Hash& digest, const crdt::Bytes& state,
                             const coedit::detail::SidecarSeen& seen,
                             const coedit::detail::BodyLanding* landing,
                             std::optional<Hash>& stored, const TxnHooks* hooks = nullptr) {
  VANTREL_TRY(coedit::check_storable(doc.doc(), state));
  VANTREL_TRY_ASSIGN(
      const coedit::detail::StateFiles files,
      coedit::detail::tree_state_files(path, doc.root_name(), digest, state, doc.held_senders()));
  return coedit::detail::land_state(fs, path, files, seen, landing, &stored, hooks);
}

using coedit::detail::StoredState;

// What another document of the path stored, as a document.
Result<CoeditTreeDoc> loaded(const CoeditTreeDoc& doc, const StoredState& s) {
  return CoeditTreeDoc::load(doc.root_name(), s.update, s.senders);
}

// Whether a stored state carries on doc's history: it holds the state doc's base names, or, for a
// document that opened empty, shares clients with it.
Result<bool> carries_on(const CoeditTreeDoc& doc, const StoredState& s,
                        const CoeditTreeDoc& theirs) {
  const std::shared_ptr<const crdt::Bytes>& base = doc.base() ? doc.base()->state : nullptr;
  if (!base) return coedit::detail::share_history(theirs.doc(), doc.doc());
  if (std::equal(s.update.begin(), s.update.end(), base->begin(), base->end())) return true;
  VANTREL_TRY_ASSIGN(const CoeditTreeDoc ours, CoeditTreeDoc::load(doc.root_name(), *base));
  return coedit::detail::holds(theirs.doc(), ours.doc());
}

// Whether a document holds any client's structs.
bool has_structs(const crdt::Doc& d) {
  for (const auto& [client, clock] : d.state_vector())
    if (clock > 0) return true;
  return false;
}

// Brings in what another document of the path stored, when the file's content is `current`
// (read, with its body, into `f` when first needed) and `agreed` says whether doc agrees with it.
// A stored state landed with that file that doc holds whole makes the file doc's base; one
// stored with the body doc agrees with, carrying on its history, is taken in. With `take`, a
// state landed with a newer file that carries on all doc last stored (a peer's checkpoint, an
// acceptance) is taken in too, and that file becomes doc's base: a persist has no body of its
// own, so it stores the document on top of that landing. Anything else is left to the caller's
// own rule. `seen` receives the sidecar as it was read; `ahead`, when given, whether the file is
// a peer's landing that carries on doc's history but that doc does not hold whole (and, without
// take, did not take in).
Result<void> meet_peers(const Fs& fs, std::string_view path, CoeditTreeDoc& doc,
                        const std::optional<Hash>& current, std::optional<FileBody>& f, bool agreed,
                        coedit::detail::SidecarSeen& seen, bool take = false,
                        bool* ahead = nullptr) {
  VANTREL_TRY_ASSIGN(const std::optional<StoredState> found,
                     coedit::detail::stored_tree_state(
                         fs, path, doc.root_name(),
                         doc.base() ? doc.base()->stored : std::optional<Hash>(), seen));
  if (!found) return ok();
  if (!f) {
    VANTREL_TRY_ASSIGN(f, read_versioned(fs, path));
  }
  // A file replaced since its content was noted is judged by the caller's own rule.
  if (f->content != current || found->digest != Hash::of(f->body.view())) return ok();
  VANTREL_TRY_ASSIGN(CoeditTreeDoc theirs, loaded(doc, *found));
  if (!agreed) {
    // A landing that filled a client this document's unlanded typist fills (an acceptance of a
    // proposal written under that typist's client id) is taken in with that client's structs under
    // an id of this document's own: the typist's words and the accepted text both stay, and this
    // document's next landing stores both.
    std::span<const std::uint8_t> their_update = found->update;
    coedit::HeldSenders their_senders = found->senders;
    bool alike = true;
    VANTREL_TRY_ASSIGN(
        const std::optional<coedit::detail::Rebased> rebased,
        coedit::detail::apart_rebased(fs, path, theirs.doc(), found->update, doc.doc(),
                                      doc.base() ? &*doc.base() : nullptr, &alike));
    if (rebased) {
      VANTREL_TRY_ASSIGN(their_senders, coedit::held_within(found->senders, found->update));
      VANTREL_TRY_ASSIGN(theirs,
                         CoeditTreeDoc::load(doc.root_name(), rebased->update, their_senders));
      their_update = rebased->update;
      alike = coedit::detail::made_alike(theirs.doc(), doc.doc());
    }
    // A landing that filled otherwise clients this document holds from a landing of its own (the
    // typist's room above landed an acceptance it took in under another client) is another
    // history of those clients: taken in, its structs there would be dropped as held already.
    // It is judged as a write made elsewhere.
    if (!alike) return ok();
    // The peer's state must explain the body landed with it: it carries on past this document's
    // base, or holds all of a base that holds something (a peer that landed what this document
    // stored, serialised by its own client). A state that neither adds to the base nor carries
    // it on (an empty document stored over a plain write) leaves that write a write made
    // elsewhere.
    const std::shared_ptr<const crdt::Bytes>& base = doc.base()->state;
    VANTREL_TRY_ASSIGN(const CoeditTreeDoc at_base,
                       base ? CoeditTreeDoc::load(doc.root_name(), *base)
                            : CoeditTreeDoc::create(doc.root_name()));
    const bool continues =
        has_structs(at_base.doc()) && coedit::detail::holds(theirs.doc(), at_base.doc());
    if (coedit::detail::holds(doc.doc(), theirs.doc())) {
      if (!continues && coedit::detail::holds(at_base.doc(), theirs.doc())) return ok();
    } else {
      const bool related =
          continues || (!base && coedit::detail::share_history(theirs.doc(), doc.doc()));
      if (ahead) *ahead = related;
      if (!take || !related) return ok();
      VANTREL_TRY(doc.take_in(their_update, their_senders));
    }
    if (rebased) doc.note_taken_back(rebased->clients);
    doc.set_base(tree_base(
        *f, std::make_shared<const crdt::Bytes>(their_update.begin(), their_update.end())));
    return ok();
  }
  VANTREL_TRY_ASSIGN(const bool peer, carries_on(doc, *found, theirs));
  // A state stored with the same body that filled clocks of a client this document filled
  // otherwise (a proposal under the client of a typist here whose text came to nothing) would,
  // taken in, drop the typist's structs there or delete them; the text it holds is this
  // document's already, and this document's landing keeps the typist's.
  bool alike = peer;
  if (alike) {
    VANTREL_TRY_ASSIGN(alike,
                       coedit::detail::alike_to_take_in(fs, path, theirs.doc(), doc.doc(),
                                                        doc.base() ? &*doc.base() : nullptr));
  }
  if (alike) {
    VANTREL_TRY(doc.take_in(found->update, found->senders));
    // A document with no base that now holds the state landed with the file reflects that file.
    if (!doc.base())
      doc.set_base(tree_base(
          *f, std::make_shared<const crdt::Bytes>(found->update.begin(), found->update.end())));
  }
  return ok();
}

// The file as the base of a document that opens empty for its client to reseed. A file that
// cannot be read here leaves the document without a base (its checkpoint then goes by the
// marker alone).
std::optional<CoeditBase> base_if_readable(const Fs& fs, std::string_view path) {
  Result<FileBody> f = read_versioned(fs, path);
  if (!f.ok()) return std::nullopt;
  return tree_base(*f);
}

bool same_content(const std::optional<Hash>& current, const std::optional<std::string>& marked) {
  if (!current || !marked) return !current && !marked;
  return current->to_hex() == *marked;
}

}  // namespace

Result<std::optional<std::string>> Fs::coedit_tree_root(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<Bytes> side, coedit::detail::read_if_present(
                                                    *this, coedit::coedit_tree_sidecar_path(path)));
  if (!side) return std::optional<std::string>();
  const std::optional<coedit::TreeSidecar> parsed = coedit::parse_tree_sidecar(side->span());
  if (!parsed) return std::optional<std::string>();
  return std::optional<std::string>(std::string(parsed->root));
}

Result<CoeditTreeDoc> Fs::load_coedit_tree(std::string_view path,
                                           std::string_view root_name) const {
  VANTREL_TRY_ASSIGN(const coedit::OpenedOn here, coedit::place_of(*this, path));
  auto fresh = [&](std::optional<CoeditBase> base) -> Result<CoeditTreeDoc> {
    // Over a body that is not text there is nothing a client could reseed it from.
    if (base && !base->text) return coedit::not_utf8_text(path);
    VANTREL_TRY_ASSIGN(CoeditTreeDoc d, CoeditTreeDoc::create(std::string(root_name)));
    d.set_base(std::move(base));
    return coedit::handed_out(*this, here, std::move(d));
  };
  const std::string sidecar_path = coedit::coedit_tree_sidecar_path(path);
  for (int pass = 1;; ++pass) {
    VANTREL_TRY_ASSIGN(std::optional<Bytes> side,
                       coedit::detail::read_if_present(*this, sidecar_path));
    std::optional<coedit::TreeSidecar> parsed;
    if (side) parsed = coedit::parse_tree_sidecar(side->span());
    std::optional<CoeditBase> base;
    if (parsed && parsed->root == root_name) {
      VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
      if (parsed->digest == Hash::of(f.body.view())) {
        VANTREL_TRY_ASSIGN(
            const coedit::HeldSenders senders,
            coedit::detail::held_senders_of(*this, sidecar_path, side->span(), parsed->held));
        VANTREL_TRY_ASSIGN(CoeditTreeDoc d,
                           CoeditTreeDoc::load(std::string(root_name), parsed->update, senders));
        d.set_base(tree_base(
            f, std::make_shared<const crdt::Bytes>(parsed->update.begin(), parsed->update.end())));
        return coedit::handed_out(*this, here, std::move(d));
      }
      base = tree_base(f);
    } else {
      base = base_if_readable(*this, path);
    }
    if (pass < engine::kCreatorPasses) {
      VANTREL_TRY_ASSIGN(const bool still,
                         coedit::detail::sidecar_still(*this, sidecar_path, side));
      if (!still) continue;
    }
    return fresh(std::move(base));
  }
}

Result<CoeditTreeDoc> Fs::open_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                           std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  // As a flat open: handed back only while the load's reads stand with the grants at one moment.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<CoeditTreeDoc> {
    VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path, &judged));
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    Result<CoeditTreeDoc> loaded =
        acl::noted_read(judged, *this, [&] { return load_coedit_tree(path, root_name); });
    if (!loaded.ok()) return loaded;
    VANTREL_TRY(coedit::live::mark(*this, ctx, path, false, &judged));
    return loaded;
  });
}

Result<CoeditTreeDoc> Fs::load_coedit_tree_as(const WriteCtx& ctx, std::string_view path,
                                              std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<CoeditTreeDoc> {
    VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path, &judged));
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    return load_coedit_tree(path, root_name);
  });
}

Result<void> Fs::persist_coedit_tree(std::string_view path, CoeditTreeDoc& doc) const {
  VANTREL_TRY_ASSIGN(const coedit::OpenedOn here,
                     coedit::ensure_opened_on(*this, path, doc.opened_on()));
  // Each attempt lands only over the stored state it took in; another document's landing in
  // between sends it round again, to take that one in too.
  for (int attempt = 0; attempt < coedit::detail::kLandingAttempts; ++attempt) {
    std::optional<FileBody> read;
    VANTREL_TRY_ASSIGN(read, read_versioned(*this, path));
    const FileBody& f = *read;
    const bool agreed = !doc.base() || doc.base()->content == f.content;
    coedit::detail::SidecarSeen seen;
    VANTREL_TRY(meet_peers(*this, path, doc, f.content, read, agreed, seen, true));
    // A state stored for a body the file no longer holds never resumes, and would replace the
    // one that does: a document the file moved past without it stores nothing.
    if (doc.base() && doc.base()->content != f.content) return tree_conflict(path);
    // A document with no base (made in memory) reflects no version of the file: stored for one
    // that holds something, a later open would resume it over that file.
    if (!doc.base() && f.content)
      return VantrelError::Conflict(
          fmt("{}: a co-editing document that reflects no version of the file cannot store its "
              "state for it \u2014 open the path's document and edit that",
              path));
    const Hash digest = Hash::of(f.body.view());
    const crdt::Bytes state = doc.state_update();
    std::optional<Hash> stored;
    // The state stored here holds the typist's words under each client the document took back: it
    // notes who started them anew with it, as its checkpoint would, so that the acceptance's author
    // may not go on under them from this state (nor after this document is gone unlanded).
    const TxnHooks noted =
        coedit::detail::noting_taken_back(TxnHooks{}, path, doc.doc(), doc.taken_back());
    VANTREL_TRY_ASSIGN(const bool landed, land_tree_state(*this, path, doc, digest, state, seen,
                                                          nullptr, stored, &noted));
    if (!landed) continue;
    if (doc.base()) {
      // Its clocks stay the last checkpoint's: that one notes who started the clients stored here.
      CoeditBase base = *doc.base();
      base.state = std::make_shared<const crdt::Bytes>(state);
      base.stored = stored;
      doc.set_base(std::move(base));
    }
    if (!doc.opened_on()) doc.set_opened_on(here);
    return ok();
  }
  return coedit::detail::landing_conflict(path);
}

Result<void> Fs::refuse_out_of_band(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<LiveDoc> marker, coedit::live::marker(*this, path));
  if (!marker) return ok();
  VANTREL_TRY_ASSIGN(std::optional<Hash> current, coedit::live::current_content(*this, path));
  if (same_content(current, marker->content_hash)) return ok();
  return tree_conflict(path);
}

Result<void> Fs::checkpoint_coedit_tree_unchecked(const WriteCtx& ctx, std::string_view path,
                                                  CoeditTreeDoc& doc, const Bytes& body,
                                                  std::span<const coedit::TreeSpan> spans,
                                                  const TxnHooks* hooks) const {
  if (!attribution::is_text(body.view())) {
    return VantrelError::InvalidArgument("co-edit tree checkpoint requires UTF-8 text");
  }
  VANTREL_TRY_ASSIGN(const coedit::OpenedOn here,
                     coedit::ensure_opened_on(*this, path, doc.opened_on()));
  // Each attempt lands only over the stored state it took in; another document's landing in
  // between sends it round again, to take that one in too.
  const std::string sidecar_path = coedit::coedit_tree_sidecar_path(path);
  auto attempt = [&]() -> Result<bool> {
    // Another document's landing moves the body, the marker and the sidecar together: met
    // between the reads below, it is no write made elsewhere, and the attempt goes round again.
    VANTREL_TRY_ASSIGN(const coedit::detail::SidecarSeen before,
                       coedit::detail::sidecar_seen(*this, sidecar_path));
    auto unless_outrun = [&](VantrelError refusal) -> Result<bool> {
      VANTREL_TRY_ASSIGN(const coedit::detail::SidecarSeen now,
                         coedit::detail::sidecar_seen(*this, sidecar_path));
      if (!now.same_file(before)) return false;
      return refusal;
    };
    if (Result<void> refused = refuse_out_of_band(path); !refused.ok()) {
      if (refused.error().kind() != ErrorKind::Conflict) return std::move(refused).error();
      return unless_outrun(std::move(refused).error());
    }
    // The landing replaces exactly the body the document agrees with (or one a peer landed with
    // a state it holds), and never one that is not text.
    VANTREL_TRY_ASSIGN(std::optional<Hash> current, coedit::live::current_content(*this, path));
    coedit::detail::SidecarSeen seen;
    bool ahead = false;
    if (doc.base()) {
      std::optional<FileBody> f;
      VANTREL_TRY(meet_peers(*this, path, doc, current, f, current == doc.base()->content, seen,
                             false, &ahead));
    } else {
      VANTREL_TRY_ASSIGN(seen, coedit::detail::sidecar_seen(*this, sidecar_path));
    }
    if (doc.base()) {
      if (current != doc.base()->content)
        return unless_outrun(ahead ? peer_ahead(path) : tree_conflict(path));
      if (!doc.base()->text) return coedit::out_of_band_conflict(path, coedit::kReasonNotText);
    } else if (current) {
      VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
      if (!attribution::is_text(f.body.view())) {
        return coedit::out_of_band_conflict(path, coedit::kReasonNotText);
      }
      current = f.content;
    }

    const coedit::AuthorMap authors = doc.authors();
    VANTREL_TRY_ASSIGN(std::vector<attribution::BlameRun> runs,
                       coedit::tile_spans(body.view(), spans, authors, ctx));
    VANTREL_TRY_ASSIGN(runs, coedit::registered_runs(*this, ctx, path, std::move(runs)));
    const BlameMap map = BlameMap::from_spans(runs);
    // The clients this landing brings into the path's history are noted as started by whoever
    // their text is stamped with now, before a plain write could blame it on another.
    auto clocks = std::make_shared<const crdt::StateVector>(doc.doc().state_vector());
    VANTREL_TRY_ASSIGN(auto starters, coedit::detail::starters_over(
                                          doc.doc(), *clocks, doc.base() ? &*doc.base() : nullptr));
    VANTREL_TRY_ASSIGN(auto emptied, coedit::detail::clients_emptied_over(
                                         doc.doc(), doc.base() ? &*doc.base() : nullptr));
    const TxnHooks noted = coedit::detail::forgetting_emptied(
        coedit::detail::noting_taken_back(
            coedit::detail::noting_starts(hooks ? *hooks : TxnHooks{}, path, std::move(starters),
                                          coedit::detail::NotedBy::Checkpoint),
            path, doc.doc(), doc.taken_back()),
        path, std::move(emptied));
    const coedit::detail::BodyLanding landing{
        ctx, body, map, WriteBase::expecting(current).with(&noted), coedit::content_address(body)};
    const Hash digest = Hash::of(body.view());
    const crdt::Bytes state = doc.state_update();
    std::optional<Hash> stored;
    Result<bool> landed = land_tree_state(*this, path, doc, digest, state, seen, &landing, stored);
    // The body's compare-and-set missed a peer's landing that the sidecar read above already saw,
    // or a plain write made since the reads above: a write made elsewhere, as one made before.
    if (!landed.ok() && landed.error().kind() == ErrorKind::Conflict) {
      VANTREL_TRY_ASSIGN(const std::optional<Hash> now, coedit::live::current_content(*this, path));
      return unless_outrun(now != current ? tree_conflict(path) : std::move(landed).error());
    }
    if (!landed.ok()) return std::move(landed).error();
    if (!*landed) return false;
    doc.set_base(CoeditBase{landing.content, digest, true,
                            std::make_shared<const crdt::Bytes>(state), stored, clocks});
    if (!doc.opened_on()) doc.set_opened_on(here);
    doc.clear_taken_back();
    return true;
  };
  for (int n = 0; n < coedit::detail::kLandingAttempts; ++n) {
    VANTREL_TRY_ASSIGN(const bool landed, attempt());
    if (landed) return ok();
  }
  return coedit::detail::landing_conflict(path);
}

Result<void> Fs::checkpoint_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                        CoeditTreeDoc& doc, const Bytes& body,
                                        std::span<const coedit::TreeSpan> spans) const {
  VANTREL_TRY(ensure_registered(ctx));
  // The body lands only while the grants that allowed it still hold in its transaction.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_at(ctx, "check point a co-edited document to", path, &judged));
    TxnHooks hooks;
    hooks.first = judged.confirming();
    return checkpoint_coedit_tree_unchecked(ctx, path, doc, body, spans, &hooks);
  });
}

}  // namespace vantrel
