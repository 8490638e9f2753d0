// The value types of the workspace tree: InodeKind, Inode, DirEntry, and the two name rules
// (path components, ref names). Plain values: any thread may copy them; they touch no store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.h"
#include "core/result.h"

namespace vantrel {

// Stored and shown as "file", "dir", "symlink".
enum class InodeKind : std::uint8_t { File, Dir, Symlink };

std::string_view to_string(InodeKind kind);
// The kind named by its stored word; none for any other text (the row reader reports that).
std::optional<InodeKind> parse_inode_kind(std::string_view word);

// Mode words of the engine's own creators.
inline constexpr std::uint32_t kFileMode = 0100644;
inline constexpr std::uint32_t kDirMode = 040755;
inline constexpr std::uint32_t kSymlinkMode = 0120777;
std::uint32_t default_mode(InodeKind kind);

// The root directory of the default workspace.
inline constexpr std::int64_t kRootIno = 1;

// One inode of a workspace tree, as read from the metadata store (a copy: changes go back only
// through a metadata operation).
struct Inode {
  std::int64_t ino = 0;
  InodeKind kind = InodeKind::File;
  std::uint32_t mode = 0;  // file-type and permission bits
  std::int64_t nlink = 0;
  std::uint64_t size = 0;       // logical body length
  std::optional<Hash> content;  // the body's manifest; none: empty body, nothing stored
  std::int64_t mtime = 0;       // Unix seconds
  std::int64_t ctime = 0;       // Unix seconds
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  friend bool operator==(const Inode&, const Inode&) = default;
};

// One entry of a directory listing; listings are ordered by name.
struct DirEntry {
  std::string name;
  std::int64_t ino = 0;
  InodeKind kind = InodeKind::File;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// One directory entry as a look-up read it: name in the directory parent named ino.
struct EntrySeen {
  std::int64_t parent = 0;
  std::string_view name;
  std::int64_t ino = 0;
};

// What a checked read answered from, as it read it: the entries it walked (names owned), the
// inode rows it answered with and the directory listings it returned. A read that confirms all of
// them in one view together with its judgement (MetadataStore::confirm_seen) answers what a read
// at that moment would have answered, whatever moved while it read.
struct ReadSeen {
  struct Entry {
    std::int64_t parent = 0;
    std::string name;
    std::int64_t ino = 0;
  };
  std::vector<Entry> entries;
  std::vector<Inode> inodes;
  std::vector<std::pair<std::int64_t, std::vector<DirEntry>>> listings;
  // A listing is read in one view with the walk that led to it and the grant generation
  // (MetadataStore::list_dir_walked, under generation_key). One read under the generation the
  // read was judged under is what the directory held at a moment the judgement held, however
  // names came and went beside it since; only one read under another joins listings, to be
  // confirmed whole. moved: that walk no longer stood when the listing was read.
  struct Listed {
    std::int64_t dir = 0;
    std::vector<DirEntry> listing;
    std::optional<std::string> generation;
  };
  std::vector<Listed> listed;
  std::string_view generation_key;
  bool moved = false;

  bool empty() const {
    return entries.empty() && inodes.empty() && listings.empty() && listed.empty() && !moved;
  }
};

namespace engine {

// One path component: InvalidPath "invalid path component: {:?}" when it is empty, "." or "..",
// or holds a '/' or NUL byte. Any other text, of any length, is valid.
Result<void> validate_component(std::string_view name);

// The place a suggestion's path names, as its store records it to find the pending suggestions of
// one place: the path's normal form ("/" and the components, "//d/doc/" gives "/d/doc") when it
// is absolute and every component is valid; otherwise the path itself (the same place only as
// itself).
std::string suggestion_place(std::string_view path);

// The longest entry name a commit's tree records (its length field has 16 bits).
inline constexpr std::size_t kMaxNameBytes = 65535;

// A name a call is about to give an entry (a new file, directory or link, a rename's target):
// validate_component, and at most kMaxNameBytes bytes, so that every commit can record it;
// longer: TooLarge "name is {} bytes, past the {} a commit's tree can record". Names already
// stored are only looked up with validate_component, so one that an older build let through can
// still be read, renamed to a shorter name or removed.
Result<void> validate_new_name(std::string_view name);

// A symbolic link's target: any bytes but NUL, which not every metadata store can keep.
// InvalidArgument "symlink target must not contain a NUL byte".
Result<void> validate_symlink_target(std::string_view target);

// A branch or ref name: InvalidArgument "invalid ref name {:?}: {}" with the first failed rule's
// reason (empty; longer than 255 bytes; a control, white-space or one of ~^:?*[\ characters;
// leading, trailing or repeated '/'; a '.' or '..' component; '..' or '@{' or the name '@';
// a leading '-'; a trailing '.' or '.lock').
Result<void> validate_ref_name(std::string_view name);

}  // namespace engine

}  // namespace vantrel
