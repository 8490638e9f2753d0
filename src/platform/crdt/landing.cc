// Remote updates landing in a document: their structs integrated in the order their dependencies
// allow, what still waits for missing items parked and released once those come, their deletions
// applied (or held), all of it counted against the work budget attached to the document, and an
// apply that runs out of it undone.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/crdt/doc.h"
#include "platform/crdt/held_bytes.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/types.h"
#include "platform/crdt/undo.h"

namespace vantrel::crdt {

using detail::held_size;

namespace {

// Ends an apply whose budget ran out; the apply is then undone.
struct WorkExhausted {};

bool same_struct(const std::unique_ptr<Item>& a, const std::unique_ptr<Item>& b) {
  return a->id.clock == b->id.clock && a->len == b->len;
}

// Puts one client's structs in clock order and drops the same struct sent twice.
void sort_unique(ClientStructs& list) {
  auto by_clock = [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; };
  if (!std::is_sorted(list.begin(), list.end(), by_clock)) list.stable_sort(by_clock);
  list.erase(std::unique(list.begin(), list.end(), same_struct), list.end());
}

// Whether `ranges` ascend without overlapping.
bool disjoint(const std::vector<DeleteRange>& ranges) {
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].clock < ranges[i - 1].clock + ranges[i - 1].len) return false;
  return true;
}

}  // namespace

bool Doc::spend(uint64_t steps) const {
  work_done_ += steps;
  if (!work_) return true;
  if (spill_ && !work_->exhausted() && work_->left() < steps) {
    if (!spill_->charge(steps - work_->left())) return work_->charge(steps);
    return work_->charge(work_->left());
  }
  return work_->charge(steps);
}

void Doc::spend_or_stop(uint64_t steps) const {
  if (!spend(steps) && undo_) throw WorkExhausted{};
}

struct Doc::Payers {
  WorkBudget* message = nullptr;
  // The allowance shared by what waited and runs out of its own share.
  WorkBudget allowance{0};
  struct Share {
    WorkBudget budget{0};
    uint64_t payer = 0;
  };
  std::unordered_map<uint64_t, Share> shares;
  const std::unordered_set<const Item*>* own = nullptr;
  PassedPays pays;
  // The clients cut off: each, its first clock not landed, and its sender.
  struct Cut {
    uint64_t client = 0;
    uint64_t clock = 0;
    uint64_t payer = 0;
  };
  std::vector<Cut> cut;
};

Doc::Pending Doc::integrate_structs(StructMap structs, bool own) {
  struct Refs {
    ClientStructs* list;
    size_t i = 0;
  };
  std::map<uint64_t, Refs> refs;
  std::vector<uint64_t> order;  // ascending; the highest client is processed first
  for (auto& [client, list] : structs) {
    refs[client] = {&list, 0};
    order.push_back(client);
  }
  Pending rest;
  auto take = [](Refs& r) { return std::move((*r.list)[r.i++]); };
  auto next_target = [&]() -> Refs* {
    while (!order.empty()) {
      Refs& r = refs[order.back()];
      if (r.i < r.list->size()) return &r;
      order.pop_back();
    }
    return nullptr;
  };
  std::vector<std::unique_ptr<Item>> stack;
  // While what was released lands, parking is charged to whoever pays for the struct at hand
  // without stopping halfway: its share runs out at its next step.
  auto charge_park = [&](uint64_t steps) {
    if (payers_)
      spend(steps);
    else
      spend_or_stop(steps);
  };
  // Parks the stack with what follows each of its structs in its client's list: all of it waits,
  // itself or through the structs above it, for `dep`'s state to pass `clock`. A parked client's
  // list is used up, so the walk over clients passes it by.
  auto park_stack = [&](uint64_t dep, uint64_t clock) {
    auto m = rest.missing.find(dep);
    if (m == rest.missing.end() || m->second > clock) rest.missing[dep] = clock;
    std::vector<uint64_t>& waiting = rest.waiters[dep];
    for (auto& s : stack) {
      const uint64_t client = s->id.client;
      ClientStructs& out = rest.structs[client];
      charge_park(1);
      out.push_back(std::move(s));
      auto r = refs.find(client);
      if (r != refs.end()) {
        ClientStructs& list = *r->second.list;
        charge_park(list.size() - r->second.i);
        for (size_t k = r->second.i; k < list.size(); ++k)
          out.push_back(std::move(list[k]));
        r->second.i = list.size();
      }
      if (waiting.empty() || waiting.back() != client) waiting.push_back(client);
    }
    stack.clear();
  };

  Refs* target = next_target();
  if (!target) return rest;
  std::unique_ptr<Item> cur = take(*target);
  while (true) {
    const uint64_t client = cur->id.client;
    const uint64_t first = cur->id.clock;
    if (payers_) pay_for(*cur);
    try {
      spend_or_stop(1);
      uint64_t local = state(client);
      if (cur->id.clock > local) {
        // A gap in this client's own history.
        uint64_t clock = cur->id.clock;
        stack.push_back(std::move(cur));
        park_stack(client, clock - 1);
      } else {
        uint64_t offset = local - cur->id.clock;
        if (offset > 0 && offset < cur->len && cur->is_item()) {
          // Only the part past what is known is new. It continues the item before it, as it is
          // written when sent on (origin there, no parent), so what the struct says about its
          // known first part (its origin, its parent) is no longer a dependency.
          cur->id.clock = local;
          cur->origin = ID{client, local - 1};
          cur->wire_parent = Item::WireParent::None;
          cur->wire_parent_name.reset();
          cur->parent_sub.reset();
          cur->content.drop_front(offset);
          cur->len -= offset;
          offset = 0;
        }
        std::optional<uint64_t> dep = offset < cur->len ? resolve_missing(cur.get()) : std::nullopt;
        if (dep) {
          stack.push_back(std::move(cur));
          auto r = refs.find(*dep);
          if (r != refs.end() && r->second.i < r->second.list->size()) {
            cur = take(r->second);
            continue;  // integrate the dependency first, then come back
          }
          if (own) note_wait_on_others(*stack.back(), *dep);
          park_stack(*dep, state(*dep));
        } else if (offset < cur->len) {
          if (client == client_id_ && txn_) txn_->remote_wrote_own_client = true;
          integrate(std::move(cur), offset);
        }
        // else: already known, dropped
      }
    } catch (const WorkExhausted&) {
      if (!payers_ || work_ == payers_->message) throw;
      // A client that waited ran out of its share and the shared allowance: it is cut off here,
      // what it landed before stays, and what rests on the rest of it waits for it.
      for (const auto& [c, steps] : payers_->pays.paid)
        payers_->pays.left[c] += steps;
      payers_->cut.push_back(
          {client, std::max(first, state(client)), payers_->shares[client].payer});
      if (auto r = refs.find(client); r != refs.end()) r->second.i = r->second.list->size();
      cur.reset();
      if (!stack.empty()) park_stack(client, state(client));
    }
    if (!stack.empty()) {
      cur = std::move(stack.back());
      stack.pop_back();
    } else if (target && target->i < target->list->size()) {
      cur = take(*target);
    } else {
      target = next_target();
      if (!target) break;
      cur = take(*target);
    }
  }
  return rest;
}

void Doc::presplit(const StructMap& structs, const DeleteSet& ds, bool own) {
  // Fewer cuts of one client than this are left to the splits one at a time: a keystroke's.
  constexpr size_t kCutsAtOnce = 64;
  std::map<uint64_t, std::vector<uint64_t>> cuts;
  auto cut = [&](uint64_t client, uint64_t clock) {
    if (clock > 0 && clock < state(client)) cuts[client].push_back(clock);
  };
  // A struct whose right origin is not past its origin in one client's clocks takes as its left
  // neighbour the piece that holds its origin, cut where its right origin starts, and its right
  // one from there: where that piece starts (at or before the right origin, or between the two)
  // decides where it lands. Every peer finds the piece as the structs placed before it left it,
  // so nothing is cut between the two ahead of it. Where a struct already starts past the right
  // origin and at or before the origin, the piece starts there or later whatever else is cut, as
  // for every honest such struct (typed between a run and one typed before it earlier): its cuts
  // are made at once as any others.
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> backwards;
  // The piece that holds both, or null.
  auto piece_may_hold_both = [&](uint64_t client, uint64_t right, uint64_t origin) -> Item* {
    if (origin >= state(client)) return nullptr;  // a piece that starts at the state or later
    const ClientStructs& list = structs_.at(client);
    const size_t i = find_struct_index(list, origin);
    return i != kNoIndex && list[i]->id.clock <= right ? list[i].get() : nullptr;
  };
  for (const auto& [client, list] : structs)
    for (const auto& s : list) {
      if (!s->is_item()) continue;
      if (s->origin && s->right_origin && s->origin->client == s->right_origin->client &&
          s->right_origin->clock <= s->origin->clock)
        if (const Item* piece =
                piece_may_hold_both(s->origin->client, s->right_origin->clock, s->origin->clock)) {
          backwards[s->origin->client].emplace_back(s->right_origin->clock, s->origin->clock);
          // A collected piece merged its parts by clock whatever their order in the text they
          // left, so an honest client that typed between two of them may name them so; nothing
          // inside it is cut.
          if (own && piece->kind != StructKind::GC) moved_in_full_.push_back(s->origin->client);
        }
      if (s->origin) cut(s->origin->client, s->origin->clock + 1);
      if (s->right_origin) cut(s->right_origin->client, s->right_origin->clock);
    }
  std::sort(moved_in_full_.begin(), moved_in_full_.end());
  moved_in_full_.erase(std::unique(moved_in_full_.begin(), moved_in_full_.end()),
                       moved_in_full_.end());
  for (const auto& [client, ranges] : ds.clients)
    for (const DeleteRange& r : ranges) {
      cut(client, r.clock);
      cut(client, r.clock + r.len);
    }
  for (auto& [client, points] : cuts) {
    if (points.size() < kCutsAtOnce) continue;
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    if (auto b = backwards.find(client); b != backwards.end()) {
      std::vector<std::pair<uint64_t, uint64_t>>& spans = b->second;
      std::sort(spans.begin(), spans.end());
      // Spans sorted by start: the furthest end among those starting at or before a point tells
      // whether one holds it.
      auto span = spans.begin();
      uint64_t reach = 0;
      bool any = false;
      std::erase_if(points, [&](uint64_t at) {
        for (; span != spans.end() && span->first <= at; ++span) {
          reach = any ? std::max(reach, span->second) : span->second;
          any = true;
        }
        return any && at <= reach;
      });
      if (points.size() < kCutsAtOnce) continue;
    }
    ClientStructs& list = structs_[client];
    // One pass over the list, a step per block of the pointers it moves, and one per cut.
    spend_or_stop(points.size() + list.size() / 64);
    ClientStructs out;
    out.reserve(list.size() + points.size());
    auto p = points.begin();
    for (auto& s : list) {
      Item* it = s.get();
      out.push_back(std::move(s));
      while (p != points.end() && *p <= it->id.clock)
        ++p;
      for (; p != points.end() && *p < it->id.clock + it->len; ++p) {
        // What is deleted is split only where the deletions and integration split it one at a
        // time, and a cut inside a surrogate pair rewrites the text: both are left to them.
        if (!it->is_item() || it->deleted) continue;
        const uint64_t diff = *p - it->id.clock;
        if (it->content.kind == ContentKind::String) {
          bool inside = false;
          (void)utf8_offset_of_unit(it->content.str.view(), diff, &inside);
          if (inside) continue;
        }
        std::unique_ptr<Item> right = split_off(it, diff);
        it = right.get();
        out.push_back(std::move(right));
      }
    }
    list = std::move(out);
  }
}

DeleteSet Doc::apply_delete_set(const DeleteSet& ds) {
  DeleteSet rest;
  for (const auto& [client, given] : ds.clients) {
    uint64_t st = state(client);
    // Ranges that overlap would walk the same structs again: joined first, the walk over what is
    // already deleted passes each struct of the client at most once.
    std::optional<DeleteSet> joined;
    if (!disjoint(given)) {
      joined.emplace();
      joined->clients[client] = given;
      joined->sort_and_merge();
    }
    const std::vector<DeleteRange>& ranges = joined ? joined->clients[client] : given;
    for (const DeleteRange& r : ranges) {
      spend_or_stop(1);
      uint64_t end = r.clock + r.len;
      if (r.clock >= st) {
        rest.add(client, r.clock, r.len);
        continue;
      }
      if (st < end) rest.add(client, st, end - st);
      ClientStructs& list = structs_[client];
      size_t idx = find_struct_index(list, r.clock);
      Item* s = list[idx].get();
      if (!s->deleted && s->id.clock < r.clock) {
        split(s, r.clock - s->id.clock);
        ++idx;
      }
      for (; idx < list.size(); ++idx) {
        s = list[idx].get();
        if (s->id.clock >= end) break;
        // Deleting a struct was paid for by the update that made it. Passing one deleted already
        // is what the protocol asks: every step 2 sends its sender's whole delete set again, and
        // yjs walks it alike. Disjoint ranges pass each struct once, one pass over what the
        // document holds, as a step 2's answer costs.
        if (s->deleted) continue;
        if (end < s->id.clock + s->len) split(s, end - s->id.clock);
        delete_item(s);
      }
    }
  }
  rest.sort_and_merge();
  return rest;
}

// What one apply gathers before what waits changes: what it parked, the parked clients it took
// out to try again (copied out of what waits, or moved when nothing can stop the apply), the
// clients whose awaited clock passed, the held deletions it took out and the deletions that
// still wait.
struct Doc::Landing {
  Pending parked;
  std::unordered_set<uint64_t> retried;
  std::unordered_set<uint64_t> passed;
  std::unordered_set<uint64_t> parked_passed;  // clients of parked.missing past their clock
  // Per sender and client, how many of its held ranges (the first ones) were taken out to apply.
  std::map<std::pair<uint64_t, uint64_t>, size_t> ds_taken;
  uint64_t released_bytes = 0, released_memory = 0, released_count = 0;
  // Per sender, the deletions that wait: what this apply brought (its sender's), and what of
  // those held before came due only in part.
  std::map<uint64_t, DeleteSet> held;
  // Clients in `parked` whose structs came from what waited before this apply, not from it.
  std::unordered_set<uint64_t> foreign;
  // What is left of the allowance shared by what waited and ran out of its own budget.
  uint64_t allowance = kWorkAllowance;
  // This apply's number and sender, which what it parks keeps.
  Pending::Parcel parcel;
  // What waited and ran out of what it brought: its client, first clock and sender.
  struct Dropped {
    uint64_t client = 0;
    uint64_t clock = 0;
    uint64_t payer = 0;
  };
  std::vector<Dropped> dropped;

  Landing copy() const {
    Landing c;
    for (const auto& [client, list] : parked.structs) {
      ClientStructs& into = c.parked.structs[client];
      for (const auto& s : list)
        into.push_back(std::make_unique<Item>(*s));
    }
    c.parked.missing = parked.missing;
    c.parked.waiters = parked.waiters;
    c.retried = retried;
    c.passed = passed;
    c.parked_passed = parked_passed;
    c.ds_taken = ds_taken;
    c.released_bytes = released_bytes;
    c.released_memory = released_memory;
    c.released_count = released_count;
    c.held = held;
    c.foreign = foreign;
    c.allowance = allowance;
    c.parcel = parcel;
    c.dropped = dropped;
    return c;
  }
};

std::vector<uint64_t> Doc::land(Landing& l, StructMap structs, DeleteSet ds) {
  // Only the clients whose structs come can move on, and only what waits for them may be due:
  // an update costs what it brings, not what is held. The document's own edits move its own
  // client on between updates.
  std::vector<uint64_t> arriving{client_id_};
  arriving.reserve(structs.size() + 1);
  for (const auto& [client, list] : structs)
    arriving.push_back(client);
  // What the update's own splits cost is charged while they are made: its deletions included,
  // not the held deletions its arrival makes due.
  struct InFull {
    std::vector<uint64_t>& clients;
    ~InFull() { clients.clear(); }
  } in_full{moved_in_full_};
  presplit(structs, ds, true);
  Pending rest = integrate_structs(std::move(structs), true);
  for (auto& [client, list] : rest.structs) {
    ClientStructs& into = l.parked.structs[client];
    for (auto& s : list)
      into.push_back(std::move(s));
  }
  for (const auto& [client, clock] : rest.missing) {
    auto m = l.parked.missing.find(client);
    if (m == l.parked.missing.end() || m->second > clock) l.parked.missing[client] = clock;
  }
  for (auto& [client, clients] : rest.waiters) {
    std::vector<uint64_t>& into = l.parked.waiters[client];
    into.insert(into.end(), clients.begin(), clients.end());
  }

  l.held[l.parcel.payer].merge_from(apply_delete_set(ds));
  moved_in_full_.clear();
  apply_due(l, arriving);
  return arriving;
}

void Doc::apply_due(Landing& l, std::span<const uint64_t> arriving) {
  for (const uint64_t client : arriving) {
    const uint64_t st = state(client);
    for (auto& [payer, held] : l.held) {
      auto h = held.clients.find(client);
      if (h == held.clients.end()) continue;
      bool due = false;
      for (const DeleteRange& r : h->second)
        due = due || r.clock < st;
      if (due) {
        DeleteSet again;
        again.clients[client] = std::move(h->second);
        held.clients.erase(h);
        held.merge_from(apply_delete_set(again));
      }
    }
    // Each sender's held ranges of a client are sorted and apart, and none reaches below the
    // state the client had: those its state passes now follow what this apply took of them
    // already, found by search. The others are not read.
    auto holders = ds_senders_.find(client);
    if (holders == ds_senders_.end()) continue;
    for (const auto& [payer, holder] : holders->second) {
      const std::vector<DeleteRange>& ranges = pending_ds_.at(holder.payer).ds.clients.at(client);
      const std::pair<uint64_t, uint64_t> key{holder.payer, client};
      auto t = l.ds_taken.find(key);
      const size_t taken = t == l.ds_taken.end() ? 0 : t->second;
      spend_or_stop(1);
      const size_t due =
          size_t(std::partition_point(ranges.begin() + long(taken), ranges.end(),
                                      [&](const DeleteRange& r) { return r.clock < st; }) -
                 ranges.begin());
      if (due == taken) continue;
      // Deleting what waited was paid for by the messages that held it.
      if (work_) work_->grant(due - taken);
      l.ds_taken[key] = due;
      DeleteSet again;
      again.clients[client].assign(ranges.begin() + long(taken), ranges.begin() + long(due));
      l.held[holder.payer].merge_from(apply_delete_set(again));
    }
  }
}

Doc::Released Doc::release(Landing& l, std::span<const uint64_t> arriving) {
  Released out;
  std::vector<uint64_t> moving;
  for (const uint64_t client : arriving) {
    const uint64_t st = state(client);
    if (pending_ && !l.passed.contains(client))
      if (auto m = pending_->missing.find(client); m != pending_->missing.end() && m->second < st)
        moving.push_back(client);
    if (auto m = l.parked.missing.find(client); m != l.parked.missing.end() && m->second < st)
      moving.push_back(client);
  }
  // Whatever waits for a client taken out may land beside it, so it is taken out too: what lands
  // in one pass lands in the order every peer lands it only if all of it is in that pass.
  // The clients whose structs are in the pass.
  std::unordered_set<uint64_t> taken;
  // A waiting client whose lowest parked struct first misses a struct of a client that is not in
  // the pass parks again at once when the pass reaches it, fetching nothing and landing nothing:
  // it is left where it waits, on that client, and so is all that waits behind it. An update
  // that moves a client then does not take out and park again all that waits behind a struct
  // that waits for a later clock of that client. Its first missing struct's client taken out
  // later in the walk takes it up again. Returns that client, or nothing when it may land or
  // fetch what lands before it.
  auto blocked_on = [&](uint64_t client) -> std::optional<uint64_t> {
    if (l.parked.structs.contains(client)) return std::nullopt;
    auto p = pending_->structs.find(client);
    if (p == pending_->structs.end() || p->second.empty()) return std::nullopt;
    const Item& s = *p->second.front();
    const uint64_t st = state(client);
    if (s.id.clock > st) return client;  // its own earlier clocks are not in the pass
    if (s.id.clock < st || !s.is_item()) return std::nullopt;
    std::optional<ID> refs[3] = {s.origin, s.right_origin, std::nullopt};
    if (s.wire_parent == Item::WireParent::Id) refs[2] = s.wire_parent_id;
    for (const std::optional<ID>& ref : refs) {
      if (!ref || ref->client == client || ref->clock < state(ref->client)) continue;
      if (taken.contains(ref->client)) return std::nullopt;
      return ref->client;
    }
    return std::nullopt;
  };
  std::unordered_map<uint64_t, std::vector<uint64_t>> deferred;
  auto retry = [&](uint64_t waiter) {
    if (!pending_ || l.retried.contains(waiter)) return false;
    auto p = pending_->structs.find(waiter);
    if (p == pending_->structs.end()) return false;
    if (const std::optional<uint64_t> b = blocked_on(waiter)) {
      deferred[*b].push_back(waiter);
      return false;
    }
    l.retried.insert(waiter);
    taken.insert(waiter);
    Released::Waited& w = out.waited[waiter];
    if (auto c = pending_->parcels.find(waiter); c != pending_->parcels.end()) w.parcel = c->second;
    ClientStructs& into = out.structs[waiter];
    for (auto& s : p->second) {
      w.bytes += held_size(*s);
      l.released_memory += detail::held_memory(*s);
      ++l.released_count;
      into.push_back(undo_ ? std::make_unique<Item>(*s) : std::move(s));
    }
    l.released_bytes += w.bytes;
    return true;
  };
  std::vector<std::pair<uint64_t, ClientStructs>> own;
  auto retry_own = [&](uint64_t waiter) {
    auto p = l.parked.structs.find(waiter);
    if (p == l.parked.structs.end()) return false;
    taken.insert(waiter);
    if (l.foreign.contains(waiter)) {
      // Parked again by this apply after it waited before: still the waiting client's.
      ClientStructs& into = out.structs[waiter];
      for (auto& s : p->second)
        into.push_back(std::move(s));
      out.waited.try_emplace(waiter);
    } else {
      own.emplace_back(waiter, std::move(p->second));
    }
    l.parked.structs.erase(p);
    return true;
  };
  std::unordered_set<uint64_t> expanded;
  while (!moving.empty()) {
    const uint64_t client = moving.back();
    moving.pop_back();
    if (auto d = deferred.find(client); d != deferred.end() && taken.contains(client)) {
      const std::vector<uint64_t> again = std::move(d->second);
      deferred.erase(d);
      for (const uint64_t waiter : again)
        if (retry(waiter)) moving.push_back(waiter);
    }
    if (!expanded.insert(client).second) continue;
    if (pending_ && pending_->missing.contains(client)) {
      l.passed.insert(client);
      if (auto w = pending_->waiters.find(client); w != pending_->waiters.end())
        for (const uint64_t waiter : w->second)
          if (retry(waiter)) moving.push_back(waiter);
    }
    if (auto m = l.parked.missing.find(client); m != l.parked.missing.end()) {
      l.parked.missing.erase(m);
      l.parked_passed.insert(client);
    }
    if (auto w = l.parked.waiters.find(client); w != l.parked.waiters.end()) {
      const std::vector<uint64_t> waiting = std::move(w->second);
      l.parked.waiters.erase(w);
      for (const uint64_t waiter : waiting)
        if (retry_own(waiter)) moving.push_back(waiter);
    }
  }
  // What was left waiting waits again for the client it first misses.
  for (const auto& [client, waiting] : deferred) {
    bool any = false;
    for (const uint64_t waiter : waiting)
      if (!l.retried.contains(waiter)) {
        l.parked.waiters[client].push_back(waiter);
        any = true;
      }
    if (!any) continue;
    auto m = l.parked.missing.find(client);
    if (m == l.parked.missing.end() || m->second > state(client))
      l.parked.missing[client] = state(client);
  }
  for (auto& [client, list] : own) {
    ClientStructs& into = out.structs[client];
    if (out.waited.contains(client))
      for (const auto& s : list)
        out.own.insert(s.get());
    into.insert(into.begin(), std::make_move_iterator(list.begin()),
                std::make_move_iterator(list.end()));
  }
  // A client may come back both from what waited before and from what this apply parked.
  for (auto& [client, list] : out.structs)
    sort_unique(list);
  return out;
}

void Doc::pay_for(const Item& s) {
  Payers& p = *payers_;
  auto share = p.shares.find(s.id.client);
  if (share == p.shares.end() || p.own->contains(&s)) {
    work_ = p.message;
    spill_ = nullptr;
    passed_pays_ = nullptr;
    return;
  }
  work_ = &share->second.budget;
  spill_ = &p.allowance;
  passed_pays_ = &p.pays;
  p.pays.walker_parcel = 0;
  if (auto c = p.pays.parcel.find(s.id.client); c != p.pays.parcel.end())
    p.pays.walker_parcel = c->second;
  p.pays.paid.clear();
}

std::vector<uint64_t> Doc::land_released(Landing& l, Released released) {
  std::vector<uint64_t> arriving{client_id_};
  for (const auto& [client, list] : released.structs)
    arriving.push_back(client);
  Pending rest;
  if (!undo_) {
    presplit(released.structs, DeleteSet());
    rest = integrate_structs(std::move(released.structs));
  } else {
    // Each client's structs that waited land on the budget they brought when they were parked,
    // at its rate: what lands with them, or the message that released them, never pays for them,
    // nor they for it. Placing an honest keystroke may cost more than that small share (a split
    // that moves a long list along, a walk past items others placed there first) and costs no
    // more than the allowance a message has for what it meets: what a share cannot cover comes
    // out of one such allowance shared by all that this apply releases, so that the releasing
    // message is held up at most that much. A client that runs out of both is cut off where it
    // ran out, as a message would be refused: the document holds, and sends, only what landed.
    // Walks past the items of a client that waited are paid for by its parked bytes once more,
    // at the same rate: an honest struct landing beside many claims on its place pays for what
    // it meets that did not come with it. The release costs at most the shares of what it
    // releases, their parked bytes once more and the one allowance: linear in what was parked.
    Payers p;
    p.message = work_;
    p.allowance = WorkBudget(l.allowance);
    p.own = &released.own;
    for (const auto& [client, w] : released.waited) {
      Payers::Share& share = p.shares[client];
      share.budget = WorkBudget(kWorkPerByte * w.bytes + kWorkAllowance / 1024, w.parcel.payer);
      share.payer = w.parcel.payer;
      p.pays.left[client] = kWorkPerByte * w.bytes;
      if (w.parcel.apply != 0) p.pays.parcel[client] = w.parcel.apply;
    }
    struct Restore {
      Doc& d;
      WorkBudget* message;
      ~Restore() {
        d.work_ = message;
        d.spill_ = nullptr;
        d.passed_pays_ = nullptr;
        d.payers_ = nullptr;
      }
    } restore{*this, work_};
    payers_ = &p;
    rest = integrate_structs(std::move(released.structs));
    l.allowance = p.allowance.exhausted() ? 0 : p.allowance.left();
    for (const Payers::Cut& c : p.cut)
      l.dropped.push_back({c.client, c.clock, c.payer});
  }
  for (auto& [c, structs] : rest.structs) {
    ClientStructs& into = l.parked.structs[c];
    for (auto& s : structs)
      into.push_back(std::move(s));
    if (released.waited.contains(c)) l.foreign.insert(c);
  }
  for (const auto& [c, clock] : rest.missing) {
    auto m = l.parked.missing.find(c);
    if (m == l.parked.missing.end() || m->second > clock) l.parked.missing[c] = clock;
  }
  for (auto& [c, clients] : rest.waiters) {
    std::vector<uint64_t>& into = l.parked.waiters[c];
    into.insert(into.end(), clients.begin(), clients.end());
  }
  apply_due(l, arriving);
  return arriving;
}

void Doc::apply_in_transaction(Update&& update) {
  dropped_.clear();
  waits_on_others_ = {};
  // What waits changes only once everything has landed, so that an apply stopped halfway finds
  // it as it was.
  Landing l;
  l.parcel = {++applies_, work_ ? work_->payer() : 0};
  const std::vector<uint64_t> arriving = land(l, std::move(update.structs), std::move(update.ds));
  // What the update released is tried once, all in one pass, as every peer tries what waits
  // after an update: what still waits then waits for the next update that moves it.
  Released released = release(l, arriving);
  if (!released.structs.empty()) land_released(l, std::move(released));
  commit(l);
}

void Doc::commit(Landing& l) {
  // Merging into what waits is charged before anything of it changes; from here on nothing
  // stops the apply.
  for (auto& [client, list] : l.parked.structs) {
    sort_unique(list);
    if (!pending_ || l.retried.contains(client)) continue;
    auto p = pending_->structs.find(client);
    if (p != pending_->structs.end() && list.front()->id.clock <= p->second.back()->id.clock)
      spend_or_stop(p->second.size());
  }
  // Each client's held ranges change where this apply took some out or holds more: planned and
  // charged for what goes and comes (and the list's tail moved along when it grows), not for
  // the whole list.
  for (auto& [payer, held] : l.held) {
    held.sort_and_merge();
    if (payer == 0) continue;
    if (auto zero = pending_ds_.find(0); zero != pending_ds_.end())
      for (auto c = held.clients.begin(); c != held.clients.end();) {
        auto z = zero->second.ds.clients.find(c->first);
        if (z != zero->second.ds.clients.end()) c->second = detail::uncovered(c->second, z->second);
        c = c->second.empty() ? held.clients.erase(c) : std::next(c);
      }
  }
  // Per sender and client.
  std::map<std::pair<uint64_t, uint64_t>, detail::RangeSplice> splices;
  if (!pending_ds_.empty()) {
    static const std::vector<DeleteRange> kNone;
    auto plan = [&](const std::pair<uint64_t, uint64_t>& key) {
      const auto [payer, client] = key;
      if (splices.contains(key)) return;
      auto part = pending_ds_.find(payer);
      if (part == pending_ds_.end()) return;
      auto p = part->second.ds.clients.find(client);
      if (p == part->second.ds.clients.end()) return;
      auto t = l.ds_taken.find(key);
      const std::vector<DeleteRange>* adding = &kNone;
      if (auto h = l.held.find(payer); h != l.held.end())
        if (auto c = h->second.clients.find(client); c != h->second.clients.end())
          adding = &c->second;
      detail::RangeSplice sp =
          detail::plan_splice(p->second, t == l.ds_taken.end() ? 0 : t->second, *adding);
      const bool grows = sp.merged.size() > sp.hi - sp.lo + sp.drop;
      spend_or_stop(adding->size() + (sp.hi - sp.lo) +
                    (grows ? (p->second.size() - sp.hi) / 64 : 0));
      splices.emplace(key, std::move(sp));
    };
    for (const auto& [key, taken] : l.ds_taken)
      plan(key);
    for (const auto& [payer, held] : l.held)
      for (const auto& [client, ranges] : held.clients)
        plan({payer, client});
  }

  // What parks again after it was released keeps the number of the apply that parked it first.
  std::vector<std::pair<uint64_t, Pending::Parcel>> parcels;
  parcels.reserve(l.parked.structs.size());
  for (const auto& [client, list] : l.parked.structs) {
    Pending::Parcel parcel = l.parcel;
    if (pending_ && l.foreign.contains(client))
      if (auto p = pending_->parcels.find(client); p != pending_->parcels.end()) parcel = p->second;
    parcels.emplace_back(client, parcel);
  }
  if (pending_) {
    for (const uint64_t client : l.retried) {
      pending_->structs.erase(client);
      pending_->parcels.erase(client);
      pending_->memory -= detail::kParkedClientMemory;
    }
    pending_->bytes -= l.released_bytes;
    pending_->memory -= l.released_memory;
    pending_->count -= l.released_count;
    for (const uint64_t client : l.passed) {
      pending_->missing.erase(client);
      pending_->waiters.erase(client);
    }
  }
  park(std::move(l.parked));
  if (pending_)
    for (const auto& [client, parcel] : parcels) {
      const auto p = pending_->parcels.find(client);
      if (p == pending_->parcels.end() || p->second.apply != 0) continue;
      p->second.apply = parcel.apply;
      p->second.payer = parcel.payer;
    }

  for (auto& [key, sp] : splices) {
    const auto [payer, client] = key;
    if (sp.size_after == 0) {
      unhold_deletions(payer, client);
      continue;
    }
    HeldDeletions& part = pending_ds_.at(payer);
    std::vector<DeleteRange>& ranges = part.ds.clients.at(client);
    DeletionHolder& entry = *holder(payer, client);
    pending_ds_bytes_ -= part.bytes();
    const uint64_t bytes = entry.bytes - sp.bytes_gone + sp.bytes_come -
                           var_uint_size(ranges.size()) + var_uint_size(sp.size_after);
    part.entries = part.entries - entry.bytes + bytes;
    entry.bytes = bytes;
    const uint64_t memory_before = detail::held_memory(ranges);
    const uint64_t memory = detail::memory_after(ranges, sp);
    part.memory = part.memory - memory_before + memory;
    pending_ds_memory_ = pending_ds_memory_ - memory_before + memory;
    part.ranges = part.ranges - ranges.size() + sp.size_after;
    pending_ds_ranges_ = pending_ds_ranges_ - ranges.size() + sp.size_after;
    detail::apply_splice(ranges, std::move(sp));
    pending_ds_bytes_ += part.bytes();
  }
  for (auto& [payer, held] : l.held)
    for (auto& [client, ranges] : held.clients) {
      if (ranges.empty() || splices.contains({payer, client})) continue;
      // Exactly as large as it is: what it takes is what is counted.
      hold_deletions(payer, client, std::vector<DeleteRange>(ranges.begin(), ranges.end()));
    }
  for (const Landing::Dropped& d : l.dropped) {
    note_refused_by(d.client, d.clock, d.payer);
    dropped_.push_back(d.client);
  }
}

void Doc::park(Pending&& rest) {
  for (auto& [client, list] : rest.structs) {
    if (list.empty()) continue;
    if (!pending_) pending_ = Pending();
    auto [p, added] = pending_->structs.try_emplace(client);
    // The apply and sender are set by the caller.
    Pending::Parcel& parcel = pending_->parcels[client];
    const uint64_t bytes_before = pending_->bytes;
    const uint64_t memory_before = pending_->memory;
    if (added) pending_->memory += detail::kParkedClientMemory;
    ClientStructs& into = p->second;
    const size_t before = into.size();
    const bool after_all = added || list.front()->id.clock > into.back()->id.clock;
    for (auto& s : list) {
      pending_->bytes += held_size(*s);
      pending_->memory += detail::held_memory(*s);
      ++pending_->count;
      into.push_back(std::move(s));
    }
    if (!after_all) {
      // The same parked struct sent again adds nothing (nor counts: unique drops the later).
      std::inplace_merge(into.begin(), into.begin() + long(before), into.end(),
                         [](const auto& a, const auto& b) { return a->id.clock < b->id.clock; });
      for (size_t k = 1; k < into.size(); ++k)
        if (same_struct(into[k], into[k - 1])) {
          pending_->bytes -= held_size(*into[k]);
          pending_->memory -= detail::held_memory(*into[k]);
          --pending_->count;
        }
      into.erase(std::unique(into.begin(), into.end(), same_struct), into.end());
    }
    parcel.bytes += pending_->bytes - bytes_before;
    parcel.memory += pending_->memory - memory_before;
  }
  if (!pending_) return;
  for (const auto& [client, clock] : rest.missing) {
    auto m = pending_->missing.find(client);
    if (m == pending_->missing.end() || m->second > clock) pending_->missing[client] = clock;
  }
  for (const auto& [client, clients] : rest.waiters) {
    std::vector<uint64_t>& into = pending_->waiters[client];
    for (const uint64_t waiter : clients)
      if (into.empty() || into.back() != waiter) into.push_back(waiter);
  }
  if (pending_->structs.empty()) pending_.reset();
}

std::map<uint64_t, std::vector<Doc::HeldShare>> Doc::held_by_sender() const {
  std::map<uint64_t, std::vector<HeldShare>> out;
  // Held deletions first: what gives way goes from the back, parked structs first.
  for (const auto& [payer, part] : pending_ds_) {
    std::vector<HeldShare>& shares = out[payer];
    shares.reserve(part.ds.clients.size());
    for (const auto& [client, ranges] : part.ds.clients) {
      uint64_t bytes = 0;
      const DeletionHolders& holders = ds_senders_.at(client);
      if (const auto e = holders.find(payer); e != holders.end()) bytes = e->second.bytes;
      // The set's count of clients is its first entry's.
      if (shares.empty()) bytes += var_uint_size(part.ds.clients.size());
      shares.push_back(
          {client, bytes, detail::held_memory(ranges) + detail::kHeldDeletionEntryMemory, true});
    }
  }
  add_parked_shares(out);
  return out;
}

std::map<uint64_t, std::vector<Doc::HeldShare>> Doc::held_by_sender_in_sum() const {
  std::map<uint64_t, std::vector<HeldShare>> out;
  for (const auto& [payer, part] : pending_ds_)
    out[payer].push_back({0, part.bytes(), part.memory, true});
  add_parked_shares(out);
  return out;
}

void Doc::add_parked_shares(std::map<uint64_t, std::vector<HeldShare>>& out) const {
  if (!pending_) return;
  for (const auto& [client, list] : pending_->structs) {
    const auto p = pending_->parcels.find(client);
    if (p == pending_->parcels.end()) {
      out[0].push_back({client, 0, 0});
      continue;
    }
    out[p->second.payer].push_back({client, p->second.bytes, p->second.memory});
  }
}

void Doc::mark_held_loaded() {
  if (!pending_) return;
  for (auto& [client, parcel] : pending_->parcels)
    if (parcel.apply == applies_ && parcel.payer == 0) parcel.payer = kLoadedPayer;
}

void Doc::set_loaded_payer(uint64_t client, uint64_t payer) {
  if (!pending_) return;
  const auto p = pending_->parcels.find(client);
  if (p != pending_->parcels.end() && p->second.payer == kLoadedPayer) p->second.payer = payer;
}

void Doc::drop_held(uint64_t client) {
  if (!pending_) return;
  const auto it = pending_->structs.find(client);
  if (it == pending_->structs.end()) return;
  uint64_t payer = 0;
  if (const auto p = pending_->parcels.find(client); p != pending_->parcels.end())
    payer = p->second.payer;
  if (!it->second.empty())
    note_refused_by(client, std::max(it->second.front()->id.clock, state(client)), payer);
  for (const auto& s : it->second) {
    pending_->bytes -= held_size(*s);
    pending_->memory -= detail::held_memory(*s);
    --pending_->count;
  }
  pending_->memory -= detail::kParkedClientMemory;
  pending_->structs.erase(it);
  pending_->parcels.erase(client);
  // Its entries among the waiters stay: a retry finds nothing parked of it and passes on.
  if (pending_->structs.empty()) pending_.reset();
}

Status Doc::apply_update(ByteView bytes) {
  auto decoded = decode_update(bytes);
  if (!decoded.ok()) return decoded.status();
  return apply_update(std::move(decoded).value());
}

Doc::Undo Doc::begin_undo() {
  Undo u;
  u.types = types_.size();
  u.outer_ds = std::move(txn_->ds);
  txn_->ds = DeleteSet();
  u.remote_wrote_own_client = txn_->remote_wrote_own_client;
  u.footprint = footprint_;
  u.footprint_known = footprint_known_;
  u.measured_bytes = measured_bytes_;
  u.shrunk = shrunk_;
  return u;
}

void Doc::end_undo(Undo& inner, Undo& outer) {
  for (const auto& [client, clock] : inner.first_new)
    outer.first_new.try_emplace(client, clock);
  outer.credit_added += inner.credit_added;
  outer.roots.insert(outer.roots.end(), inner.roots.begin(), inner.roots.end());
  if (inner.outer_ds.empty()) return;
  DeleteSet mine = std::move(txn_->ds);
  txn_->ds = std::move(inner.outer_ds);
  txn_->ds.merge_from(mine);
}

void Doc::undo(Undo& u) {
  // The struct the last walk placed may be one of those that go.
  last_walked_ = nullptr;
  // Types made on first use for items from before go with the rest of what it made.
  for (size_t k = u.types; k < types_.size(); ++k)
    if (Item* it = types_[k]->item; it && it->content.type == types_[k].get())
      it->content.type = nullptr;
  // Structs it added leave their parents' lists and maps (a map's key goes back to the value
  // before, which the deletions below bring back) and the store.
  for (const auto& [client, first] : u.first_new) {
    auto found = structs_.find(client);
    if (found == structs_.end()) continue;
    ClientStructs& list = found->second;
    size_t from = find_struct_index(list, first);
    if (from == kNoIndex) from = list.size();
    for (size_t k = list.size(); k-- > from;) {
      Item* it = list[k].get();
      Type* p = it->is_item() ? it->parent : nullptr;
      if (!p) continue;
      if (it->left) {
        it->left->right = it->right;
      } else if (!it->parent_sub && p->start == it) {
        p->start = it->right;
      }
      if (it->right) it->right->left = it->left;
      if (it->parent_sub) {
        auto f = p->map.find(*it->parent_sub);
        if (f != p->map.end() && f->second == it) {
          if (it->left)
            f->second = it->left;
          else
            p->map.erase(f);
        }
      }
      if (!it->parent_sub && it->countable() && !it->deleted) p->length -= content_index_len(*it);
      p->marker.item = nullptr;
      ++p->changes;
    }
    structs_held_ -= list.size() - from;
    list.resize(from);
    if (list.empty()) structs_.erase(found);
  }
  // What it deleted of the structs before it lives again.
  for (const auto& [client, ranges] : txn_->ds.clients) {
    auto found = structs_.find(client);
    if (found == structs_.end()) continue;
    ClientStructs& list = found->second;
    for (const DeleteRange& r : ranges) {
      size_t idx = find_struct_index(list, r.clock);
      for (; idx < list.size() && list[idx]->id.clock < r.clock + r.len; ++idx) {
        Item* s = list[idx].get();
        if (!s->deleted || !s->is_item()) continue;
        s->deleted = false;
        if (Type* p = s->parent) {
          if (s->countable() && !s->parent_sub) p->length += content_index_len(*s);
          p->marker.item = nullptr;
          ++p->changes;
        }
      }
    }
  }
  // Items a split inside a surrogate pair rewrote are whole again, latest first: the pieces after
  // each, up to its end, leave the lists.
  for (auto r = u.rewritten.rbegin(); r != u.rewritten.rend(); ++r) {
    Item* it = r->item;
    ClientStructs& list = structs_[it->id.client];
    const size_t at = find_struct_index(list, it->id.clock);
    Type* p = it->parent;
    const bool counted = p && !it->deleted && !it->parent_sub;
    uint64_t pieces_len = counted ? content_index_len(*it) : 0;
    size_t end = at + 1;
    for (; end < list.size() && list[end]->id.clock < it->id.clock + r->len; ++end) {
      Item* piece = list[end].get();
      if (counted) pieces_len += content_index_len(*piece);
      it->right = piece->right;
      if (piece->right) piece->right->left = it;
      if (p && piece->parent_sub) {
        auto f = p->map.find(*piece->parent_sub);
        if (f != p->map.end() && f->second == piece) f->second = it;
      }
    }
    structs_held_ -= end - (at + 1);
    list.erase(list.begin() + long(at + 1), list.begin() + long(end));
    it->content = std::move(r->content);
    it->len = r->len;
    if (p) {
      if (counted) p->length = p->length - pieces_len + content_index_len(*it);
      p->marker.item = nullptr;
      ++p->changes;
    }
  }
  txn_->ds = std::move(u.outer_ds);
  std::erase_if(txn_->merge_structs, [&](const ID& id) {
    auto f = u.first_new.find(id.client);
    return f != u.first_new.end() && id.clock >= f->second;
  });
  for (const std::string& name : u.roots)
    roots_.erase(name);
  types_.resize(u.types);
  txn_->remote_wrote_own_client = u.remote_wrote_own_client;
  // The credit its structs brought goes with them; what its walks spent of others' stays spent,
  // or a message refused after walking past a run could walk it again as often as it is sent.
  pass_credit_ -= std::min(pass_credit_, u.credit_added);
  footprint_ = u.footprint;
  footprint_known_ = u.footprint_known;
  measured_bytes_ = u.measured_bytes;
  shrunk_ = u.shrunk;
}

Status Doc::apply_update(Update&& update) {
  Transaction t(*this);
  txn_->local = false;
  if (!work_) {
    apply_in_transaction(std::move(update));
  } else {
    Undo u = begin_undo();
    undo_ = &u;
    walk_granted_ = false;
    pass_walks_granted_ = 0;
    // Structs that merged since they landed paid for walks past pieces no longer there, and
    // pieces split off paid for none: the steps are those of structs that landed and are held.
    pass_steps_granted_ = std::min(pass_credit_ / kPassesPaid, structs_held_);
    pass_steps_taken_ = 0;
    apply_walk_ = own_walk_left_ = structs_held_;
    released_walk_left_.clear();
    apply_clients_.clear();
    apply_clients_.reserve(update.structs.size());
    for (const auto& [client, list] : update.structs)
      apply_clients_.push_back(client);  // ascending: the map's order
    apply_credit_ = 0;
    apply_payer_ = work_->payer();
    auto rejoin = [&] {
      // This apply's deletions join the transaction's.
      if (u.outer_ds.empty()) return;
      DeleteSet mine = std::move(txn_->ds);
      txn_->ds = std::move(u.outer_ds);
      txn_->ds.merge_from(mine);
    };
    try {
      apply_in_transaction(std::move(update));
    } catch (const WorkExhausted&) {
      undo_ = nullptr;
      undo(u);
      t.commit();
      return Status::error("update would take more than " + std::to_string(work_->limit()) +
                           " steps of work to apply");
    } catch (...) {
      undo_ = nullptr;
      rejoin();
      throw;
    }
    undo_ = nullptr;
    rejoin();
  }
  // Edits that follow in this same transaction must not go out under an id another peer writes.
  if (txn_->remote_wrote_own_client || (!own_id_used_ && client_known(client_id_))) {
    txn_->remote_wrote_own_client = false;
    redraw_client_id();
  }
  t.commit();
  return Status();
}

}  // namespace vantrel::crdt
