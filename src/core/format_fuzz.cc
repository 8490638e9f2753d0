// Decodes arbitrary bytes as a manifest and as a store descriptor. Whatever a decoder accepts
// must hold its invariants and encode back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/chunk.h"
#include "core/format.h"

namespace {

void require(bool cond) {
  if (!cond) std::abort();
}

void manifest(std::span<const std::uint8_t> in) {
  const vantrel::Result<vantrel::Manifest> m = vantrel::Manifest::decode(in);
  if (!m.ok()) {
    const vantrel::ErrorKind k = m.error().kind();
    require(k == vantrel::ErrorKind::Content || k == vantrel::ErrorKind::UnsupportedFormat ||
            k == vantrel::ErrorKind::Corrupt);
    return;
  }
  std::uint64_t sum = 0;
  for (const vantrel::ChunkRef& c : m->chunks)
    sum += c.len;
  require(sum == m->total);
  require(m->capacity_hint() <= vantrel::Manifest::kMaxCapacityHint);
  require(m->capacity_hint() <= m->total);
  const vantrel::Result<vantrel::Bytes> again = m->encode();
  require(again.ok() && again->size() == in.size() &&
          std::memcmp(again->data(), in.data(), in.size()) == 0);
  // The whole body covered by its chunks: every entry once, in full.
  const auto cover = vantrel::engine::covering_chunks(*m, 0, m->total);
  std::uint64_t covered = 0;
  for (const auto& c : cover)
    covered += c.length;
  require(covered == m->total);
}

void descriptor(std::span<const std::uint8_t> in) {
  const vantrel::Result<vantrel::StoreDescriptor> d = vantrel::StoreDescriptor::decode(in);
  if (!d.ok()) return;
  const vantrel::Bytes again = d->encode();
  require(in.size() >= again.size() && std::memcmp(again.data(), in.data(), again.size()) == 0);
  (void)d->check_readable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  manifest(in);
  descriptor(in);
  // Most inputs miss the tags; try each decoder once more with its tag in front.
  if (size >= 1) {
    std::vector<std::uint8_t> tagged(in.begin(), in.end());
    tagged.insert(tagged.begin(), {'V', 'N', 'T', 'M'});
    manifest(tagged);
    std::memcpy(tagged.data(), "VNTS", 4);
    descriptor(tagged);
  }
  return 0;
}
