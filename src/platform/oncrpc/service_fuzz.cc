// Dispatches fuzzed RPC records through handle_record, the function the server runs for every
// record it reads, against an in-memory filesystem (read-write, then read-only). Every reply must
// be a well-formed reply header for the call's xid, and bounded in size; a call that is refused
// (GARBAGE_ARGS and the other RPC-level errors) or not answered must have changed nothing.
//
// Input: a sequence of calls, each [selector: 1 byte][length: 2 bytes big-endian][body]. A
// selector below kStructured names a program and procedure, and the body is the procedure's
// arguments behind a valid AUTH_SYS call header the harness writes; any other selector sends the
// body as the whole record. The filesystem lives for one input, so a sequence can build on what
// its earlier calls created. Handles use generation 0: the root is fifteen zero bytes and a 1.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/oncrpc/fuzz_seed_inputs.h"
#include "platform/oncrpc/memory_fs.h"
#include "platform/oncrpc/rpc.h"
#include "platform/oncrpc/service.h"

namespace {

using namespace vantrel::oncrpc;

// Selectors: 8 port mapper procedures, 8 MOUNT, 32 NFS (each range runs past the last procedure
// so that PROC_UNAVAIL is reached too), then raw records.
constexpr uint8_t kMountBase = 8;
constexpr uint8_t kNfsBase = 16;
constexpr uint8_t kStructured = 48;

// Largest legitimate reply: a full READ, or DUMP with a full mount table, plus headers.
constexpr size_t kMaxReply = 2 * 1024 * 1024;

// Files stay small so that thousands of calls in one input cannot exhaust memory.
constexpr uint64_t kMaxFileSize = 64 * 1024;

void require(bool cond) {
  if (!cond) std::abort();
}

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         uint32_t{b[at + 3]};
}

std::vector<uint8_t> call_record(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                 ByteView args) {
  std::vector<uint8_t> m;
  XdrEncoder e(m);
  e.u32(xid);
  e.u32(kMsgCall);
  e.u32(kRpcVersion);
  e.u32(prog);
  e.u32(vers);
  e.u32(proc);
  e.u32(static_cast<uint32_t>(AuthFlavor::Sys));
  std::vector<uint8_t> cred;
  XdrEncoder c(cred);
  c.u32(0);
  c.string("fuzzhost");
  c.u32(1000);
  c.u32(1000);
  c.u32(1);
  c.u32(1000);
  e.opaque(cred);
  e.u32(static_cast<uint32_t>(AuthFlavor::None));
  e.u32(0);
  m.insert(m.end(), args.begin(), args.end());
  return m;
}

std::shared_ptr<MemoryFs> populated(Capabilities caps) {
  // The capabilities only steer the server, so a read-only filesystem is filled the same way.
  auto fs = std::make_shared<MemoryFs>(caps, kMaxFileSize);
  const FileId root = fs->root_dir();
  const FileId dir = fs->mkdir(root, "d").value().id;              // 2
  const FileId file = fs->create(root, "f", Sattr3()).value().id;  // 3
  fs->symlink(root, "l", "f", Sattr3());                           // 4
  fs->create(dir, "g", Sattr3());                                  // 5
  const std::vector<uint8_t> text(100, 'x');
  fs->write(file, 0, text);
  return fs;
}

// Everything a call may change: the tree with each file's attributes (times aside) and content,
// and the mount table.
std::string snapshot(MemoryFs& fs, const ServiceState& state) {
  std::string out;
  const auto add = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  const auto walk = [&](const auto& self, FileId dir) -> void {
    NfsResult<ReadDirResult> r = fs.readdir(dir, 0, SIZE_MAX);
    require(r.ok());
    for (const DirEntry& e : r.value().entries) {
      out += e.name;
      add(e.id);
      const Fattr3& a = e.attr;
      for (uint64_t v : {uint64_t{static_cast<uint32_t>(a.type)}, uint64_t{a.mode}, uint64_t{a.uid},
                         uint64_t{a.gid}, a.size})
        add(v);
      if (a.type == FileType3::Reg) {
        const std::vector<uint8_t> c = fs.contents(e.id);
        out.append(c.begin(), c.end());
      } else if (a.type == FileType3::Lnk) {
        out += fs.readlink(e.id).value();
      } else if (a.type == FileType3::Dir) {
        out += '{';
        self(self, e.id);
        out += '}';
      }
    }
  };
  walk(walk, fs.root_dir());
  for (const auto& [host, path] : state.mounts.list())
    out += host + ':' + path + ';';
  return out;
}

// True when the reply is a refusal: nothing of the call may have taken effect.
bool refused(const std::vector<uint8_t>& reply) {
  return reply.size() >= 12 &&
         (word(reply, 8) != 0 || word(reply, 20) != static_cast<uint32_t>(AcceptStat::Success));
}

void check_reply(ByteView record, bool answered, const std::vector<uint8_t>& reply) {
  // A reply goes back exactly when the record starts with an xid and the CALL message type.
  const bool is_call =
      record.size() >= 8 && record[4] == 0 && record[5] == 0 && record[6] == 0 && record[7] == 0;
  require(answered == is_call);
  if (!answered) {
    require(reply.empty());
    return;
  }
  require(reply.size() >= 12 && reply.size() <= kMaxReply);
  require(std::equal(reply.begin(), reply.begin() + 4, record.begin()));
  require(word(reply, 4) == kMsgReply);
  const uint32_t reply_stat = word(reply, 8);
  require(reply_stat <= 1);
  if (reply_stat == 0) {
    // Accepted: null verifier, then an accept_stat the server knows.
    require(reply.size() >= 24);
    require(word(reply, 12) == 0 && word(reply, 16) == 0);
    const uint32_t stat = word(reply, 20);
    require(stat <= static_cast<uint32_t>(AcceptStat::SystemErr));
    // Only SUCCESS and PROG_MISMATCH carry a body.
    if (stat != static_cast<uint32_t>(AcceptStat::Success)) {
      require(reply.size() ==
              (stat == static_cast<uint32_t>(AcceptStat::ProgMismatch) ? 32u : 24u));
    }
  }
}

void run(const uint8_t* data, size_t size, Capabilities caps) {
  ServiceState state;
  const std::shared_ptr<MemoryFs> fs = populated(caps);
  state.fs = fs;
  state.handle_generation = 0;
  state.port = 2049;
  const CallInfo info{"192.0.2.1"};

  uint32_t xid = 1;
  std::vector<uint8_t> reply;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t sel = data[at];
    const size_t len = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    const ByteView body(data + at + 3, len);
    at += 3 + len;

    std::vector<uint8_t> record;
    ByteView rec = body;
    if (sel < kStructured) {
      uint32_t prog = kPortmapProgram, vers = kPortmapVersion, proc = sel;
      if (sel >= kNfsBase) {
        prog = kNfsProgram, vers = kNfsVersion, proc = sel - kNfsBase;
      } else if (sel >= kMountBase) {
        prog = kMountProgram, vers = kMountVersion, proc = sel - kMountBase;
      }
      record = call_record(xid++, prog, vers, proc, body);
      rec = record;
    }
    reply.clear();
    const std::string before = snapshot(*fs, state);
    const bool answered = handle_record(state, info, rec, &reply);
    check_reply(rec, answered, reply);
    if (!answered || refused(reply)) require(snapshot(*fs, state) == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vantrel::oncrpc::add_seed_inputs(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size, Capabilities::ReadWrite);
  run(data, size, Capabilities::ReadOnly);
  return 0;
}
