// Record marking for RPC over TCP (RFC 5531, section 11): a record is one or more fragments, each
// preceded by a 4-byte big-endian header whose top bit marks the last fragment and whose low 31
// bits give the fragment's length.
//
// RecordReader reassembles records from a socket (or any file descriptor) with a bounded total
// size; it is owned and used by one thread. begin_record/finish_record frame a reply that was
// encoded in place, so the reply is never copied to add its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::oncrpc {

inline constexpr uint32_t kLastFragment = 0x80000000u;
inline constexpr uint32_t kFragmentLengthMask = 0x7fffffffu;

class RecordReader {
 public:
  enum class Result {
    Record,    // *out holds one whole record
    Eof,       // the peer closed the stream between records
    TooLarge,  // the record would exceed the bound; the stream cannot be resynchronised
    Error,     // a read failed, or the stream ended inside a record
  };

  RecordReader(int fd, size_t max_record_size) : fd_(fd), max_(max_record_size) {}

  Result next(std::vector<uint8_t>* out);

 private:
  // Ensures at least n buffered bytes; false at end of stream or on error (error_ says which).
  bool fill(size_t n);
  // Moves up to n buffered or freshly read bytes into out.
  bool read_into(std::vector<uint8_t>* out, size_t n);

  int fd_;
  size_t max_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  size_t begin_ = 0;
  size_t end_ = 0;
  bool error_ = false;
};

// Reserves room for the fragment header at the front of an empty reply buffer.
void begin_record(std::vector<uint8_t>& buf);
// Writes the header of a single last fragment covering everything after it.
void finish_record(std::vector<uint8_t>& buf);

}  // namespace vantrel::oncrpc
