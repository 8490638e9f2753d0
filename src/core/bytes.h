// Bytes: an immutable, reference-counted byte buffer with cheap slices; BytesBuilder: a growable
// buffer that freezes into Bytes without copying.
//
// Bodies, chunks and ranges pass as Bytes: copying or slicing shares the storage (one atomic
// reference count), and the bytes never change once frozen, so any thread may read a Bytes it
// holds. A Bytes object itself is a value: one thread at a time may assign to it. The storage goes
// when the last Bytes that views it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

class Bytes {
 public:
  // Empty; allocates nothing.
  Bytes() = default;

  // Takes the buffer over without copying its bytes.
  explicit Bytes(std::string s);
  explicit Bytes(std::vector<std::uint8_t> v);

  // Copies the bytes.
  static Bytes copy_of(std::span<const std::uint8_t> data);
  static Bytes copy_of(std::string_view data);

  // Views [data, data + size) kept alive by owner (any storage: a mapped file, a library buffer).
  static Bytes from_owner(std::shared_ptr<const void> owner, const std::uint8_t* data,
                          std::size_t size);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // The bytes [offset, offset + len) sharing this storage. Both ends are clamped to size(), so an
  // offset past the end gives an empty slice and an overlong len stops at the end.
  Bytes slice(std::size_t offset, std::size_t len) const;
  // The bytes from offset to the end (clamped).
  Bytes slice_from(std::size_t offset) const;

  // Equal contents (not identity).
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A growable buffer for results built from many pieces. One owner, one thread at a time.
class BytesBuilder {
 public:
  BytesBuilder() = default;
  explicit BytesBuilder(std::size_t reserve) { buf_.reserve(reserve); }

  void reserve(std::size_t n) { buf_.reserve(n); }
  // Grows with zero bytes or shrinks; with data() this lets a writer fill a buffer of exact size.
  void resize(std::size_t n) { buf_.resize(n); }
  void append(std::span<const std::uint8_t> data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  void append(std::string_view data) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    buf_.insert(buf_.end(), p, p + data.size());
  }
  void append(const Bytes& data) { append(data.span()); }
  void push_back(std::uint8_t b) { buf_.push_back(b); }

  std::uint8_t* data() { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }

  // Hands the buffer to a Bytes without copying; the builder is left empty.
  Bytes freeze() &&;

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace vantrel
