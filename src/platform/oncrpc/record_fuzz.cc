// Feeds an arbitrary byte stream to RecordReader, the way a peer's TCP stream reaches it, and
// checks every outcome against a plain reassembly of the same bytes: the same records, then the
// same final result, and never a record above the bound.
//
// Input: two bytes of record bound (big-endian, in units of 4 bytes, so a bound of 0 and bounds
// past the reader's 64 KiB buffer are both reachable), then the stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/oncrpc/fuzz_seed_inputs.h"
#include "platform/oncrpc/record.h"

namespace {

using vantrel::oncrpc::kFragmentLengthMask;
using vantrel::oncrpc::kLastFragment;
using vantrel::oncrpc::RecordReader;

void require(bool cond) {
  if (!cond) std::abort();
}

// What the reader must produce: each whole record, then how the stream ends.
struct Expected {
  std::vector<std::vector<uint8_t>> records;
  RecordReader::Result end = RecordReader::Result::Eof;
};

Expected reassemble(const uint8_t* p, size_t n, size_t max) {
  Expected x;
  size_t at = 0;
  std::vector<uint8_t> rec;
  bool in_record = false;
  for (;;) {
    if (n - at < 4) {
      x.end = (!in_record && at == n) ? RecordReader::Result::Eof : RecordReader::Result::Error;
      return x;
    }
    const uint32_t h = (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) |
                       (uint32_t{p[at + 2]} << 8) | uint32_t{p[at + 3]};
    at += 4;
    in_record = true;
    const size_t len = h & kFragmentLengthMask;
    if (rec.size() + len > max) {
      x.end = RecordReader::Result::TooLarge;
      return x;
    }
    if (n - at < len) {
      x.end = RecordReader::Result::Error;
      return x;
    }
    rec.insert(rec.end(), p + at, p + at + len);
    at += len;
    if (h & kLastFragment) {
      x.records.push_back(std::move(rec));
      rec.clear();
      in_record = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vantrel::oncrpc::add_seed_inputs(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max = ((size_t{data[0]} << 8) | data[1]) * 4;
  data += 2;
  size -= 2;

  const int fd = ::memfd_create("record_fuzz", MFD_CLOEXEC);
  require(fd >= 0);
  for (size_t at = 0; at < size;) {
    const ssize_t w = ::write(fd, data + at, size - at);
    require(w > 0);
    at += static_cast<size_t>(w);
  }
  require(::lseek(fd, 0, SEEK_SET) == 0);

  const Expected want = reassemble(data, size, max);
  RecordReader reader(fd, max);
  std::vector<uint8_t> got;
  size_t i = 0;
  RecordReader::Result r;
  while ((r = reader.next(&got)) == RecordReader::Result::Record) {
    require(got.size() <= max);
    require(i < want.records.size() && got == want.records[i]);
    ++i;
  }
  require(i == want.records.size());
  require(r == want.end);
  ::close(fd);
  return 0;
}
