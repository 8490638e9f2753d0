#include "coedit/senders.h"

#include <algorithm>

#include "coedit/stamps.h"

namespace vantrel::coedit {

std::uint32_t Senders::tag_of(const std::string& stamp) {
  auto [at, added] = tags_.try_emplace(stamp, static_cast<std::uint32_t>(stamps_.size() + 1));
  if (added) stamps_.push_back(stamp);
  return at->second;
}

void Senders::tag(crdt::Update& update, const std::string& stamp) {
  const std::uint32_t tag = tag_of(stamp);
  for (auto& [client, list] : update.structs)
    for (auto& s : list)
      s->sender = tag;
}

void Senders::tag_unknown(crdt::Update& update) {
  for (auto& [client, list] : update.structs)
    for (auto& s : list)
      s->sender = kUnknownSender;
}

std::optional<std::string> Senders::stamp(std::uint32_t tag, const std::string& fallback) const {
  if (tag == kUnknownSender) return std::nullopt;
  if (tag == 0 || tag > stamps_.size()) return fallback;
  return stamps_[tag - 1];
}

void Senders::settle(const crdt::Doc& doc) {
  if (doc.has_pending()) return;
  stamps_.clear();
  tags_.clear();
}

HeldSenders Senders::held(const crdt::Doc& doc) const {
  HeldSenders out;
  std::unordered_map<std::uint32_t, std::uint32_t> index;  // tag -> index into out.stamps
  doc.for_each_held([&](const crdt::Item& s) {
    if (s.sender == 0 || s.sender == kUnknownSender || s.sender > stamps_.size()) return;
    auto [at, added] = index.try_emplace(s.sender, static_cast<std::uint32_t>(out.stamps.size()));
    if (added) out.stamps.push_back(stamps_[s.sender - 1]);
    // Structs come client by client in clock order: neighbours of one sender share a range.
    if (!out.ranges.empty()) {
      HeldRange& last = out.ranges.back();
      if (last.client == s.id.client && last.stamp == at->second &&
          last.clock + last.len == s.id.clock) {
        last.len += s.len;
        return;
      }
    }
    out.ranges.push_back({s.id.client, s.id.clock, s.len, at->second});
  });
  return out;
}

void Senders::restore(crdt::Doc& doc, const HeldSenders& held) {
  if (held.empty()) return;
  std::vector<std::uint32_t> tags;
  tags.reserve(held.stamps.size());
  for (const std::string& stamp : held.stamps)
    tags.push_back(tag_of(stamp));
  std::vector<HeldRange> ranges = held.ranges;
  std::sort(ranges.begin(), ranges.end(), [](const HeldRange& a, const HeldRange& b) {
    return a.client != b.client ? a.client < b.client : a.clock < b.clock;
  });
  // A struct takes the sender of the range its first clock lies in.
  doc.for_each_held([&](crdt::Item& s) {
    auto after = std::upper_bound(
        ranges.begin(), ranges.end(), s.id, [](const crdt::ID& id, const HeldRange& r) {
          return id.client != r.client ? id.client < r.client : id.clock < r.clock;
        });
    if (after == ranges.begin()) return;
    const HeldRange& r = *std::prev(after);
    if (r.client != s.id.client || s.id.clock - r.clock >= r.len) return;
    if (r.stamp >= tags.size()) return;
    s.sender = tags[r.stamp];
    // What a loaded state kept waiting is its sender's again, as it was before it was stored.
    if (const std::uint64_t payer = payer_of(held.stamps[r.stamp]); payer != 0)
      doc.set_loaded_payer(s.id.client, payer);
  });
}

HeldRelease::HeldRelease(crdt::Doc& doc, const Senders& senders,
                         const std::vector<crdt::Update>& frame)
    : doc_(doc) {
  if (!doc.has_pending()) return;
  since_.emplace(doc);
  senders_ = senders;
  // Held structs come client by client in clock order: so they are kept, in one flat list (a
  // relayed frame looks at them all before it is applied, however few it releases).
  held_.reserve(doc.held_pieces());
  doc.for_each_held([&](const crdt::Item& s) {
    if (s.sender != 0 && s.sender != kUnknownSender)
      held_.push_back({s.id.client, s.id.clock, s.len, s.sender});
  });
  for (const crdt::Update& u : frame)
    for (const auto& [client, list] : u.structs)
      for (const auto& st : list)
        frame_[client].emplace_back(st->id.clock, st->id.clock + st->len);
  for (auto& [client, ranges] : frame_) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const auto& r : ranges) {
      if (kept > 0 && r.first <= ranges[kept - 1].second)
        ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
      else
        ranges[kept++] = r;
    }
    ranges.resize(kept);
  }
}

void HeldRelease::for_each(const Reads& reads, const Released& fn,
                           const Unclaimed& unclaimed) const {
  if (!since_ || held_.empty()) return;
  // Whether the text that ends right before the current stretch was released too, and if so
  // whether its sender could claim it: a held run is judged by the text it continues (the
  // clock before the run's first).
  std::optional<crdt::ID> released_end;
  bool run_claimable = true;
  std::uint64_t run_after = 0;
  auto released = [&](const crdt::Item& it, std::uint64_t from, std::uint64_t to,
                      const std::string& stamp, const crdt::ClientStructs& list) {
    if (released_end != crdt::ID{it.id.client, from}) {
      run_claimable = continues_as(list, from, stamp, reads);
      run_after = from - 1;  // from > 0 when the run is not claimable
    }
    released_end = crdt::ID{it.id.client, to};
    if (run_claimable)
      fn(it, from, to - from, stamp);
    else if (unclaimed)
      unclaimed(it, from, to - from, stamp, run_after);
  };
  // The live text of one held range now in the document, less what the frame brought itself.
  auto landed = [&](const HeldRange& h, const crdt::ClientStructs& list) {
    std::size_t i = crdt::find_struct_index(list, h.clock);
    if (i == crdt::kNoIndex) return;
    const std::optional<std::string> stamp = senders_->stamp(h.stamp, {});
    if (!stamp) return;
    const auto spans = frame_.find(h.client);
    // A held struct that lands may merge with the text before it, which the frame brought: the
    // held clocks are looked at, whatever item holds them now.
    for (; i < list.size() && list[i]->id.clock < h.clock + h.len; ++i) {
      const crdt::Item& it = *list[i];
      if (!it.is_item() || it.deleted) continue;
      std::uint64_t from = std::max(it.id.clock, h.clock);
      const std::uint64_t to = std::min(it.id.clock + it.len, h.clock + h.len);
      // Clocks the frame carries are its own (its worker had that text, and stamped it). The
      // ranges ascend and do not touch.
      if (spans != frame_.end()) {
        auto r = std::partition_point(spans->second.begin(), spans->second.end(),
                                      [&](const auto& s) { return s.second <= from; });
        for (; from < to && r != spans->second.end() && r->first < to; ++r) {
          if (r->first > from) released(it, from, r->first, *stamp, list);
          from = std::max(from, r->second);
        }
      }
      if (from < to) released(it, from, to, *stamp, list);
    }
  };
  // Only clients the frame added structs to may have held text land.
  for (const auto& [client, stood] : since_->before()) {
    const auto found = doc_.structs().find(client);
    if (found == doc_.structs().end()) continue;
    for (const HeldRange& h : held_)
      if (h.client == client) landed(h, found->second);
  }
}

bool HeldRelease::continues_as(const crdt::ClientStructs& list, std::uint64_t clock,
                               const std::string& stamp, const Reads& reads) {
  if (clock == 0) return true;
  const std::size_t prev = crdt::find_struct_index(list, clock - 1);
  if (prev == crdt::kNoIndex) return true;
  const crdt::Item& before = *list[prev];
  // Only live text says whose the client's text is.
  if (!before.is_item() || before.deleted || before.content.kind != crdt::ContentKind::String)
    return true;
  const std::optional<std::string> read = reads(before);
  // The same typist on another connection (another session) continues its own text.
  return !read || parse_author(*read).first == parse_author(stamp).first;
}

}  // namespace vantrel::coedit
