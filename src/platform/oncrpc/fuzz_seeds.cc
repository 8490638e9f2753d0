// Writes the seed corpora of the oncrpc fuzz targets: one valid call per procedure of the port
// mapper, MOUNT and NFS in service_fuzz's input form, and a few record-marked streams for
// record_fuzz. The committed files under fuzz_seeds/ come from here:
//   oncrpc_fuzz_seeds src/platform/oncrpc/fuzz_seeds
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/oncrpc/record.h"
#include "platform/oncrpc/xdr.h"

namespace {

using vantrel::oncrpc::XdrEncoder;
using Bytes = std::vector<uint8_t>;

// The files the harness's filesystem starts with (see service_fuzz.cc).
constexpr uint64_t kRoot = 1, kDir = 2, kFile = 3, kLink = 4;
// Selectors are the first byte of a framed call. Port mapper procedures start at 0, MOUNT at 8 and
// NFS at 16, so a call's selector is its base plus its procedure number. kRaw marks a body that is
// a whole record.
constexpr uint8_t kMountBase = 8;
constexpr uint8_t kNfsBase = 16;
constexpr uint8_t kRaw = 48;

// Builds a call's arguments in XDR by chaining: each setter appends to b_ through e_ and returns
// the same object, so a whole argument list fits in one expression.
class Args {
 public:
  Args& u32(uint32_t v) { return e_.u32(v), *this; }
  Args& u64(uint64_t v) { return e_.u64(v), *this; }
  Args& str(std::string_view s) { return e_.string(s), *this; }
  // Writes a 16-byte handle as variable-length opaque. The first eight bytes stay zero and the
  // last eight hold id, high byte first, so fh(3) is seven zero bytes, then seven more zeros, then
  // 0x03.
  Args& fh(uint64_t id) {
    Bytes h(16, 0);
    for (int i = 0; i < 8; ++i)
      h[8 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
    e_.opaque(h);
    return *this;
  }
  // sattr3 with nothing set.
  Args& no_sattr() { return u32(0).u32(0).u32(0).u32(0).u32(0).u32(0); }
  Bytes bytes() const { return b_; }

 private:
  Bytes b_;
  // Declared after b_ so that b_ is already constructed when e_ is built on it; members are
  // initialised in declaration order.
  XdrEncoder e_{b_};
};

// One call in service_fuzz's framing.
void frame(Bytes& out, uint8_t selector, const Bytes& body) {
  // A selector byte, then the body length in two bytes high first, then the body: a 300-byte body
  // gives the length bytes 0x01, 0x2C.
  out.push_back(selector);
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Opens in binary mode and replaces any file already there, so rerunning the generator rewrites
// the seeds in place.
void put(const std::filesystem::path& file, const Bytes& b) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void service(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Frames one call on its own and writes it as a separate seed file named after the procedure.
  const auto one = [&](const std::string& name, uint8_t sel, const Args& a) {
    Bytes b;
    frame(b, sel, a.bytes());
    put(dir / name, b);
  };
  one("pmap_null", 0, Args());
  // GETPORT's four words: program, version, protocol and a zero port.
  one("pmap_getport", 3, Args().u32(100003).u32(3).u32(6).u32(0));
  one("mnt_null", kMountBase + 0, Args());
  one("mnt_mnt", kMountBase + 1, Args().str("/d"));
  one("mnt_dump", kMountBase + 2, Args());
  one("mnt_umnt", kMountBase + 3, Args().str("/d"));
  one("mnt_umntall", kMountBase + 4, Args());
  one("mnt_export", kMountBase + 5, Args());
  const uint8_t n = kNfsBase;
  one("nfs_null", n + 0, Args());
  one("nfs_getattr", n + 1, Args().fh(kFile));
  // mode 0600, size 10, atime from the client, mtime the server's; guarded by a ctime.
  one("nfs_setattr", n + 2,
      Args()
          .fh(kFile)
          .u32(1)
          .u32(0600)
          .u32(0)
          .u32(0)
          .u32(1)
          .u64(10)
          .u32(2)
          .u32(5)
          .u32(0)
          .u32(1)
          .u32(1)
          .u32(0)
          .u32(0));
  one("nfs_lookup", n + 3, Args().fh(kRoot).str("f"));
  one("nfs_access", n + 4, Args().fh(kFile).u32(0x3f));
  one("nfs_readlink", n + 5, Args().fh(kLink));
  one("nfs_read", n + 6, Args().fh(kFile).u64(0).u32(50));
  one("nfs_write", n + 7, Args().fh(kFile).u64(10).u32(5).u32(2).str("hello"));
  // createmode 0, then a sattr3 that sets only the mode. That is one set flag with 0644, then five
  // zero flags for uid, gid, size, atime and mtime.
  one("nfs_create", n + 8,
      Args().fh(kRoot).str("n").u32(0).u32(1).u32(0644).u32(0).u32(0).u32(0).u32(0).u32(0));
  // createmode 2 is followed by an eight-byte verifier instead of attributes.
  one("nfs_create_excl", n + 8, Args().fh(kRoot).str("x").u32(2).u64(0x0102030405060708));
  one("nfs_mkdir", n + 9, Args().fh(kRoot).str("m").no_sattr());
  one("nfs_symlink", n + 10, Args().fh(kRoot).str("s").no_sattr().str("f"));
  // A file type word comes before the attributes.
  one("nfs_mknod", n + 11, Args().fh(kRoot).str("k").u32(7).no_sattr());
  one("nfs_remove", n + 12, Args().fh(kRoot).str("f"));
  one("nfs_rmdir", n + 13, Args().fh(kRoot).str("d"));
  // Moves f from the root into directory kDir under the name h.
  one("nfs_rename", n + 14, Args().fh(kRoot).str("f").fh(kDir).str("h"));
  one("nfs_link", n + 15, Args().fh(kFile).fh(kDir).str("h"));
  // Cookie, cookie verifier, then the reply size limit. READDIRPLUS below adds a second count
  // after the first.
  one("nfs_readdir", n + 16, Args().fh(kRoot).u64(0).u64(0).u32(4096));
  one("nfs_readdirplus", n + 17, Args().fh(kRoot).u64(0).u64(0).u32(1024).u32(8192));
  one("nfs_fsstat", n + 18, Args().fh(kRoot));
  one("nfs_fsinfo", n + 19, Args().fh(kRoot));
  one("nfs_pathconf", n + 20, Args().fh(kRoot));
  one("nfs_commit", n + 21, Args().fh(kFile).u64(0).u32(0));

  // A whole record: NFS GETATTR of the root with AUTH_NONE.
  one("raw_getattr", kRaw,
      Args().u32(7).u32(0).u32(2).u32(100003).u32(3).u32(1).u32(0).u32(0).u32(0).u32(0).fh(kRoot));
  // A session: create, write, read back, list, remove.
  Bytes s;
  // All six calls go into one buffer, so one input runs them in order. The later calls reach the
  // new file through handle id 6, not through CREATE's reply.
  frame(s, n + 8, Args().fh(kRoot).str("t").u32(0).no_sattr().bytes());
  frame(s, n + 3, Args().fh(kRoot).str("t").bytes());
  frame(s, n + 7, Args().fh(6).u64(0).u32(3).u32(0).str("abc").bytes());
  frame(s, n + 6, Args().fh(6).u64(0).u32(10).bytes());
  frame(s, n + 17, Args().fh(kRoot).u64(0).u64(0).u32(100).u32(400).bytes());
  frame(s, n + 12, Args().fh(kRoot).str("t").bytes());
  put(dir / "session", s);
}

void record(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Prefixes a stream with a 16-bit value, high byte first: 20000 gives 0x4E, 0x20.
  const auto with_bound = [](uint16_t words, const Bytes& stream) {
    Bytes b{static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
  };
  // One record-marking fragment: a four-byte header holding the body length, with kLastFragment
  // set when the fragment ends its record, then the body.
  const auto fragment = [](Bytes& out, bool last, const Bytes& body) {
    XdrEncoder(out).u32((last ? vantrel::oncrpc::kLastFragment : 0) |
                        static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  };
  // Two records. The first is one final fragment of 12 bytes. The second is split into 5 bytes, an
  // empty fragment and a final 7 bytes.
  Bytes two;
  fragment(two, true, Bytes(12, 1));
  fragment(two, false, Bytes(5, 2));
  fragment(two, false, Bytes());
  fragment(two, true, Bytes(7, 3));
  put(dir / "two_records", with_bound(64, two));
  Bytes big;
  // A single 70000-byte record with the prefix value 20000.
  fragment(big, true, Bytes(70000, 4));
  put(dir / "past_buffer", with_bound(20000, big));
  Bytes over;
  // A 40-byte record with the prefix value 8.
  fragment(over, true, Bytes(40, 5));
  put(dir / "too_large", with_bound(8, over));
}

}  // namespace

int main(int argc, char** argv) {
  // Takes exactly one argument, the seed directory; anything else prints usage and exits with
  // status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed dir>\n", argv[0]);
    return 2;
  }
  // Each fuzz target gets its own subdirectory of the given one.
  service(std::filesystem::path(argv[1]) / "service");
  record(std::filesystem::path(argv[1]) / "record");
  return 0;
}
