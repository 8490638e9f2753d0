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
// clients to try again once that clock passes (a tree node and a small list).
inline constexpr uint64_t kParkedClientMemory = kClientMemory + 64 + 112;

// What the same take in memory while they wait.
uint64_t held_memory(const Item& s);
uint64_t held_memory(const ClientStructs& list);
uint64_t held_memory(const StructMap& structs);
uint64_t held_memory(const DeleteSet& ds);
// One client's held deletions.
uint64_t held_memory(const std::vector<DeleteRange>& ranges);

}  // namespace vantrel::crdt::detail
