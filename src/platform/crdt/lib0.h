// lib0 binary primitives as Yjs peers write them: variable-length unsigned and signed integers,
// length-prefixed strings and byte arrays, and big-endian fixed-width numbers.
//
// Encoder appends to a growable buffer. Decoder reads from a borrowed byte span and is sticky on
// failure: the first error is kept, every later read returns zero, and callers test ok() at the
// points where a partly read value would matter. Neither type is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::crdt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The largest integer a peer can write (JavaScript's safe integer range).
inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

class Encoder {
 public:
  void write_u8(uint8_t v) { buf_.push_back(v); }
  void write_var_uint(uint64_t v);
  // Sign-magnitude: bit 0x40 of the first byte is the sign, so negative zero exists.
  void write_var_int(uint64_t magnitude, bool negative);
  void write_var_int(int64_t v) {
    write_var_int(v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v), v < 0);
  }
  void write_var_string(std::string_view utf8);
  void write_var_bytes(ByteView bytes);
  void write_raw(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void write_f32_be(float v);
  void write_f64_be(double v);
  void write_i64_be(int64_t v);

  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Bytes a decoding may still allocate. A charge past what is left is refused, and the budget
// stays exhausted from then on.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit = UINT64_MAX) : left_(limit) {}
  bool charge(uint64_t bytes) {
    if (exhausted_ || bytes > left_) {
      exhausted_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // Gives back a charge whose memory has been freed again.
  void refund(uint64_t bytes) { left_ += bytes; }
  bool exhausted() const { return exhausted_; }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
  bool exhausted_ = false;
};

// The bytes write_var_uint takes for `v`.
inline uint64_t var_uint_size(uint64_t v) {
  uint64_t n = 1;
  for (; v >= 0x80; v >>= 7)
    ++n;
  return n;
}

inline constexpr std::string_view kOverBudget = "decoded values take too much memory";

// The heap bytes a string holds beyond its own object, the allocator's header included (short
// strings live inside the object).
inline uint64_t heap_bytes(const std::string& s) {
  return s.size() < 16 ? 0 : s.size() + 1 + 16;
}

class Decoder {
 public:
  explicit Decoder(ByteView data) : data_(data) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Records the first error only; later reads return zero values.
  void fail(std::string message);
  bool at_end() const { return pos_ >= data_.size(); }
  size_t remaining() const { return ok() ? data_.size() - pos_ : 0; }
  size_t position() const { return pos_; }

  uint8_t read_u8();
  uint64_t read_var_uint();
  // Returns the magnitude; *negative receives the sign bit (negative zero included).
  uint64_t read_var_int(bool* negative);
  std::string read_var_string();            // strict UTF-8
  std::string_view read_var_string_view();  // strict UTF-8, a view of the bytes decoded
  Bytes read_var_bytes();
  ByteView read_var_bytes_view();
  float read_f32_be();
  double read_f64_be();
  int64_t read_i64_be();

  // Memory the decoded values may take (unlimited unless set): readers charge what they allocate
  // as they go, and the first charge past the limit fails the decoder with kOverBudget.
  void set_memory_limit(uint64_t bytes) {
    own_budget_ = MemoryBudget(bytes);
    shared_budget_ = nullptr;
  }
  // Charges `budget` instead, which decoders of one message share; it must outlive the reads.
  void use_budget(MemoryBudget& budget) { shared_budget_ = &budget; }
  MemoryBudget& budget() { return shared_budget_ ? *shared_budget_ : own_budget_; }
  const MemoryBudget& budget() const { return shared_budget_ ? *shared_budget_ : own_budget_; }
  bool charge(uint64_t bytes);
  bool over_budget() const { return budget().exhausted(); }

 private:
  bool need(size_t n);
  bool add_bits(uint64_t* v, uint64_t group, int shift);
  ByteView data_;
  size_t pos_ = 0;
  std::string error_;
  MemoryBudget own_budget_;
  MemoryBudget* shared_budget_ = nullptr;
};

// UTF-8 helpers. Strings inside the library are always valid UTF-8.
bool valid_utf8(std::string_view s);
// Number of UTF-16 code units the UTF-8 text takes (code points from U+10000 count 2).
uint64_t utf16_length(std::string_view utf8);
// Byte offset of UTF-16 unit `units` in the text; *inside_pair is set when the unit offset falls
// between the two halves of a surrogate pair (then the offset of that 4-byte character is
// returned). Offsets past the end return the text size.
size_t utf8_offset_of_unit(std::string_view utf8, uint64_t units, bool* inside_pair);
// UTF-16 units in the first `bytes` bytes; false when `bytes` is not a character boundary.
bool units_of_utf8_prefix(std::string_view utf8, size_t bytes, uint64_t* units);
// Replaces invalid sequences (lone surrogates included) with U+FFFD, as the peer's writer does.
std::string sanitize_utf8(std::string_view s);

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace vantrel::crdt
