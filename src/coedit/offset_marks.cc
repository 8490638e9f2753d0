#include "coedit/offset_marks.h"

#include <algorithm>
#include <iterator>

namespace vantrel::coedit {

std::optional<std::uint64_t> OffsetMarks::find(const crdt::ID& id) const {
  auto w = where_.find(id);
  if (w == where_.end()) return std::nullopt;
  const Block& b = *w->second;
  for (const Mark& m : b.marks)
    if (m.id == id) return m.offset + shift(index_of(b));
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

void OffsetMarks::to_differences() {
  const std::size_t n = moved_.size();
  for (std::size_t k = n; k > 0; --k) {
    const std::size_t up = k + (k & (~k + 1));
    if (up <= n) moved_[up - 1] -= moved_[k - 1];
  }
}

void OffsetMarks::to_sums() {
  const std::size_t n = moved_.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const std::size_t up = k + (k & (~k + 1));
    if (up <= n) moved_[up - 1] += moved_[k - 1];
  }
}

void OffsetMarks::renumber(std::size_t from) {
  numbered_ = std::min(numbered_, from);
}

std::size_t OffsetMarks::index_of(const Block& b) const {
  for (; numbered_ < blocks_.size(); ++numbered_)
    blocks_[numbered_]->index = numbered_;
  return b.index;
}

std::size_t OffsetMarks::block_at(std::uint64_t offset) const {
  // Down the running sums: each step adds one node to the prefix it has summed so far, so a
  // block's shift is read in one probe.
  const std::size_t n = blocks_.size();
  std::size_t at = 0;  // blocks before `at` end before the offset
  std::uint64_t sum = 0;
  std::size_t step = 1;
  while (step * 2 <= n)
    step *= 2;
  for (; step > 0; step /= 2) {
    const std::size_t next = at + step;
    if (next > n) continue;
    const Block& b = *blocks_[next - 1];
    if (b.marks.back().offset + b.shift + sum + moved_[next - 1] < offset) {
      at = next;
      sum += moved_[next - 1];
    }
  }
  return at;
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
  // The blocks after it keep their shift: the difference it added passes to the next one.
  const std::size_t i = index_of(*b);
  to_differences();
  if (i + 1 < moved_.size()) moved_[i + 1] += moved_[i];
  moved_.erase(moved_.begin() + std::ptrdiff_t(i));
  blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
  to_sums();
  renumber(i);
}

void OffsetMarks::add(const crdt::ID& id, std::uint64_t offset) {
  if (auto w = where_.find(id); w != where_.end()) remove(id, w->second);
  std::size_t i = block_at(offset);
  if (blocks_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    moved_.assign(1, 0);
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
  // Split in halves; the second half moves to a block of its own with the same shift (its own
  // part as the first's, and no difference of its own in the running sums).
  auto half = std::make_unique<Block>();
  half->shift = b.shift;
  half->marks.assign(b.marks.begin() + std::ptrdiff_t(kBlockMarks), b.marks.end());
  b.marks.resize(kBlockMarks);
  for (const Mark& m : half->marks)
    where_[m.id] = half.get();
  to_differences();
  moved_.insert(moved_.begin() + std::ptrdiff_t(i) + 1, 0);
  blocks_.insert(blocks_.begin() + std::ptrdiff_t(i) + 1, std::move(half));
  to_sums();
  renumber(i + 1);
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
  // Emptied blocks go; the differences they added pass to the next block kept.
  to_differences();
  std::size_t kept = 0, from = blocks_.size();
  std::uint64_t carried = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (blocks_[i]->marks.empty()) {
      carried += moved_[i];
      from = std::min(from, i);
      continue;
    }
    moved_[kept] = moved_[i] + carried;
    carried = 0;
    blocks_[kept++] = std::move(blocks_[i]);
  }
  blocks_.resize(kept);
  moved_.resize(kept);
  to_sums();
  renumber(from);
}

}  // namespace vantrel::coedit
