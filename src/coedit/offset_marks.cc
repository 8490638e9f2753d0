#include "coedit/offset_marks.h"

#include <algorithm>
#include <iterator>

namespace vantrel::coedit {

std::optional<std::uint64_t> OffsetMarks::find(const crdt::ID& id) const {
  auto w = where_.find(id);
  if (w == where_.end()) return std::nullopt;
  const Block& b = *w->second;
  for (const Mark& m : b.marks)
    if (m.id == id) return m.offset + shift(b.index);
  return std::nullopt;  // unreachable: every mark the map names is in its block
}

std::uint64_t OffsetMarks::shift(std::size_t i) const {
  std::uint64_t s = blocks_[i]->shift;
  for (std::size_t k = i + 1; k > 0; k &= k - 1)
    s += moved_[k - 1];
  return s;
}

void OffsetMarks::shift_from(std::size_t i, std::uint64_t delta) {
  for (std::size_t k = i + 1; k <= moved_.size(); k += k & (~k + 1))
    moved_[k - 1] += delta;
}

void OffsetMarks::fold_shifts() {
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    blocks_[i]->shift = shift(i);
  std::fill(moved_.begin(), moved_.end(), 0);
}

void OffsetMarks::renumber() {
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    blocks_[i]->index = i;
  moved_.assign(blocks_.size(), 0);
}

std::size_t OffsetMarks::block_at(std::uint64_t offset) const {
  std::size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (last(mid) < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

std::optional<std::pair<crdt::ID, std::uint64_t>> OffsetMarks::at_or_before(
    std::uint64_t offset) const {
  if (blocks_.empty()) return std::nullopt;
  std::size_t i = std::min(block_at(offset), blocks_.size() - 1);
  if (first(i) > offset) {
    if (i == 0) return std::nullopt;
    --i;
  }
  const Block& b = *blocks_[i];
  const std::uint64_t s = shift(i);
  auto at = std::partition_point(b.marks.begin(), b.marks.end(),
                                 [&](const Mark& m) { return m.offset + s <= offset; });
  --at;  // the block's first mark is at or before the offset
  return std::pair{at->id, at->offset + s};
}

void OffsetMarks::remove(const crdt::ID& id, Block* b) {
  std::erase_if(b->marks, [&](const Mark& m) { return m.id == id; });
  where_.erase(id);
  if (!b->marks.empty()) return;
  fold_shifts();
  blocks_.erase(blocks_.begin() + std::ptrdiff_t(b->index));
  renumber();
}

void OffsetMarks::add(const crdt::ID& id, std::uint64_t offset) {
  if (auto w = where_.find(id); w != where_.end()) remove(id, w->second);
  std::size_t i = block_at(offset);
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    renumber();
    i = 0;
  } else if (i == blocks_.size()) {
    i = blocks_.size() - 1;
  }
  Block& b = *blocks_[i];
  const std::uint64_t s = shift(i);
  auto at = std::partition_point(b.marks.begin(), b.marks.end(),
                                 [&](const Mark& m) { return m.offset + s <= offset; });
  b.marks.insert(at, Mark{id, offset - s});
  where_[id] = &b;
  if (b.marks.size() <= 2 * kBlockMarks) return;
  // Split in halves; the second half moves to a block of its own with the same shift.
  fold_shifts();
  auto half = std::make_unique<Block>();
  half->shift = b.shift;
  half->marks.assign(b.marks.begin() + std::ptrdiff_t(kBlockMarks), b.marks.end());
  b.marks.resize(kBlockMarks);
  for (const Mark& m : half->marks)
    where_[m.id] = half.get();
  blocks_.insert(blocks_.begin() + std::ptrdiff_t(i) + 1, std::move(half));
  renumber();
}

void OffsetMarks::replace(std::uint64_t start, std::uint64_t old_len, std::uint64_t new_len) {
  const std::uint64_t end = start + old_len;
  const std::uint64_t delta = new_len - old_len;  // modulo 2^64, as the offsets shift
  bool emptied = false;
  // The blocks the edit lands in move mark by mark; from the first block wholly behind it on,
  // every block moves by the same shift.
  for (std::size_t i = block_at(start); i < blocks_.size(); ++i) {
    ++blocks_visited_;
    if (first(i) >= end) {
      shift_from(i, delta);
      break;
    }
    Block& b = *blocks_[i];
    const std::uint64_t s = shift(i);
    std::erase_if(b.marks, [&](Mark& m) {
      const std::uint64_t at = m.offset + s;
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
  if (!emptied) return;
  fold_shifts();
  std::erase_if(blocks_, [](const auto& b) { return b->marks.empty(); });
  renumber();
}

}  // namespace vantrel::coedit
