// Marks: characters of a flat document's kept text, each with its byte offset there, so that the
// offset of an item far from the last edit is counted from a mark a few items to its left instead
// of from the start of the text. Edits move the marks behind them: the marks sit in blocks of a
// few dozen, and an edit adds its shift to the blocks behind it through running sums over the
// blocks, so it costs the blocks it lands in and a logarithm of the others; a mark is found by its
// character's id. A plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crdt/ids.h"

namespace vantrel::coedit {

class OffsetMarks {
 public:
  // The offset of the character `id` when it is marked.
  std::optional<std::uint64_t> find(const crdt::ID& id) const;
  // The mark with the greatest offset at or before `offset`, if any: where a search for the
  // character at that offset may start.
  std::optional<std::pair<crdt::ID, std::uint64_t>> at_or_before(std::uint64_t offset) const;
  // Marks `id` at `offset` (moving its mark if it has one).
  void add(const crdt::ID& id, std::uint64_t offset);
  // Bytes [start, start + old_len) of the text became new_len bytes: the marks inside go, those
  // after move with the tail.
  void replace(std::uint64_t start, std::uint64_t old_len, std::uint64_t new_len);
  std::size_t size() const { return where_.size(); }
  bool empty() const { return where_.empty(); }
  // Blocks that replace() has looked at so far: its work, whatever the marks behind the edit.
  std::uint64_t blocks_visited() const { return blocks_visited_; }

 private:
  struct Mark {
    crdt::ID id;
    std::uint64_t offset = 0;  // before the block's shift (modulo 2^64)
  };
  struct Block {
    std::uint64_t shift = 0;  // the part of its shift not in moved_
    std::size_t index = 0;    // in blocks_, once numbered (index_of)
    std::vector<Mark> marks;  // ascending offsets, never empty
  };
  struct IdHash {
    std::size_t operator()(const crdt::ID& id) const {
      return std::size_t(id.client * 0x9E3779B97F4A7C15ULL ^ id.clock);
    }
  };
  static constexpr std::size_t kBlockMarks = 64;  // a block splits past twice as many

  void remove(const crdt::ID& id, Block* b);
  // The shift of block i, and the offsets of its first and last marks.
  std::uint64_t shift(std::size_t i) const;
  std::uint64_t first(std::size_t i) const { return blocks_[i]->marks.front().offset + shift(i); }
  std::uint64_t last(std::size_t i) const { return blocks_[i]->marks.back().offset + shift(i); }
  // Adds `delta` to the shift of blocks i and after.
  void shift_from(std::size_t i, std::uint64_t delta);
  // moved_ from running sums to what each block adds to itself and those after it, and back:
  // linear, for blocks added or taken out.
  void to_differences();
  void to_sums();
  // The blocks from `from` on moved: numbered again when next asked for (a run of splits and
  // emptied blocks numbers them once).
  void renumber(std::size_t from);
  std::size_t index_of(const Block& b) const;
  // The first block whose last mark is at or after `offset` (blocks_.size() when none).
  std::size_t block_at(std::uint64_t offset) const;

  std::vector<std::unique_ptr<Block>> blocks_;  // ascending
  // What edits added to the shifts of blocks, as running sums (a Fenwick tree, 1-based): the
  // shift of block i adds moved_ summed over the prefix up to i + 1.
  std::vector<std::uint64_t> moved_;
  std::unordered_map<crdt::ID, Block*, IdHash> where_;
  mutable std::size_t numbered_ = 0;  // blocks before it hold their index
  std::uint64_t blocks_visited_ = 0;
};

}  // namespace vantrel::coedit
