// SharedText: the text of a struct, as a slice (offset, length) of a reference-counted buffer
// that the pieces of a split share.
//
// Splitting a struct's text copies nothing and keeps no buffer per piece: the pieces of one text
// hold it once between them, however often it is split. The bytes a slice covers never change. A
// text that alone holds its buffer and ends where the buffer's written bytes end grows in place,
// so a run typed a character at a time appends as a string does. Copies share the buffer (one
// atomic count); one thread at a time may change a SharedText object.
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
  // Copies the bytes into a buffer of their own.
  explicit SharedText(std::string_view s);
  SharedText(const SharedText& o) noexcept : buf_(o.buf_), off_(o.off_), len_(o.len_) {
    if (buf_) buf_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : buf_(o.buf_), off_(o.off_), len_(o.len_) {
    o.buf_ = nullptr;
    o.off_ = o.len_ = 0;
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
    return buf_ ? std::string_view(buf_->bytes() + off_, len_) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::string string() const { return std::string(view()); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // The bytes from `from` on, sharing this text's buffer.
  SharedText tail(size_t from) const;
  // Keeps the first `n` bytes; the buffer stays shared with the other pieces.
  void truncate(size_t n);
  // Appends `s`. Pieces of one buffer joined again in order only widen the slice.
  void append(const SharedText& s);
  void append(std::string_view s);

  // What the text accounts for on the heap: its own bytes, and a buffer's header and the
  // allocator's for each piece (so the pieces of a text count about what their buffer takes).
  uint64_t memory() const;

  void swap(SharedText& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(off_, o.off_);
    std::swap(len_, o.len_);
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

 private:
  struct Buffer {
    std::atomic<uint64_t> refs{1};
    size_t used = 0;  // bytes written; nothing past them belongs to a slice
    size_t capacity = 0;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    static Buffer* make(size_t capacity);
  };
  void release() noexcept;

  Buffer* buf_ = nullptr;
  size_t off_ = 0;
  size_t len_ = 0;
};

inline uint64_t heap_bytes(const SharedText& s) {
  return s.memory();
}

}  // namespace vantrel::crdt
