/*
 * Checks the BLAKE3 hasher against published test vectors, against the portable kernels, against
 * itself fed in odd pieces or on several threads, and against the external b3sum tool. Every test
 * that forces kernels runs under the Blake3Test fixture, which saves the selected kernels in SetUp
 * and restores them in TearDown. Since select() only affects hashers created after it, each test
 * calls select() before it builds the hashers and one-shot digests it compares. Inputs come from a
 * seeded generator or a fixed byte pattern, so a failure reproduces on every run.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::blake3 {
namespace {

// Lower-case hex, high nibble first: the byte 0xa5 gives "a5", so n bytes give 2n characters,
// which the offset checks below rely on.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Deterministic for a given seed: each byte is the low 8 bits of one 64-bit draw, so one seed
// gives the same prefix for any n.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>(rng());
  return v;
}

// Only the kernels this build and CPU can run, kept in the order listed.
std::vector<Impl> supported_impls() {
  std::vector<Impl> out;
  for (Impl i : {Impl::portable, Impl::sse41, Impl::avx2, Impl::avx512}) {
    if (supported(i)) out.push_back(i);
  }
  return out;
}

// Restores the automatic kernel choice after a test that forces one.
class Blake3Test : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = selected(); }
  void TearDown() override { select(saved_); }
  Impl saved_{};
};

// Test data is looked up under VANTREL_SOURCE_DIR when it is set, otherwise relative to the
// working directory.
std::filesystem::path data_path(const char* name) {
  const char* root = std::getenv("VANTREL_SOURCE_DIR");
  std::filesystem::path base = root ? root : ".";
  return base / "src/platform/blake3/testdata" / name;
}

TEST_F(Blake3Test, OfficialVectorsAllModesAllKernels) {
  std::ifstream in(data_path("test_vectors.json"));
  ASSERT_TRUE(in) << data_path("test_vectors.json");
  nlohmann::json doc = nlohmann::json::parse(in);
  // The key is the raw bytes of the JSON string, which must be exactly kKeyLen characters long.
  const std::string key_text = doc["key"];
  Key key;
  ASSERT_EQ(key_text.size(), key.size());
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = doc["context_string"];

  for (Impl impl : supported_impls()) {
    ASSERT_TRUE(select(impl));
    SCOPED_TRACE(name(impl));
    for (const auto& c : doc["cases"]) {
      const std::size_t len = c["input_len"];
      SCOPED_TRACE(len);
      std::vector<std::uint8_t> input(len);
      // Input bytes follow the vectors' pattern of the index modulo 251, so an input of length 300
      // ends with the bytes 0 to 48.
      for (std::size_t i = 0; i < len; ++i)
        input[i] = static_cast<std::uint8_t>(i % 251);

      struct Mode {
        Hasher hasher;
        std::string expected;
        Digest one_shot;
      };
      // Each mode pairs a fresh hasher of that mode with its expected hex and the matching
      // one-shot digest, all built after select() so they run on impl.
      Mode modes[] = {
          {Hasher(), c["hash"], hash(input)},
          {Hasher::keyed(key), c["keyed_hash"], keyed_hash(key, input)},
          {Hasher::derive_key(context), c["derive_key"], derive_key(context, input)},
      };
      for (Mode& m : modes) {
        m.hasher.update(input);
        // The expected hex may be longer than 32 bytes; its length fixes how much extended output
        // is read, at two hex characters per byte.
        const std::size_t out_len = m.expected.size() / 2;
        std::vector<std::uint8_t> out(out_len);
        m.hasher.finalize(out);
        EXPECT_EQ(hex(out), m.expected);
        // Both the 32-byte digest and the one-shot function must equal the first 64 hex characters
        // of the extended output.
        EXPECT_EQ(hex(m.hasher.finalize()), m.expected.substr(0, 64));
        EXPECT_EQ(hex(m.one_shot), m.expected.substr(0, 64));
        // Reading the output stream from an offset gives the same bytes as reading it whole.
        for (std::size_t offset : {std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{100}, out_len - 1}) {
          // Offsets 63, 64 and 65 straddle the end of the first 64-byte output block, and out_len
          // - 1 leaves a tail of one byte.
          std::vector<std::uint8_t> tail(out_len - offset);
          m.hasher.finalize_seek(offset, tail);
          // Byte offset k starts at hex character 2k.
          EXPECT_EQ(hex(tail), m.expected.substr(2 * offset)) << "offset " << offset;
        }
      }
    }
  }
}

// Lengths around chunk, group and tree boundaries.
const std::size_t kLengths[] = {0,     1,     63,     64,     65,     1023,   1024,       1025,
                                2047,  2048,  2049,   3072,   3073,   4096,   8191,       16385,
                                31744, 65536, 102400, 131073, 263169, 524289, 1048576 + 7};

// For each length the portable results come first, and every other supported kernel must reproduce
// all three digests and 300 extended-output bytes read from offset 5.
TEST_F(Blake3Test, EveryKernelMatchesPortable) {
  // Sized to the largest entry of kLengths, so every length is a prefix of this buffer.
  const std::vector<std::uint8_t> data = random_bytes(1048576 + 7, 1);
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(7 * i + 3);

  // Builds its Hasher inside, so it runs on whichever kernels were selected just before the call.
  auto run = [&](std::size_t len, std::vector<std::uint8_t>& xof) {
    std::span<const std::uint8_t> in(data.data(), len);
    std::vector<Digest> out{hash(in), keyed_hash(key, in), derive_key("vantrel test", in)};
    Hasher h;
    h.update(in);
    xof.resize(300);
    h.finalize_seek(5, xof);
    return out;
  };

  for (std::size_t len : kLengths) {
    ASSERT_TRUE(select(Impl::portable));
    std::vector<std::uint8_t> want_xof;
    const std::vector<Digest> want = run(len, want_xof);
    for (Impl impl : supported_impls()) {
      if (impl == Impl::portable) continue;
      ASSERT_TRUE(select(impl));
      std::vector<std::uint8_t> got_xof;
      EXPECT_EQ(run(len, got_xof), want) << name(impl) << " length " << len;
      EXPECT_EQ(got_xof, want_xof) << name(impl) << " length " << len;
    }
  }
}

TEST_F(Blake3Test, IncrementalInOddPiecesEqualsOneShot) {
  const std::vector<std::uint8_t> data = random_bytes(700001, 2);
  std::mt19937 rng(3);
  const std::size_t piece_sizes[] = {1, 3, 63, 64, 65, 1000, 1023, 1024, 1025, 4096, 31745, 99999};
  for (Impl impl : supported_impls()) {
    ASSERT_TRUE(select(impl));
    for (std::size_t len : kLengths) {
      // Lengths beyond the 700001-byte buffer, here only 1048583, are skipped.
      if (len > data.size()) continue;
      std::span<const std::uint8_t> in(data.data(), len);
      // The reference is the one-shot hash under the same kernels.
      const Digest want = hash(in);
      Hasher h;
      std::size_t pos = 0;
      while (pos < len) {
        // A random piece size, cut short at the end of the input; the generator is seeded once and
        // shared across kernels, so each kernel sees a different but reproducible split.
        std::size_t n = std::min(len - pos, piece_sizes[rng() % std::size(piece_sizes)]);
        h.update(in.subspan(pos, n));
        pos += n;
        // Finalizing midway must not disturb the hasher.
        if (rng() % 8 == 0) (void)h.finalize();
      }
      EXPECT_EQ(h.finalize(), want) << name(impl) << " length " << len;
    }
  }
}

// Runs the tasks on three threads, each taking its share from the highest index down, so pieces
// finish out of order.
void scrambled_for_each(std::size_t n, const std::function<void(std::size_t)>& task) {
  // Thread k runs the indices congruent to k modulo 3, highest first: for n = 7, thread 0 runs 6,
  // 3, 0. Joining every thread before returning meets the ForEach contract and keeps n and task
  // alive while the threads read them by reference.
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < 3; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t i = n; i-- > 0;) {
        if (i % 3 == k) task(i);
      }
    });
  }
  for (auto& t : threads)
    t.join();
}

TEST_F(Blake3Test, ParallelUpdateEqualsSerial) {
  constexpr std::size_t P = kParallelPieceLen;
  // Large enough for the biggest prefix plus the biggest length: P + 1 + 16 * P + 4999 = 17 * P +
  // 5000.
  const std::vector<std::uint8_t> data = random_bytes(17 * P + 5000, 5);
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(i);
  // Input already taken before the parallel update: none, part of a block, whole chunks, a whole
  // piece, and a piece and a byte (the head then runs serially up to the next piece).
  const std::size_t prefixes[] = {0, 1, 1024, 5000, P, P + 1};
  // Around the smallest parallel input, piece counts that are and are not powers of two, and a
  // tail of exactly one chunk, one byte or a full piece.
  const std::size_t lengths[] = {2 * P - 1, 2 * P,        2 * P + 1,    3 * P,
                                 3 * P + 1, 4 * P + 1024, 8 * P - 1,    8 * P + 1,
                                 9 * P,     16 * P,       16 * P + 4999};
  // The portable kernels and the kernels selected when the test starts; when those are portable,
  // the loop runs portable twice.
  for (Impl impl : {Impl::portable, selected()}) {
    ASSERT_TRUE(select(impl));
    for (std::size_t prefix : prefixes) {
      for (std::size_t len : lengths) {
        std::span<const std::uint8_t> head(data.data(), prefix);
        std::span<const std::uint8_t> body(data.data() + prefix, len);
        for (bool keyed : {false, true}) {
          Hasher serial = keyed ? Hasher::keyed(key) : Hasher();
          // Copied before any input, so both hashers start in the same mode with the same key.
          Hasher parallel = serial;
          serial.update(head);
          serial.update(body);
          parallel.update(head);
          // Both get the same bytes; only the body takes the parallel road, with pieces finishing
          // out of order.
          parallel.update_parallel(body, scrambled_for_each);
          // The hasher stays usable for more input afterwards.
          serial.update(std::string_view("tail"));
          parallel.update(std::string_view("tail"));
          EXPECT_EQ(hex(parallel.finalize()), hex(serial.finalize()))
              << name(impl) << " prefix " << prefix << " length " << len << " keyed " << keyed;
        }
      }
    }
  }
  std::span<const std::uint8_t> all(data);
  // The one-shot parallel function over the whole buffer in the plain mode.
  EXPECT_EQ(hash_parallel(all, scrambled_for_each), hash(all));
}

TEST_F(Blake3Test, ResetForgetsInputButKeepsKey) {
  Key key{};
  key[0] = 1;
  Hasher h = Hasher::keyed(key);
  h.update(std::string_view("some input that is forgotten"));
  // After reset the hasher must behave like a fresh keyed hasher under the same key, so its digest
  // of "abc" equals the one-shot keyed hash.
  h.reset();
  h.update(std::string_view("abc"));
  const std::string_view abc = "abc";
  EXPECT_EQ(h.finalize(),
            keyed_hash(key, std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3)));
}

// An independent implementation over the same bytes, when the tool is installed.
TEST_F(Blake3Test, AgreesWithB3sum) {
  // std::system returns nonzero when the command fails or is missing; the test is then skipped
  // rather than failed.
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  const std::vector<std::uint8_t> data = random_bytes(3 * 1048576 + 12345, 4);
  // mkstemp replaces the trailing XXXXXX in place, so the template must be a writable array.
  char path[] = "/tmp/vantrel_blake3_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  // --length 100 asks b3sum for 100 output bytes as hex, and --no-names drops the file name,
  // leaving only the digest on the line.
  std::string cmd = std::string("b3sum --no-names --length 100 ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // The file is removed once the tool's output has been read.
  std::filesystem::remove(path);
  // The trailing newline and spaces are stripped before the comparison with this code's hex.
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
    line.pop_back();

  // The same bytes go through the incremental hasher, reading 100 bytes of extended output to
  // match the tool.
  Hasher h;
  h.update(data);
  std::vector<std::uint8_t> out(100);
  h.finalize(out);
  EXPECT_EQ(hex(out), line);
}

}  // namespace
}  // namespace vantrel::blake3
