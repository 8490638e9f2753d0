/*
 * Encoder methods build every value from u32 and opaque_fixed, so byte order and padding are each
 * handled in one place; decoder reads go through take or opaque_fixed, which check bounds and set
 * the sticky failed_ flag.
 */
#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {

void XdrEncoder::u32(uint32_t v) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
}

void XdrEncoder::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void XdrEncoder::opaque_fixed(ByteView data) {
  out_.insert(out_.end(), data.begin(), data.end());
  // Zero padding: a 5-byte payload gets 3 zero bytes, an 8-byte one gets none.
  out_.resize(out_.size() + xdr_pad(data.size()), 0);
}

void XdrEncoder::opaque(ByteView data) {
  u32(static_cast<uint32_t>(data.size()));
  opaque_fixed(data);
}

void XdrEncoder::string(std::string_view s) {
  opaque(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

const uint8_t* XdrDecoder::take(size_t n) {
  // pos_ never exceeds in_.size(), so the subtraction cannot underflow, and pos_ only advances
  // after the check passes.
  if (failed_ || in_.size() - pos_ < n) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

uint32_t XdrDecoder::u32() {
  const uint8_t* p = take(4);
  if (p == nullptr) return 0;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t XdrDecoder::u64() {
  const uint64_t hi = u32();
  const uint64_t lo = u32();
  // Both halves are read even after a failure; the flag alone decides whether the result is zero.
  return failed_ ? 0 : (hi << 32) | lo;
}

bool XdrDecoder::boolean() {
  const uint32_t v = u32();
  if (v > 1) failed_ = true;
  return !failed_ && v == 1;
}

ByteView XdrDecoder::opaque_fixed(size_t n) {
  // Compared piecewise so that a huge n cannot wrap around.
  const size_t avail = failed_ ? 0 : in_.size() - pos_;
  if (failed_ || avail < n || avail - n < xdr_pad(n)) {
    failed_ = true;
    return {};
  }
  const ByteView v = in_.subspan(pos_, n);
  // Skips the padding as well, so the next read starts four-byte aligned.
  pos_ += n + xdr_pad(n);
  return v;
}

ByteView XdrDecoder::opaque(size_t max) {
  const uint32_t n = u32();
  if (failed_ || n > max) {
    failed_ = true;
    return {};
  }
  return opaque_fixed(n);
}

std::string_view XdrDecoder::string(size_t max) {
  const ByteView b = opaque(max);
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vantrel::oncrpc
