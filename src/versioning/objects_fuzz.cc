// Decodes arbitrary bytes as a commit, a tree and a ref snapshot. A decoder fails only with a
// malformed-object or newer-version error, and whatever it accepts encodes back to the bytes it
// was read from (anything after them is ignored).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "versioning/commit_object.h"
#include "versioning/ref_snapshot.h"
#include "versioning/tree_object.h"

namespace {

void require(bool cond) {
  if (!cond) std::abort();
}

void require_decode_error(const vantrel::VantrelError& e) {
  require(e.kind() == vantrel::ErrorKind::Content ||
          e.kind() == vantrel::ErrorKind::UnsupportedFormat);
}

void require_prefix(const vantrel::Bytes& again, std::span<const std::uint8_t> in) {
  require(again.size() <= in.size() && std::memcmp(again.data(), in.data(), again.size()) == 0);
}

template <class T>
void check(std::span<const std::uint8_t> in) {
  const vantrel::Result<T> decoded = T::decode(in);
  if (!decoded.ok()) {
    require_decode_error(decoded.error());
    return;
  }
  if constexpr (std::is_same_v<T, vantrel::RefSnapshot>) {
    require_prefix(decoded->encode(), in);
  } else {
    const vantrel::Result<vantrel::Bytes> again = decoded->encode();
    require(again.ok());
    require_prefix(*again, in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check<vantrel::Commit>(in);
  check<vantrel::Tree>(in);
  check<vantrel::RefSnapshot>(in);
  // Most inputs miss the tags; try each decoder once more with its tag and version in front.
  std::vector<std::uint8_t> tagged(in.begin(), in.end());
  tagged.insert(tagged.begin(), {'V', 'N', 'T', 'C', 1});
  check<vantrel::Commit>(tagged);
  tagged[3] = 'T';
  check<vantrel::Tree>(tagged);
  tagged[3] = 'R';
  check<vantrel::RefSnapshot>(tagged);
  return 0;
}
