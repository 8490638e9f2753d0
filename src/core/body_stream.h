// BodyStream: the chunks (or parts of chunks) of one body, fetched from a content store with a
// bounded number of fetches in flight and handed out strictly in body order.
//
// Built by Fs::content_stream and Fs::read_range_stream; fetches start when the consumer first
// calls next(), under that thread's cancellation token. A fetched piece whose length differs from
// what the manifest entry promises is a Corrupt item, never silently short or long data. The
// stream ends after its first error item; dropping it abandons the fetches still in flight.
//
// Owned and consumed by one thread at a time; it keeps its content store alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/content_store.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::rt {
template <class T>
class OrderedWindow;
}

namespace vantrel {

// One fetch: the whole object (get) or the span [offset, offset + length) of it (get_range).
// Either way the result must be exactly `length` bytes.
struct FetchRequest {
  Hash hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool whole = false;
};

class BodyStream {
 public:
  // A stream with nothing in it.
  BodyStream();
  BodyStream(content::ContentStoreRef store, std::vector<FetchRequest> requests,
             std::size_t window);
  ~BodyStream();
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;

  // The next piece in body order, an error item, or none once the stream has ended (after the
  // last piece or after an error item). A cancelled consumer gets VantrelError::cancelled().
  std::optional<Result<Bytes>> next();

  // Fetches this stream will make in all.
  std::size_t request_count() const { return requests_.size(); }

 private:
  void fill();

  content::ContentStoreRef store_;
  std::vector<FetchRequest> requests_;
  std::size_t window_size_ = 1;
  std::size_t next_request_ = 0;
  bool ended_ = false;
  std::unique_ptr<rt::OrderedWindow<Result<Bytes>>> window_;
};

}  // namespace vantrel
