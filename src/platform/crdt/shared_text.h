// SharedText: the text of a struct, as a slice (offset, length) of a reference-counted buffer
// that the pieces of a split share.
//
// Splitting a struct's text keeps no buffer per piece: the pieces share the text's buffer while
// each covers at least a quarter of it, and a smaller piece takes a copy of its bytes, so a buffer
// lives only while its pieces cover a good part of it (what survives deletions, or is left beside
// a copy, pins no much larger buffer) and each byte is copied a few times however often its text
// is split. The bytes a slice covers never change. A text that ends where the buffer's written
// bytes end grows in place, whether or not other pieces share the buffer, so a run typed a
// character at a time appends as a string does, also after an edit inside it split it. A text of
// a few bytes lives inside the object. Copies share the buffer (one atomic count); one thread at a
// time may change a SharedText object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::crdt {

class SharedText {
 public:
  SharedText() = default;
  // Copies the bytes (into a buffer of their own unless they fit inside).
  explicit SharedText(std::string_view s);
  SharedText(const SharedText& o) noexcept : buf_(o.buf_), rep_(o.rep_) {
    if (buf_) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : buf_(o.buf_), rep_(o.rep_) {
    o.buf_ = nullptr;
    o.rep_.small.len = 0;
  }
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText(o).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText(std::move(o)).swap(*this);
    return *this;
  }
  SharedText& operator=(std::string_view s) {
    SharedText(s).swap(*this);
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const {
    return buf_ ? std::string_view(buf_->bytes() + rep_.slice.off, rep_.slice.len)
                : std::string_view(rep_.small.bytes, rep_.small.len);
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::string string() const { return std::string(view()); }
  size_t size() const { return buf_ ? rep_.slice.len : rep_.small.len; }
  bool empty() const { return size() == 0; }

  // The bytes from `from` on, sharing this text's buffer (copied instead when they are a few, or
  // a small part of the buffer).
  SharedText tail(size_t from) const;
  // Keeps the first `n` bytes; the buffer stays shared with the other pieces (copied out instead
  // when they are a few, or a small part of the buffer).
  void truncate(size_t n);
  // Appends `s`. Pieces of one buffer joined again in order only widen the slice.
  void append(const SharedText& s);
  void append(std::string_view s);

  // What the text accounts for on the heap: its own bytes, and a buffer's header and the
  // allocator's for each piece (so the pieces of a text count about what their buffer takes).
  uint64_t memory() const;

  void swap(SharedText& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(rep_, o.rep_);
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  struct Buffer {
    std::atomic<uint64_t> refs{1};
    std::atomic<size_t> used{0};  // bytes written; nothing past them belongs to a slice
    size_t capacity = 0;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    static Buffer* make(size_t capacity);
  };
  void release() noexcept;
  // Whether a piece of `n` bytes of this text keeps sharing its buffer.
  bool shares(size_t n) const;
  // Holds `s`, which fits inside, instead of a slice of the buffer.
  void set_inline(std::string_view s) noexcept;

  // A text of at most kInline bytes has no buffer (buf_ is null): it keeps its bytes in the room
  // a slice's offset and length take.
  static constexpr size_t kInline = 2 * sizeof(size_t) - 1;
  // A piece shares its buffer only while it covers at least this part of it.
  static constexpr size_t kShareFraction = 4;
  struct Slice {
    size_t off;
    size_t len;
  };
  struct Small {
    char bytes[kInline];
    uint8_t len;
  };
  union Rep {
    Slice slice;
    Small small = {{}, 0};
  };
  Buffer* buf_ = nullptr;
  Rep rep_;
};

inline uint64_t heap_bytes(const SharedText& s) {
  return s.memory();
}

}  // namespace vantrel::crdt
