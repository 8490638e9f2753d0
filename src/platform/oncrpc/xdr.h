// XDR (External Data Representation) encoding and bounds-checked decoding of the basic types the
// RPC programs here use: 32/64-bit integers, booleans, fixed and variable-length opaque data and
// strings, all big-endian and padded to multiples of four bytes.
//
// XdrEncoder appends to a caller-owned byte vector. XdrDecoder reads a caller-owned buffer and
// never reads past its end: the first failure (short input, a length above its bound, a bool
// that is neither 0 nor 1) makes the decoder failed, and every later read returns zero values.
// Callers read a whole structure, then test ok() once. Neither type is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::oncrpc {

using ByteView = std::span<const uint8_t>;

// Bytes needed to pad n up to a multiple of four.
constexpr size_t xdr_pad(size_t n) {
  return (4 - (n & 3)) & 3;
}

class XdrEncoder {
 public:
  explicit XdrEncoder(std::vector<uint8_t>& out) : out_(out) {}

  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v);
  void boolean(bool v) { u32(v ? 1 : 0); }
  // Fixed-length opaque: the bytes, then padding (the length is not sent).
  void opaque_fixed(ByteView data);
  // Variable-length opaque: a 32-bit length, the bytes, then padding.
  void opaque(ByteView data);
  void string(std::string_view s);

  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& buffer() { return out_; }

 private:
  std::vector<uint8_t>& out_;
};

class XdrDecoder {
 public:
  explicit XdrDecoder(ByteView in) : in_(in) {}

  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  bool boolean();
  // Fixed-length opaque of n bytes (plus padding); a view into the input.
  ByteView opaque_fixed(size_t n);
  // Variable-length opaque of at most max bytes; a view into the input.
  ByteView opaque(size_t max);
  std::string_view string(size_t max);

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  size_t remaining() const { return failed_ ? 0 : in_.size() - pos_; }
  size_t position() const { return pos_; }

 private:
  const uint8_t* take(size_t n);

  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace vantrel::oncrpc
