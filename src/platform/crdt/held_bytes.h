// The encoded sizes of structs and deletions that wait for missing data: what a document's
// held_bytes() counts as it parks them, and what held_bytes_after() forecasts. Internal to the
// CRDT layer.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/crdt/ids.h"
#include "platform/crdt/structs.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt::detail {

// What a parked struct or a set of parked deletions adds to an encoded state.
uint64_t held_size(const Item& s);
uint64_t held_size(const ClientStructs& list);
uint64_t held_size(const StructMap& structs);
uint64_t held_size(const DeleteSet& ds);

// What a client with parked structs takes beyond them: its list among the parked ones, the
// entry it adds to the clocks the document waits for (a tree node) and its place among the
// clients to try again once that clock passes (a tree node and a small list), and the apply that
// parked it with what its structs add to the bounds (a hash node and its bucket).
inline constexpr uint64_t kParkedClientMemory = kClientMemory + 64 + 112 + 80;

// What one sender's held deletions of one client take beyond their list: the entry naming the
// sender among those of the client (a hash node, its bucket and a small list), as the heap grows
// for a flood of one-range clients.
inline constexpr uint64_t kHeldDeletionEntryMemory = 128;

// What the same take in memory while they wait.
uint64_t held_memory(const Item& s);
uint64_t held_memory(const ClientStructs& list);
uint64_t held_memory(const StructMap& structs);
uint64_t held_memory(const DeleteSet& ds);
// One client's held deletions.
uint64_t held_memory(const std::vector<DeleteRange>& ranges);
// What one held range adds to the encoded list of its client.
uint64_t range_bytes(const DeleteRange& r);

// How one client's held deletions (sorted and apart) change when the first `drop` of them land
// and `add` (sorted and joined) joins them: the ranges [lo, hi) are replaced by `merged`, the
// others stay. Planning reads only what goes and what comes, never the whole list, so a message
// that makes one held range due or holds one more costs that, whatever else the client holds.
struct RangeSplice {
  size_t drop = 0;
  size_t lo = 0;
  size_t hi = 0;
  std::vector<DeleteRange> merged;
  uint64_t bytes_gone = 0;  // the encoded ranges that go: [0, drop) and [lo, hi)
  uint64_t bytes_come = 0;  // and of `merged`
  size_t size_after = 0;
};
RangeSplice plan_splice(const std::vector<DeleteRange>& held, size_t drop,
                        const std::vector<DeleteRange>& add);
// What of `add` `held` does not cover (both sorted and apart): a sender's held deletions leave out
// what sender 0 holds already, which never gives way; a client that took those in with a state
// sends them back with its own. When what is left takes more ranges than `add`, `add` as it is:
// one range over many held ones is not cut into the gaps between them (that walk and its
// ranges would grow with what sender 0 holds, not with what was sent).
std::vector<DeleteRange> uncovered(const std::vector<DeleteRange>& add,
                                   const std::vector<DeleteRange>& held);
// Makes the plan so; the list grows to exactly what it needs when it must grow.
void apply_splice(std::vector<DeleteRange>& held, RangeSplice&& s);
// What the list takes in memory once the plan is made (held_memory of it; 0 once empty).
uint64_t memory_after(const std::vector<DeleteRange>& held, const RangeSplice& s);

}  // namespace vantrel::crdt::detail
