// The files that keep a co-edited document's state beside its body: the sidecar and, while the
// state holds something back with a known sender, its held file (sidecar.h). A checkpoint lands
// them, the body and the refresh of the path's live marker in one metadata transaction, so that a
// reader (or a process that stopped half way) finds either all of the new ones or all of the old:
// never a new body beside a sidecar that names the old one.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coedit/senders.h"
#include "core/blame.h"
#include "core/bytes.h"
#include "core/engine.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::coedit::detail {

struct StateFiles {
  std::string sidecar_path;
  Bytes sidecar;
  // None when nothing held has a known sender and nothing is owed to the relay: no held file is
  // written, and one left from an earlier state (it names other sidecar bytes) is removed with
  // the landing.
  std::optional<Bytes> held;
};

// The state files of a flat document's state stored with `body`.
StateFiles flat_state_files(std::string_view path, std::string_view body,
                            std::span<const std::uint8_t> update, const HeldSenders& senders);
// The same for a tree document rooted at root, stored with the body of that digest;
// InvalidArgument for a root name of 256 bytes or more.
Result<StateFiles> tree_state_files(std::string_view path, std::string_view root,
                                    const Hash& digest, std::span<const std::uint8_t> update,
                                    const HeldSenders& senders);

// A body landed with the state: write_as_inner's arguments, and the marker's refresh.
struct BodyLanding {
  const WriteCtx& ctx;
  const Bytes& body;
  const attribution::BlameMap& map;
  WriteBase base;               // its hooks, when given, run in the landing's transaction too
  std::optional<Hash> content;  // the body's content address, as the marker records it
};

// The path's sidecar as a document read the state stored there: no file, or a file of that
// content; for a flat sidecar also the row an open keeps beside it (opened_state.h), as read (none
// when there is no row), and the row parked beside it that an open over this sidecar carries on
// from, when that is not the head; and the states the working tree's own position kept over other
// sidecars (a merge replaced the one they were made over), which the open joins in.
// Every document of the path lands its state only over what it took in.
struct SidecarSeen {
  bool exists = false;
  std::optional<Hash> content;
  std::shared_ptr<const std::string> row;
  std::shared_ptr<const std::string> parked = nullptr;
  std::vector<std::shared_ptr<const std::string>> also = {};
  // Whether the state read holds all of `also` (stored_flat_state sets it): only then may what
  // lands over it drop them.
  bool joined = false;
  // Whether the row carried on is another position's (read_carried sets it): an open keeps it
  // under its own too, since that position may land and drop it while this one still stands here.
  bool borrowed = false;
  // The same file, whatever the rows.
  bool same_file(const SidecarSeen& o) const { return exists == o.exists && content == o.content; }
  friend bool operator==(const SidecarSeen& a, const SidecarSeen& b) {
    if (a.also.size() != b.also.size()) return false;
    for (std::size_t i = 0; i < a.also.size(); ++i)
      if (!same_row(a.also[i], b.also[i])) return false;
    return a.same_file(b) && same_row(a.row, b.row) && same_row(a.parked, b.parked);
  }

 private:
  static bool same_row(const std::shared_ptr<const std::string>& a,
                       const std::shared_ptr<const std::string>& b) {
    if (!a != !b) return false;
    return !a || *a == *b;
  }
};

// The sidecar at sidecar_path as it is now, with its row when it is a flat one.
Result<SidecarSeen> sidecar_seen(const Fs& fs, std::string_view sidecar_path);
// The same with the sidecar's inode (none when there is no file). A row that names another
// sidecar than the one read is read again with the sidecar: a landing between the two reads
// writes both, and the pair must be one that stood together.
struct SidecarRead {
  std::optional<Inode> inode;
  SidecarSeen seen;
};
Result<SidecarRead> read_sidecar_seen(const Fs& fs, std::string_view sidecar_path);

// Lands the state files of the document at path, with the body when one is given (then the
// path's marker, when there is one, is refreshed for the body's context in the same
// transaction), while the sidecar is still `seen`. False, with nothing landed, when another
// document of the path stored its state since it was read (also when that landing replaced the
// body, and this one's compare-and-set missed): the caller takes that state in and lands again,
// up to kLandingAttempts times (then landing_conflict).
// The quota is judged on everything that lands. A pass that finds the sidecar directory or a
// state file changed since it looked runs again, up to engine::kCreatorPasses passes, then
// Conflict "{path}: its sidecar {sidecar} was not written: too many concurrent changes"; a
// transaction the backend asks to run again (a deadlock broken on its side) runs under the retry
// helper (label "checkpoint"). Other failures are returned as they are, with nothing landed.
// `stored`, when given, receives the landed sidecar's content address.
// `hooks`, for a landing without a body (a body's hooks come with it), run in the state's
// transaction, after the directory's row is taken.
Result<bool> land_state(const Fs& fs, std::string_view path, const StateFiles& files,
                        const SidecarSeen& seen, const BodyLanding* body = nullptr,
                        std::optional<Hash>* stored = nullptr, const TxnHooks* hooks = nullptr);

inline constexpr int kLandingAttempts = engine::kCreatorPasses;
// A call whose every attempt another document of the path outran by landing first: Conflict
// "{path}: another landing of the same document came first at each of 16 attempts; this call
// landed nothing and lost nothing, and it is safe to make it again". The document still holds
// everything it held, and what the others landed is taken in by the next attempt. With
// `written`, some attempts met a plain write of the file instead: "{path}: the file was written,
// or another landing of the same document came first, at each of 16 attempts; this call landed
// nothing and lost nothing (the next one merges what was written), and it is safe to make it
// again".
VantrelError landing_conflict(std::string_view path, bool written = false);

// Whether the file at sidecar_path still holds side (none: no file there). A load that finds a
// state out of step with its file reads both again when it does not: a checkpoint landed between
// its reads, and what it landed is in step.
Result<bool> sidecar_still(const Fs& fs, std::string_view sidecar_path,
                           const std::optional<Bytes>& side);

// Who sent what a sidecar's state holds back: from its own held section (sidecars of versions 3
// and 4), else from the held file written with exactly these sidecar bytes. Empty when none is
// known, or when they do not read within their memory bound (the text is then nobody's).
Result<HeldSenders> held_senders_of(const Fs& fs, std::string_view sidecar_path,
                                    std::span<const std::uint8_t> sidecar,
                                    std::span<const std::uint8_t> inline_held);

}  // namespace vantrel::coedit::detail
