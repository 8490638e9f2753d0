#include "coedit/offset_marks.h"

#include <algorithm>
#include <iterator>

namespace vantrel::coedit {

std::optional<std::uint64_t> OffsetMarks::find(const crdt::ID& id) const {
  auto w = where_.find(id);
  if (w == where_.end()) return std::nullopt;
  const Block& b = *w->second;
  for (const Mark& m : b.marks)
    if (m.id == id) return m.offset + b.shift;
  return std::nullopt;  // unreachable: every mark the map names is in its block
}

std::size_t OffsetMarks::block_at(std::uint64_t offset) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                 [&](const auto& b) { return b->last() < offset; });
  return std::size_t(it - blocks_.begin());
}

void OffsetMarks::remove(const crdt::ID& id, Block* b) {
  std::erase_if(b->marks, [&](const Mark& m) { return m.id == id; });
  where_.erase(id);
  if (b->marks.empty())
    std::erase_if(blocks_, [&](const std::unique_ptr<Block>& p) { return p.get() == b; });
}

void OffsetMarks::add(const crdt::ID& id, std::uint64_t offset) {
  if (auto w = where_.find(id); w != where_.end()) remove(id, w->second);
  std::size_t i = block_at(offset);
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    i = 0;
  } else if (i == blocks_.size()) {
    i = blocks_.size() - 1;
  }
  Block& b = *blocks_[i];
  auto at = std::partition_point(b.marks.begin(), b.marks.end(),
                                 [&](const Mark& m) { return m.offset + b.shift <= offset; });
  b.marks.insert(at, Mark{id, offset - b.shift});
  where_[id] = &b;
  if (b.marks.size() <= 2 * kBlockMarks) return;
  // Split in halves; the second half moves to a block of its own with the same shift.
  auto half = std::make_unique<Block>();
  half->shift = b.shift;
  half->marks.assign(b.marks.begin() + std::ptrdiff_t(kBlockMarks), b.marks.end());
  b.marks.resize(kBlockMarks);
  for (const Mark& m : half->marks)
    where_[m.id] = half.get();
  blocks_.insert(blocks_.begin() + std::ptrdiff_t(i) + 1, std::move(half));
}

void OffsetMarks::replace(std::uint64_t start, std::uint64_t old_len, std::uint64_t new_len) {
  const std::uint64_t end = start + old_len;
  const std::uint64_t delta = new_len - old_len;  // modulo 2^64, as the offsets shift
  bool emptied = false;
  for (std::size_t i = block_at(start); i < blocks_.size(); ++i) {
    Block& b = *blocks_[i];
    if (b.first() >= end) {
      b.shift += delta;
      continue;
    }
    std::erase_if(b.marks, [&](Mark& m) {
      const std::uint64_t at = m.offset + b.shift;
      if (at < start) return false;
      if (at < end) {
        where_.erase(m.id);
        return true;
      }
      m.offset += delta;
      return false;
    });
    emptied = emptied || b.marks.empty();
  }
  if (emptied) std::erase_if(blocks_, [](const auto& b) { return b->marks.empty(); });
}

}  // namespace vantrel::coedit
