// Who started each client of a path's history. A client id stands for one editor's document, and
// only that document goes on to fill the client's next clocks: a proposal that fills them from
// another document takes ids a live typist is about to use, and one of the two texts is lost. So
// the landing that first brings a client into the history notes, beside it, the actor who started
// it: an acceptance the proposal's author, a checkpoint the one actor the client's text is
// stamped with then (no row when its text names several, or none). A stamp can be rewritten
// later (a plain write re-blames a whole line); the row stays as the first landing saw it, save
// where a live document took an acceptance's text of the client in under a client id of its own
// (its typist had filled the client otherwise): its landing puts the typist's words back in the
// client's history, and notes anew who started it (noting_taken_back).
//
// The row also says which of the two noted it. An acceptance's row names a document that filled
// the client's clocks away from its editor (the proposal's own, under an id it may have taken
// from a live typist). A checkpoint's row names the actor a live document took the editor's
// typing in under: that is the editor itself (reached through a relay, or moved there), whichever
// actor its host gave it.
//
//   key:   "coedit.started:" BLAKE3-hex(path) ":" client (decimal)
//   value: the actor id (decimal), then " checkpoint" when a checkpoint noted it. A row without
//          the word was noted by an acceptance, or by a build that did not tell the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "coedit/base.h"
#include "core/engine.h"
#include "core/metadata.h"
#include "core/result.h"
#include "platform/crdt/doc.h"

namespace vantrel::coedit::detail {

// How many clients of one actor a checkpoint notes; the others are judged by their stamps.
inline constexpr std::size_t kNotedPerActor = 64;

std::string started_key(std::string_view path, std::uint64_t client);

enum class NotedBy { Acceptance, Checkpoint };
struct Started {
  std::int64_t actor = -1;  // -1: a value this build does not read, which names no actor
  NotedBy by = NotedBy::Acceptance;
};
// The row of `client` under `path`, if one was noted.
Result<std::optional<Started>> started_of(const Fs& fs, std::string_view path,
                                          std::uint64_t client);

// The actors whose stamps the live text of each of `clients` carries in `doc` (unstamped text
// counts as actor 0). Clients with no live text are left out.
std::map<std::uint64_t, std::set<std::int64_t>> stamped_actors(
    const crdt::Doc& doc, const std::set<std::uint64_t>& clients);

// The clients of the state vector `now` that `before` lacks entirely (all of them without one).
std::set<std::uint64_t> clients_new_to(const crdt::StateVector& now,
                                       const crdt::StateVector* before);

// The state vector of a stored state.
Result<crdt::StateVector> state_vector_of(std::span<const std::uint8_t> state);

// The clients of the state vector `now` that `base` (the state a document last agreed with) lacks
// entirely: its clocks where it keeps them, else those of its stored state (all without a base).
Result<std::set<std::uint64_t>> clients_new_over(const crdt::StateVector& now,
                                                 const CoeditBase* base);

// The clients a landing of a document with state vector `now` brings over its base (the state it
// last agreed with), each with the one actor its text is stamped with; clients whose text names
// several actors, or none, are left out.
Result<std::map<std::uint64_t, std::int64_t>> starters_over(const crdt::Doc& doc,
                                                            const crdt::StateVector& now,
                                                            const CoeditBase* base);

// Of `clients`, those whose live text is stamped with one actor alone, with that actor.
std::map<std::uint64_t, std::int64_t> sole_starters(const crdt::Doc& doc,
                                                    const std::set<std::uint64_t>& clients);

// `out` with a first hook that also notes `starters` under `path` in the landing's transaction:
// an acceptance all of them, over any row there; a checkpoint up to kNotedPerActor clients of
// each actor (the lowest ids), only where no row is.
TxnHooks noting_starts(TxnHooks out, std::string_view path,
                       std::map<std::uint64_t, std::int64_t> starters, NotedBy by);

// The clients a landing of `doc` deletes text of over its base (the state it last agreed with)
// and leaves nothing alive of: a checkpoint's row about one of them goes with its text. Only the
// deletions the base lacks are looked at, so a landing pays for what it changed.
Result<std::set<std::uint64_t>> clients_emptied_over(const crdt::Doc& doc, const CoeditBase* base);

// `out` with a first hook that also drops the rows a checkpoint noted for `clients` under `path`
// (none left alive: the row judges nothing the history still holds). A row an acceptance noted
// stays: it marks the client's clocks as filled by another document.
TxnHooks forgetting_emptied(TxnHooks out, std::string_view path, std::set<std::uint64_t> clients);

// `out` with a first hook that also notes anew, over any row there, who started each client of
// `clients` whose history a landing of `doc` replaces (a typist's words it holds where an
// acceptance's row named the author of the text it took in under another client): the one actor
// its live text in `doc` is stamped with, as a checkpoint notes it; no row when none or several.
TxnHooks noting_taken_back(TxnHooks out, std::string_view path, const crdt::Doc& doc,
                           const std::set<std::uint64_t>& clients);

}  // namespace vantrel::coedit::detail
