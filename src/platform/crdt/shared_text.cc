#include "platform/crdt/shared_text.h"

#include <cstring>
#include <new>

namespace vantrel::crdt {

SharedText::Buffer* SharedText::Buffer::make(size_t capacity) {
  void* p = ::operator new(sizeof(Buffer) + capacity);
  Buffer* b = new (p) Buffer();
  b->capacity = capacity;
  return b;
}

void SharedText::release() noexcept {
  if (buf_ && buf_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    buf_->~Buffer();
    ::operator delete(buf_);
  }
  buf_ = nullptr;
  rep_.small.len = 0;
}

void SharedText::set_inline(std::string_view s) noexcept {
  // Read before the bytes it may view are written over.
  Small small = {{}, uint8_t(s.size())};
  if (!s.empty()) std::memcpy(small.bytes, s.data(), s.size());
  release();
  rep_.small = small;
}

SharedText::SharedText(std::string_view s) {
  if (s.size() <= kInline) {
    set_inline(s);
    return;
  }
  buf_ = Buffer::make(s.size());
  std::memcpy(buf_->bytes(), s.data(), s.size());
  buf_->used.store(s.size(), std::memory_order_relaxed);
  rep_.slice = {0, s.size()};
}

bool SharedText::shares(size_t n) const {
  return buf_ && n > kInline && n >= buf_->capacity / kShareFraction;
}

SharedText SharedText::tail(size_t from) const {
  const size_t len = size();
  if (from >= len) return SharedText();
  if (!shares(len - from)) return SharedText(view().substr(from));
  SharedText t(*this);
  t.rep_.slice = {rep_.slice.off + from, len - from};
  return t;
}

void SharedText::truncate(size_t n) {
  if (n >= size()) return;
  if (shares(n))
    rep_.slice.len = n;
  else if (n <= kInline)
    set_inline(view().substr(0, n));
  else
    SharedText(view().substr(0, n)).swap(*this);
}

void SharedText::append(std::string_view s) {
  if (s.empty()) return;
  const size_t len = size();
  if (!buf_ && len + s.size() <= kInline) {
    char bytes[kInline];
    std::memcpy(bytes, rep_.small.bytes, len);
    std::memcpy(bytes + len, s.data(), s.size());
    set_inline(std::string_view(bytes, len + s.size()));
    return;
  }
  if (buf_) {
    // Whether or not other pieces share the buffer, none covers a byte past its written end: a
    // text that ends there claims the room after it and writes into it. Claimed by exchange, as
    // copies of one slice on other threads could both try.
    size_t end = rep_.slice.off + len;
    if (end + s.size() <= buf_->capacity &&
        buf_->used.compare_exchange_strong(end, end + s.size(), std::memory_order_acq_rel)) {
      std::memcpy(buf_->bytes() + end, s.data(), s.size());
      rep_.slice.len += s.size();
      return;
    }
  }
  // Half again what it holds, so a run that keeps growing copies each byte a few times. `s` may
  // view the old bytes: it is read before they go.
  const size_t need = len + s.size();
  Buffer* b = Buffer::make(len == 0 ? need : need + need / 2);
  if (len) std::memcpy(b->bytes(), view().data(), len);
  std::memcpy(b->bytes() + len, s.data(), s.size());
  b->used.store(need, std::memory_order_relaxed);
  release();
  buf_ = b;
  rep_.slice = {0, need};
}

void SharedText::append(const SharedText& s) {
  if (buf_ && s.buf_ == buf_ && rep_.slice.off + rep_.slice.len == s.rep_.slice.off) {
    rep_.slice.len += s.rep_.slice.len;
    return;
  }
  if (empty()) {
    *this = s;
    return;
  }
  append(s.view());
}

uint64_t SharedText::memory() const {
  return buf_ ? rep_.slice.len + sizeof(Buffer) + 16 : 0;
}

}  // namespace vantrel::crdt
