// Blocking sections and the process-wide limits on parallel chunk transfers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrel {

namespace util {

// Runs CPU-bound or blocking work (chunking, every SQLite statement) and returns its result.
// Operation bodies here are synchronous and run on worker threads of a pool that grows on demand,
// so blocking a worker never stalls other bodies: the closure simply runs on the calling thread.
// The call sites keep the marker so the blocking points stay visible.
template <class F>
decltype(auto) blocking_section(F&& f) {
  return std::forward<F>(f)();
}

}  // namespace util

namespace engine {

inline constexpr std::size_t kDefaultConcurrency = 16;

// How many chunk uploads may be in flight at once (also the capacity of the reader-to-upload
// channel of a streamed import): VANTREL_UPLOAD_CONCURRENCY, read once per process.
std::size_t upload_concurrency();
// How many chunk fetches may be in flight at once: VANTREL_FETCH_CONCURRENCY, read once.
std::size_t fetch_concurrency();

// The limit a variable's value gives: unset, not UTF-8, not an unsigned decimal (an optional '+'
// then digits only), beyond the machine word, or 0 all give 16.
std::size_t parse_concurrency(std::optional<std::string_view> value);

}  // namespace engine

}  // namespace vantrel
