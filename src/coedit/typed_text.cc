#include "coedit/typed_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "coedit/noted_by_age.h"

namespace vantrel::coedit {

void TypedText::note(std::uint64_t client, std::uint64_t clock, std::uint64_t len,
                     std::string stamp, bool rewritten) {
  if (len == 0) return;
  entries_[client][clock] = Entry{len, std::move(stamp), rewritten};
  order_.push_back(crdt::ID{client, clock});
  forget_oldest(entries_, order_, kMost);
}

std::vector<TypedText::Stretch> TypedText::moved(const crdt::Item& it,
                                                 const std::optional<std::string>& reads) {
  std::vector<Stretch> out, rest;
  const auto c = entries_.find(it.id.client);
  if (c == entries_.end()) return out;
  auto& by_clock = c->second;
  const std::uint64_t from = it.id.clock, to = it.id.clock + it.len;
  // The first entry that may reach into the item starts at or before it.
  auto e = by_clock.upper_bound(from);
  if (e != by_clock.begin()) --e;
  while (e != by_clock.end() && e->first < to) {
    const std::uint64_t end = e->first + e->second.len;
    if (end <= from || (reads && e->second.stamp == *reads)) {
      ++e;
      continue;
    }
    // Only the stretch the item holds.
    const std::uint64_t a = std::max(from, e->first), b = std::min(to, end);
    out.push_back({a, b - a, e->second.stamp});
    if (!e->second.rewritten) {
      ++e;
      continue;
    }
    // A rewrite's stretch is taken out; the rest of the entry waits for its own items.
    if (end > b) rest.push_back({b, end - b, out.back().stamp});
    if (a > e->first) {
      e->second.len = a - e->first;
      ++e;
    } else {
      e = by_clock.erase(e);
    }
  }
  if (by_clock.empty()) entries_.erase(c);
  for (Stretch& r : rest)
    note(it.id.client, r.clock, r.len, std::move(r.stamp), true);
  return out;
}

void TypedText::forget(std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  const auto c = entries_.find(client);
  if (c == entries_.end() || len == 0) return;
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
}

}  // namespace vantrel::coedit
