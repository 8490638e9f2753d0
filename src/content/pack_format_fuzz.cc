// Decodes arbitrary bytes as a pack object and as a locator. Whatever a decoder accepts must hold
// its invariants and encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "content/pack_format.h"

namespace {

using vantrel::content::PackBuilder;
using vantrel::content::PackLoc;
using vantrel::content::PackMember;

void require(bool cond) {
  if (!cond) std::abort();
}

void pack(std::span<const std::uint8_t> in) {
  const auto members = vantrel::content::parse_trailer(in);
  if (!members.ok()) {
    const vantrel::ErrorKind k = members.error().kind();
    require(k == vantrel::ErrorKind::Content || k == vantrel::ErrorKind::UnsupportedFormat);
    return;
  }
  // The members tile the data section, and rebuilding the pack gives the same bytes.
  PackBuilder b;
  std::uint64_t end = 0;
  for (const PackMember& m : *members) {
    require(m.offset == end);
    end += m.len;
    require(b.add(m.key, in.subspan(m.offset, m.len)).ok());
  }
  const vantrel::Bytes again = std::move(b).finish();
  require(again.size() == in.size() && std::memcmp(again.data(), in.data(), in.size()) == 0);
}

void locator(std::span<const std::uint8_t> in) {
  const auto loc = PackLoc::decode(in);
  if (!loc.ok()) return;
  const vantrel::Bytes again = loc->encode();
  require(again.size() == PackLoc::kSizeV2);
  if (in.size() == PackLoc::kSizeV2) {
    require(std::memcmp(again.data(), in.data(), in.size()) == 0);
  } else {
    require(loc->addressing == vantrel::content::Addressing::Unknown);
    require(std::memcmp(again.data() + 5, in.data() + 5, in.size() - 5) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  pack(in);
  locator(in);
  // Most inputs miss the tags; try each decoder once more with its tag in place.
  if (size >= 1) {
    std::vector<std::uint8_t> tagged(in.begin(), in.end());
    tagged.insert(tagged.end(), {'V', 'N', 'T', 'P', 1});
    pack(tagged);
    tagged.assign(in.begin(), in.end());
    tagged.insert(tagged.begin(), {'V', 'N', 'T', 'I'});
    locator(tagged);
  }
  return 0;
}
