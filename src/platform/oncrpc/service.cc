/*
 * Implements the services behind one port: a bounded mount table, the 16-byte file handle codec,
 * path resolution, and handle_record, which checks a record's RPC header, version and credentials,
 * dispatches to the NFS, MOUNT or port mapper body, and rewrites the reply when that body fails.
 * reply_bound and ordered_key only inspect a record, letting the server reserve reply room and
 * order changes per object before the call runs. MountTable's methods each hold its mutex, so
 * concurrent workers can share one ServiceState.
 */
#include "platform/oncrpc/service.h"

#include <algorithm>
#include <exception>

namespace vantrel::oncrpc {

// A pair already present is not added again; at kMaxMounts the earliest-added entry is erased
// before appending, so the table never grows past kMaxMounts.
void MountTable::add(std::string host, std::string path) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    if (e.first == host && e.second == path) return;
  }
  if (entries_.size() >= kMaxMounts) entries_.erase(entries_.begin());
  entries_.emplace_back(std::move(host), std::move(path));
}

void MountTable::remove(std::string_view host, std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == host && e.second == path; });
}

void MountTable::remove_host(std::string_view host) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == host; });
}

std::vector<std::pair<std::string, std::string>> MountTable::list() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// Big-endian: shift 56 puts each value's top byte first. Example: generation 1 and id 2 give byte
// 7 = 1, byte 15 = 2, all others 0.
std::array<uint8_t, 16> encode_handle(uint64_t generation, FileId id) {
  std::array<uint8_t, 16> h{};
  for (int i = 0; i < 8; ++i) {
    h[i] = static_cast<uint8_t>(generation >> (56 - 8 * i));
    h[8 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  }
  return h;
}

size_t reply_bound(ByteView record) {
  // Headers and attributes around the data of the largest replies, and the whole of any other
  // (the longest is a READLINK of kMaxPathBytes or a MOUNT listing).
  constexpr size_t kAround = 4 * 1024;
  constexpr size_t kOther = 16 * 1024;
  constexpr uint32_t kRead = 6;
  constexpr uint32_t kReaddir = 16;
  constexpr uint32_t kReaddirplus = 17;
  XdrDecoder d(record);
  // Raw fields are read without read_call_header; a short record fails the decoder, and the values
  // read then do not match the program and procedure tests, so it falls to kOther.
  d.u32();  // xid
  d.u32();  // message type
  d.u32();  // RPC version
  const uint32_t prog = d.u32();
  const uint32_t vers = d.u32();
  const uint32_t proc = d.u32();
  if (prog != kNfsProgram || vers != kNfsVersion) return kOther;
  if (proc != kRead && proc != kReaddir && proc != kReaddirplus) return kOther;
  // Each of the two is a flavor word followed by an opaque body, skipped to reach the handle.
  for (int i = 0; i < 2; ++i) {  // credential, verifier
    d.u32();
    d.opaque(UINT32_MAX);
  }
  d.opaque(kMaxFileHandle);
  d.u64();  // offset or cookie
  uint32_t count;
  if (proc == kRead) {
    // The client's count is capped, so one READ reserves at most kReadMax + kAround; a count of
    // 8192 reserves 8192 + 4096 = 12288 bytes.
    count = std::min(d.u32(), kReadMax);
  } else {
    d.opaque_fixed(8);                  // cookieverf
    if (proc == kReaddirplus) d.u32();  // dircount
    count = std::min(d.u32(), kDirReplyMax);
  }
  // If any argument was missing, the count read is meaningless, so the fixed bound is used.
  return d.ok() ? count + kAround : kOther;
}

std::optional<uint64_t> ordered_key(ByteView record) {
  XdrDecoder d(record);
  CallHeader call;
  if (read_call_header(d, &call) != HeaderResult::Call) return std::nullopt;
  if (call.program != kNfsProgram || call.version != kNfsVersion) return std::nullopt;
  constexpr uint32_t kSetattr = 2;
  constexpr uint32_t kWrite = 7;  // WRITE through LINK (15): every procedure between changes
  constexpr uint32_t kLink = 15;
  constexpr uint32_t kCommit = 21;
  const uint32_t proc = call.procedure;
  // The range covers WRITE through LINK; SETATTR and COMMIT are added singly. Every other
  // procedure, reads included, gets no key.
  if (proc != kSetattr && proc != kCommit && (proc < kWrite || proc > kLink)) return std::nullopt;
  // Only the first handle is keyed: a RENAME or LINK is ordered against its first directory alone.
  const ByteView handle = d.opaque(kMaxFileHandle);
  if (!d.ok()) return std::nullopt;
  uint64_t key = 14695981039346656037ull;  // FNV-1a: handles that collide only share an order
  for (uint8_t b : handle) {
    key = (key ^ b) * 1099511628211ull;
  }
  return key;
}

// Length is checked first, so a well-formed handle of another size is BADHANDLE; a generation
// mismatch is STALE before the id is looked at; id 0 is rejected, since encode_handle is never
// given it.
NfsResult<FileId> decode_handle(uint64_t generation, ByteView handle) {
  if (handle.size() != 16) return NfsStat3::BadHandle;
  uint64_t gen = 0;
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) {
    gen = (gen << 8) | handle[i];
    id = (id << 8) | handle[8 + i];
  }
  if (gen != generation) return NfsStat3::Stale;
  if (id == 0) return NfsStat3::BadHandle;
  return id;
}

// Empty components from leading, doubled or trailing slashes are skipped, so "/a//b/" resolves
// like "a/b" and "" yields the root. The first failing lookup's status is returned unchanged.
NfsResult<FileId> resolve_path(NfsFilesystem& fs, std::string_view path) {
  FileId id = fs.root_dir();
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    if (part.size() > kMaxNameBytes) return NfsStat3::NameTooLong;
    NfsResult<FileId> next = fs.lookup(id, part);
    if (!next.ok()) return next;
    id = next.value();
  }
  return id;
}

namespace {

AcceptStat dispatch(ServiceState& state, const CallInfo& info, const CallHeader& call,
                    XdrDecoder& args, XdrEncoder& out) {
  // A known program with the wrong version returns ProgMismatch; handle_record turns that into a
  // mismatch reply.
  switch (call.program) {
    case kNfsProgram:
      if (call.version != kNfsVersion) return AcceptStat::ProgMismatch;
      return nfs3_call(state, call.procedure, args, out);
    case kMountProgram:
      if (call.version != kMountVersion) return AcceptStat::ProgMismatch;
      return mount3_call(state, info, call.procedure, args, out);
    case kPortmapProgram:
      if (call.version != kPortmapVersion) return AcceptStat::ProgMismatch;
      return portmap2_call(state, call.procedure, args, out);
    default:
      return AcceptStat::ProgUnavail;
  }
}

// Reached only for ProgMismatch, which dispatch returns only for the three known programs, so the
// default can only be the port mapper.
uint32_t program_version(uint32_t program) {
  switch (program) {
    case kNfsProgram:
      return kNfsVersion;
    case kMountProgram:
      return kMountVersion;
    default:
      return kPortmapVersion;
  }
}

}  // namespace

bool handle_record(ServiceState& state, const CallInfo& info, ByteView record,
                   std::vector<uint8_t>* reply) {
  XdrDecoder d(record);
  XdrEncoder e(*reply);
  CallHeader call;
  switch (read_call_header(d, &call)) {
    case HeaderResult::NotCall:
    case HeaderResult::Garbage:
      return false;
    case HeaderResult::BadCall:
      encode_accepted(e, call.xid, AcceptStat::GarbageArgs);
      return true;
    case HeaderResult::Call:
      break;
  }
  if (call.rpc_version != kRpcVersion) {
    encode_rpc_mismatch(e, call.xid);
    return true;
  }
  if (const AuthStat auth = check_credentials(call); auth != AuthStat::Ok) {
    encode_auth_error(e, call.xid, auth);
    return true;
  }
  // Bytes held before this call are kept; only this reply's header and partial results are cut
  // back on failure.
  const size_t start = reply->size();
  encode_accepted(e, call.xid, AcceptStat::Success);
  AcceptStat stat;
  try {
    stat = dispatch(state, info, call, d, e);
  } catch (const std::exception&) {
    // A failing filesystem (out of memory, a bug) must not take the connection down.
    stat = AcceptStat::SystemErr;
  }
  // A failed body may have written partial results, so the success header is discarded and
  // rewritten with the failure status alone.
  if (stat != AcceptStat::Success) {
    reply->resize(start);
    if (stat == AcceptStat::ProgMismatch) {
      const uint32_t v = program_version(call.program);
      // One version is served per program, so the lowest and highest reported versions are equal.
      encode_prog_mismatch(e, call.xid, v, v);
    } else {
      encode_accepted(e, call.xid, stat);
    }
  }
  return true;
}

AcceptStat portmap2_call(ServiceState& state, uint32_t proc, XdrDecoder& args, XdrEncoder& out) {
  constexpr uint32_t kNull = 0;
  constexpr uint32_t kGetPort = 3;
  switch (proc) {
    case kNull:
      return AcceptStat::Success;
    case kGetPort: {
      const uint32_t prog = args.u32();
      const uint32_t vers = args.u32();
      const uint32_t prot = args.u32();
      args.u32();  // port: ignored in a query
      if (!args.ok()) return AcceptStat::GarbageArgs;
      // Every program this server offers lives on this very port, over TCP only.
      const bool ours =
          prot == kIpProtoTcp && ((prog == kNfsProgram && vers == kNfsVersion) ||
                                  (prog == kMountProgram && vers == kMountVersion) ||
                                  (prog == kPortmapProgram && vers == kPortmapVersion));
      // Port 0 tells the client the program, version or protocol is not registered.
      out.u32(ours ? state.port : 0);
      return AcceptStat::Success;
    }
    default:
      return AcceptStat::ProcUnavail;
  }
}

}  // namespace vantrel::oncrpc
