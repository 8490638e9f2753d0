#include "coedit/first_takes.h"

#include <algorithm>
#include <utility>

#include "coedit/stamps.h"

namespace vantrel::coedit {

void FirstTakes::took(std::uint64_t client, std::uint64_t clock, std::uint64_t len,
                      std::string stamp, std::uint64_t own_from, std::uint64_t own_client) {
  // Server ids carry only the workers' own stamps: a client sending structs under one is no
  // typist of anything.
  if (len == 0 || client >= kServerClientIdFloor) return;
  std::deque<crdt::ID>& mine = order_[stamp];
  by_places_.erase({mine.size(), stamp});
  mine.push_back(crdt::ID{client, clock});
  by_places_.emplace(mine.size(), stamp);
  entries_[client][clock] = Entry{len, std::move(stamp), 0, ++taken_, own_from, own_client};
  unconfirmed_.emplace(taken_, crdt::ID{client, clock});
  // Takes gone since are found gone when a frame comes back; a host that hands none back leaves
  // them all, and the oldest go.
  if (unconfirmed_.size() > kMost) unconfirmed_.erase(unconfirmed_.begin());
  if (++places_ <= kMost) return;
  // The sender holding the most places gives up its oldest.
  const auto most = order_.find(std::prev(by_places_.end())->second);
  by_places_.erase(std::prev(by_places_.end()));
  const crdt::ID old = most->second.front();
  most->second.pop_front();
  --places_;
  if (const auto c = entries_.find(old.client); c != entries_.end()) {
    if (const auto e = c->second.find(old.clock);
        e != c->second.end() && e->second.stamp == most->first)
      c->second.erase(e);
    if (c->second.empty()) {
      carried_here_.erase(c->first);
      entries_.erase(c);
    }
  }
  if (most->second.empty())
    order_.erase(most);
  else
    by_places_.emplace(most->second.size(), most->first);
}

template <typename Fn>
void FirstTakes::overlapping(std::uint64_t client, std::uint64_t clock, std::uint64_t len,
                             Fn&& fn) {
  const auto found = entries_.find(client);
  if (found == entries_.end()) return;
  auto& takes = found->second;
  // Takes of one client never overlap each other: the one before `clock` may reach into it.
  auto it = takes.upper_bound(clock);
  if (it != takes.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.len > clock) it = prev;
  }
  while (it != takes.end() && it->first < clock + len)
    it = fn(it->first, it->second) ? takes.erase(it) : std::next(it);
  if (takes.empty()) {
    entries_.erase(found);
    carried_here_.erase(client);
  }
}

void FirstTakes::published(std::int64_t seq, const std::vector<crdt::Update>& updates) {
  if (entries_.empty()) return;
  std::uint64_t latest = 0;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs)
      for (const auto& st : list)
        overlapping(client, st->id.clock, st->len, [&](std::uint64_t, Entry& e) {
          if (e.seq == 0) {
            e.seq = seq;
            latest = std::max(latest, e.n);
          }
          return false;
        });
  // Takes made before the latest this frame brings were in frames that came back before it or
  // were lost.
  for (auto it = unconfirmed_.begin(); it != unconfirmed_.end() && it->first <= latest;
       it = unconfirmed_.erase(it)) {
    const auto c = entries_.find(it->second.client);
    if (c == entries_.end()) continue;
    const auto e = c->second.find(it->second.clock);
    if (e != c->second.end() && e->second.n == it->first && e->second.seq == 0) e->second.seq = seq;
  }
}

std::vector<FirstTakes::Take> FirstTakes::taken_again(const RelayPlace* place,
                                                      const std::vector<crdt::Update>& updates,
                                                      std::uint64_t own) {
  std::vector<Take> out;
  if (entries_.empty()) return out;
  const std::int64_t mark = place && place->applied ? *place->applied : 0;
  // Where the frame's own-client structs end: a worker holds this document's structs only from
  // this document, by the relay (then its mark says so) or by a client that had them from here.
  auto own_to = [&](std::uint64_t mine_id) {
    std::uint64_t to = 0;
    if (place && mark == 0)
      for (const crdt::Update& u : updates)
        if (const auto mine = u.structs.find(mine_id);
            mine != u.structs.end() && !mine->second.empty())
          to = std::max(to, mine->second.back()->id.clock + mine->second.back()->len);
    return to;
  };
  const std::uint64_t own_end = own_to(own);
  for (const crdt::Update& u : updates)
    for (const auto& clients : u.structs)
      for (const auto& st : clients.second) {
        const std::uint64_t client = clients.first;
        const std::uint64_t from = st->id.clock, to = st->id.clock + st->len;
        overlapping(client, from, st->len, [&](std::uint64_t clock, const Entry& e) {
          // Not back yet: the frame went out first, and its worker had these clocks before.
          if (e.seq == 0) {
            carried_here_.insert(client);
            return true;
          }
          if ((mark > 0 && mark < e.seq) ||
              (mark == 0 && e.own_from != kNoOwnFrom &&
               (e.own_client == 0 ? own_end : own_to(e.own_client)) > e.own_from)) {
            const std::uint64_t a = std::max(from, clock), b = std::min(to, clock + e.len);
            out.push_back({client, a, b - a, e.stamp, e.own_client != 0});
          }
          return false;
        });
      }
  return out;
}

bool FirstTakes::pending(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  bool out = false;
  overlapping(client, clock, len, [&](std::uint64_t, const Entry& e) {
    out = out || e.seq == 0;
    return false;
  });
  return out;
}

void FirstTakes::clear() {
  entries_.clear();
  carried_here_.clear();
  unconfirmed_.clear();
  order_.clear();
  by_places_.clear();
  places_ = 0;
}

}  // namespace vantrel::coedit
