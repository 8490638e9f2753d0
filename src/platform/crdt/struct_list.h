// One client's structs in clock order: a sequence of owning pointers that reads like a vector
// (indexes, random-access iterators) but keeps them in blocks of a fixed size, each a ring.
// Every block but the last is full, so an index is a block and a place in it. Putting in or
// taking out one struct moves at most a block's worth of pointers plus one pointer per later
// block (each later block hands its first to the block before it), so a long list does not move
// its whole tail for one change.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel::crdt {

template <class T>
class BlockList {
 public:
  using value_type = std::unique_ptr<T>;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;

  static constexpr size_t kBlockShift = 12;
  static constexpr size_t kBlock = size_t(1) << kBlockShift;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::unique_ptr<T>;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using List = std::conditional_t<Const, const BlockList, BlockList>;

    Iter() = default;
    Iter(List* l, size_t i) : l_(l), i_(i) {}
    operator Iter<true>() const { return Iter<true>(l_, i_); }  // NOLINT: as a vector's

    reference operator*() const { return (*l_)[i_]; }
    pointer operator->() const { return &(*l_)[i_]; }
    reference operator[](difference_type n) const { return (*l_)[size_t(difference_type(i_) + n)]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) { return Iter(l_, i_++); }
    Iter& operator--() {
      --i_;
      return *this;
    }
    Iter operator--(int) { return Iter(l_, i_--); }
    Iter& operator+=(difference_type n) {
      i_ = size_t(difference_type(i_) + n);
      return *this;
    }
    Iter& operator-=(difference_type n) { return *this += -n; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }
    size_t index() const { return i_; }

   private:
    List* l_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  BlockList() = default;
  BlockList(BlockList&& o) noexcept : blocks_(std::move(o.blocks_)), size_(o.size_) { o.size_ = 0; }
  BlockList& operator=(BlockList&& o) noexcept {
    if (this != &o) {
      blocks_ = std::move(o.blocks_);
      size_ = o.size_;
      o.size_ = 0;
    }
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  reference operator[](size_t i) { return blocks_[i >> kBlockShift].at(i & (kBlock - 1)); }
  const_reference operator[](size_t i) const {
    return blocks_[i >> kBlockShift].at(i & (kBlock - 1));
  }
  reference front() { return (*this)[0]; }
  const_reference front() const { return (*this)[0]; }
  reference back() { return (*this)[size_ - 1]; }
  const_reference back() const { return (*this)[size_ - 1]; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  // Pointer slots held, used or not (a vector's capacity).
  size_t capacity() const {
    size_t n = 0;
    for (const Block& b : blocks_)
      n += b.cap;
    return n;
  }

  // About the pointers one erase or insert moves.
  size_t moves_per_erase() const { return kBlock / 2 + blocks_.size(); }

  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  void reserve(size_t) {}

  template <class... Args>
  reference emplace_back(Args&&... args) {
    Block& b = room_at_end();
    ++size_;
    reference slot = b.at(b.count);
    slot = value_type(std::forward<Args>(args)...);
    ++b.count;
    return slot;
  }
  void push_back(value_type v) { emplace_back(std::move(v)); }
  void pop_back() {
    Block& b = blocks_.back();
    b.at(b.count - 1).reset();
    --b.count;
    --size_;
    if (b.count == 0) blocks_.pop_back();
  }

  // Puts `v` at `pos`; what stood there and after moves up by one.
  iterator insert(const_iterator pos, value_type v) {
    const size_t i = pos.index();
    room_at_end();
    ++size_;
    size_t bi = i >> kBlockShift;
    // From the last block back, each block takes the last of the one before it at its front.
    for (size_t k = blocks_.size() - 1; k > bi; --k) {
      Block& into = blocks_[k];
      Block& from = blocks_[k - 1];
      into.head = (into.head - 1) & (into.cap - 1);
      into.at(0) = std::move(from.at(from.count - 1));
      ++into.count;
      --from.count;
    }
    Block& b = blocks_[bi];
    for (size_t j = b.count; j > (i & (kBlock - 1)); --j)
      b.at(j) = std::move(b.at(j - 1));
    b.at(i & (kBlock - 1)) = std::move(v);
    ++b.count;
    return iterator(this, i);
  }
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t i = pos.index();
    if (i == size_) {
      for (; first != last; ++first)
        push_back(std::move(*first));
      return iterator(this, i);
    }
    BlockList tail;
    for (size_t j = i; j < size_; ++j)
      tail.push_back(std::move((*this)[j]));
    truncate(i);
    for (; first != last; ++first)
      push_back(std::move(*first));
    for (auto& p : tail)
      push_back(std::move(p));
    return iterator(this, i);
  }
  // Takes out the struct at `pos`; what stood after it moves down by one.
  iterator erase(const_iterator pos) {
    const size_t i = pos.index();
    const size_t bi = i >> kBlockShift;
    Block& b = blocks_[bi];
    for (size_t j = i & (kBlock - 1); j + 1 < b.count; ++j)
      b.at(j) = std::move(b.at(j + 1));
    b.at(b.count - 1).reset();
    --b.count;
    // From this block on, each block takes the first of the one after it at its end.
    for (size_t k = bi; k + 1 < blocks_.size(); ++k) {
      Block& into = blocks_[k];
      Block& from = blocks_[k + 1];
      into.at(into.count) = std::move(from.at(0));
      ++into.count;
      from.head = (from.head + 1) & (from.cap - 1);
      --from.count;
    }
    Block& last = blocks_.back();
    --size_;
    if (last.count == 0) blocks_.pop_back();
    return iterator(this, i);
  }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t a = first.index();
    const size_t b = last.index();
    if (a == b) return iterator(this, a);
    if (b - a == 1) return erase(first);
    size_t out = a;
    for (size_t in = b; in < size_; ++in, ++out)
      (*this)[out] = std::move((*this)[in]);
    truncate(out);
    return iterator(this, a);
  }
  void resize(size_t n) {
    if (n <= size_) {
      truncate(n);
      return;
    }
    while (size_ < n)
      emplace_back();
  }

 private:
  struct Block {
    std::unique_ptr<value_type[]> slots;
    uint32_t head = 0;
    uint32_t count = 0;
    uint32_t cap = 0;
    value_type& at(size_t j) const { return slots[(head + j) & (cap - 1)]; }
  };

  // The last block, with room for one more at its end.
  Block& room_at_end() {
    if (!blocks_.empty()) {
      Block& b = blocks_.back();
      if (b.count < b.cap) return b;
      if (b.cap < kBlock) {
        // Only a list's one block grows: later blocks start full size.
        auto slots = std::make_unique<value_type[]>(size_t(b.cap) * 2);
        for (size_t j = 0; j < b.count; ++j)
          slots[j] = std::move(b.at(j));
        b.slots = std::move(slots);
        b.head = 0;
        b.cap *= 2;
        return b;
      }
    }
    Block nb;
    nb.cap = blocks_.empty() ? 4 : uint32_t(kBlock);
    nb.slots = std::make_unique<value_type[]>(nb.cap);
    blocks_.push_back(std::move(nb));
    return blocks_.back();
  }
  void truncate(size_t n) {
    while (size_ > n)
      pop_back();
  }

  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace vantrel::crdt
