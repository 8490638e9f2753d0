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

// Decoding an update (a client's, or a document's whole saved state) may take at most this many
// times its size in memory, plus a small allowance so that tiny updates always fit: the memory
// its structs and values take is charged as they are read, and the first charge past the limit
// refuses the update (nothing of it applied). An update of one-byte values or of empty structs,
// which would take a hundred times its size and more, is refused; text and ordinary values take
// far less.
inline constexpr uint64_t kUpdateMemoryFactor = 50;
inline constexpr uint64_t kUpdateMemoryAllowance = uint64_t{1} << 20;
uint64_t update_memory_limit(size_t update_bytes);

Result<Update> decode_update(ByteView bytes);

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
