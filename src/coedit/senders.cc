#include "coedit/senders.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "coedit/stamps.h"
#include "coedit/sync.h"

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

HeldSenders Senders::held(const crdt::Doc& doc, bool deletions) const {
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
  if (!deletions) return out;
  std::unordered_map<std::string, std::uint32_t> named;  // stamp -> index into out.stamps
  for (std::uint32_t i = 0; i < out.stamps.size(); ++i)
    named.emplace(out.stamps[i], i);
  for (const auto& [payer, ds] : doc.held_deletions_spanned()) {
    std::string stamp = stamp_text(static_cast<std::int64_t>(payer), 0);
    auto [at, added] = named.try_emplace(stamp, static_cast<std::uint32_t>(out.stamps.size()));
    if (added) out.stamps.push_back(std::move(stamp));
    for (const auto& [client, ranges] : ds.clients)
      for (const crdt::DeleteRange& r : ranges)
        out.deletions.push_back({client, r.clock, r.len, at->second});
  }
  return out;
}

crdt::DeleteSet Senders::leave_out_held_deletions(crdt::Update& update, const HeldSenders& held) {
  if (held.deletions.empty()) return {};
  crdt::DeleteSet apart;
  for (const HeldRange& r : held.deletions)
    apart.add(r.client, r.clock, r.len);
  apart.sort_and_merge();
  update.ds.sort_and_merge();
  crdt::DeleteSet not_held = apart;
  not_held.subtract(update.ds);
  update.ds.subtract(apart);
  return not_held;
}

void Senders::hold_deletions_apart(crdt::Doc& doc, const HeldSenders& held,
                                   const crdt::DeleteSet& not_held) {
  // What they name of clocks the document knows is deleted at once, nobody's: only deletions of
  // clocks not known yet are held.
  crdt::DeleteSet known;
  std::map<std::uint64_t, crdt::DeleteSet> by_payer;
  for (const HeldRange& r : held.deletions) {
    if (r.stamp >= held.stamps.size()) continue;
    const std::uint64_t at = doc.state(r.client);
    const std::uint64_t end = r.clock + r.len;
    if (r.clock < at) known.add(r.client, r.clock, std::min(end, at) - r.clock);
    if (end > at) {
      const std::uint64_t from = std::max(r.clock, at);
      by_payer[payer_of(held.stamps[r.stamp])].add(r.client, from, end - from);
    }
  }
  const auto apply = [&](crdt::DeleteSet ds, std::optional<std::uint64_t> payer) {
    ds.sort_and_merge();
    ds.subtract(not_held);
    if (ds.empty()) return;
    crdt::Update update;
    update.ds = std::move(ds);
    // Nothing is charged for them: they were paid for when they were sent.
    std::optional<crdt::WorkBudget> work;
    std::optional<crdt::Doc::WorkScope> scope;
    if (payer) scope.emplace(doc, work.emplace(std::uint64_t{1} << 62, *payer));
    (void)doc.apply_update(std::move(update));
  };
  apply(std::move(known), std::nullopt);
  // The live senders of a document together hold no more than its bounds on what waits
  // (check_held). Held senders naming more than that (not what this system stores: another
  // writer's, one sender per stamp) would have the document hold a copy of the state's deletions
  // per sender named: past the bounds, the rest are held once, as nobody's, as a state stored
  // without its senders holds them.
  const std::uint64_t bytes = doc.held_bytes();
  const std::uint64_t memory = doc.held_memory();
  for (auto it = by_payer.begin(); it != by_payer.end(); ++it) {
    if (doc.held_bytes() > bytes + kMaxHeldBytes || doc.held_memory() > memory + kMaxHeldMemory) {
      crdt::DeleteSet rest;
      for (; it != by_payer.end(); ++it)
        rest.merge_from(it->second);
      apply(std::move(rest), std::nullopt);
      return;
    }
    apply(std::move(it->second), it->first);
  }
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

void HeldRelease::for_each(
    const Reads& reads, const std::function<void(const crdt::Item&, const std::string&)>& fn,
    const std::function<void(const crdt::Item&, const std::string&)>& left) const {
  if (!since_) return;
  for (const auto& [client, from] : since_->before()) {
    const auto found = doc_.structs().find(client);
    if (found == doc_.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    std::size_t i = crdt::find_struct_index(list, from);
    if (i == crdt::kNoIndex) continue;
    const auto spans = frame_.find(client);
    // Whether the struct that ends right before the current one was released too, and if so
    // whether its sender could claim it: a held run is judged by the text it continues.
    std::optional<std::uint64_t> released_end;
    bool run_claimable = true;
    for (; i < list.size(); ++i) {
      const crdt::Item& it = *list[i];
      if (!it.is_item() || it.deleted || it.sender == 0 || it.sender == kUnknownSender) continue;
      if (spans != frame_.end()) {
        // The ranges ascend and do not touch: the first ending past the struct's start decides.
        const auto r = std::partition_point(spans->second.begin(), spans->second.end(),
                                            [&](const auto& s) { return s.second <= it.id.clock; });
        if (r != spans->second.end() && r->first < it.id.clock + it.len) continue;
      }
      const std::optional<std::string> stamp = senders_->stamp(it.sender, {});
      if (!stamp) continue;
      if (released_end != it.id.clock) run_claimable = continues_as(list, it, *stamp, reads);
      released_end = it.id.clock + it.len;
      if (run_claimable)
        fn(it, *stamp);
      else if (left)
        left(it, *stamp);
    }
  }
}

bool HeldRelease::continues_as(const crdt::ClientStructs& list, const crdt::Item& it,
                               const std::string& stamp, const Reads& reads) {
  if (it.id.clock == 0) return true;
  const std::size_t prev = crdt::find_struct_index(list, it.id.clock - 1);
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
