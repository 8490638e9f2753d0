// What an open of a flat document fixed, kept out of the workspace. An open that finds the path's
// stored state behind its file edits the state to the file's text; two opens at two versions of
// the file must not each make the text both versions share, or a document holding both doubles
// it. The first open keeps what it made, and every later one (any handle, any process) carries
// on from there; but an open is a read, so what it keeps is no workspace file: it is a
// configuration row per path (and a few parked beside it, below), which nothing that shows the
// tree (status, diff, commit, usage, the feed) reads.
//
// The row names the sidecar it was made over (none, an empty file or a content address) and, for
// an open's state, the digest of the body it was brought to, the state and its held senders. It
// counts only while the sidecar is still the one it names: a checkpoint that lands a new sidecar
// takes in what the row holds first, and in its own transaction leaves the row naming the new
// sidecar with no state (so a later open's compare-and-set, made against the row as it read it,
// fails). A sidecar removed, moved or replaced by a rename or a checkout takes a row with no state
// along in the same transaction; a row holding an open's state stays, as the only record of the
// plain write that open took in: unread while its sidecar is away, carried on from when the same
// sidecar comes back (a checkout away and back, a restore). One rewritten in place by hand leaves
// the row naming an older sidecar, which no reader follows while that sidecar is away. The
// document's own file is not the row's: removed and written again, or saved by a rename onto it, it
// is a plain write that the next open must carry on from, as the sidecar left at the path says.
//
//   row:   "2" SP over SP digest-hex SP held-hex SP state-plain
//        | "1" SP over [SP digest-hex SP state-hex SP held-hex]
//   over:  "-" (no sidecar) | "=" (a sidecar with no content) | the sidecar's content address
//   state-plain: the state's bytes, each well-formed UTF-8 character but NUL and the backslash as
//          it is, any other byte as a backslash and two lower-case hex digits; it runs to the end
//          of the row
// A state is written plain when that costs no more than hex (a state mostly of text), in hex
// otherwise (one mostly of ids and stamps, as a long editing history leaves); a row with no state
// (a tombstone) is version 1. Both forms read.
//
// The row above is the path's head: every open and every landing changes it, so a compare-and-set
// on it is what orders them. A checkout may put another sidecar at the path while a document that
// took in the head's state is still open; an open over that other sidecar must not lose what the
// head holds, or when the first sidecar comes back the next open rebuilds the plain write its
// state took in beside that document. Two branches may also stand at one sidecar version (none
// checkpointed since they split), each with plain writes of its own: what an open kept on one is
// no start for an open on the other. So a state is kept for the sidecar version it was made over
// and the working tree's position when it was made (its tag: the branch, or the commit when
// detached). The head's state, when an open or a landing replaces it and does not carry it on
// under the same tag, is parked under a key of its version and tag; an open carries on from its
// own tag's row over the sidecar it reads (the head's, else the one parked), and only when there
// is none from the newest row over that sidecar (a branch fast-forwarded to another's sidecar
// carries on what was kept there), which it then keeps under its own tag as it is: the other
// branch drops its row when it lands, and a later open here must carry on from the same state,
// not make the text again under other ids beside documents that hold it. A state is dropped only
// by its own tag's open or landing (or past the bound below): never another branch's. A head no
// index tags (the build before kept one row per path and named no branch) is carried on and
// replaced by whichever open comes, as that build did; replaced without being carried on, it is
// parked with no tag ("-").
//
// A merge (or any move of the branch) may replace the sidecar under a state the working tree's own
// tag kept: documents opened before it hold that state, and the sidecar the merge brought does not.
// An open then joins in every state its own tag kept over another sidecar (the head, and rows
// parked) with the row it carries on from, and brings the join to the file's text, which keeps
// text the two made apart once; the open's keeping, or a landing that read them, carries them on
// and drops them.
//
// Parked rows are changed only beside a change of the head, in its transaction; an index row
// names the head's tag and lists the parked rows, oldest first:
//   index: "2" SP head-entry (SP over ":" tag)*   tag: 32 hex digits of the hash of HEAD's text
//   head-entry: "-" (the head holds no state) | tag "/" over "/" digest-hex (the head it tags;
//          one that no longer matches the head, as a build before leaves it, tags nothing)
// The keys are the head's with ":" over ":" tag, and with ":parked". Every transaction that
// changes them takes the index, then the head, then HEAD's ref (for the tag; where rows lock, an
// index not yet written locks nothing, so the head alone orders two of them), so two never wait on
// each other. Past kParkedPerPath of them, when one more is parked, a row that another row kept
// repeats goes (a copy a branch keeps of the state it carried on), else the oldest whose tag no
// branch gives (a detached position's, or one no build tagged); a branch's rows all stay, as the
// only record of the plain writes its documents hold (a branch keeps one per sidecar it stood on
// and has not joined since). A row parked for a sidecar goes when its tag's open over that sidecar
// carries it on (it moves back to the head) or its tag's landing takes it in. Like the head's
// state, a parked row outlives its sidecar on purpose.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "coedit/senders.h"
#include "coedit/state_files.h"
#include "core/bytes.h"
#include "core/engine.h"
#include "core/hash.h"
#include "core/metadata.h"
#include "core/result.h"

namespace vantrel::coedit::detail {

// The configuration key of the row kept for the flat sidecar at sidecar_path (its BLAKE3).
std::string opened_key(std::string_view sidecar_path);
// Whether the sidecar at sidecar_path is a flat one (only those have rows).
bool keeps_opened_row(std::string_view sidecar_path);
// The key of the row parked for the sidecar version `over` of the flat sidecar at sidecar_path
// under the tag of the working tree's position `head` (HEAD's text, none when absent), and of the
// index of the rows parked there.
std::string parked_key(std::string_view sidecar_path, const SidecarSeen& over,
                       const std::optional<std::string>& head);
std::string parked_index_key(std::string_view sidecar_path);
// How many parked rows a path keeps beside its head, past those branches give.
inline constexpr std::size_t kParkedPerPath = 8;

// A row as read: the sidecar it names and, for an open's state, what that open made.
struct OpenedRow {
  SidecarSeen over;
  std::optional<Hash> digest;  // none: the row holds no state
  Bytes update;
  Bytes held;  // held senders in their encoding; empty for none
};
std::optional<OpenedRow> parse_opened(std::string_view row);
// Only the sidecar a row names, without reading the state it holds.
std::optional<SidecarSeen> opened_over(std::string_view row);
// The row of a state brought to the body of `digest` over the sidecar `over`.
std::string frame_opened(const SidecarSeen& over, const Hash& digest,
                         std::span<const std::uint8_t> update, const HeldSenders& senders);

// Whether the row names the sidecar seen (its exists/content), whatever it holds.
bool names(const OpenedRow& row, const SidecarSeen& seen);

// The row an open carries on from over the sidecar seen: the row parked for it that read_carried
// chose, else the head when it names that sidecar; none when neither holds a state over it.
const std::string* carried_row(const SidecarSeen& seen);

// Sets seen.parked when the row an open over seen (its head as read) carries on from is a parked
// one: its own tag's over that sidecar when the head is no state of that tag, else the newest
// parked over it when the head does not name it.
Result<void> read_carried(const Fs& fs, std::string_view sidecar_path, SidecarSeen& seen);

// Keeps an open's state over the sidecar and rows `seen` (a compare-and-set on the head as it was
// read; a state the head held that this one does not carry on under its tag is parked, the row
// of this tag parked for this sidecar goes). False when another landing changed the head since, or
// the row it would carry on from is not the one read: the caller reads again. `kept` receives the
// state's identity (Hash of the row) when it lands.
Result<bool> keep_opened(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen,
                         const Hash& digest, std::span<const std::uint8_t> update,
                         const HeldSenders& senders, std::optional<Hash>* kept);

// Keeps the row an open over `seen` carries on from, as it is, under the working tree's own
// position, when it is another position's (seen.borrowed): that one drops it when it lands, and an
// open here must still carry on from the same state, not make the text again under other ids.
// False as keep_opened; true with nothing kept when no row holding a state was carried on.
Result<bool> keep_carried(const Fs& fs, std::string_view sidecar_path, const SidecarSeen& seen);

// Calls `each` with every state another position of the working tree (elsewhere), or the working
// tree's own position, kept for the flat sidecar at sidecar_path, over any sidecar version (the
// head's and the parked rows' of such a tag; a row no build tagged is left out), one row read at a
// time, until it answers true; true then. Nothing but the index is read when it names no such tag.
Result<bool> any_kept(const Fs& fs, std::string_view sidecar_path, bool elsewhere,
                      const std::function<bool(std::span<const std::uint8_t>)>& each);

// What a transaction that may park a path's rows read before it began: past the bound, besides a
// repeated row, only a row the index listed then and whose tag no branch gives may go. The refs
// are read only when the index listed enough rows to pass the bound with one more; a row parked
// since (under a branch made since, maybe) stays until a later transaction reads them again.
struct ParkedBefore {
  std::set<std::string> listed;
  std::set<std::string> branches;
  bool may_go(std::string_view token) const;
};
Result<ParkedBefore> parked_before(const Fs& fs, std::string_view sidecar_path);

// Inside a transaction that replaces the flat sidecar seen with one of content `landed`: false
// when the row an open over seen carries on from is not the one the landing took in (nothing may
// land); otherwise the head is left naming the landed sidecar, with no state, after a state it
// held of another version or tag is parked, and this tag's rows parked for seen and landed go.
// `before` is parked_before() as read before the transaction.
Result<bool> settle_opened(MetaTxn& txn, std::string_view sidecar_path, const SidecarSeen& seen,
                           const std::optional<Hash>& landed, const ParkedBefore& before);

}  // namespace vantrel::coedit::detail
