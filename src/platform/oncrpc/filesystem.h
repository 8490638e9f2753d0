// NfsFilesystem: the filesystem an NFSv3 server serves. The server decodes each request, turns
// its file handle into a FileId, calls one operation here and encodes the reply; everything else
// (RPC, MOUNT, the port mapper, handles, transfer sizes, file-system information, access checks,
// the write verifier, directory cookies) is the server's.
//
// Ownership: the server holds the filesystem by shared_ptr for its whole life.
// Threads: operations are called concurrently from the server's worker threads, including
// several at once on one file; implementations must be thread-safe.
// Errors: each operation returns its result or an nfsstat3 other than Ok. An exception that
// escapes an operation is answered with the RPC error SYSTEM_ERR; the server keeps serving.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/oncrpc/nfs3_types.h"
#include "platform/oncrpc/xdr.h"

namespace vantrel::oncrpc {

// The NFSv3 fileid3 of a file; 0 is never a file (it is the start-of-directory cookie).
using FileId = uint64_t;

// A result or the nfsstat3 that replaces it.
template <typename T>
class NfsResult {
 public:
  NfsResult(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // A failure; Ok is not one, and is taken as a fault of the filesystem.
  NfsResult(NfsStat3 status)  // NOLINT: implicit by design
      : v_(status == NfsStat3::Ok ? NfsStat3::ServerFault : status) {}

  bool ok() const { return v_.index() == 0; }
  NfsStat3 status() const { return ok() ? NfsStat3::Ok : std::get<1>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }

 private:
  std::variant<T, NfsStat3> v_;
};

enum class Capabilities { ReadOnly, ReadWrite };

struct ReadResult {
  std::vector<uint8_t> data;
  bool eof = false;
};

struct CreateResult {
  FileId id = 0;
  Fattr3 attr;
};

struct DirEntry {
  FileId id = 0;
  std::string name;  // bytes as stored; not necessarily UTF-8
  Fattr3 attr;
  // The cookie that resumes after this entry; 0 means the file id.
  uint64_t cookie = 0;
};

// createverf3: the client's token that makes a retransmitted exclusive CREATE recognisable.
using CreateVerf = std::array<uint8_t, 8>;

struct ReadDirResult {
  std::vector<DirEntry> entries;
  bool end = false;  // no entry follows the last one returned
};

class NfsFilesystem {
 public:
  virtual ~NfsFilesystem() = default;

  // ReadOnly makes the server answer every modifying procedure with NFS3ERR_ROFS.
  virtual Capabilities capabilities() = 0;
  virtual FileId root_dir() = 0;

  virtual NfsResult<Fattr3> getattr(FileId id) = 0;
  // Applies the members that are present; returns the attributes after the change.
  virtual NfsResult<Fattr3> setattr(FileId id, const Sattr3& attr) = 0;
  virtual NfsResult<FileId> lookup(FileId dir, std::string_view name) = 0;
  // LOOKUP's answer: the file id and its attributes as they were when the name named it (none
  // when they cannot be had). The default reads the attributes after the look-up; a filesystem
  // whose files can change between the two reads takes them with the look-up instead.
  struct Found {
    FileId id = 0;
    std::optional<Fattr3> attr;
  };
  virtual NfsResult<Found> lookup_with_attributes(FileId dir, std::string_view name) {
    NfsResult<FileId> id = lookup(dir, name);
    if (!id.ok()) return id.status();
    NfsResult<Fattr3> a = getattr(id.value());
    return Found{id.value(), a.ok() ? std::optional<Fattr3>(a.value()) : std::nullopt};
  }
  // At most count bytes from offset; eof when the data reaches the end of the file.
  virtual NfsResult<ReadResult> read(FileId id, uint64_t offset, uint32_t count) = 0;
  // Writes all of data at offset; returns the attributes after the write.
  virtual NfsResult<Fattr3> write(FileId id, uint64_t offset, ByteView data) = 0;
  // WRITE as the client asked: unstable data may be kept and made durable later (by commit),
  // and durable tells the server which the reply may promise. The default writes durably.
  // epoch: the verifier_epoch() under which unstable data was kept, read when it was kept; the
  // reply's verifier is made from it, so a loss in between shows at the client's COMMIT. Unset,
  // the server reads verifier_epoch() itself.
  struct Written {
    Fattr3 attr;
    bool durable = true;
    std::optional<uint64_t> epoch;
  };
  virtual NfsResult<Written> write_as(FileId id, uint64_t offset, ByteView data, bool unstable) {
    (void)unstable;
    NfsResult<Fattr3> r = write(id, offset, data);
    if (!r.ok()) return r.status();
    return Written{r.value(), true, std::nullopt};
  }
  // COMMIT: makes what write_as kept for id durable; an error when any of it was lost. The
  // default has nothing kept.
  virtual NfsResult<Fattr3> commit(FileId id) { return getattr(id); }
  // Mixed into the server's write verifier; a filesystem changes it when it lost kept writes, so
  // clients holding unstable writes resend them.
  virtual uint64_t verifier_epoch() { return 0; }
  virtual NfsResult<CreateResult> create(FileId dir, std::string_view name, const Sattr3& attr) = 0;
  virtual NfsResult<FileId> create_exclusive(FileId dir, std::string_view name) = 0;
  // CREATE with UNCHECKED: an existing regular file of that name is kept and given attr (size
  // included). The default treats it as GUARDED (create).
  virtual NfsResult<CreateResult> create_unchecked(FileId dir, std::string_view name,
                                                   const Sattr3& attr) {
    return create(dir, name, attr);
  }
  // CREATE with EXCLUSIVE and the client's verifier: a filesystem that keeps it answers a
  // retransmission with the file it made. The default ignores it (create_exclusive).
  virtual NfsResult<FileId> create_exclusive_verified(FileId dir, std::string_view name,
                                                      const CreateVerf& verf) {
    (void)verf;
    return create_exclusive(dir, name);
  }
  virtual NfsResult<CreateResult> mkdir(FileId dir, std::string_view name) = 0;
  virtual NfsResult<CreateResult> symlink(FileId dir, std::string_view name,
                                          std::string_view target, const Sattr3& attr) = 0;
  virtual NfsResult<std::string> readlink(FileId id) = 0;
  // At most max_entries entries that follow the place cookie stands for (0: from the start).
  // The server sends each entry's cookie (its file id when the entry sets none); a client resumes
  // from one of them. A filesystem answers BadCookie only for a place it can no longer find.
  virtual NfsResult<ReadDirResult> readdir(FileId dir, FileId cookie, size_t max_entries) = 0;
  // Which entries a removal takes: REMOVE anything but a directory, RMDIR a directory only.
  enum class Removes { NonDirectory, Directory };
  // Removes one directory entry of the kind asked for (REMOVE and RMDIR both end here). The kind
  // is judged on the entry removed, in the step that removes it, so a name replaced meanwhile by
  // another kind is never removed: IsDir for a directory asked as NonDirectory, NotDir for
  // anything else asked as Directory.
  virtual NfsStat3 remove(FileId dir, std::string_view name, Removes kind) = 0;
  virtual NfsStat3 rename(FileId from_dir, std::string_view from_name, FileId to_dir,
                          std::string_view to_name) = 0;
};

// Resolves a slash-separated path from the root by one lookup per non-empty component.
NfsResult<FileId> resolve_path(NfsFilesystem& fs, std::string_view path);

}  // namespace vantrel::oncrpc
