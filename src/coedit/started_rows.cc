/*
 * Keeps one config row per path and client saying which actor started the client and whether a
 * checkpoint or an acceptance noted it. stamped_actors walks the live text of a doc to collect the
 * actors stamped on each client's characters. clients_new_over finds the clients a base's state
 * vector lacks, and sole_starters and starters_over combine the two into a map of client to actor,
 * kept only where one nonzero actor alone is found. noting_starts, forgetting_emptied and
 * noting_taken_back each wrap a TxnHooks, so their row writes run in the landing's transaction
 * right after any first hook it already had.
 */
#include "coedit/started_rows.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "coedit/stamps.h"
#include "coedit/sync.h"
#include "core/hash.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit::detail {

// The key is started_prefix(path) followed by the client id in decimal.
std::string started_key(std::string_view path, std::uint64_t client) {
  return sidecar::started_prefix(path) + std::to_string(client);
}

namespace {

// The leading space keeps the word apart from the actor's digits.
constexpr std::string_view kByCheckpoint = " checkpoint";

// Example: actor 42 gives "42" for an acceptance and "42 checkpoint" for a checkpoint.
std::string started_value(std::int64_t actor, NotedBy by) {
  std::string out = std::to_string(actor);
  if (by == NotedBy::Checkpoint) out += kByCheckpoint;
  return out;
}

// The suffix is stripped first, then the rest must be entirely a non-negative decimal. Otherwise
// actor stays -1 while `by` still follows the suffix, so "x checkpoint" gives actor -1 noted by
// Checkpoint.
Started parse_started(std::string_view value) {
  Started out;
  if (value.ends_with(kByCheckpoint)) {
    value.remove_suffix(kByCheckpoint.size());
    out.by = NotedBy::Checkpoint;
  }
  std::int64_t actor = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), actor);
  if (ec == std::errc() && end == value.data() + value.size() && actor >= 0) out.actor = actor;
  return out;
}

}  // namespace

// The read goes through fs.meta outside any transaction. A row that exists but cannot be read
// still yields a Started, with actor -1.
Result<std::optional<Started>> started_of(const Fs& fs, std::string_view path,
                                          std::uint64_t client) {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> value,
                     fs.meta->get_config(started_key(path, client)));
  if (!value) return std::optional<Started>();
  return std::optional<Started>(parse_started(*value));
}

// There are two passes. The first gathers each list that holds live countable items of the asked
// clients, so a list shared by many clients is walked only once. The second walks each list left
// to right, carrying the latest live "a" format.
std::map<std::uint64_t, std::set<std::int64_t>> stamped_actors(
    const crdt::Doc& doc, const std::set<std::uint64_t>& clients) {
  std::map<std::uint64_t, std::set<std::int64_t>> out;
  std::set<const crdt::Type*> parents;
  for (const std::uint64_t client : clients) {
    // A client absent from the store adds no list and so gets no entry in the result.
    const auto structs = doc.structs().find(client);
    if (structs == doc.structs().end()) continue;
    for (const std::unique_ptr<crdt::Item>& item : structs->second)
      if (item->countable() && !item->deleted && item->parent) parents.insert(item->parent);
  }
  // A character's stamp is the last format of the key before it in its list, as yjs reads it.
  for (const crdt::Type* parent : parents) {
    std::optional<std::string> stamp;
    // Deleted items are skipped, so a deleted format neither sets nor clears the running stamp.
    for (const crdt::Item* item = parent->start; item; item = item->right) {
      if (item->deleted) continue;
      if (item->content.kind == crdt::ContentKind::Format) {
        if (item->content.str == kAuthorKey) {
          const auto& values = item->content.values;
          // The stamp is reset before reading: a format whose first value is missing or not a
          // string leaves the characters after it unstamped, which counts as actor 0.
          stamp.reset();
          if (!values.empty() && values.front().is_string()) stamp = values.front().as_string();
        }
      } else if (item->countable() && clients.contains(item->id.client)) {
        // An element carries its stamp as an attribute of its own; a text node holds no text
        // itself (its characters are judged where they are).
        const crdt::Type* type = item->content.type;
        if (item->content.kind == crdt::ContentKind::Type && type) {
          if (type->kind != crdt::TypeKind::XmlElement) continue;
          // crdt::Map wraps a non-const Type, hence the cast; only get is called on it.
          const std::optional<crdt::Any> v =
              crdt::Map(const_cast<crdt::Type*>(type)).get(kAuthorKey);
          // An element uses its own "a" attribute, not the running list stamp; a missing or
          // non-string attribute counts as actor 0.
          out[item->id.client].insert(v && v->is_string() ? parse_author(v->as_string()).first : 0);
          continue;
        }
        // Each character item adds the actor in force at its place. A client typed half under
        // stamp 5 and half unstamped ends with {0, 5}.
        out[item->id.client].insert(stamp ? parse_author(*stamp).first : 0);
      }
    }
  }
  return out;
}

// Example: now {1:4, 2:3, 3:0} and before {1:2, 2:0} give {2}. Client 1 was already known, client
// 2 had clock 0 before, and client 3 has no clocks now.
std::set<std::uint64_t> clients_new_to(const crdt::StateVector& now,
                                       const crdt::StateVector* before) {
  std::set<std::uint64_t> out;
  for (const auto& [client, clock] : now) {
    if (clock == 0) continue;
    if (before) {
      const auto was = before->find(client);
      if (was != before->end() && was->second != 0) continue;
    }
    out.insert(client);
  }
  return out;
}

Result<crdt::StateVector> state_vector_of(std::span<const std::uint8_t> state) {
  VANTREL_TRY_ASSIGN(const crdt::Update decoded, decode_stored(state));
  crdt::StateVector out;
  for (const auto& [client, structs] : decoded.structs)
    if (!structs.empty()) out[client] = structs.back()->id.clock + structs.back()->len;
  return out;
}

Result<std::set<std::uint64_t>> clients_new_over(const crdt::StateVector& now,
                                                 const CoeditBase* base) {
  std::optional<crdt::StateVector> read;
  const crdt::StateVector* before = nullptr;
  // Kept clocks are preferred to decoding the stored state. With neither, before stays null and
  // every client with a nonzero clock counts as new. `read` keeps the decoded vector alive while
  // `before` points into it.
  if (base && base->clocks) {
    before = base->clocks.get();
  } else if (base && base->state) {
    VANTREL_TRY_ASSIGN(read, state_vector_of(*base->state));
    before = &*read;
  }
  return clients_new_to(now, before);
}

std::map<std::uint64_t, std::int64_t> sole_starters(const crdt::Doc& doc,
                                                    const std::set<std::uint64_t>& clients) {
  std::map<std::uint64_t, std::int64_t> out;
  // An empty set returns at once, without walking the doc.
  if (clients.empty()) return out;
  for (const auto& [client, actors] : stamped_actors(doc, clients))
    if (actors.size() == 1 && *actors.begin() != 0) out.emplace(client, *actors.begin());
  return out;
}

Result<std::map<std::uint64_t, std::int64_t>> starters_over(const crdt::Doc& doc,
                                                            const crdt::StateVector& now,
                                                            const CoeditBase* base) {
  VANTREL_TRY_ASSIGN(const std::set<std::uint64_t> fresh, clients_new_over(now, base));
  return sole_starters(doc, fresh);
}

TxnHooks noting_starts(TxnHooks out, std::string_view path,
                       std::map<std::uint64_t, std::int64_t> starters, NotedBy by) {
  // Each row is a statement of the landing's transaction, which holds the sidecar directory every
  // landing of every document takes: at a checkpoint, one actor's fresh clients past a few
  // (thousands of one-character clients cost seconds there) are left to the judgement by stamps.
  // An acceptance notes every client its proposal brought: a client it left out would carry no
  // claim, and a proposal could hide a live typist's client behind many of its own (their cost
  // was paid when the proposal was made and reviewed).
  if (by == NotedBy::Checkpoint) {
    std::map<std::int64_t, std::size_t> per_actor;
    // std::map is walked in ascending client order, so counting along the way keeps each actor's
    // lowest kNotedPerActor client ids. An actor with 70 fresh clients keeps its 64 lowest.
    std::erase_if(starters, [&](const auto& e) { return ++per_actor[e.second] > kNotedPerActor; });
  }
  // With nothing to note, the hooks come back unchanged and unwrapped.
  if (starters.empty()) return out;
  // The path is copied into a std::string because the hook outlives the view. The earlier first
  // hook runs before any row is written, and its failure stops them.
  out.first = [first = std::move(out.first), path = std::string(path),
               starters = std::move(starters), by](MetaTxn& txn) -> Result<void> {
    if (first) VANTREL_TRY(first(txn));
    for (const auto& [client, actor] : starters) {
      const std::string key = started_key(path, client);
      const std::string value = started_value(actor, by);
      // An acceptance overwrites any row, while a checkpoint's compare-and-set expects no row to
      // exist.
      if (by == NotedBy::Acceptance) {
        VANTREL_TRY(txn.set_config(key, value));
      } else {
        VANTREL_TRY(txn.cas_config(key, std::nullopt, value));
      }
    }
    return {};
  };
  return out;
}

Result<std::set<std::uint64_t>> clients_emptied_over(const crdt::Doc& doc, const CoeditBase* base) {
  // The doc's deletions minus those the base already held, so only new deletions count. Without a
  // stored base state, every deletion counts.
  crdt::DeleteSet fresh = doc.store_delete_set();
  fresh.sort_and_merge();
  // With no deletions at all, the base is never decoded.
  if (fresh.empty()) return std::set<std::uint64_t>();
  if (base && base->state) {
    VANTREL_TRY_ASSIGN(crdt::Update before, decode_stored(*base->state));
    before.ds.sort_and_merge();
    fresh.subtract(before.ds);
  }
  std::set<std::uint64_t> out;
  for (const auto& [client, ranges] : fresh.clients)
    if (!ranges.empty()) out.insert(client);
  // stamped_actors reports exactly the clients with live countable text left, so those are
  // removed. A client with new deletions and two live characters is dropped, while one with
  // nothing alive stays.
  for (const auto& [client, actors] : stamped_actors(doc, out))
    out.erase(client);
  return out;
}

TxnHooks forgetting_emptied(TxnHooks out, std::string_view path, std::set<std::uint64_t> clients) {
  if (clients.empty()) return out;
  out.first = [first = std::move(out.first), path = std::string(path),
               clients = std::move(clients)](MetaTxn& txn) -> Result<void> {
    if (first) VANTREL_TRY(first(txn));
    for (const std::uint64_t client : clients) {
      const std::string key = started_key(path, client);
      // Each row is read inside the transaction. Missing rows and acceptance rows are left as they
      // are.
      VANTREL_TRY_ASSIGN(const std::optional<std::string> value, txn.get_config(key));
      // A row with an unreadable actor but the checkpoint suffix is still deleted.
      if (value && parse_started(*value).by == NotedBy::Checkpoint)
        VANTREL_TRY(txn.delete_config(key));
    }
    return {};
  };
  return out;
}

TxnHooks noting_taken_back(TxnHooks out, std::string_view path, const crdt::Doc& doc,
                           const std::set<std::uint64_t>& clients) {
  if (clients.empty()) return out;
  // sole is computed when the hook is built, from the doc as it stands then, not when the
  // transaction runs.
  out.first = [first = std::move(out.first), path = std::string(path), clients,
               sole = sole_starters(doc, clients)](MetaTxn& txn) -> Result<void> {
    if (first) VANTREL_TRY(first(txn));
    for (const std::uint64_t client : clients) {
      const std::string key = started_key(path, client);
      const auto it = sole.find(client);
      // A client whose live text has no single nonzero actor loses its row. Every other client
      // gets a checkpoint row written over whatever was there.
      if (it == sole.end()) {
        VANTREL_TRY(txn.delete_config(key));
      } else {
        VANTREL_TRY(txn.set_config(key, started_value(it->second, NotedBy::Checkpoint)));
      }
    }
    return {};
  };
  return out;
}

}  // namespace vantrel::coedit::detail
