// Proposals made as CRDT updates: storing their two objects, reading them back, previewing and
// accepting them. A proposal is always a whole document's state, so accepting it is a merge into
// the path's document, never an overwrite; a base that the document does not hold is refused
// because the proposal's text would then land next to the text it was meant to edit.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coedit/brought_rows.h"
#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/file_body.h"
#include "coedit/peer_state.h"
#include "coedit/sidecar.h"
#include "coedit/started_rows.h"
#include "coedit/sync.h"
#include "coedit/workspace.h"
#include "core/engine.h"
#include "core/text.h"
#include "identity/acl.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/update.h"

namespace vantrel {

using coedit::CoeditDoc;
using coedit::CoeditTreeDoc;

namespace {

constexpr std::string_view kDefaultRoot = "content";
constexpr std::uint64_t kNoClock = std::numeric_limits<std::uint64_t>::max();

Bytes bytes_of(const crdt::Bytes& b) {
  return Bytes(std::vector<std::uint8_t>(b.begin(), b.end()));
}

Result<std::optional<coedit::detail::BroughtRow>> brought_row_for(
    const Fs& fs, const WriteCtx& ctx, std::string_view path, std::string_view proposed,
    const Bytes& update, SuggestionKind kind, const std::optional<crdt::StateVector>& history);

// `history`, when given, is what the path's history held as the caller loaded it (the proposal's
// base was taken from that load): the proposal's clients new to it are noted without loading the
// path's document again.
Result<std::int64_t> suggest_blobs(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                                   const Bytes& base_sv, const Bytes& update,
                                   std::optional<std::string> summary, SuggestionKind kind,
                                   const std::optional<crdt::StateVector>& history = std::nullopt) {
  // Refused before anything is stored for it (record_suggestion judges again as the row lands).
  VANTREL_TRY(fs.ensure_registered(ctx));
  VANTREL_TRY(fs.ensure_may_propose_at(ctx, "propose changes to", path));
  if (update.size() == 0) {
    return VantrelError::InvalidArgument(
        kind == SuggestionKind::CrdtTree ? "co-edit tree suggestion: empty update proposes nothing"
                                         : "co-edit suggestion: empty update proposes nothing");
  }
  // A proposal is loaded as a stored state when it is previewed or accepted: it is judged as one.
  VANTREL_TRY(coedit::decode_stored(update.span()));
  VANTREL_TRY_ASSIGN(std::string base, fs.put_opaque(base_sv));
  VANTREL_TRY_ASSIGN(std::string proposed, fs.put_opaque(update));
  VANTREL_TRY_ASSIGN(const std::optional<coedit::detail::BroughtRow> noted,
                     brought_row_for(fs, ctx, path, proposed, update, kind, history));
  // The row lands with the suggestion, in its transaction: a proposal is never pending without it,
  // and the resolution of an equal proposal either sees this one or goes before the row is held.
  TxnCheck with_row;
  if (noted) {
    with_row = [&row = *noted](MetaTxn& txn) -> Result<void> {
      return coedit::detail::keep_brought_row(txn, row);
    };
  }
  return fs.record_suggestion(ctx, path, std::move(base), std::move(proposed), std::move(summary),
                              kind, nullptr, with_row);
}

Result<Suggestion> find_suggestion(const Fs& fs, std::int64_t id) {
  VANTREL_TRY_ASSIGN(std::optional<Suggestion> s, fs.get_suggestion(id));
  if (!s) return VantrelError::NotFound(fmt("suggestion #{}", id));
  return std::move(*s);
}

// Whether applying update to a copy of doc would leave its state vector and delete set as they
// are, that is whether doc already holds all of the update.
Result<bool> tree_contains(const CoeditTreeDoc& doc, const Bytes& update) {
  VANTREL_TRY_ASSIGN(CoeditTreeDoc copy, CoeditTreeDoc::load(doc.root_name(), doc.state_update()));
  const crdt::StateVector sv = copy.doc().state_vector();
  crdt::DeleteSet ds = copy.doc().store_delete_set();
  ds.sort_and_merge();
  VANTREL_TRY(copy.apply_update(update.span()));
  if (copy.doc().has_pending()) return false;
  crdt::DeleteSet after = copy.doc().store_delete_set();
  after.sort_and_merge();
  return copy.doc().state_vector() == sv && after.clients == ds.clients;
}

// What a proposal's update is made of: the clocks of each client it carries, every struct of one
// client that a struct of another was placed against (its origin, right origin or parent), and
// every struct it deletes. A proposal is made by loading the path's document and editing it, so
// its edits rest on the loaded state; the base it declares says nothing its update does not.
struct CarriedOn {
  std::map<std::uint64_t, std::vector<crdt::DeleteRange>> carried;
  std::vector<std::pair<std::uint64_t, crdt::ID>> placed;  // (placing client, struct placed on)
  std::set<std::uint64_t> placing;  // clients with an item, not only collected garbage
  crdt::DeleteSet deleted;

  bool carries(const crdt::ID& id) const {
    return id.clock < kNoClock && carries(id.client, id.clock, id.clock + 1);
  }

  // Whether it carries every clock of client from `from` up to `end`.
  bool carries(std::uint64_t client, std::uint64_t from, std::uint64_t end) const {
    const auto it = carried.find(client);
    if (it == carried.end()) return from >= end;
    // Ranges ascend: the one that may hold the clock is the last that starts at or before it.
    auto r = std::upper_bound(
        it->second.begin(), it->second.end(), from,
        [](std::uint64_t clock, const crdt::DeleteRange& range) { return clock < range.clock; });
    if (r == it->second.begin()) return from >= end;
    for (--r; r != it->second.end() && r->clock <= from && from < end; ++r)
      from = std::max(from, r->clock + r->len);
    return from >= end;
  }
};

Result<CarriedOn> carried_on(const Bytes& update) {
  VANTREL_TRY_ASSIGN(crdt::Update decoded, coedit::decode_stored(update.span()));
  CarriedOn out;
  for (const auto& [client, structs] : decoded.structs) {
    std::vector<crdt::DeleteRange>& ranges = out.carried[client];
    for (const std::unique_ptr<crdt::Item>& item : structs) {
      if (!ranges.empty() && ranges.back().clock + ranges.back().len == item->id.clock)
        ranges.back().len += item->len;
      else
        ranges.push_back({item->id.clock, item->len});
      if (!item->is_item()) continue;
      out.placing.insert(client);
      auto note = [&out, placer = client](const crdt::ID& id) {
        if (id.client != placer) out.placed.emplace_back(placer, id);
      };
      if (item->origin) note(*item->origin);
      if (item->right_origin) note(*item->right_origin);
      if (item->wire_parent == crdt::Item::WireParent::Id) note(item->wire_parent_id);
    }
  }
  out.deleted = std::move(decoded.ds);
  return out;
}

// Whether the proposal's author may fill the next clocks of `client`, which the path's history
// holds: the landing that brought the client in noted the author as its starter. A client landed
// before starters were noted is the author's while all of its live text is stamped with the
// author; text of it stamped with anyone else is someone else's typing. One with nothing left
// alive names nobody (an editor whose words in a live room were deleted before the room's first
// checkpoint, which so noted no starter): it is judged as a client no landing holds, the
// proposal's own.
Result<bool> carries_on_own(const Fs& fs, const Suggestion& s, const crdt::Doc& doc,
                            std::uint64_t client) {
  VANTREL_TRY_ASSIGN(const std::optional<coedit::detail::Started> starter,
                     coedit::detail::started_of(fs, s.path, client));
  if (starter) return starter->actor == s.actor_id;
  const auto actors = coedit::detail::stamped_actors(doc, {client});
  if (actors.empty()) {
    const auto structs = doc.structs().find(client);
    if (structs == doc.structs().end()) return true;
    return std::none_of(
        structs->second.begin(), structs->second.end(),
        [](const std::unique_ptr<crdt::Item>& item) { return item->is_item() && !item->deleted; });
  }
  const std::set<std::int64_t>& stamped = actors.begin()->second;
  return stamped.size() == 1 && *stamped.begin() == s.actor_id;
}

// Whether a proposal that reaches into clocks of `client` landed since it was made holds that
// landing's own structs there. A landing by an acceptance filled them from that proposal's
// document, whose state its reviewer or a co-author may be handed and build on: the structs are
// then placed alike, with the same text wherever both still hold it (the second one may have
// deleted some). A typist's landing (a room's checkpoint, or one that noted nobody) is never
// judged so: a proposal made under the typist's id may hold that very placement.
Result<bool> built_on_landed_proposal(const Fs& fs, const Suggestion& s, const Bytes& update,
                                      const crdt::Doc& doc, std::uint64_t client) {
  VANTREL_TRY_ASSIGN(const std::optional<coedit::detail::Started> starter,
                     coedit::detail::started_of(fs, s.path, client));
  if (!starter || starter->by != coedit::detail::NotedBy::Acceptance) return false;
  crdt::Doc proposed;
  if (!proposed.apply_update(update.span()).ok() || proposed.has_pending()) return false;
  return coedit::detail::made_alike(proposed, doc);
}

// A proposal is a whole document: merged into a document that lacks what the proposer's base
// held (a file written outside the session opens a tree afresh, without that state), its text
// lands over what was written after its base, or beside the text it edits. Refused as the flat
// acceptance refuses it.
//
// Only what the path's history holds is judged against its base: `history` is what the path's
// document holds (`held`) together with the state last stored for it (`landed`, also when the
// file has moved past it: a tree document then opens without it). A struct of that history that
// the proposal places against, deletes or declares must still be held. Structs the history never
// held are the proposal's own (an editor's client, the server document's stamps on its
// characters, a reloaded app's new client, a second document handed the first one's state): they
// ask for nothing but to be carried. Each of its own clients continues the history, placed
// against it or against another of its own that is: a client that rests on nothing of a path
// that has a history was made over another document (a rebuild no stored state holds), and would
// bring that document's text in beside the path's.
//
// A client the history holds goes on past its clocks only in the document that started it (see
// carries_on_own): filled by another, the two texts would share ids, and whichever lands second
// would be dropped as already held. `brought` receives the clients the history never held.
//
// A client the history held nothing of when the proposal was made (`brought_then`, noted as it
// was stored) but holds now was landed meanwhile by another document: a typist's words in a live
// room, under the id the proposal took. The proposal never saw them, so its structs there (its
// own, collected or not) and its deletions there may not stand for them: past its own clients
// (see carries_on_own) and a proposal built on the one whose acceptance landed them (see
// built_on_landed_proposal), a proposal that reaches into clocks landed since it was made is
// refused.
Result<void> base_held(const Fs& fs, const Suggestion& s, const Bytes& update, const crdt::Doc& doc,
                       const crdt::StateVector& landed,
                       const std::optional<std::set<std::uint64_t>>& brought_then,
                       std::vector<std::uint64_t>* brought = nullptr) {
  const crdt::StateVector held = doc.state_vector();
  const VantrelError does_not_apply =
      VantrelError::Conflict(fmt("suggestion #{} does not apply to this document", s.id));
  std::optional<Hash> base_hash;
  if (s.base_hash) base_hash = Hash::from_hex(*s.base_hash);
  if (!base_hash) return VantrelError::Metadata("bad base hash");
  VANTREL_TRY_ASSIGN(const Bytes base_bytes, fs.content_bytes(*base_hash));
  // No bytes at all declare no base, as an encoded empty state vector does: what the proposal
  // continues is read from its update either way.
  auto base = base_bytes.size() == 0 ? crdt::Result<crdt::StateVector>(crdt::StateVector{})
                                     : crdt::decode_state_vector(base_bytes.span());
  if (!base.ok()) return does_not_apply;
  // A base that holds text was taken of a file: once that file is removed, what its text was is no
  // longer the path's history, and the proposal would bring it back as its author's.
  const bool based_on_text = std::any_of(base.value().begin(), base.value().end(),
                                         [](const auto& e) { return e.second != 0; });
  if (based_on_text) {
    const Result<Inode> file = fs.stat(s.path);
    if (!file.ok() && file.error().kind() == ErrorKind::NotFound) return does_not_apply;
    if (!file.ok()) return file.error();
  }
  VANTREL_TRY_ASSIGN(const CarriedOn carried, carried_on(update));

  crdt::StateVector history = landed;
  for (const auto& [client, clock] : held)
    history[client] = std::max(history[client], clock);
  auto clock_of = [](const crdt::StateVector& sv, std::uint64_t client) -> std::uint64_t {
    const auto it = sv.find(client);
    return it == sv.end() ? 0 : it->second;
  };
  // The history's clocks up to `end` of one client must all be held.
  auto history_held = [&](std::uint64_t client, std::uint64_t end) {
    return clock_of(held, client) >= std::min(end, clock_of(history, client));
  };

  for (const auto& [from, id] : carried.placed) {
    if (id.clock < clock_of(history, id.client)) {
      if (!history_held(id.client, id.clock + 1)) return does_not_apply;
    } else if (!carried.carries(id)) {
      return does_not_apply;  // rests on a struct nobody holds
    }
  }
  // A deletion past the history deletes the proposal's own structs, which it carries: one of
  // clocks nobody holds would wait for whoever writes them (a typist of a live room) and remove
  // their words when they land.
  for (const auto& [client, ranges] : carried.deleted.clients) {
    const std::uint64_t known = clock_of(history, client);
    for (const crdt::DeleteRange& r : ranges) {
      if (r.len == 0) continue;
      if (r.len > kNoClock - r.clock) return does_not_apply;
      const std::uint64_t end = r.clock + r.len;
      if (r.clock < known && !history_held(client, end)) return does_not_apply;
      if (end > known && !carried.carries(client, std::max(r.clock, known), end))
        return does_not_apply;
    }
  }
  for (const auto& [client, needed] : base.value()) {
    if (!history_held(client, needed)) return does_not_apply;
  }
  if (brought_then) {
    for (const std::uint64_t client : *brought_then) {
      const std::uint64_t known = clock_of(history, client);
      if (known == 0) continue;
      bool reaches = false;
      if (const auto it = carried.carried.find(client); it != carried.carried.end())
        reaches = !it->second.empty() && it->second.front().clock < known;
      if (const auto it = carried.deleted.clients.find(client);
          !reaches && it != carried.deleted.clients.end())
        reaches =
            std::any_of(it->second.begin(), it->second.end(),
                        [&](const crdt::DeleteRange& r) { return r.len != 0 && r.clock < known; });
      if (!reaches) continue;
      VANTREL_TRY_ASSIGN(bool own, carries_on_own(fs, s, doc, client));
      if (!own) {
        VANTREL_TRY_ASSIGN(own, built_on_landed_proposal(fs, s, update, doc, client));
      }
      if (!own) return does_not_apply;
    }
  }
  for (const auto& [client, ranges] : carried.carried) {
    const std::uint64_t known = clock_of(history, client);
    if (ranges.empty() || ranges.back().clock + ranges.back().len <= known) continue;
    if (known == 0) {
      if (brought) brought->push_back(client);
      continue;
    }
    VANTREL_TRY_ASSIGN(const bool own, carries_on_own(fs, s, doc, client));
    if (!own) return does_not_apply;
  }

  const bool has_history =
      std::any_of(history.begin(), history.end(), [](const auto& e) { return e.second != 0; });
  if (!has_history) return ok();
  // Rooted: the history's clients, and whoever was placed against a rooted client.
  std::map<std::uint64_t, std::vector<std::uint64_t>> placed_on;  // client -> clients placed on it
  for (const auto& [from, id] : carried.placed)
    placed_on[id.client].push_back(from);
  std::set<std::uint64_t> rooted;
  std::vector<std::uint64_t> todo;
  for (const auto& [client, clock] : history)
    if (clock != 0 && rooted.insert(client).second) todo.push_back(client);
  while (!todo.empty()) {
    const std::uint64_t client = todo.back();
    todo.pop_back();
    const auto next = placed_on.find(client);
    if (next == placed_on.end()) continue;
    for (const std::uint64_t from : next->second)
      if (rooted.insert(from).second) todo.push_back(from);
  }
  // Collected garbage (what lay inside a removed element) has no place and brings no text: a
  // client that carries only that, such as the stamps on an editor's removed paragraph, rests on
  // nothing and needs no root.
  for (const std::uint64_t client : carried.placing)
    if (!rooted.contains(client)) return does_not_apply;
  return ok();
}

// A tree proposal holds whole structs of the path's clients: where the path's document holds one
// of them otherwise (a room took in a landing under another client, its typist having filled the
// landing's client otherwise), the proposal was made over another history of that client, and its
// text would rest on what the document holds there. Refused as base_held refuses.
Result<void> filled_alike(const Suggestion& s, const Bytes& update, const CoeditTreeDoc& doc) {
  VANTREL_TRY_ASSIGN(const CoeditTreeDoc proposed,
                     CoeditTreeDoc::load(doc.root_name(), update.span()));
  if (coedit::detail::made_alike(proposed.doc(), doc.doc())) return ok();
  return VantrelError::Conflict(fmt("suggestion #{} does not apply to this document", s.id));
}

// The state last stored for a tree path, whether or not the file still holds the body it was
// stored with: what a document that resumed holds, or the sidecar's state for one that opened
// afresh over a newer file.
Result<crdt::StateVector> landed_tree_state(const Fs& fs, std::string_view path,
                                            const CoeditTreeDoc& stored) {
  if (stored.resumed()) return stored.doc().state_vector();
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> side,
                     coedit::detail::read_if_present(fs, coedit::coedit_tree_sidecar_path(path)));
  if (!side) return crdt::StateVector{};
  const std::optional<coedit::TreeSidecar> parsed = coedit::parse_tree_sidecar(side->span());
  if (!parsed || parsed->root != stored.root_name()) return crdt::StateVector{};
  VANTREL_TRY_ASSIGN(const CoeditTreeDoc was,
                     CoeditTreeDoc::load(std::string(stored.root_name()), parsed->update));
  return was.doc().state_vector();
}

// The clients a proposal brought when it was made (those the path's history held nothing of),
// noted beside the stored proposal by its content address, which the suggestion row names:
//
//   key:   "coedit.brought:" BLAKE3-hex(path) ":" the proposal's content address (hex)
//   value: the clients in decimal, one space between two
//
// The same proposal stored again for the path keeps the row the first one noted: its clients were
// new to the history then, and a landing of them since is one it never saw either.
std::string brought_key(std::string_view path, std::string_view proposed) {
  return fmt("coedit.brought:{}:{}", Hash::of(path).to_hex(), proposed);
}

// The path's history as an acceptance would judge it now: what its document holds, and for a
// tree also the state last stored for it.
Result<crdt::StateVector> history_now(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                                      SuggestionKind kind) {
  crdt::StateVector history;
  if (kind == SuggestionKind::CrdtTree) {
    VANTREL_TRY_ASSIGN(const std::optional<std::string> root, fs.coedit_tree_root(path));
    VANTREL_TRY_ASSIGN(const CoeditTreeDoc stored,
                       fs.load_coedit_tree(path, root ? std::string_view(*root) : kDefaultRoot));
    VANTREL_TRY_ASSIGN(history, landed_tree_state(fs, path, stored));
    for (const auto& [client, clock] : stored.doc().state_vector())
      history[client] = std::max(history[client], clock);
  } else {
    VANTREL_TRY_ASSIGN(const CoeditDoc stored, fs.load_coedit(ctx, path, false));
    history = stored.doc().state_vector();
  }
  return history;
}

// The clients whose structs or deletions `update` carries and that `history` holds nothing of.
Result<std::set<std::uint64_t>> brought_over(const crdt::StateVector& history,
                                             const Bytes& update) {
  VANTREL_TRY_ASSIGN(const CarriedOn carried, carried_on(update));
  std::set<std::uint64_t> out;
  auto note = [&](std::uint64_t client) {
    const auto it = history.find(client);
    if (it == history.end() || it->second == 0) out.insert(client);
  };
  for (const auto& [client, ranges] : carried.carried)
    if (!ranges.empty()) note(client);
  for (const auto& [client, ranges] : carried.deleted.clients)
    if (std::any_of(ranges.begin(), ranges.end(),
                    [](const crdt::DeleteRange& r) { return r.len != 0; }))
      note(client);
  return out;
}

// The row to note for the proposal; none when the path's history could not be read.
Result<std::optional<coedit::detail::BroughtRow>> brought_row_for(
    const Fs& fs, const WriteCtx& ctx, std::string_view path, std::string_view proposed,
    const Bytes& update, SuggestionKind kind, const std::optional<crdt::StateVector>& history) {
  using Out = std::optional<coedit::detail::BroughtRow>;
  Result<crdt::StateVector> held =
      history ? Result<crdt::StateVector>(*history) : history_now(fs, ctx, path, kind);
  Result<std::set<std::uint64_t>> found =
      held.ok() ? brought_over(*held, update)
                : Result<std::set<std::uint64_t>>(std::move(held).error());
  if (!found.ok()) {
    // A path no document can be loaded for (a directory, a file past the state budget) keeps
    // proposals as it did, unnoted: they are judged as before, and their review meets the same
    // refusal. A store that failed fails the call.
    switch (found.error().kind()) {
      case ErrorKind::Metadata:
      case ErrorKind::Content:
      case ErrorKind::Backend:
      case ErrorKind::Io:
        return std::move(found).error();
      default:
        return Out();
    }
  }
  const std::set<std::uint64_t>& brought = *found;
  std::string value;
  for (const std::uint64_t client : brought)
    value += (value.empty() ? "" : " ") + std::to_string(client);
  return Out(coedit::detail::BroughtRow{brought_key(path, proposed), std::move(value)});
}

// What brought_row_for found when the proposal was stored; none for a proposal stored
// without it (by a build that did not note it).
Result<std::optional<std::set<std::uint64_t>>> brought_when_made(const Fs& fs,
                                                                 const Suggestion& s) {
  using Out = std::optional<std::set<std::uint64_t>>;
  if (!s.proposed_hash) return Out();
  const std::string key = brought_key(s.path, *s.proposed_hash);
  VANTREL_TRY_ASSIGN(const std::optional<std::string> value, fs.meta->get_config(key));
  if (!value) return Out();
  std::set<std::uint64_t> clients;
  for (std::size_t at = 0; at < value->size();) {
    const std::size_t end = std::min(value->find(' ', at), value->size());
    std::uint64_t client = 0;
    const auto [ptr, ec] = std::from_chars(value->data() + at, value->data() + end, client);
    if (ec != std::errc() || ptr != value->data() + end)
      return VantrelError::Metadata(fmt("bad value of {}", key));
    clients.insert(client);
    at = end + 1;
  }
  return Out(std::move(clients));
}

// The acceptance's hooks, noting in its landing's transaction that the proposal's author started
// the clients it brought, and removing the proposal's own row (of key `row`) there when no other
// pending proposal names it.
TxnHooks noting_starts(TxnHooks out, const Suggestion& s, const std::vector<std::uint64_t>& brought,
                       const std::optional<std::string>& row) {
  std::map<std::uint64_t, std::int64_t> starters;
  for (const std::uint64_t client : brought)
    starters.emplace(client, s.actor_id);
  out = coedit::detail::noting_starts(std::move(out), s.path, std::move(starters),
                                      coedit::detail::NotedBy::Acceptance);
  if (!row) return out;
  out.first = [first = std::move(out.first), s, key = *row](MetaTxn& txn) -> Result<void> {
    if (first) VANTREL_TRY(first(txn));
    return coedit::detail::drop_brought_row_if_last(txn, s, key);
  };
  return out;
}

}  // namespace

Result<std::optional<std::string>> coedit::detail::brought_row_of(const Fs& fs,
                                                                  const Suggestion& s) {
  using Out = std::optional<std::string>;
  if (s.kind == SuggestionKind::Bytes || !s.proposed_hash) return Out();
  std::string key = brought_key(s.path, *s.proposed_hash);
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, fs.meta->get_config(key));
  if (!row) return Out();
  return Out(std::move(key));
}

Result<void> coedit::detail::drop_brought_row_if_last(MetaTxn& txn, const Suggestion& s,
                                                      std::string_view key) {
  // Held first: a storing of an equal proposal that held it before has committed by the time the
  // question below is asked, and one that comes later finds it gone and writes it again.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn.get_config(key));
  if (!row) return {};
  // Asked of the store, not read from the queue: a review pays the same beside a long one. Another
  // suggestion that proposes the very same object keeps the row, whatever its kind.
  VANTREL_TRY_ASSIGN(const bool shared,
                     txn.pending_suggestion_proposes(engine::suggestion_place(s.path), s.path,
                                                     *s.proposed_hash, s.id));
  if (shared) return {};
  return txn.delete_config(key);
}

Result<void> coedit::detail::keep_brought_row(MetaTxn& txn, const BroughtRow& row) {
  // Written when absent; an insert that met another storing's row (committed meanwhile) holds
  // that one instead. A resolution that removes it each time between the two is a circle no
  // caller keeps up for long.
  for (int pass = 0; pass < engine::kCreatorPasses; ++pass) {
    VANTREL_TRY_ASSIGN(const std::optional<std::string> held, txn.get_config(row.key));
    if (held) return {};
    VANTREL_TRY_ASSIGN(const bool put, txn.cas_config(row.key, std::nullopt, row.value));
    if (put) return {};
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent changes", row.key));
}

Result<std::string> Fs::put_opaque(const Bytes& data) const {
  VANTREL_TRY_ASSIGN(const StoredBody stored, store_body(data));
  if (stored.content) return stored.content->to_hex();
  VANTREL_TRY_ASSIGN(const Hash empty, store_empty_manifest());
  return empty.to_hex();
}

Result<std::int64_t> Fs::suggest_coedit_update(const WriteCtx& ctx, std::string_view path,
                                               const Bytes& base_sv, const Bytes& update,
                                               std::optional<std::string> summary) const {
  return suggest_blobs(*this, ctx, path, base_sv, update, std::move(summary), SuggestionKind::Crdt);
}

Result<std::int64_t> Fs::suggest_coedit_tree_update(const WriteCtx& ctx, std::string_view path,
                                                    const Bytes& base_sv, const Bytes& update,
                                                    std::optional<std::string> summary) const {
  return suggest_blobs(*this, ctx, path, base_sv, update, std::move(summary),
                       SuggestionKind::CrdtTree);
}

Result<std::int64_t> Fs::suggest_coedit(const WriteCtx& ctx, std::string_view path,
                                        const CoeditDoc& doc,
                                        std::optional<std::string> summary) const {
  VANTREL_TRY(coedit::ensure_opened_on(*this, path, doc.opened_on()));
  Bytes base;
  crdt::StateVector history;
  {
    // The load is an open, which may keep what it brought to the file: who may propose and read
    // is judged before it, as for any open.
    VANTREL_TRY_ASSIGN(const CoeditDoc loaded, load_coedit_as(ctx, path));
    base = bytes_of(loaded.state_vector());
    // A flat document always holds the path's history.
    history = loaded.doc().state_vector();
  }
  return suggest_blobs(*this, ctx, path, base, bytes_of(doc.handed_state()), std::move(summary),
                       SuggestionKind::Crdt, history);
}

Result<std::int64_t> Fs::suggest_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                             const CoeditTreeDoc& doc,
                                             std::optional<std::string> summary) const {
  VANTREL_TRY(coedit::ensure_opened_on(*this, path, doc.opened_on()));
  Bytes base;
  std::optional<crdt::StateVector> history;
  {
    // The base is read from the path's document: a load, which needs the rights a read needs, as
    // the flat road's does.
    VANTREL_TRY_ASSIGN(const CoeditTreeDoc loaded,
                       load_coedit_tree_to_propose(ctx, path, doc.root_name()));
    base = bytes_of(loaded.state_vector());
    // A document resumed from the stored state holds all of the path's history; one opened
    // afresh (another root, a file moved past its state) leaves it to be read again.
    if (loaded.resumed()) history = loaded.doc().state_vector();
  }
  return suggest_blobs(*this, ctx, path, base, bytes_of(doc.handed_state()), std::move(summary),
                       SuggestionKind::CrdtTree, history);
}

Result<Bytes> Fs::coedit_suggestion_update(const Suggestion& s) const {
  if (!s.proposed_hash) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{}: a CRDT suggestion cannot propose a deletion", s.id));
  }
  const std::optional<Hash> hash = Hash::from_hex(*s.proposed_hash);
  if (!hash) return VantrelError::Metadata("bad proposed hash");
  return content_bytes(*hash);
}

Result<Bytes> Fs::coedit_tree_suggestion_update(std::int64_t id) const {
  VANTREL_TRY_ASSIGN(const Suggestion s, find_suggestion(*this, id));
  if (s.kind != SuggestionKind::CrdtTree) {
    return VantrelError::InvalidArgument(fmt(
        "suggestion #{} is a {} suggestion, not a tree co-edit proposal", id, to_string(s.kind)));
  }
  return coedit_suggestion_update(s);
}

Result<CoeditTreeDoc> Fs::load_coedit_tree_to_propose(const WriteCtx& ctx, std::string_view path,
                                                      std::string_view root_name) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<CoeditTreeDoc> {
    VANTREL_TRY(ensure_may_propose_at(ctx, "propose changes to", path, &judged));
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    return load_coedit_tree(path, root_name);
  });
}

Result<CoeditTreeDoc> Fs::merge_coedit_tree_suggestion(std::int64_t id,
                                                       std::string_view root_name) const {
  VANTREL_TRY_ASSIGN(const Bytes update, coedit_tree_suggestion_update(id));
  VANTREL_TRY_ASSIGN(const Suggestion s, find_suggestion(*this, id));
  VANTREL_TRY_ASSIGN(CoeditTreeDoc replica, load_coedit_tree(s.path, root_name));
  // Merged as its author, as the flat acceptance and the live road take updates: what the
  // proposal adds is the proposer's, whatever stamps it carries.
  const WriteCtx author{s.actor_id, s.session_id, std::nullopt};
  VANTREL_TRY(replica.apply_update_as(author, update.span()));
  return replica;
}

Result<void> Fs::accept_coedit_tree_suggestion(const WriteCtx& approver, std::int64_t id,
                                               CoeditTreeDoc& doc, const Bytes& body,
                                               std::span<const coedit::TreeSpan> spans) const {
  VANTREL_TRY(ensure_registered(approver));
  VANTREL_TRY_ASSIGN(const Suggestion s, find_suggestion(*this, id));
  if (s.kind != SuggestionKind::CrdtTree) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} is a {} suggestion; accept it with accept_suggestion", id,
            to_string(s.kind)));
  }
  if (s.status != SuggestionStatus::Pending) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} is already {}", id, to_string(s.status)));
  }
  // Lands only while the grants that let the approver accept still hold in the landing's
  // transaction; a change committed before it decides again.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_at(approver, "accept suggestions for", s.path, &judged));
    if (approver.actor == s.actor_id) {
      return VantrelError::InvalidArgument(
          fmt("suggestion #{} cannot be accepted by its author (actor {}); acceptance requires a "
              "different reviewer",
              id, s.actor_id));
    }
    // The body is serialised from doc, so doc must already hold the whole proposal: a document that
    // lacks part of it would land a body the author never proposed under the author's name.
    VANTREL_TRY_ASSIGN(const Bytes update, coedit_suggestion_update(s));
    VANTREL_TRY_ASSIGN(const bool contained, tree_contains(doc, update));
    if (!contained) {
      return VantrelError::Conflict(
          fmt("suggestion #{} is not contained in the reviewer's document", id));
    }
    // What the path's document holds now must hold the proposal's base: a write made since then
    // outside the session is not in the reviewer's document, and the landing would overwrite it.
    std::vector<std::uint64_t> brought;
    {
      VANTREL_TRY_ASSIGN(const CoeditTreeDoc stored, load_coedit_tree(s.path, doc.root_name()));
      VANTREL_TRY_ASSIGN(const crdt::StateVector landed, landed_tree_state(*this, s.path, stored));
      VANTREL_TRY_ASSIGN(const auto then, brought_when_made(*this, s));
      VANTREL_TRY(base_held(*this, s, update, stored.doc(), landed, then, &brought));
      VANTREL_TRY(filled_alike(s, update, stored));
    }
    VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                       coedit::detail::brought_row_of(*this, s));
    const WriteCtx landing{s.actor_id, s.session_id, std::nullopt};
    bool lost = false;
    const TxnHooks hooks =
        noting_starts(acceptance_hooks(id, approver.actor, std::nullopt, &lost, &judged), s,
                      std::move(brought), row);
    Result<void> landed =
        checkpoint_coedit_tree_unchecked(landing, s.path, doc, body, spans, &hooks);
    if (lost) return already_resolved(id);
    return landed;
  });
}

Result<std::pair<std::string, std::string>> Fs::preview_coedit_suggestion(
    const Suggestion& s) const {
  VANTREL_TRY_ASSIGN(const Bytes update, coedit_suggestion_update(s));
  const WriteCtx author{s.actor_id, s.session_id, std::nullopt};
  // A preview is a read: it lands nothing (a reader may ask for it, at the quota too).
  VANTREL_TRY_ASSIGN(CoeditDoc doc, load_coedit(author, s.path, false));
  // A proposal its acceptance would refuse has no text to show against this document.
  VANTREL_TRY_ASSIGN(const auto then, brought_when_made(*this, s));
  VANTREL_TRY(base_held(*this, s, update, doc.doc(), doc.doc().state_vector(), then));
  std::string before = doc.text();
  VANTREL_TRY(doc.apply_update(update.span()));
  return std::pair{std::move(before), doc.text()};
}

Result<std::pair<std::string, std::string>> Fs::preview_coedit_tree_suggestion(
    const Suggestion& s) const {
  VANTREL_TRY_ASSIGN(const Bytes update, coedit_suggestion_update(s));
  VANTREL_TRY_ASSIGN(const std::optional<std::string> sidecar_root, coedit_tree_root(s.path));
  VANTREL_TRY_ASSIGN(
      CoeditTreeDoc doc,
      load_coedit_tree(s.path, sidecar_root ? std::string_view(*sidecar_root) : kDefaultRoot));
  // A proposal its acceptance would refuse has no text to show against this document.
  VANTREL_TRY_ASSIGN(const crdt::StateVector landed, landed_tree_state(*this, s.path, doc));
  VANTREL_TRY_ASSIGN(const auto then, brought_when_made(*this, s));
  VANTREL_TRY(base_held(*this, s, update, doc.doc(), landed, then));
  VANTREL_TRY(filled_alike(s, update, doc));
  std::string before = doc.plain_text();
  VANTREL_TRY(doc.apply_update(update.span()));
  return std::pair{std::move(before), doc.plain_text()};
}

Result<void> Fs::apply_coedit_suggestion(const Suggestion& s, const WriteCtx& landing,
                                         const TxnHooks* hooks) const {
  VANTREL_TRY_ASSIGN(const Bytes update, coedit_suggestion_update(s));
  VANTREL_TRY_ASSIGN(CoeditDoc doc, load_coedit(landing, s.path));
  // The proposal is a whole document: merged into a document that lacks what the proposer's
  // base held (a file rewritten outside the session rebuilds under other ids), its text would
  // land beside the text it edits instead of replacing it.
  // A flat document always holds the path's history (an open edits it to the file's text).
  std::vector<std::uint64_t> brought;
  VANTREL_TRY_ASSIGN(const auto then, brought_when_made(*this, s));
  VANTREL_TRY(base_held(*this, s, update, doc.doc(), doc.doc().state_vector(), then, &brought));
  VANTREL_TRY(doc.apply_update_as(landing, update.span()));
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                     coedit::detail::brought_row_of(*this, s));
  const TxnHooks noted = noting_starts(hooks ? *hooks : TxnHooks{}, s, std::move(brought), row);
  return checkpoint_coedit_unchecked(landing, s.path, doc, &noted);
}

}  // namespace vantrel
