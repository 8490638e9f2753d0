#include "coedit/carried_text.h"

#include <algorithm>
#include <iterator>

#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"

namespace vantrel::coedit {

namespace {

bool is_key_format(const crdt::Item& it, std::string_view key) {
  return it.is_item() && it.content.kind == crdt::ContentKind::Format &&
         it.content.str.view() == key;
}

// Only a stamp as a worker writes it names someone text may be handed to.
std::optional<std::string> worker_stamp(const crdt::Item& format) {
  std::optional<std::string> stamp = detail::format_stamp(format);
  if (!stamp) return std::nullopt;
  const auto [actor, session] = parse_author(*stamp);
  if (actor == 0 || *stamp != stamp_text(actor, session)) return std::nullopt;
  return stamp;
}

// The id that precedes clock `at` of a struct starting at `start` with origin `origin`.
crdt::OptionalId origin_at(const crdt::Item& it, std::uint64_t at) {
  if (at == it.id.clock) return it.origin;
  crdt::OptionalId o;
  o.emplace() = crdt::ID{it.id.client, at - 1};
  return o;
}

// The bytes of clocks [from, to) of a string struct.
std::string_view clocks_text(const crdt::Item& it, std::uint64_t from, std::uint64_t to) {
  const std::string_view s = it.content.str.view();
  const std::uint64_t a = bytes_of_clocks(s, from - it.id.clock);
  const std::uint64_t b =
      to == it.id.clock + it.len ? s.size() : bytes_of_clocks(s, to - it.id.clock);
  return s.substr(a, b - a);
}

// Whether the frame's struct `theirs` holds clocks [from, to) as `ours` does: the same text,
// placed after the same id and before the same one. A client may send two workers other content
// under one id; a frame of such a struct says nothing of what this document holds.
bool same_place(const crdt::Item& ours, const crdt::Item& theirs, std::uint64_t from,
                std::uint64_t to) {
  if (!theirs.is_item() || theirs.content.kind != crdt::ContentKind::String) return false;
  if (!(ours.right_origin == theirs.right_origin)) return false;
  if (!(origin_at(ours, from) == origin_at(theirs, from))) return false;
  if (!ours.origin.has_value() && !ours.right_origin.has_value()) return false;
  return clocks_text(ours, from, to) == clocks_text(theirs, from, to);
}

}  // namespace

void SeenOwn::published(std::int64_t seq, const std::vector<crdt::Update>& updates,
                        std::uint64_t own) {
  told_ = true;
  std::uint64_t end = 0;
  for (const crdt::Update& u : updates)
    if (const auto found = u.structs.find(own); found != u.structs.end() && !found->second.empty())
      end = std::max(end, found->second.back()->id.clock + found->second.back()->len);
  if (end == 0) return;
  notes_.push_back({seq, own, end});
  if (notes_.size() > kMost) {
    notes_.pop_front();
    forgot_ = true;
  }
}

void SeenOwn::brought(const RelayPlace& place, const std::vector<crdt::Update>& updates,
                      std::uint64_t own) {
  for (const crdt::Update& u : updates) {
    const auto found = u.structs.find(own);
    if (found == u.structs.end() || found->second.empty()) continue;
    if (!brought_.contains(place.origin) && brought_.size() >= kMostOrigins) brought_.clear();
    std::uint64_t& end = brought_[place.origin][own];
    end = std::max(end, found->second.back()->id.clock + found->second.back()->len);
  }
}

bool SeenOwn::unseen(const crdt::ID& id, const RelayPlace* place) const {
  if (!knows(place)) return false;
  if (const auto o = brought_.find(place->origin); o != brought_.end())
    if (const auto c = o->second.find(id.client); c != o->second.end() && id.clock < c->second)
      return false;
  // A mark below the oldest note still kept may cover notes forgotten since.
  if (forgot_ && (notes_.empty() || *place->applied < notes_.front().seq)) return false;
  // A client's clocks only grow: its last note up to the mark holds the most of it.
  auto n = std::partition_point(notes_.begin(), notes_.end(),
                                [&](const Note& note) { return note.seq <= *place->applied; });
  while (n != notes_.begin()) {
    --n;
    if (n->client == id.client) return id.clock >= n->end;
  }
  return true;
}

std::optional<std::string> CarriedText::reads_here(const crdt::Item& it, std::string_view key) {
  int steps = 0;
  for (const crdt::Item* f = it.left; f && ++steps <= detail::kNearStamp; f = f->left)
    if (!f->deleted && is_key_format(*f, key)) return detail::format_stamp(*f);
  return std::nullopt;
}

bool CarriedText::Again::brings(const crdt::ID& id) const {
  return std::any_of(workers.begin(), workers.end(), [&](const Stretch& s) {
    return s.client == id.client && id.clock >= s.clock && id.clock < s.clock + s.len;
  });
}

std::optional<std::string> CarriedText::reads_there(const crdt::Item& it, const Again& again,
                                                    const crdt::ID& own, const SeenOwn& seen,
                                                    const RelayPlace* place, std::string_view key) {
  // The view of the frame's worker, read here. This document's stamps that worker is known to
  // have lacked are passed over (SeenOwn). The text is handed on only when the nearest stamp
  // left is that worker's word: one of another worker, or one of this document's that the frame
  // brings back. One of this document's own that it may have had says nothing of what it had
  // from its clients (it brings bare what it took under that stamp). A stamp deleted here that
  // it may still have held live makes its view unknown, unless it names the same.
  std::vector<std::optional<std::string>> deleted;
  int steps = 0;
  for (const crdt::Item* f = it.left; f && ++steps <= detail::kNearStamp; f = f->left) {
    // A deleted item of a worker's client may have been a stamp (its content is gone once
    // deleted).
    const bool maybe_stamp =
        is_key_format(*f, key) || (f->deleted && f->id.client >= kServerClientIdFloor &&
                                   f->content.kind == crdt::ContentKind::Deleted);
    if (!maybe_stamp) continue;
    if (f->id.client == own.client && !again.brings(f->id) && seen.unseen(f->id, place)) continue;
    if (f->deleted) {
      if (!is_key_format(*f, key)) return std::nullopt;
      deleted.push_back(worker_stamp(*f));
      continue;
    }
    if (f->id.client == own.client && !again.brings(f->id)) return std::nullopt;
    std::optional<std::string> stamp = worker_stamp(*f);
    for (const std::optional<std::string>& d : deleted)
      if (d != stamp) return std::nullopt;
    return stamp;
  }
  return std::nullopt;
}

bool CarriedText::continues_anothers(std::uint64_t client, std::string_view mine) const {
  const auto found = typists_.find(client);
  return found != typists_.end() && found->second != mine;
}

void CarriedText::typed_by(std::uint64_t client, std::string_view stamp) {
  if (!typists_.try_emplace(client, stamp).second) return;
  typists_order_.push_back(client);
  while (typists_order_.size() > kMost) {
    typists_.erase(typists_order_.front());
    typists_order_.pop_front();
  }
}

CarriedText::Fresh CarriedText::unknown_in(const crdt::Doc& doc,
                                           const std::vector<crdt::Update>& updates) const {
  Fresh out;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs)
      if (!knows(client) && !list.empty() &&
          list.back()->id.clock + list.back()->len > doc.state(client))
        out.emplace_back(client, doc.state(client));
  return out;
}

void CarriedText::relayed(const crdt::Doc& doc, const Fresh& fresh, std::string_view key) {
  for (const auto& [client, from] : fresh)
    detail::for_each_live_text(doc, client, from,
                               doc.state(client) - std::min(from, doc.state(client)),
                               [&](const crdt::Item& it, std::uint64_t, std::uint64_t) {
                                 if (knows(it.id.client)) return;
                                 const std::optional<std::string> stamp = reads_here(it, key);
                                 if (!stamp) return;
                                 const auto [actor, session] = parse_author(*stamp);
                                 if (actor != 0 && *stamp == stamp_text(actor, session))
                                   typed_by(it.id.client, *stamp);
                               });
}

void CarriedText::note(std::uint64_t client, std::uint64_t clock, std::uint64_t len, crdt::ID own) {
  if (len == 0) return;
  entries_[client][clock] = Entry{len, own};
  order_.push_back(crdt::ID{client, clock});
  forget_oldest(entries_, order_, kMost);
}

CarriedText::Again CarriedText::brought_again(const crdt::Doc& doc,
                                              const std::vector<crdt::Update>& updates) const {
  Again out;
  if (entries_.empty()) return out;
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs) {
      if (client >= kServerClientIdFloor)
        for (const auto& st : list)
          out.workers.push_back({client, st->id.clock, st->len, {}});
      const auto c = entries_.find(client);
      if (c == entries_.end()) continue;
      const auto held = doc.structs().find(client);
      if (held == doc.structs().end()) continue;
      for (const auto& st : list) {
        const std::uint64_t from = st->id.clock, to = st->id.clock + st->len;
        auto e = c->second.upper_bound(from);
        if (e != c->second.begin()) --e;
        for (; e != c->second.end() && e->first < to; ++e) {
          const std::uint64_t a = std::max(from, e->first);
          const std::uint64_t b = std::min(to, e->first + e->second.len);
          if (a >= b) continue;
          // Each held piece of the stretch is compared with the frame's struct.
          std::size_t i = crdt::find_struct_index(held->second, a);
          if (i == crdt::kNoIndex) continue;
          for (; i < held->second.size() && held->second[i]->id.clock < b; ++i) {
            const crdt::Item& ours = *held->second[i];
            if (!ours.is_item() || ours.deleted || ours.content.kind != crdt::ContentKind::String)
              continue;
            const std::uint64_t pa = std::max(a, ours.id.clock);
            const std::uint64_t pb = std::min(b, ours.id.clock + ours.len);
            if (pa < pb && same_place(ours, *st, pa, pb))
              out.stretches.push_back({client, pa, pb - pa, e->second.own});
          }
        }
      }
    }
  return out;
}

void CarriedText::forget(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  const auto c = entries_.find(client);
  if (c == entries_.end() || len == 0) return;
  auto& by_clock = c->second;
  auto e = by_clock.upper_bound(clock);
  if (e != by_clock.begin()) --e;
  std::vector<std::pair<std::uint64_t, Entry>> rest;
  while (e != by_clock.end() && e->first < clock + len) {
    const std::uint64_t end = e->first + e->second.len;
    if (end <= clock) {
      ++e;
      continue;
    }
    // What lies outside the range stays noted.
    if (e->first < clock) rest.push_back({e->first, Entry{clock - e->first, e->second.own}});
    if (end > clock + len) rest.push_back({clock + len, Entry{end - clock - len, e->second.own}});
    e = by_clock.erase(e);
  }
  for (auto& [at, entry] : rest) {
    by_clock[at] = entry;
    order_.push_back(crdt::ID{client, at});
  }
  if (by_clock.empty()) entries_.erase(c);
  forget_oldest(entries_, order_, kMost);
}

void CarriedText::clear() {
  entries_.clear();
  order_.clear();
}

}  // namespace vantrel::coedit
