// What waits in a document for missing data, in encoded bytes: the sizes of parked structs and
// deletions, and the forecast of what updates not applied yet would leave parked.
#include "platform/crdt/held_bytes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {

namespace detail {

// What a parked struct or a set of parked deletions adds to an encoded state.
uint64_t held_size(const Item& s) {
  Encoder enc;
  write_struct(enc, s, 0);
  return enc.size();
}

uint64_t held_memory(const Item& s) {
  return kStructMemory + s.content.memory() + s.wire_parent_name.memory() + s.parent_sub.memory() +
         (s.parent_sub ? kMapEntryMemory : 0);
}

namespace {

// `per` summed over the structs of a list, or of every list of a map (plus `per_client` each).
template <class Per>
uint64_t sum_of(const ClientStructs& list, Per per) {
  uint64_t n = 0;
  for (const auto& s : list)
    n += per(*s);
  return n;
}
template <class Per>
uint64_t sum_of(const StructMap& structs, Per per, uint64_t per_client) {
  uint64_t n = 0;
  for (const auto& [client, list] : structs)
    n += per_client + sum_of(list, per);
  return n;
}

uint64_t size_of(const Item& s) {
  return held_size(s);
}
uint64_t memory_of(const Item& s) {
  return held_memory(s);
}

}  // namespace

uint64_t held_size(const ClientStructs& list) {
  return sum_of(list, size_of);
}

uint64_t held_size(const StructMap& structs) {
  return sum_of(structs, size_of, 0);
}

uint64_t held_size(const DeleteSet& ds) {
  Encoder enc;
  ds.write(enc);
  return enc.size();
}

uint64_t held_memory(const ClientStructs& list) {
  return sum_of(list, memory_of);
}

uint64_t held_memory(const StructMap& structs) {
  return sum_of(structs, memory_of, kParkedClientMemory);
}

uint64_t held_memory(const std::vector<DeleteRange>& ranges) {
  return kClientMemory + ranges.capacity() * sizeof(DeleteRange) + 16;
}

uint64_t held_memory(const DeleteSet& ds) {
  uint64_t n = 0;
  for (const auto& [client, ranges] : ds.clients)
    n += held_memory(ranges);
  return n;
}

}  // namespace detail

using detail::held_size;

Doc::Held Doc::held_after(std::span<const Update* const> updates) const {
  // Replays integration on clocks alone: a struct integrates once its client's state reaches it
  // and every other client it refers to holds the clock it names, as integrate_structs and the
  // retries of apply_in_transaction decide; whatever never gets there stays parked. Each client's
  // parked structs (sorted already) and new ones are read as one stream, so the cost is in the
  // new structs, their clients' parked ones and what gets released, not in all that is parked.
  struct Stream {
    const ClientStructs* parked = nullptr;
    std::vector<const Item*> fresh;
    size_t p = 0;
    size_t f = 0;
    bool parked_next() const {
      const bool has_parked = parked && p < parked->size();
      if (f >= fresh.size()) return has_parked;
      return has_parked && (*parked)[p]->id.clock <= fresh[f]->id.clock;
    }
    const Item* peek() const {
      if (parked_next()) return (*parked)[p].get();
      return f < fresh.size() ? fresh[f] : nullptr;
    }
    void pop() { parked_next() ? ++p : ++f; }
  };
  std::map<uint64_t, Stream> streams;
  std::map<uint64_t, uint64_t> states;
  auto same = [](const Item* a, const Item* b) {
    return a->id.clock == b->id.clock && a->len == b->len;
  };
  auto state_of = [&](uint64_t client) -> uint64_t& {
    auto [it, added] = states.try_emplace(client, 0);
    if (added) it->second = state(client);
    return it->second;
  };
  auto simulate = [&] {
    for (auto& [client, st] : streams) {
      std::stable_sort(st.fresh.begin(), st.fresh.end(),
                       [](const Item* a, const Item* b) { return a->id.clock < b->id.clock; });
      st.fresh.erase(std::unique(st.fresh.begin(), st.fresh.end(), same), st.fresh.end());
    }
    // Per client, the (clock, waiting client) pairs to wake once its state passes the clock.
    using Wait = std::pair<uint64_t, uint64_t>;
    std::map<uint64_t, std::priority_queue<Wait, std::vector<Wait>, std::greater<>>> waiting;
    std::vector<uint64_t> ready;
    for (const auto& [client, st] : streams)
      ready.push_back(client);
    while (!ready.empty()) {
      const uint64_t client = ready.back();
      ready.pop_back();
      Stream& st = streams[client];
      uint64_t& own = state_of(client);
      while (const Item* s = st.peek()) {
        spend(1);
        if (s->id.clock + s->len <= own) {
          st.pop();  // known already
          continue;
        }
        // A gap: only this client's own structs fill it, and they all come before.
        if (s->id.clock > own) break;
        auto missing = [&](const std::optional<ID>& ref) {
          return ref && ref->client != client && ref->clock >= state_of(ref->client);
        };
        // A partly known struct continues the one before it: only its right origin still counts.
        const bool whole = s->id.clock == own;
        std::optional<ID> dep;
        if (s->is_item()) {
          if (whole && missing(s->origin))
            dep = s->origin;
          else if (missing(s->right_origin))
            dep = s->right_origin;
          else if (whole && s->wire_parent == Item::WireParent::Id && missing(s->wire_parent_id))
            dep = s->wire_parent_id;
        }
        if (dep) {
          waiting[dep->client].push({dep->clock, client});
          break;
        }
        own = s->id.clock + s->len;
        st.pop();
        auto w = waiting.find(client);
        if (w == waiting.end()) continue;
        while (!w->second.empty() && w->second.top().first < own) {
          ready.push_back(w->second.top().second);
          w->second.pop();
        }
      }
    }
  };
  // First only the clients the updates bring structs of take part: what is parked for others
  // stays as it is unless a client's state passes a clock something parked waits for, and then
  // the replay runs again with everything parked.
  auto replay = [&](bool all_parked) {
    streams.clear();
    states.clear();
    if (pending_ && all_parked)
      for (const auto& [client, list] : pending_->structs)
        streams[client].parked = &list;
    for (const Update* u : updates)
      for (const auto& [client, list] : u->structs)
        for (const auto& s : list)
          streams[client].fresh.push_back(s.get());
    if (pending_ && !all_parked)
      for (auto& [client, st] : streams)
        if (auto it = pending_->structs.find(client); it != pending_->structs.end())
          st.parked = &it->second;
    simulate();
  };
  replay(false);
  if (pending_) {
    for (const auto& [client, now] : states) {
      auto m = pending_->missing.find(client);
      if (m != pending_->missing.end() && m->second < now) {
        replay(true);
        break;
      }
    }
  }
  uint64_t structs = pending_ ? pending_->bytes : 0;
  uint64_t memory = pending_ ? pending_->memory : 0;
  uint64_t clients = held_clients();
  uint64_t released = 0;
  for (const auto& [client, st] : streams) {
    released += st.p;
    for (size_t k = 0; k < st.p; ++k) {
      // Released.
      structs -= std::min(structs, held_size(*(*st.parked)[k]));
      memory -= std::min(memory, detail::held_memory(*(*st.parked)[k]));
    }
    // A client takes its entry while anything of it stays parked.
    const bool parked_before = st.parked && !st.parked->empty();
    const bool parked_after = (st.parked && st.p < st.parked->size()) || st.f < st.fresh.size();
    if (parked_before && !parked_after) {
      memory -= std::min(memory, detail::kParkedClientMemory);
      --clients;
    } else if (!parked_before && parked_after) {
      memory += detail::kParkedClientMemory;
      ++clients;
    }
    for (size_t k = st.f; k < st.fresh.size(); ++k) {
      // Parked anew, unless the same struct is parked already.
      bool known = false;
      if (st.parked) {
        auto it = std::lower_bound(
            st.parked->begin() + long(st.p), st.parked->end(), st.fresh[k]->id.clock,
            [](const std::unique_ptr<Item>& a, uint64_t clock) { return a->id.clock < clock; });
        for (; it != st.parked->end() && (*it)->id.clock == st.fresh[k]->id.clock; ++it)
          known = known || same(it->get(), st.fresh[k]);
      }
      if (!known) {
        structs += held_size(*st.fresh[k]);
        memory += detail::held_memory(*st.fresh[k]);
      }
    }
  }
  // Held deletions change only for the clients the updates delete in and those whose state moves
  // on: the others keep adding what they add now, so their ranges are not read again.
  std::vector<uint64_t> affected;
  for (const Update* u : updates)
    for (const auto& [client, ranges] : u->ds.clients)
      affected.push_back(client);
  if (pending_ds_)
    for (const auto& [client, now] : states)
      if (now > state(client) && pending_ds_->clients.contains(client)) affected.push_back(client);
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  DeleteSet was;
  DeleteSet rest;
  uint64_t was_memory = 0;
  for (const uint64_t client : affected) {
    const uint64_t known = state_of(client);
    auto keep = [&](const DeleteRange& r) {
      spend(1);
      if (r.clock + r.len > known)
        rest.add(client, std::max(r.clock, known), r.clock + r.len - std::max(r.clock, known));
    };
    const auto held = pending_ds_ ? pending_ds_->clients.find(client)
                                  : decltype(pending_ds_->clients)::const_iterator();
    if (pending_ds_ && held != pending_ds_->clients.end()) {
      was.clients[client] = held->second;
      was_memory += detail::held_memory(held->second);
      for (const DeleteRange& r : held->second) {
        if (r.clock < known) ++released;
        keep(r);
      }
    }
    for (const Update* u : updates)
      if (auto it = u->ds.clients.find(client); it != u->ds.clients.end())
        for (const DeleteRange& r : it->second)
          keep(r);
  }
  rest.sort_and_merge();
  // The encoded count of clients stands once before them all.
  auto var_uint_size = [](uint64_t v) {
    uint64_t n = 1;
    for (; v >= 0x80; v >>= 7)
      ++n;
    return n;
  };
  const uint64_t clients_now = pending_ds_ ? pending_ds_->clients.size() : 0;
  const uint64_t clients_after = clients_now - was.clients.size() + rest.clients.size();
  uint64_t bytes = pending_ds_bytes_;
  if (clients_now > 0) bytes -= held_size(was) - var_uint_size(was.clients.size());
  if (!rest.empty()) bytes += held_size(rest) - var_uint_size(rest.clients.size());
  if (clients_now > 0) bytes -= var_uint_size(clients_now);
  if (clients_after > 0) bytes += var_uint_size(clients_after);
  const uint64_t deletions_memory =
      pending_ds_memory_ - was_memory + (rest.empty() ? 0 : detail::held_memory(rest));
  return {structs + bytes, memory + deletions_memory, clients, released};
}

}  // namespace vantrel::crdt
