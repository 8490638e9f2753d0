/*
 * Implements the encoder and decoder declared in lib0.h, plus UTF-8 and UTF-16 helpers. Encoder
 * methods append to buf_, while Decoder methods advance pos_ through the borrowed span, each
 * checking need() before touching bytes. Every decoder failure goes through fail(), which keeps
 * the first message and moves pos_ to the end so later reads stop. Variable-length integers are
 * assembled by add_bits, which caps them at kMaxSafeInteger. valid_utf8 and sanitize_utf8 share
 * utf8_seq_len, while the UTF-16 unit helpers do not check their input.
 */
#include "platform/crdt/lib0.h"

#include <bit>
#include <cstring>

namespace vantrel::crdt {

// Seven bits per byte, low group first, with 0x80 meaning another byte follows. For 300 it writes
// 0xAC (0x2C plus the flag) then 0x02, and values up to 127 take one byte.
void Encoder::write_var_uint(uint64_t v) {
  while (v > 0x7f) {
    buf_.push_back(uint8_t(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  buf_.push_back(uint8_t(v));
}

// The first byte holds the sign at 0x40 and only six magnitude bits, and later bytes hold seven
// each. For -100, 100 & 0x3f is 0x24, which becomes 0x64 with the sign, and since 100 >> 6 is 1
// the continuation flag makes it 0xE4, followed by 0x01.
void Encoder::write_var_int(uint64_t magnitude, bool negative) {
  uint8_t first = uint8_t(magnitude & 0x3f) | (negative ? 0x40 : 0);
  magnitude >>= 6;
  if (magnitude > 0) first |= 0x80;
  buf_.push_back(first);
  while (magnitude > 0) {
    uint8_t b = uint8_t(magnitude & 0x7f);
    magnitude >>= 7;
    if (magnitude > 0) b |= 0x80;
    buf_.push_back(b);
  }
}

void Encoder::write_var_string(std::string_view utf8) {
  write_var_uint(utf8.size());
  buf_.insert(buf_.end(), utf8.begin(), utf8.end());
}

void Encoder::write_var_bytes(ByteView bytes) {
  write_var_uint(bytes.size());
  write_raw(bytes);
}

void Encoder::write_f32_be(float v) {
  uint32_t bits = std::bit_cast<uint32_t>(v);
  for (int i = 3; i >= 0; --i)
    buf_.push_back(uint8_t(bits >> (8 * i)));
}

void Encoder::write_f64_be(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i)
    buf_.push_back(uint8_t(bits >> (8 * i)));
}

void Encoder::write_i64_be(int64_t v) {
  uint64_t bits = uint64_t(v);
  for (int i = 7; i >= 0; --i)
    buf_.push_back(uint8_t(bits >> (8 * i)));
}

// Moving pos_ to the end makes at_end() true, and since need() also tests ok(), every read after a
// failure returns zero at once.
void Decoder::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  pos_ = data_.size();
}

// Charges whichever budget budget() picks. A refusal becomes a decoder failure carrying
// kOverBudget, and a decoder that has already failed charges nothing.
bool Decoder::charge(uint64_t bytes) {
  if (!ok()) return false;
  if (budget().charge(bytes)) return true;
  fail(std::string(kOverBudget));
  return false;
}

bool Decoder::need(size_t n) {
  if (!ok()) return false;
  if (data_.size() - pos_ < n) {
    fail("unexpected end of data");
    return false;
  }
  return true;
}

uint8_t Decoder::read_u8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

uint64_t Decoder::read_var_uint() {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (!need(1)) return 0;
    uint8_t b = data_[pos_++];
    if (!add_bits(&v, b & 0x7f, shift)) return 0;
    if (!(b & 0x80)) return v;
  }
}

uint64_t Decoder::read_var_int(bool* negative) {
  *negative = false;
  if (!need(1)) return 0;
  uint8_t b = data_[pos_++];
  *negative = (b & 0x40) != 0;
  uint64_t v = b & 0x3f;
  if (!(b & 0x80)) return v;
  // The first byte carried only six magnitude bits, so the following groups start at shift 6
  // rather than 7.
  for (int shift = 6;; shift += 7) {
    if (!need(1)) return 0;
    b = data_[pos_++];
    if (!add_bits(&v, b & 0x7f, shift)) return 0;
    if (!(b & 0x80)) return v;
  }
}

// Non-minimal forms (extra zero groups) are accepted; values past 2^53-1 are not.
bool Decoder::add_bits(uint64_t* v, uint64_t group, int shift) {
  // Zero groups add nothing and skip the range test, which is why 80 80 00 decodes as 0 however
  // far its zero groups reach.
  if (group == 0) return true;
  // Testing group << shift alone first keeps the sum from overflowing: with shift below 53 and
  // group at most 127 the shifted value stays under 2^60. The ff...7f sample fails here at shift
  // 49, where 127 * 2^49 already exceeds 2^53-1.
  if (shift >= 53 || (group << shift) > kMaxSafeInteger ||
      *v + (group << shift) > kMaxSafeInteger) {
    fail("integer out of range");
    return false;
  }
  *v += group << shift;
  return true;
}

ByteView Decoder::read_var_bytes_view() {
  uint64_t n = read_var_uint();
  // After a failed length read the decoder is already failed, so need() refuses and an empty span
  // comes back. Otherwise the span points into the caller's buffer and is valid only as long as
  // that buffer.
  if (!need(n)) return {};
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Bytes Decoder::read_var_bytes() {
  ByteView v = read_var_bytes_view();
  return Bytes(v.begin(), v.end());
}

std::string Decoder::read_var_string() {
  return std::string(read_var_string_view());
}

std::string_view Decoder::read_var_string_view() {
  ByteView v = read_var_bytes_view();
  std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
  if (!valid_utf8(s)) {
    fail("invalid UTF-8 in string");
    return {};
  }
  return s;
}

float Decoder::read_f32_be() {
  if (!need(4)) return 0;
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits = (bits << 8) | data_[pos_++];
  return std::bit_cast<float>(bits);
}

double Decoder::read_f64_be() {
  if (!need(8)) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = (bits << 8) | data_[pos_++];
  return std::bit_cast<double>(bits);
}

int64_t Decoder::read_i64_be() {
  if (!need(8)) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = (bits << 8) | data_[pos_++];
  return int64_t(bits);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid (overlong forms and
// encoded surrogates included).
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto c = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t b = c(i);
  size_t rest = s.size() - i;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return rest >= 2 && (c(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (rest < 3 || (c(i + 1) & 0xC0) != 0x80 || (c(i + 2) & 0xC0) != 0x80) return 0;
    // E0 followed by less than A0 would be an overlong form, and ED followed by A0 or more encodes
    // a surrogate.
    if (b == 0xE0 && c(i + 1) < 0xA0) return 0;
    if (b == 0xED && c(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (rest < 4 || (c(i + 1) & 0xC0) != 0x80 || (c(i + 2) & 0xC0) != 0x80 ||
        (c(i + 3) & 0xC0) != 0x80)
      return 0;
    // F0 below 90 is overlong, and F4 from 90 up lies past U+10FFFF.
    if (b == 0xF0 && c(i + 1) < 0x90) return 0;
    if (b == 0xF4 && c(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (uint8_t(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += kReplacementChar;
      // A surrogate encoded on its own (ED A0..BF xx) is one character, not three bytes.
      bool surrogate = uint8_t(s[i]) == 0xED && i + 2 < s.size() && uint8_t(s[i + 1]) >= 0xA0 &&
                       uint8_t(s[i + 1]) <= 0xBF && (uint8_t(s[i + 2]) & 0xC0) == 0x80;
      // ED A0 BC becomes a single U+FFFD. Other invalid bytes are replaced one at a time, so C3 28
      // becomes U+FFFD followed by '('.
      i += surrogate ? 3 : 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

uint64_t utf16_length(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char ch : s) {
    // Counts each non-continuation byte, with leads from F0 counting 2. For "a", U+1F30D, "b" that
    // gives 1 + 2 + 1 = 4.
    if ((ch & 0xC0) != 0x80) n += (ch >= 0xF0) ? 2 : 1;
  }
  return n;
}

size_t utf8_offset_of_unit(std::string_view s, uint64_t units, bool* inside_pair) {
  *inside_pair = false;
  size_t i = 0;
  uint64_t u = 0;
  while (i < s.size() && u < units) {
    unsigned char ch = uint8_t(s[i]);
    size_t n = ch < 0x80 ? 1 : ch < 0xE0 ? 2 : ch < 0xF0 ? 3 : 4;
    uint64_t w = n == 4 ? 2 : 1;
    // Trace for "a", F0 9F 8C 8D, "b" with units = 2: after "a", u is 1 and i is 1. The four-byte
    // character would bring u to 3, past 2, so inside_pair is set and 1 is returned.
    if (u + w > units) {
      *inside_pair = true;
      return i;
    }
    u += w;
    i += n;
  }
  return i;
}

bool units_of_utf8_prefix(std::string_view s, size_t bytes, uint64_t* units) {
  if (bytes > s.size()) return false;
  // A continuation byte at s[bytes] means the cut falls inside a character. In the text above,
  // bytes = 3 lands on 8C and is refused.
  if (bytes < s.size() && (uint8_t(s[bytes]) & 0xC0) == 0x80) return false;
  *units = utf16_length(s.substr(0, bytes));
  return true;
}

}  // namespace vantrel::crdt
