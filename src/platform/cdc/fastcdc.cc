#include "platform/cdc/fastcdc.h"

#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vantrel::cdc {
namespace {

// Indexed by the number of bits a mask tests; 0 to 4 are unused.
constexpr std::uint64_t kMasks[26] = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,
};
constexpr int kMinMaskBits = 5;
constexpr int kMaxMaskBits = 25;

constexpr std::uint32_t kMinSizeFloor = 64;
constexpr std::uint32_t kMaxSizeCeiling = 1u << 30;

int avg_bits(std::uint32_t avg) {
  return static_cast<int>(std::lround(std::log2(avg)));
}

struct GearTables {
  std::array<std::uint64_t, 256> gear;
  std::array<std::uint64_t, 256> shifted;
};

// Entry i is the first eight bytes, big-endian, of the MD5 digest of 64 bytes all equal to i.
GearTables make_gear_tables() {
  GearTables t;
  for (int i = 0; i < 256; ++i) {
    std::uint8_t input[64];
    std::memset(input, i, sizeof input);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(input, sizeof input, md, &md_len, EVP_md5(), nullptr) != 1 || md_len < 8) {
      // Without the table no content can be chunked consistently; nothing sensible can go on.
      std::fprintf(stderr,
                   "vantrel: MD5 is unavailable from OpenSSL; cannot build the gear table\n");
      std::abort();
    }
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b)
      v = (v << 8) | md[b];
    t.gear[i] = v;
    t.shifted[i] = v << 1;
  }
  return t;
}

const GearTables& gear_tables() {
  static const GearTables tables = make_gear_tables();
  return tables;
}

}  // namespace

namespace detail {
const std::uint64_t* gear() {
  return gear_tables().gear.data();
}
const std::uint64_t* gear_shifted() {
  return gear_tables().shifted.data();
}
}  // namespace detail

std::string check(const Params& p) {
  if (p.min_size < kMinSizeFloor) {
    return "minimum chunk size " + std::to_string(p.min_size) + " is below " +
           std::to_string(kMinSizeFloor);
  }
  if (p.max_size > kMaxSizeCeiling) {
    return "maximum chunk size " + std::to_string(p.max_size) + " is above " +
           std::to_string(kMaxSizeCeiling);
  }
  if (!(p.min_size <= p.avg_size && p.avg_size <= p.max_size)) {
    return "chunk sizes must satisfy minimum <= average <= maximum (got " +
           std::to_string(p.min_size) + ", " + std::to_string(p.avg_size) + ", " +
           std::to_string(p.max_size) + ")";
  }
  const int bits = avg_bits(p.avg_size);
  if (p.level > 20 || bits - static_cast<int>(p.level) < kMinMaskBits ||
      bits + static_cast<int>(p.level) > kMaxMaskBits) {
    return "normalisation level " + std::to_string(p.level) + " with average size " +
           std::to_string(p.avg_size) + " needs masks outside the table";
  }
  return {};
}

Chunker::Chunker(const Params& p) : params_(p) {
  if (std::string why = check(p); !why.empty()) throw std::invalid_argument(why);
  const int bits = avg_bits(p.avg_size);
  const int level = static_cast<int>(p.level);
  mask_s_ = kMasks[bits + level];
  mask_l_ = kMasks[bits - level];
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
  (void)gear_tables();
}

// Two bytes per step: the shifted table takes the first byte's place in the hash one step
// early, which lets a single shift by two serve both bytes. Before the average size the harder
// (more bits) mask applies, after it the easier one, which pulls sizes towards the average.
Chunk Chunker::cut(std::span<const std::uint8_t> data) const {
  const std::size_t len = data.size();
  if (len <= params_.min_size) return {0, len, 0};
  const std::uint8_t* src = data.data();
  const std::uint64_t* gear = detail::gear();
  const std::uint64_t* gear_ls = detail::gear_shifted();
  const std::size_t window = std::min<std::size_t>(len, params_.max_size);
  const std::size_t center = window < params_.avg_size ? window : params_.avg_size;
  std::uint64_t hash = 0;
  std::size_t index = params_.min_size / 2;
  for (; index < center / 2; ++index) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + gear_ls[src[a]];
    if ((hash & mask_s_ls_) == 0) return {0, a, hash};
    hash += gear[src[a + 1]];
    if ((hash & mask_s_) == 0) return {0, a + 1, hash};
  }
  for (; index < window / 2; ++index) {
    const std::size_t a = index * 2;
    hash = (hash << 2) + gear_ls[src[a]];
    if ((hash & mask_l_ls_) == 0) return {0, a, hash};
    hash += gear[src[a + 1]];
    if ((hash & mask_l_) == 0) return {0, a + 1, hash};
  }
  return {0, window, hash};
}

std::vector<Chunk> Chunker::chunks(std::span<const std::uint8_t> data) const {
  std::vector<Chunk> out;
  out.reserve(data.size() / params_.avg_size + 1);
  std::uint64_t offset = 0;
  while (offset < data.size()) {
    Chunk c = cut(data.subspan(offset));
    c.offset = offset;
    out.push_back(c);
    offset += c.length;
  }
  return out;
}

StreamChunker::StreamChunker(const Params& p) : chunker_(p) {}

void StreamChunker::feed(std::span<const std::uint8_t> data) {
  assert(!finished_ && "feed() after finish()");
  // Drop what next() has returned once it is at least as much as what stays, so each byte is
  // moved a bounded number of times however small the pieces are.
  if (begin_ > 0 && begin_ >= buf_.size() - begin_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void StreamChunker::finish() {
  finished_ = true;
}

// With max_size bytes in hand the cut cannot depend on what follows: the scan window is capped
// at max_size. Short of that, only the end of the stream settles it.
std::optional<StreamChunk> StreamChunker::next() {
  const std::size_t avail = buf_.size() - begin_;
  if (avail == 0 || (!finished_ && avail < chunker_.params().max_size)) return std::nullopt;
  std::span<const std::uint8_t> rest(buf_.data() + begin_, avail);
  const Chunk c = chunker_.cut(rest);
  StreamChunk out{offset_, rest.first(c.length), c.hash};
  begin_ += c.length;
  offset_ += c.length;
  return out;
}

}  // namespace vantrel::cdc
