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
#include "platform/crdt/lib0.h"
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

uint64_t range_bytes(const DeleteRange& r) {
  return var_uint_size(r.clock) + var_uint_size(r.len);
}

RangeSplice plan_splice(const std::vector<DeleteRange>& held, size_t drop,
                        const std::vector<DeleteRange>& add) {
  RangeSplice s;
  s.drop = drop;
  for (size_t i = 0; i < drop; ++i)
    s.bytes_gone += range_bytes(held[i]);
  s.lo = s.hi = drop;
  if (!add.empty()) {
    const auto end_of = [](const DeleteRange& r) { return r.clock + r.len; };
    const uint64_t first = add.front().clock;
    const uint64_t last = end_of(add.back());
    const auto from = held.begin() + long(drop);
    const auto lo = std::partition_point(from, held.end(),
                                         [&](const DeleteRange& r) { return end_of(r) < first; });
    const auto hi =
        std::partition_point(lo, held.end(), [&](const DeleteRange& r) { return r.clock <= last; });
    s.lo = size_t(lo - held.begin());
    s.hi = size_t(hi - held.begin());
    // The two runs are each sorted: merged in one pass, touching ranges joined.
    auto push = [&](const DeleteRange& r) {
      if (!s.merged.empty() && end_of(s.merged.back()) >= r.clock) {
        s.merged.back().len = std::max(end_of(s.merged.back()), end_of(r)) - s.merged.back().clock;
      } else {
        s.merged.push_back(r);
      }
    };
    auto a = add.begin();
    for (auto h = lo; h != hi || a != add.end();) {
      if (a == add.end() || (h != hi && h->clock < a->clock)) {
        s.bytes_gone += range_bytes(*h);
        push(*h++);
      } else {
        push(*a++);
      }
    }
    for (const DeleteRange& r : s.merged)
      s.bytes_come += range_bytes(r);
  }
  s.size_after = held.size() - drop - (s.hi - s.lo) + s.merged.size();
  return s;
}

void apply_splice(std::vector<DeleteRange>& held, RangeSplice&& s) {
  const size_t cut = s.hi - s.lo;
  const size_t keep = std::min(cut, s.merged.size());
  std::copy(s.merged.begin(), s.merged.begin() + long(keep), held.begin() + long(s.lo));
  if (s.merged.size() < cut) {
    held.erase(held.begin() + long(s.lo + keep), held.begin() + long(s.hi));
  } else if (s.merged.size() > cut) {
    const size_t grown = held.size() + s.merged.size() - cut;
    if (grown > held.capacity()) held.reserve(grown);
    held.insert(held.begin() + long(s.hi), s.merged.begin() + long(keep), s.merged.end());
  }
  held.erase(held.begin(), held.begin() + long(s.drop));
}

std::vector<DeleteRange> uncovered(const std::vector<DeleteRange>& add,
                                   const std::vector<DeleteRange>& held) {
  std::vector<DeleteRange> out;
  for (const DeleteRange& r : add) {
    uint64_t at = r.clock;
    const uint64_t end = r.clock + r.len;
    // The first held range that ends past `at`.
    auto h = std::partition_point(held.begin(), held.end(),
                                  [&](const DeleteRange& x) { return x.clock + x.len <= at; });
    // Past the first, each held range it meets leaves a gap before it: the walk stops once the
    // gaps outnumber `add`, which is then held whole (over what `held` holds too, counted twice
    // but never more than was sent).
    for (; h != held.end() && h->clock < end && at < end; ++h) {
      if (h->clock > at) {
        out.push_back({at, h->clock - at});
        if (out.size() > add.size()) return add;
      }
      at = std::max(at, h->clock + h->len);
    }
    if (at < end) out.push_back({at, end - at});
    if (out.size() > add.size()) return add;
  }
  return out;
}

uint64_t memory_after(const std::vector<DeleteRange>& held, const RangeSplice& s) {
  if (s.size_after == 0) return 0;
  // apply_splice grows the list only to what it needs, and before it drops what landed.
  const size_t grown = held.size() - (s.hi - s.lo) + s.merged.size();
  return kClientMemory + std::max(held.capacity(), grown) * sizeof(DeleteRange) + 16;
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
  uint64_t parked_anew = 0;
  std::vector<uint64_t> unparked;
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
      unparked.push_back(client);
    } else if (!parked_before && parked_after) {
      memory += detail::kParkedClientMemory;
      ++clients;
      ++parked_anew;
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
  // on: the others keep adding what they add now, so their ranges are not read again. What the
  // updates hold anew is their sender's; what of a sender's held ranges lands only in part stays
  // its own.
  std::vector<uint64_t> affected;
  for (const Update* u : updates)
    for (const auto& [client, ranges] : u->ds.clients)
      affected.push_back(client);
  if (!ds_senders_.empty())
    for (const auto& [client, now] : states)
      if (now > state(client) && ds_senders_.contains(client)) affected.push_back(client);
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  const uint64_t sender = work_ ? work_->payer() : 0;
  // Per sender whose held deletions change, its encoded entries and clients after.
  struct Part {
    uint64_t entries = 0;
    uint64_t clients = 0;
  };
  std::map<uint64_t, Part> parts;
  auto part_of = [&](uint64_t payer) -> Part& {
    auto [it, added] = parts.try_emplace(payer);
    if (added)
      if (auto p = pending_ds_.find(payer); p != pending_ds_.end())
        it->second = {p->second.entries, p->second.ds.clients.size()};
    return it->second;
  };
  uint64_t deletions_memory = pending_ds_memory_;
  static const DeletionHolders kNoHolders;
  const HeldDeletions* zero = nullptr;
  if (auto z = pending_ds_.find(0); z != pending_ds_.end()) zero = &z->second;
  // What a sender holds anew leaves out what sender 0 holds.
  auto beside_zero = [&](uint64_t payer, uint64_t client, std::vector<DeleteRange>& ranges) {
    if (payer == 0 || !zero) return;
    if (auto z = zero->ds.clients.find(client); z != zero->ds.clients.end())
      ranges = detail::uncovered(ranges, z->second);
  };
  for (const uint64_t client : affected) {
    const uint64_t known = state_of(client);
    DeleteSet add;
    for (const Update* u : updates)
      if (auto it = u->ds.clients.find(client); it != u->ds.clients.end())
        for (const DeleteRange& r : it->second) {
          spend(1);
          if (r.clock + r.len > known)
            add.add(client, std::max(r.clock, known), r.clock + r.len - std::max(r.clock, known));
        }
    add.sort_and_merge();
    auto h = ds_senders_.find(client);
    const DeletionHolders& holders = h == ds_senders_.end() ? kNoHolders : h->second;
    bool sender_holds = false;
    // Each client's held ranges are sorted and apart, and none reaches below its state: those
    // its state passes now are the first few, found by search, and what the updates add is
    // merged with the few it touches. The rest of the list is not read.
    for (const auto& [payer, e] : holders) {
      const std::vector<DeleteRange>& held = pending_ds_.at(e.payer).ds.clients.at(client);
      spend(1);
      const size_t drop =
          size_t(std::partition_point(held.begin(), held.end(),
                                      [&](const DeleteRange& r) { return r.clock < known; }) -
                 held.begin());
      // Landing what waited was paid for by the messages that held it.
      if (work_) work_->grant(drop);
      spend(drop);
      released += drop;
      DeleteSet adding;
      if (drop > 0) {
        const DeleteRange& last = held[drop - 1];
        if (last.clock + last.len > known) adding.add(client, known, last.clock + last.len - known);
      }
      if (e.payer == sender) {
        sender_holds = true;
        adding.merge_from(add);
      }
      adding.sort_and_merge();
      if (auto c = adding.clients.find(client); c != adding.clients.end()) {
        beside_zero(e.payer, client, c->second);
        if (c->second.empty()) adding.clients.erase(c);
      }
      static const std::vector<DeleteRange> kNone;
      const auto a = adding.clients.find(client);
      const detail::RangeSplice sp =
          detail::plan_splice(held, drop, a == adding.clients.end() ? kNone : a->second);
      spend((a == adding.clients.end() ? 0 : a->second.size()) + (sp.hi - sp.lo));
      Part& part = part_of(e.payer);
      part.entries = part.entries - e.bytes;
      deletions_memory -= detail::held_memory(held);
      if (sp.size_after == 0) {
        --part.clients;
        deletions_memory -= detail::kHeldDeletionEntryMemory;
        continue;
      }
      part.entries += e.bytes - sp.bytes_gone + sp.bytes_come - var_uint_size(held.size()) +
                      var_uint_size(sp.size_after);
      deletions_memory += detail::memory_after(held, sp);
    }
    auto a = add.clients.find(client);
    if (sender_holds || a == add.clients.end()) continue;
    beside_zero(sender, client, a->second);
    if (a->second.empty()) continue;
    Part& part = part_of(sender);
    ++part.clients;
    part.entries += var_uint_size(client) + var_uint_size(a->second.size());
    for (const DeleteRange& r : a->second)
      part.entries += detail::range_bytes(r);
    deletions_memory += kClientMemory + a->second.size() * sizeof(DeleteRange) + 16 +
                        detail::kHeldDeletionEntryMemory;
  }
  // Each sender's encoded count of clients stands once before them all.
  uint64_t bytes = pending_ds_bytes_;
  for (const auto& [payer, part] : parts) {
    if (auto p = pending_ds_.find(payer); p != pending_ds_.end()) bytes -= p->second.bytes();
    if (part.clients > 0) bytes += part.entries + var_uint_size(part.clients);
  }
  return {structs + bytes, memory + deletions_memory, clients,
          parked_anew,     std::move(unparked),       released};
}

}  // namespace vantrel::crdt
