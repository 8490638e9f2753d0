// What reaches a document as a state that stands already: one the workspace stored (a sidecar, a
// suggestion, another document's state of the path) and the frames other workers relay, with what
// a worker owes the relay of what those made land.
#include "coedit/sync.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "coedit/first_takes.h"
#include "coedit/senders.h"
#include "coedit/tidied_stamps.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

Result<void> apply_stored(crdt::Doc& doc, std::span<const std::uint8_t> state,
                          const HeldSenders& held) {
  VANTREL_TRY_ASSIGN(crdt::Update decoded, decode_stored(state));
  Senders::tag_unknown(decoded);
  const crdt::DeleteSet not_held = Senders::leave_out_held_deletions(decoded, held);
  if (crdt::Status s = doc.apply_update(std::move(decoded)); !s.ok())
    return VantrelError::InvalidArgument("co-edit " + s.message());
  doc.mark_held_loaded();
  Senders::hold_deletions_apart(doc, held, not_held);
  return ok();
}

Result<HeldSenders> held_within(HeldSenders held, std::span<const std::uint8_t> state) {
  if (held.deletions.empty()) return held;
  VANTREL_TRY_ASSIGN(crdt::Update decoded, decode_stored(state));
  decoded.ds.sort_and_merge();
  std::vector<HeldRange> within;
  for (const HeldRange& r : held.deletions) {
    const auto found = decoded.ds.clients.find(r.client);
    if (found == decoded.ds.clients.end()) continue;
    const std::vector<crdt::DeleteRange>& ranges = found->second;
    const std::uint64_t end = r.clock + r.len;
    auto at = std::partition_point(ranges.begin(), ranges.end(), [&](const crdt::DeleteRange& d) {
      return d.clock + d.len <= r.clock;
    });
    for (; at != ranges.end() && at->clock < end; ++at) {
      const std::uint64_t from = std::max(at->clock, r.clock);
      within.push_back({r.client, from, std::min(at->clock + at->len, end) - from, r.stamp});
    }
  }
  held.deletions = std::move(within);
  return held;
}

Result<void> take_in_stored(crdt::Doc& doc, Senders& senders, std::span<const std::uint8_t> state,
                            const HeldSenders& held, Unsent& unsent) {
  // What the document held before: it came from its own clients or the relay, and went on there.
  const crdt::StateVector had = doc.state_vector();
  crdt::DeleteSet had_deleted;
  if (!held.owed.deleted.empty()) {
    had_deleted = doc.store_delete_set();
    had_deleted.sort_and_merge();
  }
  // Judged on what the document lacks: the structs it holds already are not counted twice.
  auto missing = crdt::diff_update(state, doc.state_vector());
  if (!missing.ok())
    return VantrelError::InvalidArgument("bad co-edit update: " + missing.message());
  VANTREL_TRY_ASSIGN(crdt::Update decoded, decode_stored(missing.value()));
  const crdt::Update* const one[] = {&decoded};
  VANTREL_TRY(check_stored_budget(doc, one, "merge"));
  // What the document holds already stays held as it is; its structs only need their senders
  // back.
  const HeldSenders own = senders.held(doc, false);
  Senders::tag_unknown(decoded);
  const crdt::DeleteSet not_held = Senders::leave_out_held_deletions(decoded, held);
  if (crdt::Status s = doc.apply_update(std::move(decoded)); !s.ok())
    return VantrelError::InvalidArgument("co-edit " + s.message());
  doc.mark_held_loaded();
  senders.restore(doc, own);
  senders.restore(doc, held);
  Senders::hold_deletions_apart(doc, held, not_held);
  if (held.owed.empty()) return ok();
  // What the document that stored the state owed the relay and this one took in goes on with its
  // next broadcast: that document may be gone.
  Unsent brought = unsent_of(doc, held.owed);
  for (auto it = brought.from.begin(); it != brought.from.end();) {
    const auto was = had.find(it->first);
    if (was != had.end()) it->second = std::max(it->second, was->second);
    it = it->second < doc.state(it->first) ? std::next(it) : brought.from.erase(it);
  }
  brought.deleted.subtract(had_deleted);
  keep_unsent(unsent, brought);
  return ok();
}

namespace {

// What `made` deletes that `carried` does not; both sorted and merged.
crdt::DeleteSet deleted_beyond(const crdt::DeleteSet& made, const crdt::DeleteSet& carried) {
  crdt::DeleteSet out;
  for (const auto& [client, ranges] : made.clients) {
    auto c = carried.clients.find(client);
    if (c == carried.clients.end()) {
      for (const crdt::DeleteRange& r : ranges)
        out.add(client, r.clock, r.len);
      continue;
    }
    const std::vector<crdt::DeleteRange>& cut = c->second;
    std::size_t k = 0;
    for (const crdt::DeleteRange& r : ranges) {
      std::uint64_t at = r.clock;
      const std::uint64_t end = r.clock + r.len;
      while (k < cut.size() && cut[k].clock + cut[k].len <= at)
        ++k;
      for (std::size_t j = k; at < end && j < cut.size() && cut[j].clock < end; ++j) {
        if (cut[j].clock > at) out.add(client, at, cut[j].clock - at);
        at = std::max(at, cut[j].clock + cut[j].len);
      }
      if (at < end) out.add(client, at, end - at);
    }
  }
  return out;
}

// Takes `carried` off `kept`, both sorted and merged. Each carried range is looked up in `kept`,
// and only from the first kept range one of them meets is `kept` rewritten: a frame whose
// deletions meet none of it costs what it carries (a landing may leave tens of thousands of
// deletions there, while every frame of the relay comes by, and one deleting two letters far
// apart must not rewrite all that lies between them).
void take_off_deleted(crdt::DeleteSet& kept, const crdt::DeleteSet& carried) {
  for (const auto& [client, cut] : carried.clients) {
    const auto found = kept.clients.find(client);
    if (found == kept.clients.end()) continue;
    std::vector<crdt::DeleteRange>& ranges = found->second;
    const std::size_t n = ranges.size();
    // The first index from `from` on whose range does not satisfy `before`, found by steps that
    // double: a frame that meets every kept range in turn walks them once.
    auto past = [&](std::size_t from, auto before) {
      std::size_t lo = from;
      std::size_t step = 1;
      while (lo < n && before(ranges[lo])) {
        const std::size_t hi = std::min(n, lo + step);
        if (hi == n || !before(ranges[hi - 1])) {
          const auto at =
              std::partition_point(ranges.begin() + static_cast<std::ptrdiff_t>(lo),
                                   ranges.begin() + static_cast<std::ptrdiff_t>(hi), before);
          return static_cast<std::size_t>(at - ranges.begin());
        }
        lo = hi;
        step *= 2;
      }
      return lo;
    };
    // What is left of ranges[start..read) once met (ranges before `start` stay as they are), and
    // where the next carried range may start to meet `ranges`.
    std::vector<crdt::DeleteRange> left;
    std::size_t start = n;
    std::size_t read = 0;
    std::size_t search = 0;
    for (const crdt::DeleteRange& c : cut) {
      const std::uint64_t lo = c.clock;
      const std::uint64_t hi = c.clock + c.len;
      const std::size_t first =
          past(search, [&](const crdt::DeleteRange& r) { return r.clock + r.len <= lo; });
      const std::size_t end = past(first, [&](const crdt::DeleteRange& r) { return r.clock < hi; });
      search = first;
      if (first == end) continue;
      if (start == n)
        start = first;
      else
        left.insert(left.end(), ranges.begin() + static_cast<std::ptrdiff_t>(read),
                    ranges.begin() + static_cast<std::ptrdiff_t>(first));
      if (ranges[first].clock < lo) left.push_back({ranges[first].clock, lo - ranges[first].clock});
      // The last range met keeps what lies past `hi`, where the next carried range may meet it.
      crdt::DeleteRange& back = ranges[end - 1];
      if (back.clock + back.len > hi) {
        back = {hi, back.clock + back.len - hi};
        read = end - 1;
      } else {
        read = end;
      }
      search = read;
    }
    if (start == n) continue;
    left.insert(left.end(), ranges.begin() + static_cast<std::ptrdiff_t>(read), ranges.end());
    if (start == 0) {
      ranges = std::move(left);
    } else {
      ranges.resize(start);
      ranges.insert(ranges.end(), left.begin(), left.end());
    }
    if (ranges.empty()) kept.clients.erase(found);
  }
}

// How far `list` (one client's structs of a frame, in clock order) carries that client on from
// `from`: the first clock past the run of them from `from` on.
template <typename List>
std::uint64_t carried_past(const List& list, std::uint64_t from) {
  for (const auto& st : list)
    if (st->id.clock <= from && st->id.clock + st->len > from) from = st->id.clock + st->len;
  return from;
}

// Sets how far frames carried `client` on from its first unsent clock (`to`): the entry goes when
// that is all the document holds of it.
void carried_unsent_to(const crdt::Doc& doc, Unsent& unsent, std::uint64_t client,
                       std::uint64_t to) {
  const auto at = unsent.from.find(client);
  if (at == unsent.from.end()) return;
  if (to >= doc.state(client))
    unsent.from.erase(at);
  else
    at->second = std::max(at->second, to);
}

}  // namespace

crdt::Bytes delta_with_unsent(const crdt::Doc& doc, const crdt::StateVector& before,
                              const crdt::DeleteSet& deleted, Unsent& unsent, SenderCut* cut) {
  if (unsent.from.empty() && unsent.deleted.empty()) return delta_since(doc, before, deleted, cut);
  crdt::StateVector since = before;
  for (const auto& [client, clock] : unsent.from) {
    auto [at, added] = since.try_emplace(client, clock);
    if (!added) at->second = std::min(at->second, clock);
  }
  crdt::DeleteSet ds = deleted;
  ds.merge_from(unsent.deleted);
  unsent = {};
  return delta_since(doc, since, ds, cut);
}

crdt::Bytes landed_unsent(const crdt::Doc& doc, const Unsent::Landed& landed,
                          const std::set<std::uint64_t>& held_back) {
  crdt::StateVector from;
  for (const auto& [client, clock] : landed.from)
    if (!held_back.contains(client)) from.emplace(client, clock);
  if (from.empty() && landed.deleted.empty()) return {};
  return crdt::encode_sync_message(
      crdt::SyncMessage::update(delta_since(doc, from, landed.deleted)));
}

OwedToRelay owed_to_relay(const crdt::Doc& doc, const Unsent& unsent) {
  OwedToRelay out;
  // Clients owed from their first clock (a release of many clients' waiting letters) are named
  // by spans of the state's clients, in the order of their ids: a span ends at a client of the
  // state owed less or nothing.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  for (const auto& [client, clock] : unsent.from)
    if (clock != 0) out.from.emplace(client, clock);
  if (out.from.size() < unsent.from.size()) {
    for (const auto& [client, clock] : doc.state_vector()) {
      const auto owed = unsent.from.find(client);
      if (owed != unsent.from.end() && owed->second == 0) {
        if (span) {
          span->second = client;
        } else {
          span.emplace(client, client);
        }
      } else if (span) {
        out.whole.push_back(*span);
        span.reset();
      }
    }
    if (span) out.whole.push_back(*span);
  }
  if (unsent.deleted.empty()) return out;
  crdt::DeleteSet owed = unsent.deleted;
  owed.sort_and_merge();
  crdt::DeleteSet made = doc.store_delete_set();
  made.sort_and_merge();
  // Read against the state, an owed range may span the clocks between two owed ranges that the
  // state does not delete: a flood of deletions the state makes once is stored once more in a
  // few spans, not range by range.
  for (const auto& [client, ranges] : owed.clients) {
    std::vector<crdt::DeleteRange>& spans = out.deleted[client];
    const auto deleting = made.clients.find(client);
    std::span<const crdt::DeleteRange> state;
    if (deleting != made.clients.end()) state = deleting->second;
    std::size_t at = 0;
    for (const crdt::DeleteRange& r : ranges) {
      if (!spans.empty()) {
        crdt::DeleteRange& last = spans.back();
        const std::uint64_t gap = last.clock + last.len;
        while (at < state.size() && state[at].clock + state[at].len <= gap)
          ++at;
        // The state deletes nothing in the gap that is not owed.
        if (at == state.size() || state[at].clock >= r.clock) {
          last.len = r.clock + r.len - last.clock;
          continue;
        }
      }
      spans.push_back(r);
    }
  }
  return out;
}

Unsent unsent_of(const crdt::Doc& doc, const OwedToRelay& owed) {
  Unsent out;
  for (const auto& [client, clock] : owed.from)
    if (clock < doc.state(client)) out.from.emplace(client, clock);
  if (!owed.whole.empty()) {
    const crdt::StateVector held = doc.state_vector();
    for (const auto& [first, last] : owed.whole)
      for (auto it = held.lower_bound(first); it != held.end() && it->first <= last; ++it)
        out.from.insert_or_assign(it->first, 0);
  }
  if (owed.deleted.empty()) return out;
  out.deleted.clients = owed.deleted;
  out.deleted.sort_and_merge();
  crdt::DeleteSet made = doc.store_delete_set();
  made.sort_and_merge();
  crdt::DeleteSet beyond = out.deleted;
  beyond.subtract(made);
  out.deleted.subtract(beyond);
  return out;
}

void keep_unsent(Unsent& unsent, const Unsent& more) {
  for (const auto& [client, clock] : more.from) {
    auto [at, added] = unsent.from.try_emplace(client, clock);
    if (!added) at->second = std::min(at->second, clock);
  }
  if (!more.deleted.empty()) {
    unsent.deleted.merge_from(more.deleted);
    unsent.deleted.sort_and_merge();
  }
}

bool awaits_own_frames(const FirstTakes& takes, const Unsent& unsent, const TidiedStamps& tidied) {
  return !takes.empty() || !unsent.from.empty() || !unsent.deleted.empty() ||
         tidied.awaits_published();
}

void own_frame_published(const crdt::Doc& doc, std::int64_t seq,
                         const std::vector<crdt::Update>& updates, FirstTakes& takes,
                         TidiedStamps& tidied, Unsent& unsent) {
  takes.published(seq, updates);
  if (tidied.awaits_published())
    for (const crdt::Update& u : updates)
      tidied.published(seq, u.ds);
  relayed_unsent(doc, unsent, updates);
}

void relayed_unsent(const crdt::Doc& doc, Unsent& unsent, std::span<const crdt::Update> updates) {
  if (!unsent.deleted.empty()) {
    crdt::DeleteSet carried;
    for (const crdt::Update& u : updates)
      carried.merge_from(u.ds);
    carried.sort_and_merge();
    take_off_deleted(unsent.deleted, carried);
  }
  for (const crdt::Update& u : updates)
    for (const auto& [client, list] : u.structs) {
      const auto at = unsent.from.find(client);
      if (at != unsent.from.end())
        carried_unsent_to(doc, unsent, client, carried_past(list, at->second));
    }
}

bool brings_news(const crdt::Doc& doc, const std::vector<crdt::Update>& updates) {
  for (const crdt::Update& u : updates) {
    for (const auto& [client, list] : u.structs)
      if (!list.empty() && list.back()->id.clock + list.back()->len > doc.state(client))
        return true;
    for (const auto& [client, ranges] : u.ds.clients)
      for (const crdt::DeleteRange& r : ranges)
        for (std::uint64_t c = r.clock; c < r.clock + r.len;) {
          const crdt::Item* it = doc.find_item(crdt::ID{client, c});
          if (it == nullptr) break;  // not held here: nothing to delete
          if (!it->deleted) return true;
          c = it->id.clock + it->len;
        }
  }
  return false;
}

Result<crdt::Bytes> joined_frames(std::span<const std::uint8_t> a,
                                  std::span<const std::uint8_t> b) {
  using Kind = crdt::SyncMessage::Kind;
  std::vector<crdt::Bytes> payloads;
  for (const std::span<const std::uint8_t> frame : {a, b}) {
    crdt::Decoder dec(frame);
    while (!dec.at_end()) {
      std::optional<crdt::SyncMessage> m = crdt::read_sync_message(dec);
      if (!m) return VantrelError::InvalidArgument("bad relayed frame: " + dec.error());
      if (m->kind == Kind::SyncStep2 || m->kind == Kind::Update)
        payloads.push_back(std::move(m->payload));
    }
  }
  if (payloads.empty()) return crdt::Bytes{};
  std::vector<crdt::ByteView> views(payloads.begin(), payloads.end());
  auto merged = crdt::merge_updates(views);
  if (!merged.ok()) return VantrelError::InvalidArgument("bad co-edit update: " + merged.message());
  return crdt::encode_sync_message(crdt::SyncMessage::update(std::move(merged).value()));
}

Result<std::vector<crdt::Update>> decode_relayed(std::span<const std::uint8_t> frame) {
  VANTREL_TRY(check_update_size(frame));
  using Kind = crdt::SyncMessage::Kind;
  std::vector<crdt::Update> updates;
  crdt::MemoryBudget budget(crdt::stored_state_memory_limit(frame.size()));
  crdt::Decoder dec(frame);
  while (!dec.at_end()) {
    std::optional<crdt::SyncMessage> m = crdt::read_sync_message(dec);
    if (!m) return VantrelError::InvalidArgument("bad relayed frame: " + dec.error());
    if (m->kind != Kind::SyncStep2 && m->kind != Kind::Update) continue;
    auto update = crdt::decode_update(m->payload, budget, frame.size());
    if (!update.ok())
      return VantrelError::InvalidArgument("bad co-edit update: " + update.message());
    // This worker does not know who sent what of it waits for missing items.
    Senders::tag_unknown(update.value());
    updates.push_back(std::move(update).value());
  }
  return updates;
}

bool deletes_live_format(const crdt::Doc& doc, std::span<const crdt::Update> updates,
                         std::span<const std::string_view> keys) {
  for (const crdt::Update& u : updates) {
    for (const auto& [client, ranges] : u.ds.clients) {
      auto found = doc.structs().find(client);
      if (found == doc.structs().end()) continue;
      const crdt::ClientStructs& list = found->second;
      for (const crdt::DeleteRange& r : ranges) {
        std::size_t i = crdt::find_struct_index(list, r.clock);
        if (i == crdt::kNoIndex) continue;
        for (; i < list.size() && list[i]->id.clock < r.clock + r.len; ++i) {
          const crdt::Item& it = *list[i];
          if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::Format) continue;
          for (std::string_view key : keys)
            if (it.content.str.view() == key) return true;
        }
      }
    }
  }
  return false;
}

Result<void> apply_relayed(crdt::Doc& doc, std::span<const std::uint8_t> frame, Unsent& unsent) {
  VANTREL_TRY_ASSIGN(std::vector<crdt::Update> updates, decode_relayed(frame));
  return apply_relayed_updates(doc, std::move(updates), unsent);
}

Result<crdt::Bytes> apply_relayed_restamped(crdt::Doc& doc, std::vector<crdt::Update>&& updates,
                                            Unsent& unsent, Unsent& carried,
                                            const Restamp& restamp) {
  std::uint64_t own = doc.client_id();
  std::uint64_t own_clock = 0;
  VANTREL_TRY(restamp([&]() -> Result<void> {
    Result<void> applied = apply_relayed_updates(doc, std::move(updates), unsent);
    own = doc.client_id();
    own_clock = doc.state(own);
    return applied;
  }));
  if (doc.state(own) == own_clock) return crdt::Bytes{};
  carried = Unsent{unsent.from, unsent.deleted, {}};
  keep_unsent(carried, Unsent{crdt::StateVector{{own, own_clock}}, {}, {}});
  return crdt::encode_sync_message(crdt::SyncMessage::update(
      delta_with_unsent(doc, crdt::StateVector{{own, own_clock}}, crdt::DeleteSet{}, unsent)));
}

Result<void> apply_relayed_updates(crdt::Doc& doc, std::vector<crdt::Update>&& updates,
                                   Unsent& unsent) {
  crdt::Transaction txn(doc);
  const crdt::Doc::SinceInTxn since(doc);
  // Per client, the clocks the frame's structs span.
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> spans;
  // Per client this document owes the relay structs of, how far the frame carries it on from the
  // first clock owed. Every worker gets a frame of the relay: what it carries need not go out
  // again, whichever worker published it (a worker started again replays the frames published
  // while it was gone, which may carry what its stored state owed).
  std::map<std::uint64_t, std::uint64_t> carried_on;
  crdt::DeleteSet carried;
  Result<void> applied = ok();
  for (crdt::Update& u : updates) {
    for (const auto& [client, list] : u.structs) {
      if (list.empty()) continue;
      const std::uint64_t lo = list.front()->id.clock;
      const std::uint64_t hi = list.back()->id.clock + list.back()->len;
      auto [s, added] = spans.try_emplace(client, lo, hi);
      if (!added) s->second = {std::min(s->second.first, lo), std::max(s->second.second, hi)};
      if (const auto owed = unsent.from.find(client); owed != unsent.from.end()) {
        auto [on, first] = carried_on.try_emplace(client, owed->second);
        on->second = carried_past(list, on->second);
      }
    }
    carried.merge_from(u.ds);
    if (crdt::Status s = doc.apply_update(std::move(u)); !s.ok()) {
      applied = VantrelError::InvalidArgument("co-edit " + s.message());
      break;
    }
  }
  crdt::DeleteSet made = doc.txn()->ds;
  made.sort_and_merge();
  carried.sort_and_merge();
  // A frame that does not apply whole may not reach the other workers either: what it carried
  // stays owed.
  if (applied.ok()) {
    for (const auto& [client, to] : carried_on)
      carried_unsent_to(doc, unsent, client, to);
    if (!unsent.deleted.empty()) take_off_deleted(unsent.deleted, carried);
  }
  const crdt::DeleteSet extra = deleted_beyond(made, carried);
  if (!extra.empty()) {
    unsent.deleted.merge_from(extra);
    unsent.deleted.sort_and_merge();
    unsent.landed.deleted.merge_from(extra);
    unsent.landed.deleted.sort_and_merge();
  }
  // Structs of this worker's clients that waited here for what the frame brought.
  for (const auto& [client, from] : since.before()) {
    auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    if (list.empty() || list.back()->id.clock + list.back()->len <= from) continue;
    const std::uint64_t to = list.back()->id.clock + list.back()->len;
    auto s = spans.find(client);
    if (s != spans.end() && s->second.first <= from && s->second.second >= to) continue;
    auto [at, added] = unsent.from.try_emplace(client, from);
    if (!added && at->second <= from) continue;
    at->second = from;
    auto [was, fresh] = unsent.landed.from.try_emplace(client, from);
    if (!fresh) was->second = std::min(was->second, from);
  }
  txn.commit();
  return applied;
}

}  // namespace vantrel::coedit
