// v1 updates: decoding into struct lists and a delete set, writing struct lists back, and the
// document-free operations on encoded updates (merge, diff against a state vector).
//
// A decoded Update owns its structs until a Doc integrates them. Decoding checks everything a
// peer could get wrong (truncation, bad UTF-8 or JSON, unknown refs, zero-length structs,
// references into the struct's own future, clock overflow) so that applying never fails halfway
// because of malformed bytes. Plain functions and values; not shared between threads.
#pragma once

#include <vector>

#include "platform/crdt/ids.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/status.h"
#include "platform/crdt/structs.h"

namespace vantrel::crdt {

struct Update {
  StructMap structs;  // per client, ascending clock (Skip structs dropped)
  DeleteSet ds;
  bool empty() const { return structs.empty() && ds.empty(); }
};

// Decoding a message from a peer (one update, or a y-sync payload and every update in it) may take
// at most this many times the message's size in memory, plus one small allowance so that tiny
// messages always fit: the memory its structs and values take is charged as they are read, and
// the first charge past the limit refuses the message (nothing of it applied). Values are kept
// compact, so what yjs clients send in honest use (text, lists of small numbers, embeds) takes a
// few times its size; a message of empty structs or of lone one-byte deletions, which would take
// a hundred times its size and more, is refused.
inline constexpr uint64_t kUpdateMemoryFactor = 50;
inline constexpr uint64_t kUpdateMemoryAllowance = uint64_t{1} << 20;
uint64_t update_memory_limit(size_t message_bytes);

// A state this process encoded and stored (a document's whole state, a stored suggestion) was
// taken piece by piece, each piece under the bound above, and ends up denser on the wire than
// the pieces were: structs that could not merge take a few bytes each. Loading it is bounded by
// the memory a document may take instead: the larger of the message bound and this budget.
inline constexpr uint64_t kStoredStateMemory = uint64_t{1} << 30;
uint64_t stored_state_memory_limit(size_t state_bytes);

// What one decoded struct takes beyond its content and strings: the Item on the heap and its slot
// in its client's list (twice: lists double when full).
inline constexpr uint64_t kStructMemory = sizeof(Item) + 16 + 2 * sizeof(std::unique_ptr<Item>);
// What a struct under a key adds to its parent once integrated: the key's node in the parent's
// map (node header, key and slot, with the allocator's header), and the map itself when the key
// is its parent's first.
inline constexpr uint64_t kMapEntryMemory =
    32 + sizeof(std::string) + sizeof(Item*) + 16 + sizeof(std::map<std::string, Item*>) + 16;
// A client's entry in a map of structs or deletions.
inline constexpr uint64_t kClientMemory = 96;

// Decodes an update under its own message bound.
Result<Update> decode_update(ByteView bytes);
// Decodes an update charging `budget`, which the updates of one message share; `message_bytes`
// is the size that budget was given for, as the refusal names it.
Result<Update> decode_update(ByteView bytes, MemoryBudget& budget, size_t message_bytes);
// For an update that does not decode under `budget`: the client and first clock of each block
// read, up to and including the block where decoding stopped (those after it cannot be found).
std::vector<std::pair<uint64_t, uint64_t>> update_heads(ByteView bytes, MemoryBudget& budget);
// Decodes a stored state under stored_state_memory_limit.
Result<Update> decode_stored_state(ByteView bytes);

// One struct as it goes on the wire, starting `offset` clocks into it. With an offset the
// origin becomes the unit just before and no parent is written.
void write_struct(Encoder& enc, const Item& item, uint64_t offset);

// A slice of a struct (or a gap) in an update being written.
struct StructSlice {
  const Item* item = nullptr;  // nullptr: a Skip over the gap
  uint64_t offset = 0;
  uint64_t clock = 0;
  uint64_t len = 0;
};
using SliceMap = std::map<uint64_t, std::vector<StructSlice>>;

inline StructSlice slice_of(const Item& item, uint64_t offset) {
  return {&item, offset, item.id.clock + offset, item.len - offset};
}
// Sorts each client's slices by clock, cuts overlaps and fills gaps with Skip slices.
void normalize_slices(SliceMap& slices);
// Client blocks in descending client order, then the delete set.
void write_update(Encoder& enc, const SliceMap& slices, const DeleteSet& ds);

// Merges several updates into one (gaps become Skip structs).
Result<Bytes> merge_updates(const std::vector<ByteView>& updates);
// What an update holds beyond a state vector (its delete set is kept whole).
Result<Bytes> diff_update(ByteView update, const StateVector& sv);
// The state vector an update would give an empty document (contiguous from clock 0).
Result<StateVector> update_state_vector(ByteView update);

}  // namespace vantrel::crdt
