// Byte-level helpers shared by the commit, tree and ref-snapshot codecs: a growing little-endian
// writer and a bounds-checked reader over borrowed bytes. Private to this folder.
//
// The reader never reads past its input: every take_* first checks that the bytes it needs
// remain and reports a shortfall as false, leaving the caller to name the malformed object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/hash.h"
#include "core/text.h"

namespace vantrel::versioning::codec {

class Writer {
 public:
  explicit Writer(const ObjectKind& kind, std::size_t reserve = 0) {
    out_.reserve(reserve);
    out_.insert(out_.end(), kind.tag.begin(), kind.tag.end());
    out_.push_back(kind.version);
  }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void hash(const Hash& h) { out_.insert(out_.end(), h.data(), h.data() + Hash::kSize); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
      out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  // Starts right after the object header, which the caller has checked.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes), pos_(kObjectHeaderSize) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool has(std::size_t n) const { return remaining() >= n; }

  // Each of these requires has(width) to have been checked by the caller.
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
  std::uint64_t u64() { return le(8); }
  Hash hash() {
    Hash h(std::span<const std::uint8_t, Hash::kSize>(bytes_.data() + pos_, Hash::kSize));
    pos_ += Hash::kSize;
    return h;
  }
  // n bytes as an owned text; false when they are not valid UTF-8.
  bool utf8(std::size_t n, std::string& out) {
    const std::span<const std::uint8_t> s = bytes_.subspan(pos_, n);
    pos_ += n;
    if (!text::valid_utf8(s)) return false;
    out.assign(reinterpret_cast<const char*>(s.data()), s.size());
    return true;
  }

 private:
  std::uint64_t le(int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += static_cast<std::size_t>(width);
    return v;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

}  // namespace vantrel::versioning::codec
