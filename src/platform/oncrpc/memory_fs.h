// MemoryFs: an NfsFilesystem held in memory, for the server's tests and benchmarks. Directory
// listings are ordered by name and resume after the entry whose file id is the cookie, as the
// workspace adapter does. Thread-safe (one reader-writer lock); no hard links. Files are held
// whole, so their size is bounded: a write, a create or a size change past the bound is FBIG
// (a client's offset or size alone must not make the server allocate without limit).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/oncrpc/filesystem.h"

namespace vantrel::oncrpc {

class MemoryFs : public NfsFilesystem {
 public:
  // Enough for the benchmark's files.
  static constexpr uint64_t kDefaultMaxFileSize = uint64_t{1} << 30;

  explicit MemoryFs(Capabilities caps = Capabilities::ReadWrite,
                    uint64_t max_file_size = kDefaultMaxFileSize);

  Capabilities capabilities() override { return caps_; }
  FileId root_dir() override { return 1; }
  NfsResult<Fattr3> getattr(FileId id) override;
  NfsResult<Fattr3> setattr(FileId id, const Sattr3& attr) override;
  NfsResult<FileId> lookup(FileId dir, std::string_view name) override;
  NfsResult<ReadResult> read(FileId id, uint64_t offset, uint32_t count) override;
  NfsResult<Fattr3> write(FileId id, uint64_t offset, ByteView data) override;
  NfsResult<CreateResult> create(FileId dir, std::string_view name, const Sattr3& attr) override;
  NfsResult<FileId> create_exclusive(FileId dir, std::string_view name) override;
  NfsResult<CreateResult> mkdir(FileId dir, std::string_view name) override;
  NfsResult<CreateResult> symlink(FileId dir, std::string_view name, std::string_view target,
                                  const Sattr3& attr) override;
  NfsResult<std::string> readlink(FileId id) override;
  NfsResult<ReadDirResult> readdir(FileId dir, FileId cookie, size_t max_entries) override;
  NfsStat3 remove(FileId dir, std::string_view name, Removes kind) override;
  NfsStat3 rename(FileId from_dir, std::string_view from_name, FileId to_dir,
                  std::string_view to_name) override;

  // Test access: the content of a file, or nothing.
  std::vector<uint8_t> contents(FileId id);

 private:
  struct Node {
    FileType3 type = FileType3::Reg;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mtime = 0;
    FileId parent = 0;
    std::string name;
    std::vector<uint8_t> data;
    std::string target;
    std::map<std::string, FileId, std::less<>> children;
  };

  Fattr3 attr_of(FileId id, const Node& n) const;
  NfsResult<CreateResult> add(FileId dir, std::string_view name, Node node);

  const Capabilities caps_;
  const uint64_t max_file_size_;
  std::shared_mutex mu_;
  std::unordered_map<FileId, Node> nodes_;
  FileId next_id_ = 2;
};

}  // namespace vantrel::oncrpc
