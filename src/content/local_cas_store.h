// LocalCasStore: a content store in a directory of the local filesystem — the store of local
// workspaces, the index store of packed stacks and the cache store of tiered stacks.
//
// Layout under root (H is the 64-character hex address):
//   root/objects/H[0..2]/H[2..64]   object H, its bytes exactly (at most 256 shard directories)
//   root/meta/NAME                  meta slot NAME
//   root/NAME                       sidecar NAME
//   <final name with its extension replaced by "{pid}.{seq}.tmp">   a write in progress
//   root/objects/H[0..2]/H[2..64].damaged   object H as it was when a read found it damaged
// Files are created 0666 and directories 0777, before the umask. Every file reaches its final
// name complete: written to a unique temporary, fsync'ed, then renamed (objects, meta slots) or
// hard-linked (sidecars, so the first writer wins), and the directory fsync'ed. A crash may leave
// temporaries behind; listings skip them and the store never removes them.
//
// There is no in-memory index: presence, sizes and ages (from modification times against the
// system wall clock) always come from the filesystem. The only mutable state is the process-wide
// temporary-name counter, so one store value may be shared by any number of threads; separate
// values (and processes) over one directory coordinate through the filesystem alone. Every call
// blocks its thread on file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_store.h"

namespace vantrel::content {

class LocalCasStore final : public ContentStore {
 public:
  // Creates root/objects with any missing ancestors (Io on failure). root is kept as given.
  static Result<std::shared_ptr<LocalCasStore>> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // root/objects/H[0..2]/H[2..64].
  std::filesystem::path path_for(const Hash& hash) const;

  // The crash-safe write: parent directories, a unique temporary (O_EXCL), write, fsync, rename
  // over final_path, fsync of the directory. Io on failure, with the temporary removed; a failed
  // directory fsync is reported although final_path already holds the bytes.
  Result<void> write_at(const std::filesystem::path& final_path, const Bytes& data);

  // Whether the path's metadata can be read (links followed). Never fails.
  static bool exists(const std::filesystem::path& path);
  // Whole seconds from the file's modification time (links followed) to now; none when unreadable
  // or in the future. Never fails.
  static std::optional<std::uint64_t> age_secs(const std::filesystem::path& path);
  // Sets the existing file's modification time to now (access time unchanged).
  static Result<void> set_mtime_now(const std::filesystem::path& path);

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  Result<Bytes> get(const Hash& hash) override;
  // Reads only the range from the file.
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  Result<std::uint64_t> delete_(const Hash& hash) override;
  // The object file's size (links followed); none on any failure.
  Result<std::optional<std::uint64_t>> size_of(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  // Succeeds when root/objects can be stat'ed.
  Result<void> ping() override;
  // Renames the object file to damaged_path_for (replacing an earlier damaged copy), unless its
  // bytes hash to the address (then it is intact and stays). Listings skip the damaged copy.
  Result<void> set_aside(const Hash& hash) override;

  // Straight from the file into dst (positioned reads); the size from the file's metadata.
  Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst) override;
  Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                     std::span<std::uint8_t> dst) override;

  // Where set_aside keeps a damaged object: its path with ".damaged" appended.
  std::filesystem::path damaged_path_for(const Hash& hash) const;

 private:
  explicit LocalCasStore(std::filesystem::path root) : root_(std::move(root)) {}
  Result<void> put_at(const Hash& address, const Bytes& data);
  Result<std::vector<AgedHash>> walk(bool with_age);

  std::filesystem::path root_;
};

// The sidecar name rule of the local store: refuses "", ".", "..", "objects", "meta" and names
// holding '/', '\' or NUL (InvalidPath "invalid sidecar name: {:?}"); returns the name otherwise.
Result<std::string> sidecar_file(std::string_view name);

// The space available to unprivileged users on the filesystem holding `dir` (f_bavail x f_frsize,
// saturating); none when the path holds a NUL byte or statvfs fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir);

// The temporary that a write to final_path uses: the extension of its last component (after the
// last '.', unless that '.' begins the component) replaced by "{pid}.{seq}.tmp", or that text
// appended after a '.' when there is no extension. "meta/a.b" -> "meta/a.77.5.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& final_path, std::int64_t pid,
                                    std::uint64_t seq);

}  // namespace vantrel::content
