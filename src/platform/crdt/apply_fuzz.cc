// Applies arbitrary bytes as a remote update to a seeded document, with and without garbage
// collection, and aborts when an invariant of apply_check.h breaks (naming it on stderr).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/crdt/apply_check.h"
#include "platform/crdt/fuzz_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::crdt::ByteView in(data, size);
  for (bool gc : {true, false}) {
    const std::string broken = vantrel::crdt::testing::check_apply(in, gc);
    if (!broken.empty()) {
      std::fprintf(stderr, "invariant broken (gc %s): %s\n", gc ? "on" : "off", broken.c_str());
      std::abort();
    }
  }
  return 0;
}
