/*
 * Keeps a whole file tree in memory as nodes keyed by FileId, the root being 1. Each directory
 * node maps child names to ids in name order, and each node records its parent and name. readdir
 * uses those fields to resume after a cookie, and rename walks them up to refuse moving a
 * directory below itself. Lookups and reads take the shared lock; every change takes the exclusive
 * one. create, create_exclusive, mkdir and symlink build a Node and hand it to add, which checks
 * the name, links it into its directory and assigns the next id.
 */
#include "platform/oncrpc/memory_fs.h"

#include <algorithm>
#include <ctime>
#include <mutex>

namespace vantrel::oncrpc {

namespace {

// Wall-clock seconds truncated to 32 bits; every time this filesystem reports comes from here.
uint32_t now() {
  return static_cast<uint32_t>(std::time(nullptr));
}

bool valid_name(std::string_view name) {
  // The two-byte string_view is needed to search for NUL: built from a plain C string it would
  // stop at the NUL and look only for '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

MemoryFs::MemoryFs(Capabilities caps, uint64_t max_file_size)
    : caps_(caps), max_file_size_(max_file_size) {
  // Id 1 matches root_dir(), and parent 0 ends the ancestor walk in rename.
  Node root;
  root.type = FileType3::Dir;
  root.mode = 0755;
  root.mtime = now();
  nodes_.emplace(1, std::move(root));
}

Fattr3 MemoryFs::attr_of(FileId id, const Node& n) const {
  Fattr3 a;
  a.type = n.type;
  a.mode = n.mode;
  // Link counts are fixed, 2 for directories and 1 otherwise, and are not derived from the tree. A
  // link's size is its target's length.
  a.nlink = n.type == FileType3::Dir ? 2 : 1;
  a.uid = n.uid;
  a.gid = n.gid;
  a.size = n.type == FileType3::Lnk ? n.target.size() : n.data.size();
  a.used = a.size;
  a.fileid = id;
  // All three times are the last modification second with zero nanoseconds.
  a.mtime = NfsTime3{n.mtime, 0};
  a.atime = a.mtime;
  a.ctime = a.mtime;
  return a;
}

NfsResult<Fattr3> MemoryFs::getattr(FileId id) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NfsStat3::Stale;
  return attr_of(id, it->second);
}

NfsResult<Fattr3> MemoryFs::setattr(FileId id, const Sattr3& attr) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NfsStat3::Stale;
  Node& n = it->second;
  // The size is applied before mode, uid and gid. A rejected size therefore returns before any
  // attribute changes. Growing zero-fills the new bytes.
  if (attr.size) {
    if (n.type != FileType3::Reg) return NfsStat3::Inval;
    if (*attr.size > max_file_size_) return NfsStat3::FBig;
    n.data.resize(*attr.size);
    n.mtime = now();
  }
  if (attr.mode) n.mode = *attr.mode & 07777;
  if (attr.uid) n.uid = *attr.uid;
  if (attr.gid) n.gid = *attr.gid;
  return attr_of(id, n);
}

NfsResult<FileId> MemoryFs::lookup(FileId dir, std::string_view name) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) return NfsStat3::Stale;
  // children uses std::less<>, so a string_view is looked up without building a std::string.
  auto child = it->second.children.find(name);
  if (child == it->second.children.end()) return NfsStat3::NoEnt;
  return child->second;
}

NfsResult<ReadResult> MemoryFs::read(FileId id, uint64_t offset, uint32_t count) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NfsStat3::Stale;
  const std::vector<uint8_t>& d = it->second.data;
  ReadResult r;
  // An offset at or past the end returns no data but still succeeds. For a 10-byte file, offset 8
  // and count 5 give n = 2, bytes 8 and 9, and eof because 8 + 2 >= 10.
  if (offset < d.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, d.size() - offset));
    r.data.assign(d.begin() + static_cast<ptrdiff_t>(offset),
                  d.begin() + static_cast<ptrdiff_t>(offset + n));
  }
  r.eof = offset + r.data.size() >= d.size();
  return r;
}

NfsResult<Fattr3> MemoryFs::write(FileId id, uint64_t offset, ByteView data) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NfsStat3::Stale;
  Node& n = it->second;
  if (n.type != FileType3::Reg) return NfsStat3::Inval;
  // Writing nothing changes nothing, wherever it is aimed; it does not extend the file.
  if (data.empty()) return attr_of(id, n);
  // Compared as data.size() > max - offset, so offset + size cannot wrap. An offset of 2^64 - 1 is
  // rejected by the first test before the subtraction.
  if (offset > max_file_size_ || data.size() > max_file_size_ - offset) return NfsStat3::FBig;
  const size_t end = static_cast<size_t>(offset + data.size());
  // Writing past the end grows the file first, zero-filling any gap before offset.
  if (n.data.size() < end) n.data.resize(end);
  std::copy(data.begin(), data.end(), n.data.begin() + static_cast<ptrdiff_t>(offset));
  n.mtime = now();
  return attr_of(id, n);
}

NfsResult<CreateResult> MemoryFs::add(FileId dir, std::string_view name, Node node) {
  // Checked before locking, since it needs no shared state.
  if (!valid_name(name)) return NfsStat3::Inval;
  std::unique_lock lock(mu_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) return NfsStat3::Stale;
  if (it->second.type != FileType3::Dir) return NfsStat3::NotDir;
  if (it->second.children.count(name) != 0) return NfsStat3::Exist;
  // Ids only increase, so a removed file's id is never handed out again.
  const FileId id = next_id_++;
  node.parent = dir;
  node.name = std::string(name);
  node.mtime = now();
  it->second.children.emplace(std::string(name), id);
  // Adding an entry stamps the directory with the new node's time.
  it->second.mtime = node.mtime;
  auto [pos, inserted] = nodes_.emplace(id, std::move(node));
  return CreateResult{id, attr_of(id, pos->second)};
}

NfsResult<CreateResult> MemoryFs::create(FileId dir, std::string_view name, const Sattr3& attr) {
  // Checked before the node is built, so an oversized request allocates nothing.
  if (attr.size.value_or(0) > max_file_size_) return NfsStat3::FBig;
  Node n;
  n.mode = attr.mode.value_or(0644) & 07777;
  n.uid = attr.uid.value_or(0);
  n.gid = attr.gid.value_or(0);
  n.data.resize(attr.size.value_or(0));
  return add(dir, name, std::move(n));
}

// Takes the default mode 0644 and returns only the new id, dropping the attributes add computed.
NfsResult<FileId> MemoryFs::create_exclusive(FileId dir, std::string_view name) {
  Node n;
  n.mode = 0644;
  NfsResult<CreateResult> r = add(dir, name, std::move(n));
  if (!r.ok()) return r.status();
  return r.value().id;
}

NfsResult<CreateResult> MemoryFs::mkdir(FileId dir, std::string_view name) {
  Node n;
  n.type = FileType3::Dir;
  n.mode = 0755;
  return add(dir, name, std::move(n));
}

NfsResult<CreateResult> MemoryFs::symlink(FileId dir, std::string_view name,
                                          std::string_view target, const Sattr3&) {
  Node n;
  n.type = FileType3::Lnk;
  n.mode = 0777;
  n.target = std::string(target);
  return add(dir, name, std::move(n));
}

NfsResult<std::string> MemoryFs::readlink(FileId id) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return NfsStat3::Stale;
  if (it->second.type != FileType3::Lnk) return NfsStat3::Inval;
  return it->second.target;
}

// A cookie is the file id of the last entry already returned. Listing resumes at the first name
// after that node's name; cookie 0 starts at the beginning.
NfsResult<ReadDirResult> MemoryFs::readdir(FileId dir, FileId cookie, size_t max_entries) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) return NfsStat3::Stale;
  const auto& children = it->second.children;
  auto pos = children.begin();
  if (cookie != 0) {
    auto c = nodes_.find(cookie);
    // A cookie whose node is gone or now lives in another directory is BadCookie.
    if (c == nodes_.end() || c->second.parent != dir) return NfsStat3::BadCookie;
    // With children {a:5, b:7, c:9}, cookie 7 finds name "b" and resumes at c.
    pos = children.upper_bound(c->second.name);
  }
  ReadDirResult r;
  for (; pos != children.end() && r.entries.size() < max_entries; ++pos) {
    r.entries.push_back(
        DirEntry{pos->second, pos->first, attr_of(pos->second, nodes_.at(pos->second))});
  }
  // end is set only when the last child has been sent. If max_entries is 0 and the directory has
  // children, the reply is empty with end false.
  r.end = pos == children.end();
  return r;
}

NfsStat3 MemoryFs::remove(FileId dir, std::string_view name, Removes kind) {
  std::unique_lock lock(mu_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) return NfsStat3::Stale;
  auto child = it->second.children.find(name);
  if (child == it->second.children.end()) return NfsStat3::NoEnt;
  const FileId id = child->second;
  const bool is_dir = nodes_.at(id).type == FileType3::Dir;
  if (kind == Removes::Directory && !is_dir) return NfsStat3::NotDir;
  if (kind == Removes::NonDirectory && is_dir) return NfsStat3::IsDir;
  // Only a directory can have children, so this refuses just non-empty directories. Nodes are
  // never removed recursively.
  if (!nodes_.at(id).children.empty()) return NfsStat3::NotEmpty;
  it->second.children.erase(child);
  it->second.mtime = now();
  nodes_.erase(id);
  return NfsStat3::Ok;
}

NfsStat3 MemoryFs::rename(FileId from_dir, std::string_view from_name, FileId to_dir,
                          std::string_view to_name) {
  // Only the new name is validated; the old one merely has to exist.
  if (!valid_name(to_name)) return NfsStat3::Inval;
  std::unique_lock lock(mu_);
  auto from = nodes_.find(from_dir);
  auto to = nodes_.find(to_dir);
  if (from == nodes_.end() || to == nodes_.end()) return NfsStat3::Stale;
  if (to->second.type != FileType3::Dir) return NfsStat3::NotDir;
  auto child = from->second.children.find(from_name);
  if (child == from->second.children.end()) return NfsStat3::NoEnt;
  const FileId id = child->second;
  // Walks from the target directory up to the root, whose parent is 0. Moving directory 5 into its
  // child 8 visits 8 and then 5, which is the node being moved, so the rename is Inval.
  for (FileId a = to_dir; a != 0; a = nodes_.at(a).parent) {
    if (a == id) return NfsStat3::Inval;
  }
  auto existing = to->second.children.find(to_name);
  if (existing != to->second.children.end()) {
    // Renaming onto the entry that already names the same node changes nothing.
    if (existing->second == id) return NfsStat3::Ok;
    const Node& victim = nodes_.at(existing->second);
    // The node being replaced is deleted outright if it has no children.
    if (!victim.children.empty()) return NfsStat3::NotEmpty;
    nodes_.erase(existing->second);
    to->second.children.erase(existing);
  }
  from->second.children.erase(child);
  to->second.children.emplace(std::string(to_name), id);
  Node& n = nodes_.at(id);
  n.parent = to_dir;
  n.name = std::string(to_name);
  return NfsStat3::Ok;
}

// Returns a copy taken under the lock, or an empty vector for an unknown id.
std::vector<uint8_t> MemoryFs::contents(FileId id) {
  std::shared_lock lock(mu_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? std::vector<uint8_t>() : it->second.data;
}

}  // namespace vantrel::oncrpc
