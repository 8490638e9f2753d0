// The state another document of the same path stored beside the file. Every document of a path
// is a peer of every other: before a checkpoint or a persist replaces the stored state, it takes
// in what that state holds (held structs and their senders, formats, embeds), so long as the
// state shares the document's history; a state of another history (the file was rebuilt under
// other ids) would bring its text in a second time, and is not taken in.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "coedit/base.h"
#include "coedit/senders.h"
#include "coedit/state_files.h"
#include "core/bytes.h"
#include "core/engine.h"
#include "core/hash.h"
#include "core/result.h"
#include "platform/crdt/doc.h"

namespace vantrel::coedit::detail {

struct StoredState {
  Bytes sidecar;                // the views below point into it
  std::optional<Hash> content;  // the sidecar's content address
  Hash digest;                  // BLAKE3 of the body it was stored with
  std::span<const std::uint8_t> update;
  HeldSenders senders;
};

// The flat sidecar of path; none when there is none, it does not parse, or it is still the one
// whose content address is `known` (a document knows the state it landed: nothing new then).
// `seen` receives the sidecar as it was read, whatever the answer: the landing that follows is
// conditional on it.
Result<std::optional<StoredState>> stored_flat_state(const Fs& fs, std::string_view path,
                                                     const std::optional<Hash>& known,
                                                     SidecarSeen& seen);
// The same for the tree sidecar, which must also be rooted at `root`.
Result<std::optional<StoredState>> stored_tree_state(const Fs& fs, std::string_view path,
                                                     std::string_view root,
                                                     const std::optional<Hash>& known,
                                                     SidecarSeen& seen);

// Whether `outer` holds everything `inner` holds: every client's structs up to its clock, every
// deletion of a struct it has, and every struct `inner` holds back for a missing item (integrated
// or held alike). Deletions of clocks `inner` does not know yet are left aside
// (holds_waiting_deletions).
bool holds(const crdt::Doc& outer, const crdt::Doc& inner);
// Whether every struct both documents hold (the same client and clock) was made alike: placed
// between the same neighbours, with the same content. Two documents that filled one client's
// clocks apart (a proposal made under an editor's client id while that editor typed in a live
// room) are not, even where both typed at the same place: taking one in would drop what the
// other holds at those clocks. `a` is the state to take in, `b` the document taking it. Where one
// holds a struct deleted with no content left to compare (collected) and the other holds it
// alive, the two cannot be told apart: its client goes into `unread`, when given (see
// alike_to_take_in).
bool made_alike(const crdt::Doc& a, const crdt::Doc& b, std::set<std::uint64_t>* unread = nullptr);
// Whether the stored state `a` of `path` may be taken into `doc` as it stands: made alike, and
// no struct one of them holds collected where the other holds it alive is of a client `doc`
// brought over `base` itself (its typist's unlanded words) that an acceptance noted as started by
// an actor none of those words is stamped with (or with nothing of it alive in `doc`). Such a
// client's clocks were filled by a proposal's document: taking its deletion in would remove the
// typist's words, and its text, at clocks where `doc` holds the typist's deleted word, would be
// dropped as held already. A peer that
// got the words from the typist (a relay, a client that moved to it) and deleted them noted, at
// its checkpoint, whichever actor it took them in under: that deletion is the typist's own.
Result<bool> alike_to_take_in(const Fs& fs, std::string_view path, const crdt::Doc& a,
                              const crdt::Doc& doc, const CoeditBase* base);
// The stored state `update` (loaded as `a`) with each client it filled otherwise than `doc`'s own
// unlanded typing (see alike_to_take_in), a client an acceptance brought, under a client id neither
// holds, and those clients; none when there is no such client, or when `a` filled otherwise a
// client `doc` holds from a landing. `alike`, when given, receives whether `a` and `doc` are made
// alike (made_alike) when none is returned.
struct Rebased {
  crdt::Bytes update;
  std::set<std::uint64_t> clients;
};
Result<std::optional<Rebased>> apart_rebased(const Fs& fs, std::string_view path,
                                             const crdt::Doc& a,
                                             std::span<const std::uint8_t> update,
                                             const crdt::Doc& doc, const CoeditBase* base,
                                             bool* alike = nullptr);
// One state holding both: the structs and deletions of each, for a state `theirs` of the same path
// that `ours` lacks part of (a merge of branches brought another branch's state to the path, while
// documents still hold what was landed or kept on this one). Text both made separately is then
// there twice until the state is brought to the file's text, which keeps one. None when ours holds
// theirs already, the deletions theirs holds of clocks not known yet too, or (apart set) when
// either does not load or they filled clocks of a client otherwise, where each would lose the
// other's text at those clocks.
// `waiting`, when given, receives (unless apart, or the two are the same bytes) the deletions of
// clocks not known yet each side holds, whoever sent them.
struct Waiting {
  crdt::DeleteSet ours, theirs;
};
Result<std::optional<crdt::Bytes>> joined(std::span<const std::uint8_t> ours,
                                          std::span<const std::uint8_t> theirs, bool& apart,
                                          Waiting* waiting = nullptr);

// Whether every deletion `inner` holds of clocks it does not know yet is in `outer` too: deleted
// there, or held there as well. holds() leaves them aside (a state that carries on another's
// history may have let them give way); a join that drops a state must not.
bool holds_waiting_deletions(const crdt::Doc& outer, const crdt::Doc& inner);

// Whether two documents share any client's structs: a document that opened empty shares history
// with a stored state only through what it took from the same clients.
bool share_history(const crdt::Doc& a, const crdt::Doc& b);

}  // namespace vantrel::coedit::detail
