/*
 * Keeps two per-client, per-clock records: stretches typed here with the stamp they were given,
 * and clock ranges the host last rewrote. moved() checks a text item against both. It reports each
 * noted stretch whose stamp differs from what the item reads. It also returns rewritten stretches,
 * with the stamp they read before, once each, and then drops them. forget() removes whatever a
 * frame carries by looking up its clocks. rewritten() replaces every range, and clear() wipes all
 * the records.
 */
#include "coedit/typed_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "coedit/noted_by_age.h"

namespace vantrel::coedit {

void TypedText::note(std::uint64_t client, std::uint64_t clock, std::uint64_t len,
                     std::string stamp) {
  // A zero-length stretch holds no clock, so nothing is noted or queued for ageing.
  if (len == 0) return;
  entries_[client][clock] = Entry{len, std::move(stamp)};
  order_.push_back(crdt::ID{client, clock});
  // order_ keeps arrival order so that, past kMost, the oldest notes are the ones dropped.
  forget_oldest(entries_, order_, kMost);
}

void TypedText::rewritten(const crdt::StateVector& held) {
  rewritten_.clear();
  // Each held client becomes one range [0, clock); a client held at clock 0 has no text and gets
  // none.
  for (const auto& [client, clock] : held)
    if (clock > 0) rewritten_[client].emplace(0, clock);
}

std::vector<TypedText::Stretch> TypedText::moved(const crdt::Item& it,
                                                 const std::optional<std::string>& reads,
                                                 const Before& before) {
  std::vector<Stretch> out;
  const std::uint64_t from = it.id.clock, to = it.id.clock + it.len;
  if (const auto c = entries_.find(it.id.client); c != entries_.end()) {
    auto& by_clock = c->second;
    // The first entry that may reach into the item starts at or before it.
    auto e = by_clock.upper_bound(from);
    if (e != by_clock.begin()) --e;
    // Example: item clocks [10,15) and an entry at 8 of len 4 (ending at 12) give the stretch {10,
    // 2, stamp}.
    for (; e != by_clock.end() && e->first < to; ++e) {
      const std::uint64_t end = e->first + e->second.len;
      if (end <= from || (reads && e->second.stamp == *reads)) continue;
      // Only the stretch the item holds.
      const std::uint64_t a = std::max(from, e->first), b = std::min(to, end);
      out.push_back({a, b - a, e->second.stamp});
    }
  }
  const auto r = rewritten_.find(it.id.client);
  if (r == rewritten_.end()) return out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  auto e = r->second.upper_bound(from);
  if (e != r->second.begin()) --e;
  for (; e != r->second.end() && e->first < to; ++e)
    if (e->second > from) pieces.emplace_back(std::max(from, e->first), std::min(to, e->second));
  if (pieces.empty()) return out;
  // before() is asked only when a rewritten piece overlaps the item; an absent or matching stamp
  // leaves the pieces noted.
  const std::optional<std::string> was = before(it);
  if (!was || (reads && *was == *reads)) return out;
  for (const auto& [a, b] : pieces) {
    out.push_back({a, b - a, *was});
    // Removing the piece means each rewritten stretch is handed back at most once.
    unrewrite(it.id.client, a, b);
  }
  return out;
}

void TypedText::unrewrite(std::uint64_t client, std::uint64_t from, std::uint64_t to) {
  const auto c = rewritten_.find(client);
  if (c == rewritten_.end() || to <= from) return;
  auto& ranges = c->second;
  auto e = ranges.upper_bound(from);
  if (e != ranges.begin()) --e;
  // Example: range [0,20) minus [5,8) leaves [0,5) and [8,20); the break holds because ranges
  // never overlap.
  while (e != ranges.end() && e->first < to) {
    const std::uint64_t start = e->first, end = e->second;
    if (end <= from) {
      ++e;
      continue;
    }
    e = ranges.erase(e);
    if (start < from) ranges.emplace(start, from);
    if (end > to) {
      ranges.emplace(to, end);
      break;
    }
  }
  if (ranges.empty() || ranges.size() > kMostRanges) rewritten_.erase(c);
}

void TypedText::forget(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  if (len == 0) return;
  unrewrite(client, clock, clock + len);
  const auto c = entries_.find(client);
  if (c == entries_.end()) return;
  auto& by_clock = c->second;
  // The first entry that may reach into the range starts at or before it.
  auto e = by_clock.upper_bound(clock);
  if (e != by_clock.begin()) --e;
  while (e != by_clock.end() && e->first < clock + len)
    e = e->first + e->second.len > clock ? by_clock.erase(e) : std::next(e);
  if (by_clock.empty()) entries_.erase(c);
}

void TypedText::clear() {
  entries_.clear();
  order_.clear();
  rewritten_.clear();
}

}  // namespace vantrel::coedit
