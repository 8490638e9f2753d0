// BLAKE3: the plain hash, the keyed hash and key derivation, one-shot or incremental, with
// extendable output readable from any offset.
//
// A Hasher is a value owned by its caller; one thread uses it at a time, distinct hashers are
// independent. The free functions are safe from any thread. The compression kernels (portable,
// SSE4.1, AVX2, AVX-512) are picked once from the CPU's features; select() overrides the pick for
// tests and benchmarks and affects hashers created after it.
//
// Large inputs may be hashed on several threads (update_parallel, hash_parallel): whole subtrees
// of the input are hashed independently and joined in order, which the tree mode makes equal to
// the serial result. The caller supplies the threads through a ForEach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace vantrel::blake3 {

inline constexpr std::size_t kOutLen = 32;  // default digest length in bytes
inline constexpr std::size_t kKeyLen = 32;

using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

enum class Impl { portable, sse41, avx2, avx512 };

// True when this build has the kernels and the CPU (and OS) can run them.
bool supported(Impl impl);
// Makes later hashers use impl; returns false and changes nothing when it is not supported.
bool select(Impl impl);
// The kernels new hashers use.
Impl selected();
const char* name(Impl impl);

namespace detail {
struct Backend;
}

// Calls task(i) once for each i in [0, n), on any threads and in any order, and returns once every
// call has returned. The tasks never throw and never wait on anything.
using ForEach = std::function<void(std::size_t n, const std::function<void(std::size_t)>& task)>;

// Bytes of input per task of the parallel entry points: a whole subtree, so each task's result is
// one chaining value.
inline constexpr std::size_t kParallelPieceLen = 256 * 1024;

class Hasher {
 public:
  // The plain hash.
  Hasher();
  // The keyed hash (a MAC or a PRF under key).
  static Hasher keyed(const Key& key);
  // Key derivation: context is a fixed, application-chosen string; the key material is then
  // fed with update() and the derived key read with finalize().
  static Hasher derive_key(std::string_view context);

  void update(const void* data, std::size_t len);
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Equal to update(data), with the input's whole subtrees of kParallelPieceLen bytes hashed as
  // tasks of for_each. Inputs under two pieces take the serial road.
  void update_parallel(std::span<const std::uint8_t> data, const ForEach& for_each);

  // The first 32 output bytes. Finalizing does not change the hasher: more input may follow.
  Digest finalize() const;
  // out.size() output bytes starting at output offset 0.
  void finalize(std::span<std::uint8_t> out) const { finalize_seek(0, out); }
  // out.size() output bytes starting at output byte offset (the extendable output is a stream).
  void finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Forgets all input; the mode and key stay.
  void reset();

 private:
  Hasher(const std::uint32_t key[8], std::uint8_t flags);

  struct ChunkState {
    std::uint32_t cv[8];
    std::uint64_t counter;  // index of this chunk in the input
    std::uint8_t block[64];
    std::uint8_t block_len;
    std::uint8_t blocks_compressed;
    std::size_t len() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };

  // Enough for 2^54 chunks, which is 2^64 bytes of input.
  static constexpr std::size_t kMaxDepth = 54;

  void reset_chunk(std::uint64_t counter);
  void push_full_chunk();
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void hash_chunk_group(const std::uint8_t* data, std::size_t n_chunks);
  void push_subtree(const std::uint8_t cv[32], std::uint64_t chunks_end);

  const detail::Backend* backend_;
  std::uint32_t key_[8];
  std::uint8_t flags_;
  std::uint8_t stack_len_ = 0;
  ChunkState chunk_;
  std::uint8_t stack_[kMaxDepth * 32];
};

Digest hash(std::span<const std::uint8_t> input);
Digest keyed_hash(const Key& key, std::span<const std::uint8_t> input);
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material);
// hash(input), computed through Hasher::update_parallel.
Digest hash_parallel(std::span<const std::uint8_t> input, const ForEach& for_each);

}  // namespace vantrel::blake3
