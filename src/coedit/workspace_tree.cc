// Element-tree co-editing documents in the workspace: resuming from the tree sidecar, persisting
// it, and checkpoints of the bodies clients serialise, refused after a write made elsewhere.
#include <memory>
#include <string>
#include <utility>

#include "coedit/coedit_tree.h"
#include "coedit/file_body.h"
#include "coedit/live_hooks.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "core/blame.h"
#include "core/text.h"

namespace vantrel {

using attribution::BlameMap;
using coedit::CoeditBase;
using coedit::CoeditTreeDoc;
using coedit::detail::FileBody;
using coedit::detail::read_versioned;

namespace {

VantrelError tree_conflict(std::string_view path) {
  return VantrelError::Conflict(
      fmt("{} was written outside the co-editing session since its last checkpoint; a tree "
          "document cannot be reconciled with a foreign write (vantrel cannot parse bytes back "
          "into nodes) \u2014 re-read the file, reseed the document, and checkpoint again",
          path));
}

CoeditBase tree_base(const FileBody& f) {
  return CoeditBase{f.content, Hash::of(f.body.view()), attribution::is_text(f.body.view()),
                    nullptr};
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
  auto fresh = [&](std::optional<CoeditBase> base) -> Result<CoeditTreeDoc> {
    VANTREL_TRY_ASSIGN(CoeditTreeDoc d, CoeditTreeDoc::create(std::string(root_name)));
    d.set_base(std::move(base));
    return d;
  };
  VANTREL_TRY_ASSIGN(std::optional<Bytes> side, coedit::detail::read_if_present(
                                                    *this, coedit::coedit_tree_sidecar_path(path)));
  if (!side) return fresh(base_if_readable(*this, path));
  const std::optional<coedit::TreeSidecar> parsed = coedit::parse_tree_sidecar(side->span());
  if (!parsed || parsed->root != root_name) return fresh(base_if_readable(*this, path));
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
  if (parsed->digest != Hash::of(f.body.view())) return fresh(tree_base(f));
  VANTREL_TRY_ASSIGN(CoeditTreeDoc d,
                     CoeditTreeDoc::load(std::string(root_name), parsed->update, parsed->senders));
  d.set_base(tree_base(f));
  return d;
}

Result<CoeditTreeDoc> Fs::open_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                           std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path));
  VANTREL_TRY_ASSIGN(CoeditTreeDoc d, load_coedit_tree(path, root_name));
  VANTREL_TRY(coedit::live::mark(*this, ctx, path, false));
  return d;
}

Result<CoeditTreeDoc> Fs::load_coedit_tree_as(const WriteCtx& ctx, std::string_view path,
                                              std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path));
  return load_coedit_tree(path, root_name);
}

Result<void> Fs::write_tree_sidecar(std::string_view path, const CoeditTreeDoc& doc,
                                    const Bytes& body, std::span<const std::uint8_t> state) const {
  VANTREL_TRY_ASSIGN(std::string framed, coedit::frame_tree_sidecar(doc.root_name(), body.view(),
                                                                    state, doc.held_senders()));
  return coedit::detail::write_sidecar(*this, path, coedit::coedit_tree_sidecar_path(path),
                                       Bytes(std::move(framed)));
}

Result<void> Fs::persist_coedit_tree(std::string_view path, const CoeditTreeDoc& doc) const {
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
  const crdt::Bytes state = doc.state_update();
  VANTREL_TRY(coedit::check_storable(doc.doc(), state));
  if (doc.base() && doc.base()->content != f.content) {
    // The file moved on without this document: the sidecar keeps the digest of the body the
    // document reflects, so that it never resumes over the newer file.
    VANTREL_TRY_ASSIGN(std::string framed,
                       coedit::frame_tree_sidecar_digest(doc.root_name(), doc.base()->digest, state,
                                                         doc.held_senders()));
    return coedit::detail::write_sidecar(*this, path, coedit::coedit_tree_sidecar_path(path),
                                         Bytes(std::move(framed)));
  }
  return write_tree_sidecar(path, doc, f.body, state);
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
  VANTREL_TRY(refuse_out_of_band(path));
  // The landing replaces exactly the body the document agrees with, and never one that is not
  // text.
  VANTREL_TRY_ASSIGN(std::optional<Hash> current, coedit::live::current_content(*this, path));
  if (doc.base()) {
    if (current != doc.base()->content) return tree_conflict(path);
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
  // A state its own load would refuse is refused before the body lands.
  const crdt::Bytes state = doc.state_update();
  VANTREL_TRY(coedit::check_storable(doc.doc(), state));
  const std::optional<Hash> landed = coedit::content_address(body);
  VANTREL_TRY(write_as_inner(ctx, path, body, BlameMap::from_spans(runs),
                             WriteBase::expecting(current).with(hooks)));
  doc.set_base(CoeditBase{landed, Hash::of(body.view()), true, nullptr});

  VANTREL_TRY(write_tree_sidecar(path, doc, body, state));
  VANTREL_TRY_ASSIGN(std::optional<LiveDoc> still, coedit::live::marker(*this, path));
  if (still) VANTREL_TRY(coedit::live::mark(*this, ctx, path, true));
  return ok();
}

Result<void> Fs::checkpoint_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                        CoeditTreeDoc& doc, const Bytes& body,
                                        std::span<const coedit::TreeSpan> spans) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY(ensure_may_write_at(ctx, "check point a co-edited document to", path));
  return checkpoint_coedit_tree_unchecked(ctx, path, doc, body, spans);
}

}  // namespace vantrel
