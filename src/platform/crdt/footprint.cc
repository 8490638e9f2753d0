// What loading a document's state meets, in encoded bytes and in the memory decoding takes:
// measured by walking the document, or bounded from the last measure and the updates applied
// since. Callers that must never keep what a load would refuse judge updates by it.
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/held_bytes.h"

namespace vantrel::crdt {

namespace {

// What one struct may add to an encoded state beyond its own encoding when it splits another
// (the right part's info byte, origins and length) or when a deletion range does (the same, and
// the range in the delete set): integrating a struct splits at most its origin and right origin,
// a deletion at most its two ends.
constexpr uint64_t kSplitBytes = 64;
// And in memory, as a load charges the extra struct.
constexpr uint64_t kSplitMemory = kStructMemory + 64;
// What a client's block of structs adds to an encoded state beyond them: the count of its
// structs, its id and its first clock (and the growth of the count of blocks).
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

// The splits `pieces` structs and ranges may still make.
void add_splits(Doc::Footprint& f, uint64_t pieces) {
  f.bytes += 2 * pieces * kSplitBytes;
  f.memory += 2 * pieces * kSplitMemory;
}

}  // namespace

Doc::Footprint Doc::footprint() const {
  Footprint f;
  const DeleteSet ds = store_delete_set();
  f.bytes = encode_state_as_update({}, ds).size();
  for (const auto& [client, list] : structs_)
    f.memory += kClientMemory + detail::held_memory(list);
  f.memory += load_memory(ds) + held_memory();
  // What still waits has not split anything yet.
  uint64_t parked = pending_ds_ ? ranges_of(*pending_ds_) : 0;
  if (pending_)
    for (const auto& [client, list] : pending_->structs)
      parked += list.size();
  add_splits(f, parked);
  footprint_ = f;
  footprint_revision_ = revision_;
  return f;
}

Doc::Footprint Doc::footprint_after(std::span<const Update* const> updates) const {
  Footprint f = footprint_known() ? footprint_ : footprint();
  for (const Update* u : updates) {
    uint64_t pieces = ranges_of(u->ds);
    for (const auto& [client, list] : u->structs) {
      f.bytes += kClientBytes + detail::held_size(list);
      f.memory += kClientMemory + detail::held_memory(list);
      pieces += list.size();
    }
    f.bytes += detail::held_size(u->ds);
    f.memory += load_memory(u->ds);
    add_splits(f, pieces);
  }
  return f;
}

}  // namespace vantrel::crdt
