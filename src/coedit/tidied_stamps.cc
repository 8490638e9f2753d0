#include "coedit/tidied_stamps.h"

#include <algorithm>
#include <utility>

#include "coedit/stamps.h"

namespace vantrel::coedit {

void TidiedStamps::by_relayed(const RelayPlace& place) {
  by_ = By::kRelayed;
  place_ = place;
}

void TidiedStamps::by_unknown() {
  by_ = By::kUnknown;
}

void TidiedStamps::by_own_clients() {
  if (by_ == By::kRelayed && place_.seq > last_seq_) last_seq_ = place_.seq;
  by_ = By::kOwnClients;
}

void TidiedStamps::note(const crdt::Doc& doc, const crdt::TransactionEvent& ev) {
  for (const auto& [client, ranges] : ev.deleted.clients) {
    const auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    for (const crdt::DeleteRange& r : ranges) {
      std::size_t i = crdt::find_struct_index(list, r.clock);
      if (i == crdt::kNoIndex) continue;
      for (; i < list.size() && list[i]->id.clock < r.clock + r.len; ++i) {
        const crdt::Item& it = *list[i];
        if (!detail::is_stamp_format(it)) continue;
        Entry e{it.len, std::nullopt, by_, 0, {}, {}};
        // Only a value as a worker writes it is ever given back: it is short, and it names an
        // actor the way every stamp the workers make does.
        if (!it.content.values.empty() && it.content.values.front().is_string()) {
          std::string v = it.content.values.front().as_string();
          const auto [actor, session] = parse_author(v);
          if (actor != 0 && v == stamp_text(actor, session)) e.stamp = std::move(v);
        }
        if (by_ == By::kRelayed) {
          e.seq = place_.seq;
          e.origin = place_.origin;
        } else if (by_ == By::kOwnClients) {
          e.seq = last_seq_;
        }
        auto& of_client = entries_[client];
        const auto was = of_client.find(it.id.clock);
        if (was != of_client.end() && awaits(was->second)) --unpublished_;
        if (awaits(e)) ++unpublished_;
        if (was == of_client.end()) order_.push_back(it.id);
        of_client.insert_or_assign(it.id.clock, std::move(e));
      }
    }
  }
  // The oldest are forgotten (their text stays as it reads).
  while (order_.size() > kMost) {
    const crdt::ID old = order_.front();
    order_.pop_front();
    const auto c = entries_.find(old.client);
    if (c == entries_.end()) continue;
    if (const auto e = c->second.find(old.clock); e != c->second.end()) {
      if (awaits(e->second)) --unpublished_;
      c->second.erase(e);
    }
    if (c->second.empty()) entries_.erase(c);
  }
}

bool TidiedStamps::awaits(const Entry& e) {
  return e.by == By::kOwnClients && e.published == 0;
}

void TidiedStamps::published(std::int64_t seq, const crdt::DeleteSet& ds) {
  for (const auto& [client, ranges] : ds.clients) {
    const auto c = entries_.find(client);
    if (c == entries_.end()) continue;
    for (const crdt::DeleteRange& r : ranges)
      for (auto e = c->second.lower_bound(r.clock);
           e != c->second.end() && e->first < r.clock + r.len; ++e)
        if (awaits(e->second)) {
          e->second.published = seq;
          --unpublished_;
        }
  }
}

void TidiedStamps::deleted_by(const crdt::DeleteSet& ds, const std::string& origin) {
  for (const auto& [client, ranges] : ds.clients) {
    const auto c = entries_.find(client);
    if (c == entries_.end()) continue;
    for (const crdt::DeleteRange& r : ranges)
      for (auto e = c->second.lower_bound(r.clock);
           e != c->second.end() && e->first < r.clock + r.len; ++e) {
        Entry& entry = e->second;
        if (entry.origin == origin) continue;
        if (std::find(entry.also_by.begin(), entry.also_by.end(), origin) != entry.also_by.end())
          continue;
        // One per worker: bounded by the workers a relay has.
        if (entry.also_by.size() < kMostDeleters) entry.also_by.push_back(origin);
      }
  }
}

const TidiedStamps::Entry* TidiedStamps::find(const crdt::Item& deleted) const {
  const auto c = entries_.find(deleted.id.client);
  if (c == entries_.end()) return nullptr;
  // Deleted neighbours of one client merge: the stamp nearest the text after it is the last
  // entry inside the item.
  auto e = c->second.upper_bound(deleted.id.clock + deleted.len - 1);
  if (e == c->second.begin()) return nullptr;
  --e;
  if (e->first < deleted.id.clock) return nullptr;
  return &e->second;
}

bool TidiedStamps::unseen(const Entry& e, const RelayPlace& frame) const {
  if (std::find(e.also_by.begin(), e.also_by.end(), frame.origin) != e.also_by.end()) return false;
  switch (e.by) {
    case By::kRelayed:
      return e.origin != frame.origin && e.seq > *frame.applied;
    case By::kOwnClients:
      // Published after this document had applied e.seq: past any mark not above it, and once
      // the note that carried it came back, past any mark below that note.
      if (e.published > 0) return *frame.applied < e.published;
      return *frame.applied <= e.seq;
    case By::kUnknown:
      return false;
  }
  return false;
}

}  // namespace vantrel::coedit
