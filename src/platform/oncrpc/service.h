// The RPC services one server offers on its port (port mapper v2, MOUNT v3, NFS v3) and the state
// they share. handle_record turns one received record into one reply; it is called concurrently
// from the server's worker threads. Internal to the server; tests drive it through sockets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/oncrpc/filesystem.h"
#include "platform/oncrpc/rpc.h"
#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {

inline constexpr uint32_t kPortmapProgram = 100000;
inline constexpr uint32_t kPortmapVersion = 2;
inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kNfsVersion = 3;
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr uint32_t kMountVersion = 3;
inline constexpr uint32_t kIpProtoTcp = 6;

// Wire limits. A handle is at most 64 bytes (NFS3_FHSIZE); ours are 16.
inline constexpr size_t kMaxFileHandle = 64;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxMountPath = 1024;
inline constexpr uint32_t kReadMax = 1024 * 1024;
inline constexpr uint32_t kWriteMax = 1024 * 1024;
inline constexpr uint32_t kDirPref = 64 * 1024;
// Upper bound of one READDIR/READDIRPLUS reply, whatever the client asks for.
inline constexpr uint32_t kDirReplyMax = 256 * 1024;
// Room for RPC and NFS headers around the largest WRITE.
inline constexpr size_t kDefaultMaxRecord = kWriteMax + 64 * 1024;
inline constexpr size_t kMaxMounts = 1024;

// Clients that mounted (MNT) and have not unmounted; reported by DUMP. Bounded: the oldest entry
// goes when the table is full. Thread-safe.
class MountTable {
 public:
  void add(std::string host, std::string path);
  void remove(std::string_view host, std::string_view path);
  void remove_host(std::string_view host);
  std::vector<std::pair<std::string, std::string>> list() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct ServiceState {
  std::shared_ptr<NfsFilesystem> fs;
  // Leading half of every file handle; a handle from another server instance is STALE.
  uint64_t handle_generation = 0;
  // Returned by WRITE and COMMIT, mixed with the filesystem's verifier_epoch(); otherwise it
  // changes only when the server restarts.
  std::array<uint8_t, 8> write_verifier{};
  uint16_t port = 0;
  MountTable mounts;
};

// What the services know about the caller.
struct CallInfo {
  std::string_view peer;  // the client's address, as MOUNT records it
};

// Handles one record. Returns false when nothing is to be sent back (not a call, or too
// malformed to carry an xid); otherwise *reply holds the encoded reply message, appended after
// whatever *reply held before.
bool handle_record(ServiceState& state, const CallInfo& info, ByteView record,
                   std::vector<uint8_t>* reply);

// The most a reply to the call in record may take (a READ's count, a listing's maxcount, a
// small bound for any other call), for the server's reply budget.
size_t reply_bound(ByteView record);

// For a call that changes the object its first file handle names (NFS SETATTR, WRITE, the
// creates, removals, RENAME, LINK and COMMIT): a key of that handle, which the server uses to let
// such calls of one connection on one object take effect in the order they came. None for any
// other call (reads are not held back).
std::optional<uint64_t> ordered_key(ByteView record);

// Handle codec: 8 bytes of generation, 8 bytes of file id, both big-endian.
std::array<uint8_t, 16> encode_handle(uint64_t generation, FileId id);
// The file id of a handle, NFS3ERR_BADHANDLE for a handle of the wrong shape, NFS3ERR_STALE for
// one of another generation.
NfsResult<FileId> decode_handle(uint64_t generation, ByteView handle);

// Program bodies: each decodes its arguments (returning GarbageArgs before any effect when they
// are malformed) and appends its results after a SUCCESS header already written by the caller.
AcceptStat nfs3_call(ServiceState& state, uint32_t proc, XdrDecoder& args, XdrEncoder& out);
AcceptStat mount3_call(ServiceState& state, const CallInfo& info, uint32_t proc, XdrDecoder& args,
                       XdrEncoder& out);
AcceptStat portmap2_call(ServiceState& state, uint32_t proc, XdrDecoder& args, XdrEncoder& out);

}  // namespace vantrel::oncrpc
