/*
 * Decodes binary updates into clock-ordered struct lists per client under a memory budget, and
 * encodes chosen slices of structs back into the same wire form. An update is a count of blocks,
 * each a struct count, a client and a starting clock followed by that many structs, and then a
 * delete set. read_struct derives each struct's clock from the one before it, so a block's clocks
 * run without gaps. merge_updates and diff_update decode, turn structs into StructSlice lists, let
 * normalize_slices sort them, trim overlaps and fill gaps, and then write_update encodes the
 * result.
 */
#include "platform/crdt/update.h"

#include <algorithm>

namespace vantrel::crdt {

namespace {

// Reads the client and then the clock; a failed read is left on the decoder for the caller's ok()
// check.
void read_id(Decoder& dec, ID* id) {
  id->client = dec.read_var_uint();
  id->clock = dec.read_var_uint();
}

// Reads one struct of `client` starting at `clock`. Returns nullptr on a decoding error.
std::unique_ptr<Item> read_struct(Decoder& dec, uint64_t client, uint64_t clock) {
  // The budget is charged before the allocation, so an oversized message fails before memory
  // grows.
  if (!dec.charge(kStructMemory)) return nullptr;
  auto item = std::make_unique<Item>();
  item->id = {client, clock};
  uint8_t info = dec.read_u8();
  if (!dec.ok()) return nullptr;
  // The low five bits pick the content ref; the bits 0x80, 0x40 and 0x20 flag an origin, a right
  // origin and a parent key.
  uint8_t ref = info & 0x1f;
  // GC and Skip structs carry only a length and count as deleted.
  if (ref == kRefGC || ref == kRefSkip) {
    item->kind = ref == kRefGC ? StructKind::GC : StructKind::Skip;
    item->deleted = true;
    item->len = dec.read_var_uint();
  } else {
    if (info & 0x80) {
      item->origin.emplace();
      read_id(dec, &*item->origin);
    }
    if (info & 0x40) {
      item->right_origin.emplace();
      read_id(dec, &*item->right_origin);
    }
    // The parent is on the wire only when neither origin is, which is how write_struct emits it.
    if (!(info & 0xC0)) {
      uint64_t parent_info = dec.read_var_uint();
      if (parent_info == 1) {
        item->wire_parent = Item::WireParent::Root;
        item->wire_parent_name = dec.read_var_string();
      } else if (parent_info == 0) {
        item->wire_parent = Item::WireParent::Id;
        read_id(dec, &item->wire_parent_id);
      } else {
        dec.fail("bad parent info");
      }
      if (info & 0x20) item->parent_sub = dec.read_var_string();
      // Charges for the root name and the key read, plus a map entry when the struct sits under a
      // key.
      dec.charge(item->wire_parent_name.memory() + item->parent_sub.memory() +
                 (item->parent_sub ? kMapEntryMemory : 0));
    }
    if (!dec.ok() || !Content::read(dec, ref, &item->content)) return nullptr;
    item->len = item->content.length();
    // References to the struct's own client must point to its past.
    auto future = [&](const std::optional<ID>& id) {
      // For a struct at clock 10, an origin of (client, 10) or later is rejected, while (client,
      // 9) passes.
      return id && id->client == client && id->clock >= clock;
    };
    if (future(item->origin) || future(item->right_origin) ||
        (item->wire_parent == Item::WireParent::Id && item->wire_parent_id.client == client &&
         item->wire_parent_id.clock >= clock)) {
      dec.fail("struct refers to its own future");
      return nullptr;
    }
  }
  if (!dec.ok()) return nullptr;
  // A zero-length struct would leave the block's clock unchanged, so it is rejected.
  if (item->len == 0) {
    dec.fail("struct of length zero");
    return nullptr;
  }
  // For example, a clock of kMaxSafeInteger - 2 with length 3 ends one past the limit and fails.
  if (clock + item->len > kMaxSafeInteger) {
    dec.fail("clock out of range");
    return nullptr;
  }
  return item;
}

}  // namespace

// The limit grows linearly with the message size, plus a fixed allowance.
uint64_t update_memory_limit(size_t message_bytes) {
  return kUpdateMemoryFactor * message_bytes + kUpdateMemoryAllowance;
}

uint64_t stored_state_memory_limit(size_t state_bytes) {
  // Stored state always gets at least kStoredStateMemory, so small stored states are not held to
  // the linear limit.
  return std::max(update_memory_limit(state_bytes), kStoredStateMemory);
}

Result<Update> decode_update(ByteView bytes) {
  MemoryBudget budget(update_memory_limit(bytes.size()));
  return decode_update(bytes, budget, bytes.size());
}

Result<Update> decode_stored_state(ByteView bytes) {
  MemoryBudget budget(stored_state_memory_limit(bytes.size()));
  auto r = decode_update(bytes, budget, bytes.size());
  // When the budget ran out, the decoder's message is replaced with one that names the
  // stored-state limit.
  if (!r.ok() && budget.exhausted()) {
    return Status::error(
        "stored state of " + std::to_string(bytes.size()) + " bytes would take more than " +
        std::to_string(stored_state_memory_limit(bytes.size())) + " bytes in memory");
  }
  return r;
}

Result<Update> decode_update(ByteView bytes, MemoryBudget& budget, size_t message_bytes) {
  Decoder dec(bytes);
  dec.use_budget(budget);
  Update up;
  uint64_t blocks = dec.read_var_uint();
  for (uint64_t b = 0; b < blocks && dec.ok(); ++b) {
    uint64_t count = dec.read_var_uint();
    uint64_t client = dec.read_var_uint();
    uint64_t clock = dec.read_var_uint();
    if (!dec.ok()) break;
    // A client is charged only the first time it appears, so a client spread over several blocks
    // pays once.
    if (!up.structs.contains(client) && !dec.charge(kClientMemory)) break;
    ClientStructs& list = up.structs[client];
    for (uint64_t i = 0; i < count && dec.ok(); ++i) {
      auto item = read_struct(dec, client, clock);
      if (!item) break;
      clock += item->len;
      // Skips still advance the clock but are not kept, which leaves a gap in the client's list.
      if (item->kind != StructKind::Skip) list.push_back(std::move(item));
    }
  }
  if (dec.ok()) DeleteSet::read(dec, &up.ds);
  // This is tested before ok(), so an overrun reports the size message rather than whatever read
  // failed after it.
  if (dec.over_budget()) {
    return Status::error("update of " + std::to_string(message_bytes) +
                         " bytes would take more than " + std::to_string(kUpdateMemoryFactor) +
                         " times its size in memory");
  }
  if (!dec.ok()) return Status::error(dec.error());
  for (auto it = up.structs.begin(); it != up.structs.end();) {
    auto& list = it->second;
    // A client written in several blocks: keep one list in clock order.
    auto by_clock = [](const auto& a, const auto& c) { return a->id.clock < c->id.clock; };
    // Sorting happens only when blocks arrived out of order; stable sorting keeps equal clocks in
    // the order they were read.
    if (!std::is_sorted(list.begin(), list.end(), by_clock)) list.stable_sort(by_clock);
    // A client that held only skips ends with an empty list and is dropped.
    it = list.empty() ? up.structs.erase(it) : std::next(it);
  }
  return up;
}

std::vector<std::pair<uint64_t, uint64_t>> update_heads(ByteView bytes, MemoryBudget& budget) {
  Decoder dec(bytes);
  dec.use_budget(budget);
  std::vector<std::pair<uint64_t, uint64_t>> heads;
  const uint64_t blocks = dec.read_var_uint();
  for (uint64_t b = 0; b < blocks && dec.ok(); ++b) {
    const uint64_t count = dec.read_var_uint();
    const uint64_t client = dec.read_var_uint();
    uint64_t clock = dec.read_var_uint();
    if (!dec.ok()) break;
    // A block with no structs has no head to report.
    if (count == 0) continue;
    heads.emplace_back(client, clock);
    // Each struct is read to find where the next block starts, and dropped.
    for (uint64_t i = 0; i < count && dec.ok(); ++i) {
      auto item = read_struct(dec, client, clock);
      if (!item) break;
      clock += item->len;
    }
  }
  return heads;
}

void write_struct(Encoder& enc, const Item& item, uint64_t offset) {
  if (item.kind != StructKind::Item) {
    enc.write_u8(item.info_ref());
    enc.write_var_uint(item.len - offset);
    return;
  }
  std::optional<ID> origin = item.origin;
  // A slice that starts inside an item takes the unit just before it as its origin: for item
  // (5,10) at offset 3, that is (5,12).
  if (offset > 0) origin = ID{item.id.client, item.id.clock + offset - 1};
  uint8_t info = uint8_t(item.content.kind);
  if (origin) info |= 0x80;
  if (item.right_origin) info |= 0x40;
  if (item.parent_sub) info |= 0x20;
  enc.write_u8(info);
  if (origin) {
    enc.write_var_uint(origin->client);
    enc.write_var_uint(origin->clock);
  }
  if (item.right_origin) {
    enc.write_var_uint(item.right_origin->client);
    enc.write_var_uint(item.right_origin->clock);
  }
  // A live parent type takes precedence; otherwise the parent read from the wire with the item is
  // written back.
  if (!origin && !item.right_origin) {
    const Type* parent = item.parent;
    if (parent && parent->is_root) {
      enc.write_var_uint(1);
      enc.write_var_string(parent->root_name);
    } else if (parent && parent->item) {
      enc.write_var_uint(0);
      enc.write_var_uint(parent->item->id.client);
      enc.write_var_uint(parent->item->id.clock);
    } else if (item.wire_parent == Item::WireParent::Root) {
      enc.write_var_uint(1);
      enc.write_var_string(*item.wire_parent_name);
    } else {
      enc.write_var_uint(0);
      enc.write_var_uint(item.wire_parent_id.client);
      enc.write_var_uint(item.wire_parent_id.clock);
    }
    if (item.parent_sub) enc.write_var_string(*item.parent_sub);
  }
  item.content.write(enc, offset);
}

// Example with mergeable slices [0,5) and [3,8): the second becomes clock 5, offset 3, length 3.
// Slices [0,5) and [7,9) get a skip {5,2} between them, so clocks run contiguously as the decoder
// expects.
void normalize_slices(SliceMap& slices) {
  for (auto& [client, list] : slices) {
    std::stable_sort(list.begin(), list.end(),
                     [](const StructSlice& a, const StructSlice& b) { return a.clock < b.clock; });
    std::vector<StructSlice> out;
    uint64_t end = 0;
    for (StructSlice s : list) {
      uint64_t s_end = s.clock + s.len;
      if (!out.empty()) {
        // Drops a slice that the slices already kept cover completely.
        if (s_end <= end) continue;
        if (s.clock < end) {
          // Overlap: only splittable content can start inside; others were already covered.
          if (s.item && s.item->kind == StructKind::Item && !s.item->content.mergeable()) continue;
          s.offset += end - s.clock;
          s.len = s_end - end;
          s.clock = end;
        } else if (s.clock > end) {
          out.push_back({nullptr, 0, end, s.clock - end});
        }
      }
      out.push_back(s);
      end = s_end;
    }
    list = std::move(out);
  }
}

void write_update(Encoder& enc, const SliceMap& slices, const DeleteSet& ds) {
  // The block count comes before the blocks on the wire, so it is counted first.
  size_t blocks = 0;
  for (const auto& [c, l] : slices)
    blocks += l.empty() ? 0 : 1;
  enc.write_var_uint(blocks);
  // Clients are written in the reverse of the map's iteration order.
  for (auto it = slices.rbegin(); it != slices.rend(); ++it) {
    const auto& list = it->second;
    if (list.empty()) continue;
    enc.write_var_uint(list.size());
    enc.write_var_uint(it->first);
    // Only the first slice's clock is written; the decoder derives the rest from lengths, which is
    // why the slices must be contiguous.
    enc.write_var_uint(list.front().clock);
    for (const StructSlice& s : list) {
      if (s.item) {
        write_struct(enc, *s.item, s.offset);
      } else {
        enc.write_u8(kRefSkip);
        enc.write_var_uint(s.len);
      }
    }
  }
  ds.write(enc);
}

Result<Bytes> merge_updates(const std::vector<ByteView>& updates) {
  std::vector<Update> decoded;
  decoded.reserve(updates.size());
  for (ByteView u : updates) {
    auto r = decode_update(u);
    // Any update that fails to decode fails the whole merge.
    if (!r.ok()) return r.status();
    decoded.push_back(std::move(r).value());
  }
  SliceMap slices;
  DeleteSet ds;
  for (const Update& u : decoded) {
    for (const auto& [client, list] : u.structs)
      for (const auto& item : list)
        slices[client].push_back(slice_of(*item, 0));
    // Delete sets are combined across all updates.
    ds.merge_from(u.ds);
  }
  normalize_slices(slices);
  Encoder enc;
  write_update(enc, slices, ds);
  return enc.take();
}

Result<Bytes> diff_update(ByteView update, const StateVector& sv) {
  auto r = decode_update(update);
  if (!r.ok()) return r.status();
  SliceMap slices;
  for (const auto& [client, list] : r->structs) {
    auto known = sv.find(client);
    // A client missing from the state vector is sent from clock 0.
    uint64_t from = known == sv.end() ? 0 : known->second;
    for (const auto& item : list) {
      // With from = 10, a struct at clock 4 of length 6 ends at 10 and is skipped, while one at
      // clock 8 of length 5 is sent from offset 2.
      if (item->id.clock + item->len <= from) continue;
      uint64_t offset = from > item->id.clock ? from - item->id.clock : 0;
      // Partly known content that cannot be split is left out.
      if (offset > 0 && item->kind == StructKind::Item && !item->content.mergeable()) continue;
      slices[client].push_back(slice_of(*item, offset));
    }
  }
  normalize_slices(slices);
  Encoder enc;
  // The whole delete set is sent, whatever the state vector holds.
  write_update(enc, slices, r->ds);
  return enc.take();
}

Result<StateVector> update_state_vector(ByteView update) {
  auto r = decode_update(update);
  if (!r.ok()) return r.status();
  StateVector sv;
  for (const auto& [client, list] : r->structs) {
    uint64_t end = 0;
    for (const auto& item : list) {
      // Counting stops at the first gap, so structs at [0,4) and [6,8) give 4.
      if (item->id.clock > end) break;
      end = std::max(end, item->id.clock + item->len);
    }
    // A client whose structs do not start at clock 0 gets no entry.
    if (end > 0) sv[client] = end;
  }
  return sv;
}

}  // namespace vantrel::crdt
