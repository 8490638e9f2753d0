/*
 * Reads RPC records from a stream and frames replies. RecordReader blocks on its descriptor and
 * returns one whole record per next(), pulling headers through a 64 KiB buffer and large fragment
 * bodies directly into the record. RecordAssembler works on a non-blocking socket: its state
 * between calls (partial record, bytes left in the current fragment, buffered bytes) lets next()
 * stop on EAGAIN or a spent budget and continue on the next call. begin_record and finish_record
 * must bracket the encoding of a reply.
 */
#include "platform/oncrpc/record.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vantrel::oncrpc {

namespace {

// Retries a read interrupted by a signal; any other failure or end of stream is returned as is.
ssize_t read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

// Moves the unread bytes to the front so the whole free space can be read into; n must not exceed
// the 64 KiB buffer, and next() only asks for 4. A read of 0 returns false with error_ unset.
bool RecordReader::fill(size_t n) {
  if (end_ - begin_ >= n) return true;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n) {
    const ssize_t r = read_some(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0) error_ = true;
    if (r <= 0) return false;
    end_ += static_cast<size_t>(r);
  }
  return true;
}

bool RecordReader::read_into(std::vector<uint8_t>* out, size_t n) {
  const size_t from_buf = std::min(n, end_ - begin_);
  out->insert(out->end(), buf_.data() + begin_, buf_.data() + begin_ + from_buf);
  begin_ += from_buf;
  n -= from_buf;
  // Large fragments (WRITE data) are read straight into the record, past the buffer.
  size_t at = out->size();
  out->resize(at + n);
  while (n > 0) {
    const ssize_t r = read_some(fd_, out->data() + at, n);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

RecordReader::Result RecordReader::next(std::vector<uint8_t>* out) {
  out->clear();
  bool first = true;
  for (;;) {
    // end_ == begin_ makes sure no partial header was left unread when the peer closed.
    if (!fill(4)) {
      // A clean close is only possible before the first header of a record.
      return (first && !error_ && end_ == begin_) ? Result::Eof : Result::Error;
    }
    first = false;
    const uint8_t* h = buf_.data() + begin_;
    const uint32_t header =
        (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
    begin_ += 4;
    const size_t len = header & kFragmentLengthMask;
    // Compared against the room left so the sum cannot overflow: with a 1 MiB bound and 600 KiB
    // collected, a 500 KiB fragment is TooLarge.
    if (len > max_ - out->size()) return Result::TooLarge;
    if (!read_into(out, len)) return Result::Error;
    if (header & kLastFragment) return Result::Record;
  }
}

ssize_t RecordAssembler::read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

RecordAssembler::Result RecordAssembler::next(int fd, std::vector<uint8_t>* out, Budget& budget) {
  // Large fragments go straight into the record, this much per read, so that memory grows with
  // what arrived rather than with what a header promised.
  constexpr size_t kDirectStep = 256 * 1024;
  // Takes the bytes read from the budget without going below zero.
  auto took = [&](ssize_t r) { budget.bytes -= std::min(budget.bytes, static_cast<size_t>(r)); };
  for (;;) {
    if (!in_fragment_) {
      if (budget.spent()) return Result::Spent;
      if (end_ - begin_ < 4) {
        if (begin_ > 0) {
          std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
          end_ -= begin_;
          begin_ = 0;
        }
        const ssize_t r = read_some(fd, buf_.data() + end_, buf_.size() - end_);
        if (r > 0) {
          took(r);
          end_ += static_cast<size_t>(r);
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Again;
        // A clean close is only possible before the first header of a record.
        return (r == 0 && !started_ && end_ == begin_) ? Result::Eof : Result::Error;
      }
      const uint8_t* h = buf_.data() + begin_;
      const uint32_t header =
          (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
      begin_ += 4;
      // Each header costs one fragment from the budget, even an empty one.
      --budget.fragments;
      started_ = true;
      fragment_left_ = header & kFragmentLengthMask;
      // Bounded in the same overflow-free way as RecordReader::next.
      if (fragment_left_ > max_ - record_.size()) return Result::TooLarge;
      // Zero-length fragments are counted per record, and the ninth makes the record Malformed.
      if (fragment_left_ == 0 && ++empty_fragments_ > kMaxEmptyFragments) {
        return Result::Malformed;
      }
      last_fragment_ = (header & kLastFragment) != 0;
      in_fragment_ = true;
    }
    const size_t from_buf = std::min(fragment_left_, end_ - begin_);
    record_.insert(record_.end(), buf_.data() + begin_, buf_.data() + begin_ + from_buf);
    begin_ += from_buf;
    fragment_left_ -= from_buf;
    if (fragment_left_ == 0) {
      in_fragment_ = false;
      if (!last_fragment_) continue;
      // The caller gets the record and gives back its old vector, whose capacity is reused;
      // clear() keeps it.
      out->swap(record_);
      record_.clear();
      started_ = false;
      empty_fragments_ = 0;
      return Result::Record;
    }
    // The buffer is empty and the fragment goes on.
    if (budget.spent()) return Result::Spent;
    ssize_t r;
    // A remainder of at least the 16 KiB buffer is read straight into the record, at most 256 KiB
    // and the budget's bytes per read: a 1 MiB remainder with 64 KiB of budget left reads 64 KiB.
    // Smaller remainders refill the buffer, which is empty here.
    if (fragment_left_ >= buf_.size()) {
      const size_t at = record_.size();
      const size_t step = std::min({fragment_left_, kDirectStep, budget.bytes});
      record_.resize(at + step);
      r = read_some(fd, record_.data() + at, step);
      // Shrinks the record back to what actually arrived, or to its old size on a failed read.
      record_.resize(at + static_cast<size_t>(std::max<ssize_t>(r, 0)));
      if (r > 0) fragment_left_ -= static_cast<size_t>(r);
    } else {
      begin_ = end_ = 0;
      r = read_some(fd, buf_.data(), buf_.size());
      if (r > 0) end_ = static_cast<size_t>(r);
    }
    if (r > 0) {
      took(r);
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Again;
    return Result::Error;
  }
}

// Discards whatever buf held and leaves four zero bytes for the header.
void begin_record(std::vector<uint8_t>& buf) {
  buf.assign(4, 0);
}

void finish_record(std::vector<uint8_t>& buf) {
  // The length covers everything after the header: a 100-byte body in a 104-byte buffer gives
  // 0x80000064.
  const uint32_t header = kLastFragment | static_cast<uint32_t>(buf.size() - 4);
  buf[0] = static_cast<uint8_t>(header >> 24);
  buf[1] = static_cast<uint8_t>(header >> 16);
  buf[2] = static_cast<uint8_t>(header >> 8);
  buf[3] = static_cast<uint8_t>(header);
}

}  // namespace vantrel::oncrpc
