#include "coedit/state_files.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coedit/file_body.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"

namespace vantrel::coedit::detail {

namespace {

std::string_view name_of(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// One file the landing puts into the sidecar directory: its body stored already, and what held
// its name when the pass looked.
struct Put {
  std::string_view path;
  StoredBody stored;
  std::optional<Inode> existing;
};

// The size of what is at path now, none when nothing is (quota arithmetic only).
Result<std::optional<std::uint64_t>> size_at(const Fs& fs, std::string_view path) {
  Result<Inode> inode = fs.stat(path);
  if (inode.ok()) return std::optional<std::uint64_t>(inode->size);
  if (inode.error().kind() == ErrorKind::NotFound) return std::optional<std::uint64_t>();
  return std::move(inode).error();
}

// Everything that lands must fit together, not each on its own.
Result<void> check_quota(const Fs& fs,
                         std::span<const std::pair<std::string_view, std::uint64_t>> files) {
  VANTREL_TRY_ASSIGN(const Quota q, fs.quota());
  if (!q.bytes && !q.inodes) return {};
  std::uint64_t bytes = 0, inodes = 0;
  for (const auto& [path, len] : files) {
    VANTREL_TRY_ASSIGN(const std::optional<std::uint64_t> replaced, size_at(fs, path));
    if (!replaced) ++inodes;
    const std::uint64_t growth = replaced ? (len > *replaced ? len - *replaced : 0) : len;
    bytes = growth > UINT64_MAX - bytes ? UINT64_MAX : bytes + growth;
  }
  return fs.check_quota(bytes, inodes);
}

// What putting one file met.
enum class PutOutcome : std::uint8_t { Put, Stale, Moved };

// Sets the body of a file of dir in txn, or creates it. Stale when its name changed since the
// look-up (the pass runs again); with `seen`, Moved when the file no longer holds what was seen
// (another landing came between: nothing of this one may land).
Result<PutOutcome> put_in(const Fs& fs, MetaTxn& txn, std::int64_t dir, const Put& put,
                          const SidecarSeen* seen) {
  std::int64_t ino = 0;
  if (put.existing) {
    ino = put.existing->ino;
  } else {
    Result<std::int64_t> created = fs.create_file_in(txn, dir, name_of(put.path));
    if (!created.ok()) {
      if (created.error().kind() == ErrorKind::AlreadyExists)
        return seen ? PutOutcome::Moved : PutOutcome::Stale;
      return std::move(created).error();
    }
    ino = *created;
  }
  if (seen && put.existing) {
    VANTREL_TRY_ASSIGN(const bool set,
                       txn.set_content_if(ino, seen->content, put.stored.content, put.stored.size));
    return set ? PutOutcome::Put : PutOutcome::Moved;
  }
  Result<void> set = txn.set_content(ino, put.stored.content, put.stored.size);
  if (!set.ok() && set.error().kind() == ErrorKind::NotFound) return PutOutcome::Stale;
  VANTREL_TRY(std::move(set));
  return PutOutcome::Put;
}

SidecarSeen seen_in(const std::optional<Inode>& found) {
  if (!found) return SidecarSeen{};
  return SidecarSeen{true, found->content, nullptr};
}

}  // namespace

StateFiles flat_state_files(std::string_view path, std::string_view body,
                            std::span<const std::uint8_t> update, const HeldSenders& senders) {
  StateFiles out{coedit_sidecar_path(path), Bytes(frame_sidecar(body, update)), std::nullopt};
  if (!senders.none()) out.held = Bytes(frame_held(out.sidecar.span(), senders));
  return out;
}

Result<StateFiles> tree_state_files(std::string_view path, std::string_view root,
                                    const Hash& digest, std::span<const std::uint8_t> update,
                                    const HeldSenders& senders) {
  VANTREL_TRY_ASSIGN(std::string framed, frame_tree_sidecar_digest(root, digest, update));
  StateFiles out{coedit_tree_sidecar_path(path), Bytes(std::move(framed)), std::nullopt};
  if (!senders.none()) out.held = Bytes(frame_held(out.sidecar.span(), senders));
  return out;
}

Result<SidecarRead> read_sidecar_seen(const Fs& fs, std::string_view sidecar_path) {
  auto stat = [&]() -> Result<std::optional<Inode>> {
    Result<Inode> inode = fs.stat(sidecar_path);
    if (inode.ok()) return std::optional<Inode>(std::move(inode).value());
    if (inode.error().kind() == ErrorKind::NotFound) return std::optional<Inode>();
    return std::move(inode).error();
  };
  auto seen_of = [](const std::optional<Inode>& inode) {
    return inode ? SidecarSeen{true, inode->content, nullptr} : SidecarSeen{};
  };
  // The parked row an open carries on from is read after the head: a change to it comes with a
  // change of the head, which the compare-and-set of whoever acts on the pair meets.
  SidecarRead out;
  for (int pass = 1;; ++pass) {
    VANTREL_TRY_ASSIGN(out.inode, stat());
    out.seen = seen_of(out.inode);
    if (!keeps_opened_row(sidecar_path)) return out;
    VANTREL_TRY_ASSIGN(std::optional<std::string> row,
                       fs.meta->get_config(opened_key(sidecar_path)));
    if (!row) {
      VANTREL_TRY(read_carried(fs, sidecar_path, out.seen));
      return out;
    }
    const std::optional<SidecarSeen> over = opened_over(*row);
    out.seen.row = std::make_shared<const std::string>(std::move(*row));
    if (!over || pass >= engine::kCreatorPasses || over->same_file(out.seen)) {
      VANTREL_TRY(read_carried(fs, sidecar_path, out.seen));
      return out;
    }
    // A row of an older sidecar is left as it is; one written with a newer sidecar than the one
    // read came with a landing between the two reads.
    VANTREL_TRY_ASSIGN(const std::optional<Inode> again, stat());
    if (seen_of(again).same_file(out.seen)) {
      VANTREL_TRY(read_carried(fs, sidecar_path, out.seen));
      return out;
    }
  }
}

Result<SidecarSeen> sidecar_seen(const Fs& fs, std::string_view sidecar_path) {
  VANTREL_TRY_ASSIGN(SidecarRead read, read_sidecar_seen(fs, sidecar_path));
  return std::move(read.seen);
}

VantrelError landing_conflict(std::string_view path, bool written) {
  if (written) {
    return VantrelError::Conflict(
        fmt("{}: the file was written, or another landing of the same document came first, at "
            "each of {} attempts; this call landed nothing and lost nothing (the next one merges "
            "what was written), and it is safe to make it again",
            path, kLandingAttempts));
  }
  return VantrelError::Conflict(
      fmt("{}: another landing of the same document came first at each of {} attempts; this call "
          "landed nothing and lost nothing, and it is safe to make it again",
          path, kLandingAttempts));
}

Result<bool> land_state(const Fs& fs, std::string_view path, const StateFiles& files,
                        const SidecarSeen& seen, const BodyLanding* body,
                        std::optional<Hash>* stored, const TxnHooks* hooks) {
  const std::string held_path = coedit_held_path(files.sidecar_path);
  // The state files are named after the document's whole path, twice its length: a path whose
  // names each fit may still make one no commit can record.
  for (const std::string_view state :
       {std::string_view(files.sidecar_path), std::string_view(held_path)}) {
    const std::string_view name = name_of(state);
    if (name.size() > engine::kMaxNameBytes) {
      return VantrelError::TooLarge(
          fmt("{} cannot be co-edited: the name of its state file would be {} bytes, past the {} "
              "a commit's tree can record",
              path.size() > 200 ? fmt("a path of {} bytes", path.size()) : text::quote(path),
              name.size(), engine::kMaxNameBytes));
    }
  }
  std::vector<std::pair<std::string_view, std::uint64_t>> sizes;
  if (body) sizes.emplace_back(path, body->body.size());
  sizes.emplace_back(files.sidecar_path, files.sidecar.size());
  if (files.held) sizes.emplace_back(held_path, files.held->size());
  VANTREL_TRY(check_quota(fs, sizes));

  // Every byte is stored before the transaction, which stays short.
  std::vector<Put> puts;
  VANTREL_TRY_ASSIGN(StoredBody sidecar, fs.store_body(files.sidecar));
  puts.push_back({files.sidecar_path, sidecar, std::nullopt});
  if (files.held) {
    VANTREL_TRY_ASSIGN(StoredBody held, fs.store_body(*files.held));
    puts.push_back({held_path, held, std::nullopt});
  }

  const std::string what = fmt("{}: its sidecar {} was not written", path, files.sidecar_path);
  bool moved = false;
  Result<void> settled = engine::detail::until_settled(what, [&]() -> Result<bool> {
    // The directory is made on its own: left behind by a landing that fails, it is harmless.
    VANTREL_TRY_ASSIGN(const std::int64_t dir, fs.mkdir_p(kSidecarDir));
    for (Put& put : puts) {
      VANTREL_TRY_ASSIGN(put.existing, fs.lookup_file_inode(dir, name_of(put.path), put.path));
      if (put.existing && put.existing->kind == InodeKind::Symlink) {
        return VantrelError::InvalidArgument(fmt("{} is a symlink", put.path));
      }
    }
    // The sidecar is puts.front(): replaced since it was read, this landing would drop what
    // replaced it.
    moved = !seen_in(puts.front().existing).same_file(seen);
    if (moved) return true;
    // A held file of an earlier state names other sidecar bytes and would never count again: it
    // goes with the state it named. Anything else at its name is no held file, and stays.
    std::optional<std::int64_t> stale_held;
    if (!files.held) {
      Result<std::optional<Inode>> found = fs.lookup_file_inode(dir, name_of(held_path), held_path);
      if (found.ok() && *found && (*found)->kind == InodeKind::File) stale_held = (*found)->ino;
      if (!found.ok() && found.error().kind() != ErrorKind::IsADirectory &&
          found.error().kind() != ErrorKind::NotFound) {
        return std::move(found).error();
      }
    }
    bool stale = false;
    // The directory's row before any inode's, in the linkers' order, as every writer of an entry
    // in it takes it: a checkout that replaces it either went before (the pass looks again) or
    // waits for this one.
    auto hold_dir = [&](MetaTxn& txn) -> Result<void> {
      VANTREL_TRY(txn.set_times(dir, std::nullopt));
      const std::int64_t one[] = {dir};
      VANTREL_TRY_ASSIGN(const std::vector<Inode> found, txn.get_inodes(one));
      stale = found.empty() || found.front().kind != InodeKind::Dir;
      if (stale) return VantrelError::Conflict(what);
      return {};
    };
    ParkedBefore parked_rows;
    if (keeps_opened_row(files.sidecar_path)) {
      VANTREL_TRY_ASSIGN(parked_rows, parked_before(fs, files.sidecar_path));
    }
    auto put_files = [&](MetaTxn& txn) -> Result<void> {
      for (const Put& put : puts) {
        VANTREL_TRY_ASSIGN(const PutOutcome done,
                           put_in(fs, txn, dir, put, &put == &puts.front() ? &seen : nullptr));
        stale = done == PutOutcome::Stale;
        moved = done == PutOutcome::Moved;
        if (stale || moved) return VantrelError::Conflict(what);
      }
      // A state an open kept over the sidecar this landing replaces, taken in or not.
      if (keeps_opened_row(files.sidecar_path)) {
        VANTREL_TRY_ASSIGN(const bool taken, settle_opened(txn, files.sidecar_path, seen,
                                                           sidecar.content, parked_rows));
        moved = !taken;
        if (moved) return VantrelError::Conflict(what);
      }
      if (stale_held) {
        VANTREL_TRY_ASSIGN(const bool gone,
                           engine::detail::unlink_in(txn, dir, name_of(held_path), *stale_held));
        stale = !gone;
        if (stale) return VantrelError::Conflict(what);
      }
      if (!body) return {};
      const std::optional<std::string> hex =
          body->content ? std::optional<std::string>(body->content->to_hex()) : std::nullopt;
      std::optional<std::string_view> hex_view;
      if (hex) hex_view = *hex;
      return txn.refresh_live_doc(path, body->ctx.session, body->ctx.actor, hex_view,
                                  fs.clock->now_secs());
    };

    // Neither order of the directory's row and the file's suits every other writer (a working
    // tree update takes the rows of the files whose mode it changes before its directories): a
    // transaction the server fails to break a circle of waits landed nothing, and runs again.
    const Result<void> landed = retry::retrying("checkpoint", [&]() -> Result<void> {
      stale = false;
      moved = false;
      if (!body) {
        VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
        VANTREL_TRY(hold_dir(*txn));
        if (hooks && hooks->first) VANTREL_TRY(hooks->first(*txn));
        VANTREL_TRY(put_files(*txn));
        if (hooks && hooks->last) VANTREL_TRY(hooks->last(*txn));
        return txn->commit();
      }
      const TxnHooks* theirs = body->base.hooks;
      TxnHooks around;
      around.first = [&](MetaTxn& txn) -> Result<void> {
        VANTREL_TRY(hold_dir(txn));
        if (theirs && theirs->first) VANTREL_TRY(theirs->first(txn));
        return {};
      };
      around.last = [&](MetaTxn& txn) -> Result<void> {
        if (theirs && theirs->last) VANTREL_TRY(theirs->last(txn));
        return put_files(txn);
      };
      return fs.write_as_inner(body->ctx, path, body->body, body->map, body->base.with(&around));
    });
    if (!landed.ok() && moved) return true;
    if (!landed.ok() && stale) return false;
    if (!landed.ok() && landed.error().kind() == ErrorKind::Conflict) {
      // The body's compare-and-set comes before the state files: a peer's landing that replaced
      // the body too is met there, and is no write made elsewhere.
      VANTREL_TRY_ASSIGN(const SidecarSeen now, sidecar_seen(fs, files.sidecar_path));
      moved = now != seen;
      if (moved) return true;
    }
    VANTREL_TRY(std::move(landed));
    return true;
  });
  VANTREL_TRY(std::move(settled));
  if (moved) return false;
  if (stored) *stored = sidecar.content;
  return true;
}

Result<bool> sidecar_still(const Fs& fs, std::string_view sidecar_path,
                           const std::optional<Bytes>& side) {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> now, read_if_present(fs, sidecar_path));
  return now == side;
}

Result<HeldSenders> held_senders_of(const Fs& fs, std::string_view sidecar_path,
                                    std::span<const std::uint8_t> sidecar,
                                    std::span<const std::uint8_t> inline_held) {
  std::optional<Bytes> file;
  std::span<const std::uint8_t> section = inline_held;
  if (section.empty()) {
    VANTREL_TRY_ASSIGN(file, read_if_present(fs, coedit_held_path(sidecar_path)));
    if (!file) return HeldSenders{};
    const std::optional<std::span<const std::uint8_t>> named = parse_held(file->span(), sidecar);
    if (!named) return HeldSenders{};
    section = *named;
  }
  std::optional<HeldSenders> senders = decode_held(section);
  if (!senders) return HeldSenders{};
  return std::move(*senders);
}

}  // namespace vantrel::coedit::detail
