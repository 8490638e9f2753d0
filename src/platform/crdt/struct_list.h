// One client's structs in clock order: a sequence of owning pointers that reads like a vector
// (indexes, random-access iterators). Up to a block's worth it is a vector; past that it keeps
// them in blocks of a fixed size, each a ring, every block but the last full, so an index is a
// block and a place in it. Putting in or taking out one struct then moves at most a block's worth
// of pointers plus one pointer per later block (each later block hands its first to the block
// before it), so a long list does not move its whole tail for one change.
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
  BlockList(BlockList&&) noexcept = default;
  BlockList& operator=(BlockList&&) noexcept = default;

  size_t size() const { return big_ ? big_->size : small_.size(); }
  bool empty() const { return size() == 0; }
  reference operator[](size_t i) { return big_ ? big_->at(i) : small_[i]; }
  const_reference operator[](size_t i) const { return big_ ? big_->at(i) : small_[i]; }
  reference front() { return (*this)[0]; }
  const_reference front() const { return (*this)[0]; }
  reference back() { return (*this)[size() - 1]; }
  const_reference back() const { return (*this)[size() - 1]; }
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  // Pointer slots held, used or not (a vector's capacity).
  size_t capacity() const { return big_ ? big_->blocks.size() * kBlock : small_.capacity(); }
  // About the pointers one erase or insert moves: for a list in blocks half a block and one a
  // later block, for one vector half of it.
  size_t moves_per_erase() const { return big_ ? kBlock / 2 + big_->blocks.size() : size(); }

  void clear() {
    small_.clear();
    big_.reset();
  }
  void reserve(size_t n) {
    if (!big_) small_.reserve(std::min(n, kBlock));
  }

  template <class... Args>
  reference emplace_back(Args&&... args) {
    if (!big_ && small_.size() < kBlock) return small_.emplace_back(std::forward<Args>(args)...);
    return blocks().push_back(value_type(std::forward<Args>(args)...));
  }
  void push_back(value_type v) { emplace_back(std::move(v)); }
  void pop_back() {
    if (big_)
      big_->pop_back();
    else
      small_.pop_back();
  }

  // Puts `v` at `pos`; what stood there and after moves up by one.
  iterator insert(const_iterator pos, value_type v) {
    const size_t i = pos.index();
    if (!big_ && small_.size() < kBlock)
      small_.insert(small_.begin() + std::ptrdiff_t(i), std::move(v));
    else
      blocks().insert(i, std::move(v));
    return iterator(this, i);
  }
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t i = pos.index();
    if (!big_ && small_.size() + size_t(std::distance(first, last)) <= kBlock) {
      small_.insert(small_.begin() + std::ptrdiff_t(i), std::make_move_iterator(first),
                    std::make_move_iterator(last));
      return iterator(this, i);
    }
    std::vector<value_type> tail;
    for (size_t j = i; j < size(); ++j)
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
    if (big_)
      big_->erase(i);
    else
      small_.erase(small_.begin() + std::ptrdiff_t(i));
    return iterator(this, i);
  }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t a = first.index();
    const size_t b = last.index();
    if (!big_) {
      small_.erase(small_.begin() + std::ptrdiff_t(a), small_.begin() + std::ptrdiff_t(b));
      return iterator(this, a);
    }
    if (b - a == 1) return erase(first);
    size_t out = a;
    for (size_t in = b; in < size(); ++in, ++out)
      (*this)[out] = std::move((*this)[in]);
    truncate(out);
    return iterator(this, a);
  }
  // Sorts by `less`, keeping equal ones in their order. A list in blocks is sorted as one
  // vector of its pointers and put back: a sort through the blocks' indexes costs several times
  // more.
  template <class Less>
  void stable_sort(Less less) {
    if (!big_) {
      std::stable_sort(small_.begin(), small_.end(), less);
      return;
    }
    std::vector<value_type> all;
    all.reserve(size());
    for (Block& b : big_->blocks)
      for (size_t j = 0; j < b.count; ++j)
        all.push_back(std::move(b.at(j)));
    std::stable_sort(all.begin(), all.end(), less);
    size_t i = 0;
    for (Block& b : big_->blocks)
      for (size_t j = 0; j < b.count; ++j)
        b.at(j) = std::move(all[i++]);
  }
  void resize(size_t n) {
    if (n <= size()) {
      truncate(n);
      return;
    }
    while (size() < n)
      emplace_back();
  }

 private:
  // A ring of kBlock slots.
  struct Block {
    std::unique_ptr<value_type[]> slots;
    uint32_t head = 0;
    uint32_t count = 0;
    value_type& at(size_t j) const { return slots[(head + j) & (kBlock - 1)]; }
  };
  struct Blocks {
    std::vector<Block> blocks;
    size_t size = 0;

    value_type& at(size_t i) const { return blocks[i >> kBlockShift].at(i & (kBlock - 1)); }
    // The last block, with room for one more at its end.
    Block& room_at_end() {
      if (!blocks.empty() && blocks.back().count < kBlock) return blocks.back();
      Block& b = blocks.emplace_back();
      b.slots = std::make_unique<value_type[]>(kBlock);
      return b;
    }
    reference push_back(value_type v) {
      Block& b = room_at_end();
      ++size;
      reference slot = b.at(b.count);
      slot = std::move(v);
      ++b.count;
      return slot;
    }
    void pop_back() {
      Block& b = blocks.back();
      b.at(b.count - 1).reset();
      --b.count;
      --size;
      if (b.count == 0) blocks.pop_back();
    }
    void insert(size_t i, value_type v) {
      room_at_end();
      ++size;
      const size_t bi = i >> kBlockShift;
      // From the last block back, each block takes the last of the one before it at its front.
      for (size_t k = blocks.size() - 1; k > bi; --k) {
        Block& into = blocks[k];
        Block& from = blocks[k - 1];
        into.head = (into.head - 1) & (kBlock - 1);
        into.at(0) = std::move(from.at(from.count - 1));
        ++into.count;
        --from.count;
      }
      Block& b = blocks[bi];
      for (size_t j = b.count; j > (i & (kBlock - 1)); --j)
        b.at(j) = std::move(b.at(j - 1));
      b.at(i & (kBlock - 1)) = std::move(v);
      ++b.count;
    }
    void erase(size_t i) {
      const size_t bi = i >> kBlockShift;
      Block& b = blocks[bi];
      for (size_t j = i & (kBlock - 1); j + 1 < b.count; ++j)
        b.at(j) = std::move(b.at(j + 1));
      b.at(b.count - 1).reset();
      --b.count;
      // From this block on, each block takes the first of the one after it at its end.
      for (size_t k = bi; k + 1 < blocks.size(); ++k) {
        Block& into = blocks[k];
        Block& from = blocks[k + 1];
        into.at(into.count) = std::move(from.at(0));
        ++into.count;
        from.head = (from.head + 1) & (kBlock - 1);
        --from.count;
      }
      --size;
      if (blocks.back().count == 0) blocks.pop_back();
    }
  };

  // The list in blocks, moved there from the vector the first time.
  Blocks& blocks() {
    if (!big_) {
      big_ = std::make_unique<Blocks>();
      for (auto& p : small_)
        big_->push_back(std::move(p));
      std::vector<value_type>().swap(small_);
    }
    return *big_;
  }
  void truncate(size_t n) {
    if (!big_) {
      small_.resize(std::min(n, small_.size()));
      return;
    }
    while (big_->size > n)
      big_->pop_back();
  }

  std::vector<value_type> small_;
  std::unique_ptr<Blocks> big_;
};

}  // namespace vantrel::crdt
