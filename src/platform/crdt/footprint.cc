// What loading a document's state meets, in encoded bytes and in the memory decoding takes:
// measured by walking the document, then kept as a bound as the document changes. Callers that
// must never keep what a load would refuse judge updates by it.
#include <algorithm>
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

// What `splits` splits add.
void add_splits(Doc::Footprint& f, uint64_t splits) {
  f.bytes += splits * kSplitBytes;
  f.memory += splits * kSplitMemory;
}

// The struct of `list` holding `clock`, or null.
const Item* holding(const ClientStructs& list, uint64_t clock) {
  const size_t i = find_struct_index(list, clock);
  return i == kNoIndex ? nullptr : list[i].get();
}

}  // namespace

uint64_t Doc::splits_of(const Update& u) const {
  // Integrating a struct splits at most the struct its origin ends inside and the one its right
  // origin starts inside, and only when that reference is not at the struct's edge; a struct
  // known in part splits once where the known part ends; a deletion range splits at its two ends.
  // References are looked up in the document and in the update; one to neither may split when
  // it lands.
  auto at = [&](const ID& id) -> const Item* {
    auto c = structs_.find(id.client);
    if (c != structs_.end())
      if (const Item* s = holding(c->second, id.clock)) return s;
    auto in = u.structs.find(id.client);
    return in == u.structs.end() ? nullptr : holding(in->second, id.clock);
  };
  uint64_t n = 0;
  for (const auto& [client, ranges] : u.ds.clients) {
    // A range past what the client will have waits, and is counted when it lands.
    uint64_t reach = state(client);
    if (auto in = u.structs.find(client); in != u.structs.end() && !in->second.empty())
      reach = std::max(reach, in->second.back()->id.clock + in->second.back()->len);
    for (const DeleteRange& r : ranges)
      if (r.clock < reach) n += 2;
  }
  for (const auto& [client, list] : u.structs) {
    const uint64_t known = state(client);
    for (const auto& s : list) {
      if (s->id.clock < known && known < s->id.clock + s->len) ++n;
      if (!s->is_item()) continue;
      if (s->origin && !(s->origin->client == client && s->origin->clock + 1 == s->id.clock)) {
        const Item* o = at(*s->origin);
        if (!o || o->id.clock + o->len != s->origin->clock + 1) ++n;
      }
      if (s->right_origin) {
        const Item* r = at(*s->right_origin);
        if (!r || r->id.clock != s->right_origin->clock) ++n;
      }
    }
  }
  return n;
}

namespace {}  // namespace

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
  // it splits nothing until it lands. What the document keeps of its senders (what each took of
  // the credit of walks past others' items, the notes of refused clocks) is in memory beside the
  // state.
  const Footprint now{store.bytes + held_bytes() + held_clients() * kClientBytes,
                      store.memory + held_memory() + ledger_memory()};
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
              footprint_.memory + held_memory() + ledger_memory()};
  bool may_release = false;
  auto waited_for = [&](uint64_t client) {
    return (pending_ && pending_->missing.contains(client)) || ds_senders_.contains(client);
  };
  may_release = waited_for(client_id_);
  uint64_t splits = 0;
  for (const Update* u : updates) {
    spend(1 + u->structs.size() + u->ds.clients.size());
    splits += splits_of(*u);
    for (const auto& [client, list] : u->structs) {
      spend(list.size());
      f.bytes += kClientBytes + detail::held_size(list);
      // The update's structs may wait for missing items, and a client that waits costs more.
      f.memory += detail::kParkedClientMemory + detail::held_memory(list);
      may_release = may_release || waited_for(client);
    }
    f.bytes += detail::held_size(u->ds);
    // Its deletions may wait, each client's with an entry for its sender.
    f.memory += load_memory(u->ds) + u->ds.clients.size() * detail::kHeldDeletionEntryMemory;
  }
  // What waits splits at most twice a piece once it lands (a struct at its two references, a
  // range at its two ends); given a forecast, only what it says lands counts.
  if (held)
    splits += 2 * held->released;
  else if (may_release)
    splits += 2 * held_pieces();
  add_splits(f, splits);
  return f;
}

}  // namespace vantrel::crdt
