// What loading a document's state meets, in encoded bytes and in the memory decoding takes:
// measured by walking the document, then kept as a bound as the document changes. Callers that
// must never keep what a load would refuse judge updates by it.
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/held_bytes.h"

namespace vantrel::crdt {

namespace {

// What a split adds to an encoded state: the right part's info byte, origins and length (at most
// two ids of 53-bit numbers and a length).
constexpr uint64_t kSplitBytes = 64;
// And in memory, as a load charges the extra struct.
constexpr uint64_t kSplitMemory = kStructMemory + 64;
// What deleting an item adds at most: one range in the delete set, with its client's entry.
constexpr uint64_t kDeleteBytes = 40;
constexpr uint64_t kDeleteMemory = 96 + 2 * sizeof(DeleteRange);
// What a client's block of structs adds beyond them: the count of its structs, its id and its
// first clock (and the growth of the count of blocks).
constexpr uint64_t kClientBytes = 32;

// What reading `ds` charges a decoder (DeleteSet::read): two slots per range, and an entry per
// client.
uint64_t load_memory(const DeleteSet& ds) {
  uint64_t n = 0;
  for (const auto& [client, ranges] : ds.clients)
    n += 96 + 2 * sizeof(DeleteRange) * ranges.size();
  return n;
}

uint64_t ranges_of(const DeleteSet& ds) {
  uint64_t n = 0;
  for (const auto& [client, ranges] : ds.clients)
    n += ranges.size();
  return n;
}

// What `pieces` structs and deletion ranges not integrated yet may still split: integrating a
// struct splits at most at its origin and its right origin, a range at its two ends.
void add_splits(Doc::Footprint& f, uint64_t pieces) {
  f.bytes += 2 * pieces * kSplitBytes;
  f.memory += 2 * pieces * kSplitMemory;
}

}  // namespace

void Doc::note_added(const Item& item, bool new_client) {
  if (!footprint_known_) return;
  footprint_.bytes += detail::held_size(item) + (new_client ? kClientBytes : 0);
  footprint_.memory += detail::held_memory(item) + (new_client ? kClientMemory : 0);
}

void Doc::note_split() {
  if (!footprint_known_) return;
  footprint_.bytes += kSplitBytes;
  footprint_.memory += kSplitMemory;
}

void Doc::note_deleted() {
  if (!footprint_known_) return;
  footprint_.bytes += kDeleteBytes;
  footprint_.memory += kDeleteMemory;
}

void Doc::note_shrink(const Item& item) {
  if (!footprint_known_) return;
  // A text's bytes are known without encoding it again: its string, the names its parent may
  // be written with, and the rest of a struct's header.
  if (item.content.kind != ContentKind::String) {
    shrunk_ += detail::held_size(item);
    return;
  }
  shrunk_ += item.content.str.size() + item.parent_sub->size() + kSplitBytes +
             (item.parent && item.parent->is_root ? item.parent->root_name.size() : 0);
}

Doc::Footprint Doc::footprint() const {
  Footprint store;
  const DeleteSet ds = store_delete_set();
  store.bytes = encode_slices({}, ds, false).size();
  for (const auto& [client, list] : structs_)
    store.memory += kClientMemory + detail::held_memory(list);
  store.memory += load_memory(ds);
  footprint_ = store;
  footprint_known_ = true;
  // What waits is in every encoded state as it is (parked structs in blocks of their clients);
  // it splits nothing until it lands.
  const Footprint now{store.bytes + held_bytes() + held_clients() * kClientBytes,
                      store.memory + held_memory()};
  measured_bytes_ = now.bytes;
  shrunk_ = 0;
  return now;
}

Doc::Footprint Doc::footprint_after(std::span<const Update* const> updates,
                                    const Held* held) const {
  if (!footprint_known_) footprint();
  // Whatever lands of the updates and of what waits may split what it lands on. What waits
  // stays as it is unless a client it waits for moves on (the updates' own clients, or this
  // document's) or one it holds deletions for does: given a forecast, what it says lands counts.
  Footprint f{footprint_.bytes + held_bytes() + held_clients() * kClientBytes,
              footprint_.memory + held_memory()};
  uint64_t pieces = 0;
  bool may_release = false;
  auto waited_for = [&](uint64_t client) {
    return (pending_ && pending_->missing.contains(client)) ||
           (pending_ds_ && pending_ds_->clients.contains(client));
  };
  may_release = waited_for(client_id_);
  for (const Update* u : updates) {
    spend(1 + u->structs.size() + u->ds.clients.size());
    pieces += ranges_of(u->ds);
    for (const auto& [client, list] : u->structs) {
      f.bytes += kClientBytes + detail::held_size(list);
      // The update's structs may wait for missing items, and a client that waits costs more.
      f.memory += detail::kParkedClientMemory + detail::held_memory(list);
      pieces += list.size();
      may_release = may_release || waited_for(client);
    }
    f.bytes += detail::held_size(u->ds);
    f.memory += load_memory(u->ds);
  }
  if (held)
    pieces = held->landing;
  else if (may_release)
    pieces += held_pieces();
  add_splits(f, pieces);
  return f;
}

}  // namespace vantrel::crdt
