// Element-tree co-editing documents in the workspace: resuming from the tree sidecar, persisting
// it, and checkpoints of the bodies clients serialise, refused after a write made elsewhere.
#include <memory>
#include <string>
#include <utility>

#include "coedit/coedit_tree.h"
#include "coedit/file_body.h"
#include "coedit/live_hooks.h"
#include "coedit/sidecar.h"
#include "coedit/state_files.h"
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

Result<coedit::detail::StateFiles> tree_state_files(std::string_view path, const CoeditTreeDoc& doc,
                                                    const Hash& digest) {
  // A state its own load would refuse is refused before anything lands.
  const crdt::Bytes state = doc.state_update();
  VANTREL_TRY(coedit::check_storable(doc.doc(), state));
  return coedit::detail::tree_state_files(path, doc.root_name(), digest, state, doc.held_senders());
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
        d.set_base(tree_base(f));
        return d;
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
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<CoeditTreeDoc> {
    VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path, &judged));
    VANTREL_TRY_ASSIGN(CoeditTreeDoc d, load_coedit_tree(path, root_name));
    VANTREL_TRY(coedit::live::mark(*this, ctx, path, false, &judged));
    return d;
  });
}

Result<CoeditTreeDoc> Fs::load_coedit_tree_as(const WriteCtx& ctx, std::string_view path,
                                              std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<CoeditTreeDoc> {
    VANTREL_TRY(ensure_may_write_at(ctx, "co-edit", path, &judged));
    return load_coedit_tree(path, root_name);
  });
}

Result<void> Fs::persist_coedit_tree(std::string_view path, const CoeditTreeDoc& doc) const {
  VANTREL_TRY_ASSIGN(FileBody f, read_versioned(*this, path));
  // When the file moved on without this document, the sidecar keeps the digest of the body the
  // document reflects, so that it never resumes over the newer file.
  const Hash digest =
      doc.base() && doc.base()->content != f.content ? doc.base()->digest : Hash::of(f.body.view());
  VANTREL_TRY_ASSIGN(coedit::detail::StateFiles files, tree_state_files(path, doc, digest));
  return coedit::detail::land_state(*this, path, files);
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
  const BlameMap map = BlameMap::from_spans(runs);
  const coedit::detail::BodyLanding landing{
      ctx, body, map, WriteBase::expecting(current).with(hooks), coedit::content_address(body)};
  const Hash digest = Hash::of(body.view());
  VANTREL_TRY_ASSIGN(coedit::detail::StateFiles files, tree_state_files(path, doc, digest));
  VANTREL_TRY(coedit::detail::land_state(*this, path, files, &landing));
  doc.set_base(CoeditBase{landing.content, digest, true, nullptr});
  return ok();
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
