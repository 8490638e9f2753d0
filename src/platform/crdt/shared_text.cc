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
}

SharedText::SharedText(std::string_view s) {
  if (s.empty()) return;
  buf_ = Buffer::make(s.size());
  std::memcpy(buf_->bytes(), s.data(), s.size());
  buf_->used = len_ = s.size();
}

SharedText SharedText::tail(size_t from) const {
  SharedText t(*this);
  if (from >= len_) return SharedText();
  t.off_ += from;
  t.len_ -= from;
  return t;
}

void SharedText::truncate(size_t n) {
  if (n >= len_) return;
  if (n == 0) {
    release();
    off_ = len_ = 0;
    return;
  }
  len_ = n;
}

void SharedText::append(std::string_view s) {
  if (s.empty()) return;
  const bool at_end =
      buf_ && off_ + len_ == buf_->used && buf_->refs.load(std::memory_order_acquire) == 1;
  if (at_end && buf_->used + s.size() <= buf_->capacity) {
    std::memcpy(buf_->bytes() + off_ + len_, s.data(), s.size());
    len_ += s.size();
    buf_->used = off_ + len_;
    return;
  }
  // Half again what it holds, so a run that keeps growing copies each byte a few times. `s` may
  // view the old buffer: it is read before that goes.
  const size_t need = len_ + s.size();
  Buffer* b = Buffer::make(len_ == 0 ? need : need + need / 2);
  if (len_) std::memcpy(b->bytes(), buf_->bytes() + off_, len_);
  std::memcpy(b->bytes() + len_, s.data(), s.size());
  b->used = need;
  release();
  buf_ = b;
  off_ = 0;
  len_ = need;
}

void SharedText::append(const SharedText& s) {
  if (buf_ && s.buf_ == buf_ && off_ + len_ == s.off_) {
    len_ += s.len_;
    return;
  }
  if (!buf_) {
    *this = s;
    return;
  }
  append(s.view());
}

uint64_t SharedText::memory() const {
  return buf_ ? len_ + sizeof(Buffer) + 16 : 0;
}

}  // namespace vantrel::crdt
