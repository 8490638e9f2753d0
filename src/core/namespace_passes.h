// The re-read loop of the namespace writers (remove, rmdir, rename and their inode-addressed
// forms). Each pass reads outside any transaction and then, inside its transaction, removes an
// entry only while it still names the inode the pass read; a pass that finds it changed rolls back
// and reports false, and the next pass reads the tree again. Used by the engine's own .cc files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/error.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/text.h"
#include "core/trash.h"

namespace vantrel::engine::detail {

// Runs pass() until it reports true or fails; Conflict "{what}: too many concurrent changes"
// after kCreatorPasses passes that each met a changed entry.
template <class F>
Result<void> until_settled(std::string_view what, F&& pass) {
  for (int n = 0; n < kCreatorPasses; ++n) {
    VANTREL_TRY_ASSIGN(bool done, pass());
    if (done) return {};
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent changes", what));
}

// The inodes a pass of a path call found by looking its paths up, and then acts on in a later step.
using LookedUp = std::vector<std::int64_t>;

// Whether an inode of seen is gone by now. A NotFound met while acting on what a look-up found is
// the call's answer only while all of them still exist; when one went meanwhile (a checkout
// replaced a file or directory, a remover took it), the look-up was stale. Inode numbers are
// never reused, so a gone inode stays gone.
Result<bool> any_gone(MetadataStore& meta, const LookedUp& seen);

// Lands a stored body at at.name in at.parent: up to kCreatorPasses passes that look the name up,
// then in one transaction create the file (a new file gets its name and its body together, so no
// reader sees it empty) or set the body of the file found. A name taken since the look-up, or a
// file replaced since (a checkout, a remove and a create), means the next pass; a symbolic link is
// InvalidArgument "{path} is a symlink"; after the passes, Conflict "{path}: too many concurrent
// creators". kept_at: when the body's storing began (confirm_body, before each commit).
Result<void> land_body(const Fs& fs, const ParentName& at, std::string_view path,
                       const StoredBody& stored, std::int64_t kept_at);

// The road of every call that looks a path up and then acts on the inodes it found in a later
// statement or transaction (chmod, chown, extended attributes, link, remove, mkdir_p, symlink,
// rename, and the creation of a written file): pass(seen) looks its paths up afresh, notes in seen
// each inode it goes on to act on, and acts. A NotFound whose noted inodes are not all there
// any more sends the call round again with fresh look-ups; any other outcome is the call's. After
// kCreatorPasses stale passes the last NotFound stands (an entry left naming no inode keeps
// failing this way; the path then answers as missing).
template <class F>
auto with_fresh_lookups(MetadataStore& meta, F&& pass)
    -> decltype(pass(std::declval<LookedUp&>())) {
  for (int n = 1;; ++n) {
    LookedUp seen;
    auto out = pass(seen);
    if (out.ok() || out.error().kind() != ErrorKind::NotFound || seen.empty() ||
        n == kCreatorPasses) {
      return out;
    }
    VANTREL_TRY_ASSIGN(const bool stale, any_gone(meta, seen));
    if (!stale) return out;
  }
}

// What a removal keeps of what it removes, made inside the removal's own transaction: the inode
// as that transaction reads it once it holds the inode's row, so a write of the body either lands
// before (and is what the trash keeps) or finds the inode gone. The caller gives the trash entry's
// path, attribution and time (none: trash off); the transaction fills in the rest and pushes it.
// Each pass of a removal starts it afresh.
struct RemovalCapture {
  std::optional<TrashInit> entry;
  // Run first inside the removal's transaction, once it holds the entry (a checked removal's
  // confirmation that the grants it was judged by still hold); its error is the removal's.
  std::function<Result<void>(MetaTxn&)> confirm;
  // A checked removal's look-up of the parent, entry by entry from the root: the removal's
  // transaction goes ahead only while every one still stands, so an entry whose directory moved
  // elsewhere since (out of the remover's reach, perhaps) stays where it went.
  std::vector<EntrySeen> walked;
  // The inode removed, as read inside the removal's transaction; none when the entry named none.
  std::optional<Inode> removed;
};

// Inside a removal's transaction, once it holds ino's row: reads the inode into capture.removed
// and pushes capture.entry completed from it (trash.cc).
Result<void> capture_in(MetaTxn& txn, std::int64_t ino, RemovalCapture& capture);

// The transactions of a removal, after its reads found that (parent, name) names ino; false when
// the entry no longer names it. unlink_entry lowers the link count of a file or link and deletes
// the inode at 0 (remove.cc); rmdir_entry deletes an empty directory, NotEmpty (label) when it
// gained an entry (dirs.cc). With capture, capture_in runs in the same transaction.
Result<bool> unlink_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                          std::int64_t ino, RemovalCapture* capture = nullptr,
                          std::string_view path = {});
Result<bool> rmdir_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                         std::int64_t ino, std::string_view label,
                         RemovalCapture* capture = nullptr);
// Inside the transaction that takes path's entry away (a removal, a move from or onto it): when
// path is a flat sidecar, drops the row kept over it unless that row holds an open's state (the
// only record of a plain write the path's history took in there, which the same sidecar brought
// back carries on from). The document's own file is no such path: a file replaced at a path (an
// editor's save by rename) is a plain write to the path's history, which an open carries on (one
// whose last name goes is drop_document_rows'). Nothing for an empty path (a caller that knows no
// path).
Result<void> drop_opened_rows(MetaTxn& txn, std::string_view path);
// The same for the row of key (a sidecar's, as opened_key_of_sidecar gives it).
Result<void> drop_opened_row(MetaTxn& txn, const std::string& key);
// Inside the transaction that takes the last name of the file at path away (a document, as its
// caller spelled it): drops the rows noting who started its document's clients, and the row an
// open kept of it over no sidecar (that file's plain writes alone, which a removed file leaves
// nobody to carry on), and the index's tag of that row; the index goes when it lists nothing
// parked. A row made over a sidecar describes that sidecar too
// and stays while it may come back; rows parked for other positions of the working tree stay.
Result<void> drop_document_rows(MetaTxn& txn, std::string_view path);
// unlink_entry inside the caller's transaction, which holds parent's row already.
Result<bool> unlink_in(MetaTxn& txn, std::int64_t parent, std::string_view name, std::int64_t ino);
// A checked removal (capture with confirm) looks its parent up noting the entries it reads in
// capture->walked; any other as Fs::resolve_parent. walk_stands: whether they still stand in txn,
// holding them until it ends (true when none were noted). Both in remove.cc.
Result<ParentName> removal_parent(const Fs& fs, std::string_view path, RemovalCapture* capture);
Result<bool> walk_stands(MetaTxn& txn, const RemovalCapture* capture);
// Removes the entry (parent, name) while it names ino, an inode that is gone (remove.cc).
Result<bool> drop_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                        std::int64_t ino);

}  // namespace vantrel::engine::detail
