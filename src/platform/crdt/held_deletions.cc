// Deletions of clocks not written yet, held per sender until their clocks come: what each
// sender's set takes, its entries taken out or dropped, and what of them sender 0 lacks.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/held_bytes.h"
#include "platform/crdt/lib0.h"

namespace vantrel::crdt {

namespace {

// What one client's held deletions add to an encoded delete set.
uint64_t ranges_bytes(uint64_t client, const std::vector<DeleteRange>& ranges) {
  // The client number and the count of its ranges each come first as a var-uint, followed by every
  // range's own bytes from detail::range_bytes.
  uint64_t n = var_uint_size(client) + var_uint_size(ranges.size());
  for (const DeleteRange& r : ranges)
    n += detail::range_bytes(r);
  return n;
}

}  // namespace

// The client count is written once for the whole set, so the total is the per-client entries plus
// that prefix, and an empty set adds nothing at all.
uint64_t Doc::HeldDeletions::bytes() const {
  // The count of clients stands once before them all.
  return ds.clients.empty() ? 0 : entries + var_uint_size(ds.clients.size());
}

// Looks up by client first, then by sender; null when that sender holds nothing for the client,
// which tells hold_deletions a first hold from a join.
Doc::DeletionHolder* Doc::holder(uint64_t payer, uint64_t client) {
  auto h = ds_senders_.find(client);
  if (h == ds_senders_.end()) return nullptr;
  const auto entry = h->second.find(payer);
  return entry == h->second.end() ? nullptr : &entry->second;
}

void Doc::hold_deletions(uint64_t payer, uint64_t client, std::vector<DeleteRange> ranges) {
  HeldDeletions& part = pending_ds_[payer];
  // The sender's whole share leaves the document total before any change and returns at the end,
  // because adding a client can change the size of the client-count prefix that bytes() adds.
  pending_ds_bytes_ -= part.bytes();
  if (DeletionHolder* entry = holder(payer, client)) {
    // Already held: the two lists joined, counted again whole.
    std::vector<DeleteRange>& into = part.ds.clients.at(client);
    // The old list's bytes, memory and range count come out of both the sender's and the
    // document's tallies; kHeldDeletionEntryMemory stays counted, since the sender's entry for
    // this client stays.
    part.entries -= entry->bytes;
    part.memory -= detail::held_memory(into);
    pending_ds_memory_ -= detail::held_memory(into);
    part.ranges -= into.size();
    pending_ds_ranges_ -= into.size();
    // The old and new ranges go through a DeleteSet so that sort_and_merge puts them in order and
    // joins them before the list is stored back and counted again whole.
    DeleteSet joined;
    joined.clients[client] = std::move(into);
    for (const DeleteRange& r : ranges)
      joined.add(client, r.clock, r.len);
    joined.sort_and_merge();
    into = std::vector<DeleteRange>(joined.clients[client].begin(), joined.clients[client].end());
    entry->bytes = ranges_bytes(client, into);
    part.entries += entry->bytes;
    part.memory += detail::held_memory(into);
    pending_ds_memory_ += detail::held_memory(into);
    part.ranges += into.size();
    pending_ds_ranges_ += into.size();
    pending_ds_bytes_ += part.bytes();
    return;
  }
  const uint64_t bytes = ranges_bytes(client, ranges);
  // A first hold pays for the list plus kHeldDeletionEntryMemory for the sender's entry among the
  // client's holders; unhold_deletions takes back exactly this sum.
  const uint64_t memory = detail::held_memory(ranges) + detail::kHeldDeletionEntryMemory;
  part.entries += bytes;
  part.memory += memory;
  pending_ds_memory_ += memory;
  part.ranges += ranges.size();
  pending_ds_ranges_ += ranges.size();
  part.ds.clients.emplace(client, std::move(ranges));
  // ds_senders_ mirrors pending_ds_: every client in a sender's set has that sender's
  // DeletionHolder. unhold_deletions and held_deletions_of rely on this without checking.
  ds_senders_[client].emplace(payer, DeletionHolder{payer, bytes});
  pending_ds_bytes_ += part.bytes();
}

void Doc::unhold_deletions(uint64_t payer, uint64_t client) {
  auto part = pending_ds_.find(payer);
  // Calling it when nothing is held for this sender or client changes nothing.
  if (part == pending_ds_.end()) return;
  auto p = part->second.ds.clients.find(client);
  if (p == part->second.ds.clients.end()) return;
  HeldDeletions& h = part->second;
  pending_ds_bytes_ -= h.bytes();
  auto holders = ds_senders_.find(client);
  DeletionHolders& list = holders->second;
  const auto entry = list.find(payer);
  h.entries -= entry->second.bytes;
  const uint64_t memory = detail::held_memory(p->second) + detail::kHeldDeletionEntryMemory;
  h.memory -= memory;
  pending_ds_memory_ -= memory;
  h.ranges -= p->second.size();
  pending_ds_ranges_ -= p->second.size();
  h.ds.clients.erase(p);
  list.erase(entry);
  // Empty entries are erased so that absence means nothing is held: holder() and
  // held_deletions_of() stop at a missing client, and pending_ds_ keeps no empty shares.
  if (list.empty()) ds_senders_.erase(holders);
  pending_ds_bytes_ += h.bytes();
  if (h.ds.clients.empty()) pending_ds_.erase(part);
}

std::vector<std::pair<uint64_t, Doc::HeldShare>> Doc::held_deletions_of(uint64_t client) const {
  std::vector<std::pair<uint64_t, HeldShare>> out;
  const auto h = ds_senders_.find(client);
  if (h == ds_senders_.end()) return out;
  for (const auto& [payer, e] : h->second) {
    const std::vector<DeleteRange>& ranges = pending_ds_.at(e.payer).ds.clients.at(client);
    out.emplace_back(
        e.payer, HeldShare{client, e.bytes,
                           detail::held_memory(ranges) + detail::kHeldDeletionEntryMemory, true});
  }
  return out;
}

std::optional<Doc::HeldShare> Doc::held_deletions_below(uint64_t payer,
                                                        std::optional<uint64_t> below) const {
  const auto part = pending_ds_.find(payer);
  if (part == pending_ds_.end()) return std::nullopt;
  const auto& clients = part->second.ds.clients;
  // Picks the highest held client strictly below `below`, or the highest of all when there is no
  // bound. With clients 2, 5 and 9, a bound of 9 gives 5, a bound of 2 gives none, and no bound
  // gives 9.
  auto it = below ? clients.lower_bound(*below) : clients.end();
  if (it == clients.begin()) return std::nullopt;
  --it;
  uint64_t bytes = 0;
  const DeletionHolders& holders = ds_senders_.at(it->first);
  if (const auto e = holders.find(payer); e != holders.end()) bytes = e->second.bytes;
  return HeldShare{it->first, bytes,
                   detail::held_memory(it->second) + detail::kHeldDeletionEntryMemory, true};
}

void Doc::drop_held_deletions(uint64_t payer, uint64_t client) {
  if (!holder(payer, client)) return;
  unhold_deletions(payer, client);
  // The sender is pushed only when deletions_dropped_for does not report it yet, so repeated drops
  // add it once.
  if (!deletions_dropped_for(payer)) ds_dropped_.push_back(payer);
}

std::map<uint64_t, DeleteSet> Doc::held_deletions_apart() const {
  std::map<uint64_t, DeleteSet> out;
  // Sender 0's held deletions are subtracted from every other sender's set, and sender 0 gets no
  // entry of its own. A sender left with nothing is omitted.
  const auto zero = pending_ds_.find(0);
  for (const auto& [payer, part] : pending_ds_) {
    if (payer == 0) continue;
    DeleteSet own = part.ds;
    if (zero != pending_ds_.end()) own.subtract(zero->second.ds);
    if (!own.empty()) out.emplace(payer, std::move(own));
  }
  return out;
}

DeleteSet Doc::held_deletion_set() const {
  DeleteSet all;
  for (const auto& [payer, part] : pending_ds_)
    all.merge_from(part.ds);
  // Shares of one client from several senders can overlap or come out of order once merged, hence
  // the final sort_and_merge.
  all.sort_and_merge();
  return all;
}

std::map<uint64_t, DeleteSet> Doc::held_deletions_spanned() const {
  std::map<uint64_t, DeleteSet> out = held_deletions_apart();
  // Per client several senders hold, every clock any of them holds (one sender's alone are the
  // very ranges it holds, and no others lie between them).
  std::map<uint64_t, std::vector<DeleteRange>> shared;
  // Built at most once per client and cached in `shared`. It returns null when fewer than two
  // senders hold the client.
  const auto held_by_all = [&](uint64_t client) -> const std::vector<DeleteRange>* {
    const DeletionHolders& holders = ds_senders_.at(client);
    if (holders.size() < 2) return nullptr;
    auto [at, added] = shared.try_emplace(client);
    if (added) {
      DeleteSet all;
      std::vector<DeleteRange>& into = all.clients[client];
      for (const auto& [payer, entry] : holders) {
        const std::vector<DeleteRange>& ranges = pending_ds_.at(payer).ds.clients.at(client);
        into.insert(into.end(), ranges.begin(), ranges.end());
      }
      all.sort_and_merge();
      at->second = std::move(into);
    }
    return &at->second;
  };
  for (auto& [payer, ds] : out) {
    for (auto& [client, ranges] : ds.clients) {
      const std::vector<DeleteRange>* all = held_by_all(client);
      const uint64_t known = state(client);
      std::vector<DeleteRange> spans;
      size_t j = 0;  // the range of `all` holding ranges[i]: they lie within it
      for (size_t i = 0; i < ranges.size(); ++i) {
        const DeleteRange& r = ranges[i];
        // A gap is bridged only while the span so far reaches at least the clock the document has
        // for the client. With known at 10, a lone sender's [12,14) and [20,22) become [12,22),
        // while [3,5) and [8,9) stay apart.
        bool joins = !spans.empty() && spans.back().clock + spans.back().len >= known;
        if (joins && all) {
          const DeleteRange& last = ranges[i - 1];
          // Advances j to the range of `all` that holds the previous range. j only moves forward
          // because `ranges` is sorted and each of its ranges lies within one range of `all`.
          while ((*all)[j].clock + (*all)[j].len <= last.clock)
            ++j;
          // Nothing else is deleted between the last range and this one: the range of every
          // sender's holding the last ends with it, and the next one starts at this one or after.
          joins = (*all)[j].clock + (*all)[j].len == last.clock + last.len &&
                  (j + 1 == all->size() || (*all)[j + 1].clock >= r.clock);
        }
        // For example, if another sender holds [16,18) between [12,14) and [20,22), the range of
        // `all` after [12,14) starts at 16, below 20. The two ranges then stay separate spans.
        if (joins)
          spans.back().len = r.clock + r.len - spans.back().clock;
        else
          spans.push_back(r);
      }
      ranges = std::move(spans);
    }
  }
  return out;
}

}  // namespace vantrel::crdt
