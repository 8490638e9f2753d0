#include "platform/blake3/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/blake3/backend.h"

namespace vantrel::blake3 {
namespace detail {
namespace {

constexpr Backend kPortable{"portable", 1, portable_compress_in_place, portable_compress_xof,
                            portable_hash_many};
#ifdef VANTREL_BLAKE3_X86
constexpr Backend kSse41{"sse4.1", 4, sse41_compress_in_place, sse41_compress_xof, sse41_hash_many};
constexpr Backend kAvx2{"avx2", 8, sse41_compress_in_place, sse41_compress_xof, avx2_hash_many};
constexpr Backend kAvx512{"avx512", 16, avx512_compress_in_place, avx512_compress_xof,
                          avx512_hash_many};
#endif

const Backend* backend_for(Impl impl) {
  switch (impl) {
    case Impl::portable:
      return &kPortable;
#ifdef VANTREL_BLAKE3_X86
    case Impl::sse41:
      return __builtin_cpu_supports("sse4.1") ? &kSse41 : nullptr;
    case Impl::avx2:
      return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
    case Impl::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") ? &kAvx512
                                                                                     : nullptr;
#else
    default:
      return nullptr;
#endif
  }
  return nullptr;
}

Impl detect() {
  for (Impl impl : {Impl::avx512, Impl::avx2, Impl::sse41}) {
    if (backend_for(impl) != nullptr) return impl;
  }
  return Impl::portable;
}

std::atomic<Impl>& current() {
  static std::atomic<Impl> impl{detect()};
  return impl;
}

const Backend& active() {
  return *backend_for(current().load(std::memory_order_relaxed));
}

// A node whose output is not yet taken: either the chaining value of an inner node or the
// extendable output of the root, depending on whether kRoot is added.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(const Backend& be, std::uint8_t out[32]) const {
    std::uint32_t h[8];
    std::memcpy(h, cv, sizeof h);
    be.compress_in_place(h, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i)
      store_le32(out + 4 * i, h[i]);
  }

  void root_bytes(const Backend& be, std::uint64_t offset, std::uint8_t* out,
                  std::size_t len) const {
    std::uint64_t block_index = offset / kBlockLen;
    std::size_t skip = offset % kBlockLen;
    std::uint8_t buf[64];
    while (len > 0) {
      be.compress_xof(cv, block, block_len, block_index, flags | kRoot, buf);
      std::size_t take = std::min(len, kBlockLen - skip);
      std::memcpy(out, buf + skip, take);
      out += take;
      len -= take;
      skip = 0;
      ++block_index;
    }
  }
};

Output parent_output(const std::uint8_t left[32], const std::uint8_t right[32],
                     const std::uint32_t key[8], std::uint8_t flags) {
  Output o;
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

// Chunks hashed side by side per group: enough that the serial work above a group (one parent
// per group on the stack) is negligible, small enough for the group's chaining values to stay
// on the stack.
constexpr std::size_t kMaxGroup = 256;
static_assert(std::has_single_bit(kMaxGroup));
static_assert(kParallelPieceLen == kMaxGroup * kChunkLen);

// The roots of the complete subtrees formed by a group of chunks, smallest (rightmost) first,
// with the tree level of each (0: a single chunk).
struct GroupRoots {
  std::uint8_t cv[64][32];
  unsigned level[64];
  std::size_t count = 0;
};

// Hashes n_chunks (at most kMaxGroup) whole chunks, the first at chunk index counter: all chunks
// go through hash_many at once, then each tree level is reduced the same way. A level with an odd
// count leaves its last node over: that node is the root of a complete subtree. A power-of-two
// count therefore leaves exactly one root, the whole group's.
void reduce_group(const Backend& be, const std::uint32_t key[8], std::uint8_t flags,
                  const std::uint8_t* data, std::size_t n_chunks, std::uint64_t counter,
                  GroupRoots& roots) {
  alignas(64) std::uint8_t cvs_a[kMaxGroup * 32];
  alignas(64) std::uint8_t cvs_b[kMaxGroup / 2 * 32];
  const std::uint8_t* inputs[kMaxGroup] = {};
  for (std::size_t i = 0; i < n_chunks; ++i)
    inputs[i] = data + i * kChunkLen;
  be.hash_many(inputs, n_chunks, kChunkLen / kBlockLen, key, counter, true, flags, kChunkStart,
               kChunkEnd, cvs_a);

  roots.count = 0;
  std::uint8_t* level = cvs_a;
  std::uint8_t* next = cvs_b;
  std::size_t count = n_chunks;
  for (unsigned depth = 0; count > 0; ++depth) {
    if (count % 2 == 1) {
      --count;
      std::memcpy(roots.cv[roots.count], level + 32 * count, 32);
      roots.level[roots.count++] = depth;
    }
    if (count == 0) break;
    for (std::size_t i = 0; i < count / 2; ++i)
      inputs[i] = level + 64 * i;
    be.hash_many(inputs, count / 2, 1, key, 0, false, flags | kParent, 0, 0, next);
    count /= 2;
    std::swap(level, next);
  }
}

}  // namespace
}  // namespace detail

using namespace detail;

bool supported(Impl impl) {
  return backend_for(impl) != nullptr;
}

bool select(Impl impl) {
  if (!supported(impl)) return false;
  current().store(impl, std::memory_order_relaxed);
  return true;
}

Impl selected() {
  return current().load(std::memory_order_relaxed);
}

const char* name(Impl impl) {
  switch (impl) {
    case Impl::portable:
      return "portable";
    case Impl::sse41:
      return "sse4.1";
    case Impl::avx2:
      return "avx2";
    case Impl::avx512:
      return "avx512";
  }
  return "unknown";
}

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags)
    : backend_(&active()), flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  reset_chunk(0);
}

Hasher Hasher::keyed(const Key& key) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = load_le32(key.data() + 4 * i);
  return Hasher(words, kKeyedHash);
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Digest context_key = context_hasher.finalize();
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i)
    words[i] = load_le32(context_key.data() + 4 * i);
  return Hasher(words, kDeriveKeyMaterial);
}

void Hasher::reset() {
  stack_len_ = 0;
  reset_chunk(0);
}

void Hasher::reset_chunk(std::uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Takes at most what fits in the current chunk. The last block stays buffered until more input
// arrives, because only then is it known not to be the chunk's (or the input's) end.
void Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  const Backend& be = *backend_;
  while (len > 0) {
    if (chunk_.block_len == kBlockLen) {
      std::uint8_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      be.compress_in_place(chunk_.cv, chunk_.block, kBlockLen, chunk_.counter, flags_ | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    if (chunk_.block_len == 0) {
      while (len > kBlockLen) {
        std::uint8_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        be.compress_in_place(chunk_.cv, data, kBlockLen, chunk_.counter, flags_ | start);
        ++chunk_.blocks_compressed;
        data += kBlockLen;
        len -= kBlockLen;
      }
    }
    std::size_t take = std::min(len, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block + chunk_.block_len, data, take);
    chunk_.block_len += static_cast<std::uint8_t>(take);
    data += take;
    len -= take;
  }
}

// The stack holds the roots of the complete subtrees that make up the chunks taken so far,
// largest first, one per set bit of the chunk count. Merging eagerly is safe because a subtree
// is pushed only once more input is known to follow it, so no merge can produce the root.
void Hasher::push_subtree(const std::uint8_t cv[32], std::uint64_t chunks_end) {
  std::memcpy(stack_ + 32 * stack_len_, cv, 32);
  ++stack_len_;
  const auto keep = static_cast<std::size_t>(std::popcount(chunks_end));
  while (stack_len_ > keep) {
    std::uint8_t* left = stack_ + 32 * (stack_len_ - 2);
    parent_output(left, left + 32, key_, flags_).chaining_value(*backend_, left);
    --stack_len_;
  }
}

// Hashes n_chunks whole chunks that start at chunk counter chunk_.counter, which must be a
// multiple of the largest power of two not above n_chunks, and pushes the roots of the complete
// subtrees they form.
void Hasher::hash_chunk_group(const std::uint8_t* data, std::size_t n_chunks) {
  GroupRoots roots;
  reduce_group(*backend_, key_, flags_, data, n_chunks, chunk_.counter, roots);
  std::uint64_t chunks_end = chunk_.counter;
  for (std::size_t i = roots.count; i-- > 0;) {
    chunks_end += std::uint64_t{1} << roots.level[i];
    push_subtree(roots.cv[i], chunks_end);
  }
}

// The current chunk is full and more input follows, so it is not the root.
void Hasher::push_full_chunk() {
  Output o{{}, {}, chunk_.block_len, chunk_.counter, std::uint8_t(flags_ | kChunkEnd)};
  std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
  std::memcpy(o.block, chunk_.block, sizeof o.block);
  if (chunk_.blocks_compressed == 0) o.flags |= kChunkStart;
  std::uint8_t cv[32];
  o.chaining_value(*backend_, cv);
  push_subtree(cv, chunk_.counter + 1);
  reset_chunk(chunk_.counter + 1);
}

void Hasher::update(const void* data, std::size_t len) {
  auto p = static_cast<const std::uint8_t*>(data);
  if (chunk_.len() > 0) {
    std::size_t take = std::min(len, kChunkLen - chunk_.len());
    chunk_update(p, take);
    p += take;
    len -= take;
    if (len == 0) return;
    push_full_chunk();
  }
  // Whole chunks with at least one byte after them; the last chunk stays in chunk_.
  while (len > kChunkLen) {
    std::size_t n = std::min((len - 1) / kChunkLen, kMaxGroup);
    if (chunk_.counter != 0) {
      // A group must start at a multiple of its largest complete subtree.
      std::uint64_t align = chunk_.counter & (~chunk_.counter + 1);
      if (align < kMaxGroup) n = std::min<std::size_t>(n, 2 * align - 1);
    }
    hash_chunk_group(p, n);
    reset_chunk(chunk_.counter + n);
    p += n * kChunkLen;
    len -= n * kChunkLen;
  }
  if (len > 0) chunk_update(p, len);
}

void Hasher::update_parallel(std::span<const std::uint8_t> data, const ForEach& for_each) {
  const std::uint8_t* p = data.data();
  std::size_t len = data.size();
  if (len < 2 * kParallelPieceLen) {
    update(p, len);
    return;
  }
  // Serially up to a piece boundary of the whole input, so each piece is an aligned subtree.
  const std::uint64_t taken = chunk_.counter * kChunkLen + chunk_.len();
  const std::size_t head = (kParallelPieceLen - taken % kParallelPieceLen) % kParallelPieceLen;
  update(p, head);
  p += head;
  len -= head;
  if (chunk_.len() == kChunkLen) push_full_chunk();

  // At least one byte stays for the serial tail: only the input's last chunk may be the root.
  const std::size_t pieces = (len - 1) / kParallelPieceLen;
  const std::uint64_t first = chunk_.counter;
  std::vector<std::array<std::uint8_t, 32>> cvs(pieces);
  const Backend& be = *backend_;
  for_each(pieces, [&](std::size_t i) {
    GroupRoots roots;
    reduce_group(be, key_, flags_, p + i * kParallelPieceLen, kMaxGroup, first + i * kMaxGroup,
                 roots);
    std::memcpy(cvs[i].data(), roots.cv[0], 32);
  });
  for (std::size_t i = 0; i < pieces; ++i)
    push_subtree(cvs[i].data(), first + (i + 1) * kMaxGroup);
  reset_chunk(first + pieces * kMaxGroup);
  update(p + pieces * kParallelPieceLen, len - pieces * kParallelPieceLen);
}

Digest Hasher::finalize() const {
  Digest d;
  finalize_seek(0, d);
  return d;
}

void Hasher::finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const {
  Output o{{}, {}, chunk_.block_len, chunk_.counter, std::uint8_t(flags_ | kChunkEnd)};
  std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
  std::memcpy(o.block, chunk_.block, chunk_.block_len);
  std::memset(o.block + chunk_.block_len, 0, kBlockLen - chunk_.block_len);
  if (chunk_.blocks_compressed == 0) o.flags |= kChunkStart;
  for (std::size_t i = stack_len_; i-- > 0;) {
    std::uint8_t right[32];
    o.chaining_value(*backend_, right);
    o = parent_output(stack_ + 32 * i, right, key_, flags_);
  }
  o.root_bytes(*backend_, offset, out.data(), out.size());
}

Digest hash(std::span<const std::uint8_t> input) {
  Hasher h;
  h.update(input);
  return h.finalize();
}

Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input) {
  Hasher h = Hasher::keyed(key);
  h.update(input);
  return h.finalize();
}

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Hasher h = Hasher::derive_key(context);
  h.update(key_material);
  return h.finalize();
}

Digest hash_parallel(std::span<const std::uint8_t> input, const ForEach& for_each) {
  Hasher h;
  h.update_parallel(input, for_each);
  return h.finalize();
}

}  // namespace vantrel::blake3
