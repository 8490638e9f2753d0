// Record marking for RPC over TCP (RFC 5531, section 11): a record is one or more fragments, each
// preceded by a 4-byte big-endian header whose top bit marks the last fragment and whose low 31
// bits give the fragment's length.
//
// RecordReader reassembles records from a socket (or any file descriptor) with a bounded total
// size; it is owned and used by one thread. begin_record/finish_record frame a reply that was
// encoded in place, so the reply is never copied to add its header.
#pragma once

#include <sys/types.h>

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

// RecordAssembler reassembles records from a non-blocking socket as its bytes arrive, keeping a
// partial record between calls, so a connection waiting for the rest of a record holds no thread.
// Memory follows the bytes received, not the lengths a peer announces. Used by one thread at a
// time.
class RecordAssembler {
 public:
  enum class Result {
    Record,     // *out holds one whole record
    Again,      // the socket has nothing more for now
    Spent,      // the budget given is used up; the record goes on at the next call
    Eof,        // the peer closed the stream between records
    TooLarge,   // the record would exceed the bound; the stream cannot be resynchronised
    Malformed,  // more empty fragments in one record than kMaxEmptyFragments
    Error,      // a read failed, or the stream ended inside a record
  };

  // Empty fragments one record may hold. No client needs any (a sender with nothing left ends
  // its record with an empty last fragment at most); a stream of them costs the server a header
  // each and never grows the record towards its bound.
  static constexpr size_t kMaxEmptyFragments = 8;

  // What one turn of the server's loop reads from one connection before it serves the others:
  // bytes from the socket and fragment headers, the two a peer can make the loop spend time on.
  struct Budget {
    size_t bytes;
    size_t fragments;
    bool spent() const { return bytes == 0 || fragments == 0; }
  };

  explicit RecordAssembler(size_t max_record_size) : max_(max_record_size) {}

  // Reads from fd until a record is complete, the socket would block or budget is spent (read
  // bytes and headers are taken from it). On Record, *out holds the record and its former
  // buffer is kept for the next one.
  Result next(int fd, std::vector<uint8_t>* out, Budget& budget);

  // Whether bytes already read from the socket wait here: next() may then give a record without
  // the socket having anything new, so no readiness event would announce it.
  bool buffered() const { return end_ > begin_; }

 private:
  // One read into [p, p + n): a byte count, 0 at end of stream, or -1 (errno set).
  static ssize_t read_some(int fd, uint8_t* p, size_t n);

  size_t max_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(16 * 1024);
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> record_;  // the record being assembled
  size_t fragment_left_ = 0;     // bytes of the current fragment still to come
  bool in_fragment_ = false;
  bool last_fragment_ = false;
  bool started_ = false;        // some byte of the current record was received
  size_t empty_fragments_ = 0;  // of the current record
};

// Reserves room for the fragment header at the front of an empty reply buffer.
void begin_record(std::vector<uint8_t>& buf);
// Writes the header of a single last fragment covering everything after it.
void finish_record(std::vector<uint8_t>& buf);

}  // namespace vantrel::oncrpc
