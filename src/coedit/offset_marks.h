// Marks: characters of a flat document's kept text, each with its byte offset there, so that the
// offset of an item far from the last edit is counted from a mark a few items to its left instead
// of from the start of the text. Edits move the marks behind them: the marks sit in blocks of a
// few dozen with one shift each, so an edit costs the number of blocks, not of marks, and a mark
// is found by its character's id. A plain value; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/crdt/ids.h"

namespace vantrel::coedit {

class OffsetMarks {
 public:
  // The offset of the character `id` when it is marked.
  std::optional<std::uint64_t> find(const crdt::ID& id) const;
  // Marks `id` at `offset` (moving its mark if it has one).
  void add(const crdt::ID& id, std::uint64_t offset);
  // Bytes [start, start + old_len) of the text became new_len bytes: the marks inside go, those
  // after move with the tail.
  void replace(std::uint64_t start, std::uint64_t old_len, std::uint64_t new_len);
  std::size_t size() const { return where_.size(); }
  bool empty() const { return where_.empty(); }

 private:
  struct Mark {
    crdt::ID id;
    std::uint64_t offset = 0;  // before the block's shift (modulo 2^64)
  };
  struct Block {
    std::uint64_t shift = 0;
    std::vector<Mark> marks;  // ascending offsets, never empty
    std::uint64_t first() const { return marks.front().offset + shift; }
    std::uint64_t last() const { return marks.back().offset + shift; }
  };
  struct IdHash {
    std::size_t operator()(const crdt::ID& id) const {
      return std::size_t(id.client * 0x9E3779B97F4A7C15ULL ^ id.clock);
    }
  };
  static constexpr std::size_t kBlockMarks = 64;  // a block splits past twice as many

  void remove(const crdt::ID& id, Block* b);
  // The first block whose last mark is at or after `offset` (blocks_.size() when none).
  std::size_t block_at(std::uint64_t offset) const;

  std::vector<std::unique_ptr<Block>> blocks_;  // ascending
  std::unordered_map<crdt::ID, Block*, IdHash> where_;
};

}  // namespace vantrel::coedit
