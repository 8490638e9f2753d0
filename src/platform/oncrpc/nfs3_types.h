// NFS version 3 data types (RFC 1813) as plain C++ values: status codes, file types, file
// attributes (fattr3), settable attributes (sattr3), and their XDR forms. Values only; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {

// nfsstat3.
enum class NfsStat3 : uint32_t {
  Ok = 0,
  Perm = 1,
  NoEnt = 2,
  Io = 5,
  NxIo = 6,
  Acces = 13,
  Exist = 17,
  XDev = 18,
  NoDev = 19,
  NotDir = 20,
  IsDir = 21,
  Inval = 22,
  FBig = 27,
  NoSpc = 28,
  RoFs = 30,
  MLink = 31,
  NameTooLong = 63,
  NotEmpty = 66,
  DQuot = 69,
  Stale = 70,
  Remote = 71,
  BadHandle = 10001,
  NotSync = 10002,
  BadCookie = 10003,
  NotSupp = 10004,
  TooSmall = 10005,
  ServerFault = 10006,
  BadType = 10007,
  Jukebox = 10008,
};

// ftype3.
enum class FileType3 : uint32_t {
  Reg = 1,
  Dir = 2,
  Blk = 3,
  Chr = 4,
  Lnk = 5,
  Sock = 6,
  Fifo = 7,
};

struct NfsTime3 {
  uint32_t seconds = 0;
  uint32_t nseconds = 0;
  bool operator==(const NfsTime3&) const = default;
};

struct Fattr3 {
  FileType3 type = FileType3::Reg;
  uint32_t mode = 0;  // permission, set-id and sticky bits only
  uint32_t nlink = 1;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint64_t used = 0;
  uint32_t rdev_major = 0;
  uint32_t rdev_minor = 0;
  uint64_t fsid = 0;
  uint64_t fileid = 0;
  NfsTime3 atime;
  NfsTime3 mtime;
  NfsTime3 ctime;
};

// time_how of sattr3's time members.
enum class SetTime : uint32_t { DontChange = 0, ServerTime = 1, ClientTime = 2 };

struct Sattr3 {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint64_t> size;
  SetTime atime_how = SetTime::DontChange;
  NfsTime3 atime;  // meaningful when atime_how is ClientTime
  SetTime mtime_how = SetTime::DontChange;
  NfsTime3 mtime;
};

// Encoded size of a fattr3.
inline constexpr size_t kFattr3Size = 84;

void encode_fattr3(XdrEncoder& e, const Fattr3& a);
// post_op_attr: attributes follow when present.
void encode_post_op_attr(XdrEncoder& e, const std::optional<Fattr3>& a);
// wcc_data with no pre-operation attributes and the given post-operation attributes.
void encode_wcc(XdrEncoder& e, const std::optional<Fattr3>& after);
Sattr3 decode_sattr3(XdrDecoder& d);

}  // namespace vantrel::oncrpc
