/*
 * Builds Bytes values by moving a string or vector into a shared owner and pointing data_ at that
 * owner's storage, so copies and slices share one reference-counted owner. Empty input leaves the
 * default null view and allocates nothing. BytesBuilder hands its vector over the same way.
 */
#include "core/bytes.h"

#include <algorithm>

namespace vantrel {

Bytes::Bytes(std::string s) {
  if (s.empty()) return;
  auto owner = std::make_shared<const std::string>(std::move(s));
  // The pointer is taken from the owner, not from s. A short string's bytes can live inside the
  // string object itself and would move with it.
  data_ = reinterpret_cast<const std::uint8_t*>(owner->data());
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes::Bytes(std::vector<std::uint8_t> v) {
  if (v.empty()) return;
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> data) {
  return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_of(std::string_view data) {
  return Bytes(std::string(data));
}

Bytes Bytes::from_owner(std::shared_ptr<const void> owner, const std::uint8_t* data,
                        std::size_t size) {
  if (size == 0) return Bytes();
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::slice(std::size_t offset, std::size_t len) const {
  const std::size_t start = std::min(offset, size_);
  // After the clamp, start is at most size_, so size_ - start cannot wrap. For example, size 10
  // with slice(8, 100) gives start 8 and n 2.
  const std::size_t n = std::min(len, size_ - start);
  if (n == 0) return Bytes();
  return Bytes(owner_, data_ + start, n);
}

Bytes Bytes::slice_from(std::size_t offset) const {
  return slice(offset, size_);
}

Bytes BytesBuilder::freeze() && {
  Bytes out(std::move(buf_));
  buf_ = {};
  return out;
}

}  // namespace vantrel
