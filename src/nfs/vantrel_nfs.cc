#include "nfs/vantrel_nfs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "nfs/nfs_detail.h"
#include "platform/runtime/deferral.h"
#include "platform/runtime/pool.h"

namespace vantrel::nfs {

using detail::fail;
using oncrpc::CreateResult;
using oncrpc::Fattr3;
using oncrpc::FileId;
using oncrpc::FileType3;
using oncrpc::NfsResult;
using oncrpc::NfsStat3;
using oncrpc::NfsTime3;
using oncrpc::ReadDirResult;
using oncrpc::ReadResult;
using oncrpc::Sattr3;
using oncrpc::SetTime;
using text::valid_utf8;

namespace {

constexpr std::uint64_t kMaxIno =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Inodes remembered as the workspace's before the set starts over.
constexpr std::size_t kOwnedLimit = std::size_t{1} << 20;

// Listing cookies: the top bit set, the inode number in the next 43 bits and 20 bits of the
// entry's name's hash. An inode number too large for that is its own cookie (top bit clear).
constexpr std::uint64_t kNamedCookie = std::uint64_t{1} << 63;
constexpr int kNameBits = 20;
constexpr std::uint64_t kNameMask = (std::uint64_t{1} << kNameBits) - 1;
constexpr std::uint64_t kMaxNamedIno = (std::uint64_t{1} << (63 - kNameBits)) - 1;

// The name's hash a cookie carries; salt 0 for the name's own, others for a name whose own hash
// another name of its inode in the directory already stands for.
std::uint64_t name_hash(std::string_view name, std::uint32_t salt = 0) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (unsigned char c : name)
    mix(c);
  if (salt != 0) {
    mix(0);  // no name holds a NUL byte: a salted input is never another name
    for (int i = 0; i < 4; ++i)
      mix(static_cast<unsigned char>(salt >> (8 * i)));
  }
  return h & kNameMask;
}

// Salts tried for one name before taking a cookie another name holds: each is a fresh draw of
// 20 bits, so running out takes nearly 2^20 names of one inode in one directory.
constexpr std::uint32_t kSalts = 64;

// The salt of each of one inode's names in a directory (in byte order): the first whose hash no
// smaller name took, so no two names of the inode there stand for one place. Derived from the
// names alone, so a server that has forgotten a cookie finds it again while the names stay.
std::vector<std::uint32_t> name_salts(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint64_t> taken;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::uint32_t salt = 0;
    while (salt + 1 < kSalts && taken.count(name_hash(n, salt)) != 0)
      ++salt;
    taken.insert(name_hash(n, salt));
    out.push_back(salt);
  }
  return out;
}

std::uint64_t named_cookie(std::int64_t ino, std::uint64_t hash) {
  return kNamedCookie | (static_cast<std::uint64_t>(ino) << kNameBits) | hash;
}

std::uint32_t time_secs(std::int64_t t) {
  return t > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(t)) : 0;
}

// Failures that say something about the server or its stores, not about the request.
bool worth_logging(ErrorKind k) {
  switch (k) {
    case ErrorKind::Corrupt:
    case ErrorKind::UnsupportedFormat:
    case ErrorKind::Metadata:
    case ErrorKind::Content:
    case ErrorKind::Backend:
    case ErrorKind::Io:
      return true;
    default:
      return false;
  }
}

}  // namespace

NfsStat3 detail::fail(const VantrelError& e) {
  if (worth_logging(e.kind())) log::warn("NFS operation failed", {{"error", e.message()}});
  return stat(e);
}

void detail::back_off(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const int shift = std::min(attempt, 6);
  const std::uint32_t cap_us = 200u << shift;  // at most 12.8 ms
  std::uniform_int_distribution<std::uint32_t> pick(cap_us / 2, cap_us);
  std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

NfsStat3 stat(const VantrelError& error) {
  if (engine::is_quota_refusal(error)) return NfsStat3::DQuot;
  switch (error.kind()) {
    case ErrorKind::NotFound:
    case ErrorKind::ContentMissing:
      return NfsStat3::NoEnt;
    case ErrorKind::AlreadyExists:
      return NfsStat3::Exist;
    case ErrorKind::NotADirectory:
      return NfsStat3::NotDir;
    case ErrorKind::IsADirectory:
      return NfsStat3::IsDir;
    case ErrorKind::NotEmpty:
      return NfsStat3::NotEmpty;
    case ErrorKind::InvalidPath:
    case ErrorKind::InvalidArgument:
      return NfsStat3::Inval;
    default:
      return NfsStat3::Io;
  }
}

Fattr3 fattr_of(const Inode& inode) {
  Fattr3 a;
  switch (inode.kind) {
    case InodeKind::Dir:
      a.type = FileType3::Dir;
      break;
    case InodeKind::Symlink:
      a.type = FileType3::Lnk;
      break;
    default:
      a.type = FileType3::Reg;
      break;
  }
  a.mode = inode.mode & 07777u;
  a.nlink = inode.nlink >= 2 ? static_cast<std::uint32_t>(std::min<std::int64_t>(
                                   inode.nlink, std::numeric_limits<std::uint32_t>::max()))
                             : 1;
  a.uid = inode.uid;
  a.gid = inode.gid;
  a.size = inode.size;
  a.used = inode.size;
  a.fileid = static_cast<std::uint64_t>(inode.ino);
  a.mtime = NfsTime3{time_secs(inode.mtime), 0};
  a.atime = a.mtime;  // no access time is kept
  a.ctime = NfsTime3{time_secs(inode.ctime), 0};
  return a;
}

VantrelNfs::VantrelNfs(Fs fs, HeldLimits limits) : fs_(std::move(fs)), limits_(limits) {
  idle_ = std::thread([this] { idle_loop(); });
}

VantrelNfs::~VantrelNfs() {
  {
    std::lock_guard lock(kept_mu_);
    stopping_ = true;
  }
  kept_cv_.notify_all();
  idle_.join();
  // Waits for every write-out under way, the idle loop's too.
  flush_all();
}

FileId VantrelNfs::root_dir() {
  return static_cast<FileId>(fs_.root);
}

std::int64_t VantrelNfs::verifier_mtime(const oncrpc::CreateVerf& verf) {
  std::uint64_t v = 0;
  for (std::uint8_t b : verf)
    v = (v << 8) | b;
  return static_cast<std::int64_t>(v & kMaxIno);
}

// ---- Ownership -------------------------------------------------------------------------------

void VantrelNfs::remember(std::int64_t ino) {
  std::unique_lock lock(owned_mu_);
  if (owned_.size() >= kOwnedLimit) owned_.clear();
  owned_.insert(ino);
}

NfsStat3 VantrelNfs::owned(FileId id) {
  if (id == 0 || id > kMaxIno) return NfsStat3::Stale;
  const auto ino = static_cast<std::int64_t>(id);
  if (ino == fs_.root) return NfsStat3::Ok;
  {
    std::shared_lock lock(owned_mu_);
    if (owned_.contains(ino)) return NfsStat3::Ok;
  }
  // Up the tree until the root (ours) or a dead end (another workspace's root, or no inode).
  std::vector<std::int64_t> path{ino};
  std::int64_t current = ino;
  for (std::uint64_t steps = 0; steps < engine::kMaxAncestry; ++steps) {
    Result<std::optional<std::int64_t>> parent = fs_.meta->parent_of(current);
    if (!parent.ok()) return fail(parent.error());
    if (!*parent) return NfsStat3::Stale;
    current = **parent;
    bool known = current == fs_.root;
    if (!known) {
      std::shared_lock lock(owned_mu_);
      known = owned_.contains(current);
    }
    if (known) {
      for (std::int64_t i : path)
        remember(i);
      return NfsStat3::Ok;
    }
    path.push_back(current);
  }
  return NfsStat3::Stale;
}

NfsStat3 VantrelNfs::failed_on(std::int64_t ino, const VantrelError& error) {
  if (error.kind() == ErrorKind::NotFound && removed(ino)) return NfsStat3::Stale;
  return fail(error);
}

NfsStat3 VantrelNfs::sizing_failed(std::int64_t ino, std::uint64_t end, const VantrelError& error) {
  if (error.kind() == ErrorKind::TooLarge) {
    Result<Inode> now = fs_.vfs_getattr(ino);
    if (now.ok() && !detail::growth_fits(now->size, end).ok()) return NfsStat3::FBig;
  }
  return failed_on(ino, error);
}

NfsStat3 VantrelNfs::unless_gone(std::int64_t ino, NfsStat3 st) {
  return removed(ino) ? NfsStat3::Stale : st;
}

// ---- Reads -----------------------------------------------------------------------------------

NfsResult<Fattr3> VantrelNfs::getattr(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  Result<Fattr3> a = attributes(static_cast<std::int64_t>(id));
  if (!a.ok()) {
    // The inode a handle named is gone.
    if (a.error().kind() == ErrorKind::NotFound) return NfsStat3::Stale;
    return fail(a.error());
  }
  return *a;
}

Result<Fattr3> VantrelNfs::attributes(std::int64_t ino) {
  // The held end first: a write-out that ends meanwhile has then put its bytes in the inode.
  const std::uint64_t end = kept_end(ino);
  Result<Inode> inode = fs_.vfs_getattr(ino);
  if (!inode.ok()) return inode.error();
  return with_kept(fattr_of(*inode), end);
}

NfsResult<FileId> VantrelNfs::lookup(FileId dir, std::string_view name) {
  NfsResult<Found> found = lookup_with_attributes(dir, name);
  if (!found.ok()) return found.status();
  return found.value().id;
}

NfsResult<VantrelNfs::Found> VantrelNfs::lookup_with_attributes(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  // Held ends before the look-up, as attributes() reads them: a write-out that ends in between
  // has put its bytes in the inode by then. Only the entry's inode is unknown yet, so all of them.
  std::unordered_map<std::int64_t, std::uint64_t> ends;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_)
      ends.emplace(i, k.held_end());
  }
  Result<std::optional<Inode>> found = fs_.vfs_lookup(d, name);
  if (!found.ok()) return failed_on(d, found.error());
  if (!*found) return unless_gone(d, NfsStat3::NoEnt);
  const Inode& inode = **found;
  remember(inode.ino);
  const auto kept = ends.find(inode.ino);
  return Found{static_cast<FileId>(inode.ino),
               with_kept(fattr_of(inode), kept == ends.end() ? 0 : kept->second)};
}

NfsResult<std::string> VantrelNfs::readlink(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  Result<std::optional<std::string>> target = fs_.meta->get_symlink(ino);
  if (!target.ok()) return failed_on(ino, target.error());
  if (!*target) return unless_gone(ino, NfsStat3::Inval);
  return std::move(**target);
}

NfsResult<ReadResult> VantrelNfs::read(FileId id, uint64_t offset, uint32_t count) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  // The kept bytes first: a flush that ends meanwhile has then put them in the body already.
  const std::uint64_t want_end = count > std::numeric_limits<std::uint64_t>::max() - offset
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : offset + count;
  std::uint64_t kept_to = 0;
  // The bytes being written out first, then the newer ones that override them.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> overlay;
  auto add = [&](const auto& extents) {
    auto it = extents.upper_bound(offset);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->first < want_end; ++it) {
      const std::uint64_t s = std::max(it->first, offset);
      const std::uint64_t e = std::min<std::uint64_t>(it->first + it->second.size(), want_end);
      if (s >= e) continue;
      const auto* from = it->second.data() + (s - it->first);
      overlay.emplace_back(s, std::vector<std::uint8_t>(from, from + (e - s)));
    }
  };
  // Staged chunks under the range, fetched once the lock is let go.
  Manifest staged;
  std::uint64_t staged_at = 0;
  {
    std::lock_guard lock(kept_mu_);
    if (auto k = kept_.find(ino); k != kept_.end()) {
      kept_to = k->second.held_end();
      if (const auto& s = k->second.staged) {
        auto e = std::upper_bound(s->ends.begin(), s->ends.end(), offset);
        std::size_t i = static_cast<std::size_t>(e - s->ends.begin());
        staged_at = i == 0 ? s->start : s->ends[i - 1];
        for (std::uint64_t at = staged_at; i < s->entries.size() && at < want_end; ++i) {
          staged.chunks.push_back(s->entries[i]);
          staged.total += s->entries[i].len;
          at = s->ends[i];
        }
        std::map<std::uint64_t, Bytes> tail;
        if (!s->tail.empty()) tail.emplace(s->cut_end(), s->tail);
        add(tail);
      }
      if (k->second.writing) add(*k->second.writing);
      add(k->second.filling);
    }
  }
  if (!staged.chunks.empty()) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> older;
    std::uint64_t at = staged_at;
    BodyStream stream = fs_.content_stream(std::move(staged));
    while (std::optional<Result<Bytes>> piece = stream.next()) {
      if (!piece->ok()) return fail(piece->error());
      const Bytes& p = **piece;
      const std::uint64_t s = std::max(at, offset);
      const std::uint64_t e = std::min<std::uint64_t>(at + p.size(), want_end);
      if (s < e) {
        const auto* from = p.data() + (s - at);
        older.emplace_back(s, std::vector<std::uint8_t>(from, from + (e - s)));
      }
      at += p.size();
    }
    overlay.insert(overlay.begin(), std::make_move_iterator(older.begin()),
                   std::make_move_iterator(older.end()));
  }
  Result<Inode> inode = fs_.vfs_getattr(ino);
  if (!inode.ok()) return failed_on(ino, inode.error());
  ReadResult out;
  // The body's bytes land in the reply's vector itself, which outlives the buffer handed back.
  Result<Bytes> data =
      fs_.vfs_read(*inode, offset, count, [&out](std::size_t n) -> Result<BodyBuffer> {
        out.data.resize(n);
        return BodyBuffer{Bytes::from_owner(nullptr, out.data.data(), n), out.data.data()};
      });
  if (!data.ok()) return fail(data.error());
  if (data->size() != out.data.size() || (!data->empty() && data->data() != out.data.data()))
    out.data.assign(data->begin(), data->end());
  const std::uint64_t size = std::max<std::uint64_t>(inode->size, kept_to);
  if (!overlay.empty() || kept_to > inode->size) {
    // Kept writes past the durable end: the gap before them reads as zeros.
    const std::uint64_t len = std::min(want_end, std::max(size, offset)) - offset;
    if (out.data.size() < len) out.data.resize(len, 0);
    for (const auto& [at, bytes] : overlay)
      std::copy(bytes.begin(), bytes.end(), out.data.begin() + (at - offset));
  }
  const std::uint64_t end = out.data.size() > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + out.data.size();
  out.eof = end >= size;
  return out;
}

NfsResult<std::optional<std::string>> VantrelNfs::cursor_of(std::int64_t dir,
                                                            std::uint64_t cookie) {
  using Cursor = std::optional<std::string>;
  if (cookie == 0) return Cursor();
  // The name the cookie was handed out for, whatever the entry is called now (or whether it is
  // still there): the listing goes on where it stood.
  if (std::optional<std::string> noted = cookies_.find(dir, cookie))
    return Cursor(std::move(noted));
  return decode_cookie(dir, cookie);
}

NfsResult<std::optional<std::string>> VantrelNfs::decode_cookie(std::int64_t dir,
                                                                std::uint64_t cookie) {
  using Cursor = std::optional<std::string>;
  const bool named = (cookie & kNamedCookie) != 0;
  const auto ino =
      static_cast<std::int64_t>(named ? (cookie & ~kNamedCookie) >> kNameBits : cookie);
  NfsResult<std::unordered_map<std::int64_t, Salts>> found = salts_in(dir, {&ino, 1});
  if (!found.ok()) return found.status();
  auto it = found.value().find(ino);
  if (it == found.value().end()) return NfsStat3::BadCookie;
  Salts& s = it->second;
  // A bare file id (a cookie of an inode number too large to carry a name's hash) stands for
  // the inode's first name here.
  if (!named) return Cursor(std::move(s.names.front()));
  // The name that would be handed this cookie now; none when the entry was renamed since (or
  // the cookie was one handed out in place of another name's), and its place is lost.
  const std::uint64_t want = cookie & kNameMask;
  for (std::size_t i = 0; i < s.names.size(); ++i) {
    if (name_hash(s.names[i], s.salts[i]) == want) return Cursor(std::move(s.names[i]));
  }
  return NfsStat3::BadCookie;
}

NfsResult<std::unordered_map<std::int64_t, VantrelNfs::Salts>> VantrelNfs::salts_in(
    std::int64_t dir, std::span<const std::int64_t> inos) {
  std::unordered_map<std::int64_t, Salts> out;
  if (inos.empty()) return out;
  Result<std::vector<std::pair<std::int64_t, std::string>>> names =
      fs_.meta->dentry_names(dir, inos);
  if (!names.ok()) return fail(names.error());
  for (auto& [ino, name] : *names)
    out[ino].names.push_back(std::move(name));
  for (auto& [ino, s] : out) {
    std::sort(s.names.begin(), s.names.end());
    s.salts = name_salts(s.names);
  }
  return out;
}

std::uint64_t VantrelNfs::cookie_for(std::int64_t dir, const Inode& inode, const std::string& name,
                                     const std::unordered_map<std::int64_t, Salts>& salts_of) {
  if (static_cast<std::uint64_t>(inode.ino) > kMaxNamedIno) {
    return static_cast<std::uint64_t>(inode.ino);
  }
  std::uint32_t salt = 0;
  if (auto it = salts_of.find(inode.ino); it != salts_of.end()) {
    const auto at = std::lower_bound(it->second.names.begin(), it->second.names.end(), name);
    if (at != it->second.names.end() && *at == name)
      salt = it->second.salts[static_cast<std::size_t>(at - it->second.names.begin())];
  }
  // A cookie handed out before for another name (which this one took since, or which took this
  // one's hash) keeps standing for that one: the next salt then.
  std::uint64_t cookie = named_cookie(inode.ino, name_hash(name, salt));
  for (std::uint32_t tried = 1; !cookies_.bind(dir, cookie, name) && tried < kSalts; ++tried)
    cookie = named_cookie(inode.ino, name_hash(name, salt + tried));
  return cookie;
}

NfsResult<ReadDirResult> VantrelNfs::readdir(FileId dir, FileId cookie, size_t max_entries) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  const auto d = static_cast<std::int64_t>(dir);
  NfsResult<std::optional<std::string>> cursor = cursor_of(d, cookie);
  if (!cursor.ok()) return unless_gone(d, cursor.status());
  std::unordered_map<std::int64_t, std::uint64_t> ends;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_)
      ends.emplace(i, k.held_end());
  }
  Result<VfsDirPage> page = fs_.vfs_readdir_page_with_attrs(
      d, cursor.value() ? std::optional<std::string_view>(*cursor.value()) : std::nullopt,
      std::max<std::uint64_t>(max_entries, 1));
  if (!page.ok()) return failed_on(d, page.error());
  if (page->entries.empty()) {
    if (NfsStat3 st = unless_gone(d, NfsStat3::Ok); st != NfsStat3::Ok) return st;
  }
  ReadDirResult out;
  out.end = page->end;
  if (max_entries == 0) return out;
  out.entries.reserve(page->entries.size());
  // Only a file with several names can have two of them here whose hashes meet: their names
  // here, read at once for the page.
  std::vector<std::int64_t> several;
  for (const auto& [entry, inode] : page->entries) {
    if (inode.kind != InodeKind::Dir && inode.nlink >= 2) several.push_back(entry.ino);
  }
  NfsResult<std::unordered_map<std::int64_t, Salts>> salts_of = salts_in(d, several);
  if (!salts_of.ok()) return unless_gone(d, salts_of.status());
  for (auto& [entry, inode] : page->entries) {
    oncrpc::DirEntry e;
    e.id = static_cast<FileId>(entry.ino);
    const auto kept = ends.find(entry.ino);
    e.attr = with_kept(fattr_of(inode), kept == ends.end() ? 0 : kept->second);
    // Each cookie stands for the place after this entry's name: noted here, and carrying the
    // inode and a hash of the name for when the note is forgotten (so two names of one inode
    // resume each after its own).
    e.cookie = cookie_for(d, inode, entry.name, salts_of.value());
    remember(entry.ino);
    e.name = std::move(entry.name);
    out.entries.push_back(std::move(e));
  }
  return out;
}

// ---- Attributes ------------------------------------------------------------------------------

NfsStat3 VantrelNfs::apply(std::int64_t ino, const Sattr3& attr) {
  // Held bytes land first: a size is cut from the body they leave, and their write-out would
  // stamp the current time over a time set here.
  if (attr.size || attr.mtime_how != SetTime::DontChange) {
    Turn turn(*this, ino);
    // Nothing is changed yet: a wait for the file's write-out or for hole memory may put the
    // call aside (its answer is dropped; the server runs it again, from its start, once what it
    // waits for is there).
    const rt::Deferral::Allow may_defer;
    if (!flush_locked(ino)) return NfsStat3::Io;
    if (attr.size) {
      if (*attr.size > detail::kMaxFileSize) return NfsStat3::FBig;
      Result<void> r = fs_.vfs_truncate(ino, *attr.size);
      if (!r.ok()) return sizing_failed(ino, *attr.size, r.error());
    }
  }
  if (attr.mode) {
    Result<void> r = fs_.vfs_chmod(ino, *attr.mode);
    if (!r.ok()) return failed_on(ino, r.error());
  }
  if (attr.uid || attr.gid) {
    Result<void> r = fs_.vfs_chown(ino, attr.uid, attr.gid);
    if (!r.ok()) return failed_on(ino, r.error());
  }
  // The inode keeps mtime only; atime reads as mtime, so a lone atime change has nothing to set.
  if (attr.mtime_how != SetTime::DontChange) {
    std::optional<std::int64_t> mtime;
    if (attr.mtime_how == SetTime::ClientTime) mtime = attr.mtime.seconds;
    Result<void> r = fs_.vfs_set_mtime(ino, mtime);
    if (!r.ok()) return failed_on(ino, r.error());
  }
  return NfsStat3::Ok;
}

NfsResult<Fattr3> VantrelNfs::setattr(FileId id, const Sattr3& attr) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  if (NfsStat3 st = apply(ino, attr); st != NfsStat3::Ok) return st;
  Result<Fattr3> after = attributes(ino);
  if (!after.ok()) return failed_on(ino, after.error());
  return *after;
}

// ---- Creation ----------------------------------------------------------------------------------

NfsResult<CreateResult> VantrelNfs::created(std::int64_t dir, const Result<Inode>& made) {
  if (!made.ok()) return failed_on(dir, made.error());
  // A directory or a link: nothing is ever held for one, so the inode in hand is what it shows.
  remember(made->ino);
  return CreateResult{static_cast<FileId>(made->ino), fattr_of(*made)};
}

NfsResult<CreateResult> VantrelNfs::created(std::int64_t ino) {
  remember(ino);
  Result<Fattr3> a = attributes(ino);
  if (!a.ok()) return fail(a.error());
  return CreateResult{static_cast<FileId>(ino), *a};
}

NfsResult<CreateResult> VantrelNfs::create(FileId dir, std::string_view name, const Sattr3& attr) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  Result<Inode> made =
      fs_.vfs_create(d, name, attr.mode.value_or(0644), attr.uid.value_or(0), attr.gid.value_or(0));
  if (!made.ok()) return failed_on(d, made.error());
  remember(made->ino);
  // The new file's size and mtime, when asked for; the file exists even if this fails.
  Sattr3 rest;
  rest.size = attr.size;
  rest.mtime_how = attr.mtime_how;
  rest.mtime = attr.mtime;
  // A file replaced the moment it was made (a checkout) was made all the same: the reply is of
  // the file as made, whose handle is stale by now.
  const CreateResult as_made{static_cast<FileId>(made->ino), fattr_of(*made)};
  if (NfsStat3 st = apply(made->ino, rest); st != NfsStat3::Ok) {
    return st == NfsStat3::Stale ? NfsResult<CreateResult>(as_made) : st;
  }
  NfsResult<CreateResult> r = created(made->ino);
  if (!r.ok() && removed(made->ino)) return as_made;
  return r;
}

NfsResult<CreateResult> VantrelNfs::create_unchecked(FileId dir, std::string_view name,
                                                     const Sattr3& attr) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  // A creator that loses the name to another finds that one's file; a file replaced since its
  // look-up (a checkout, a rename over the name) is looked up again, as the path calls do.
  for (int pass = 0; pass < engine::kCreatorPasses; ++pass) {
    Result<std::optional<Inode>> found = fs_.vfs_lookup(static_cast<std::int64_t>(dir), name);
    if (!found.ok()) return failed_on(static_cast<std::int64_t>(dir), found.error());
    if (*found) {
      const Inode& existing = **found;
      if (existing.kind != InodeKind::File) return NfsStat3::Exist;
      remember(existing.ino);
      NfsStat3 st = apply(existing.ino, attr);
      if (st == NfsStat3::Stale) continue;
      if (st != NfsStat3::Ok) return st;
      NfsResult<CreateResult> r = created(existing.ino);
      if (!r.ok() && removed(existing.ino)) continue;
      return r;
    }
    NfsResult<CreateResult> made = create(dir, name, attr);
    if (made.ok() || made.status() != NfsStat3::Exist) return made;
  }
  return NfsStat3::Exist;
}

NfsResult<FileId> VantrelNfs::create_exclusive(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  Result<Inode> made = fs_.vfs_create(static_cast<std::int64_t>(dir), name, 0644, 0, 0);
  if (!made.ok()) return failed_on(static_cast<std::int64_t>(dir), made.error());
  remember(made->ino);
  return static_cast<FileId>(made->ino);
}

NfsResult<FileId> VantrelNfs::create_exclusive_verified(FileId dir, std::string_view name,
                                                        const oncrpc::CreateVerf& verf) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  const std::int64_t token = verifier_mtime(verf);
  // The verifier lives in mtime until the client's SETATTR replaces it: a retransmitted request
  // finds its own file and succeeds; anything else under the name is EXIST.
  auto same_request = [&](const Inode& i) { return i.kind == InodeKind::File && i.mtime == token; };
  Result<std::optional<Inode>> found = fs_.vfs_lookup(d, name);
  if (!found.ok()) return failed_on(d, found.error());
  if (*found) {
    if (!same_request(**found)) return NfsStat3::Exist;
    remember((*found)->ino);
    return static_cast<FileId>((*found)->ino);
  }
  Result<Inode> made = fs_.vfs_create_stamped(d, name, 0644, 0, 0, token);
  if (!made.ok() && made.error().kind() == ErrorKind::AlreadyExists) {
    Result<std::optional<Inode>> again = fs_.vfs_lookup(d, name);
    if (again.ok() && *again && same_request(**again)) {
      remember((*again)->ino);
      return static_cast<FileId>((*again)->ino);
    }
  }
  if (!made.ok()) return failed_on(d, made.error());
  remember(made->ino);
  return static_cast<FileId>(made->ino);
}

NfsResult<CreateResult> VantrelNfs::mkdir(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  return created(d, fs_.vfs_mkdir(d, name));
}

NfsResult<CreateResult> VantrelNfs::symlink(FileId dir, std::string_view name,
                                            std::string_view target, const Sattr3&) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(target) || !valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  return created(d, fs_.vfs_symlink(d, name, target));
}

// ---- Remove and rename -------------------------------------------------------------------------

NfsStat3 VantrelNfs::remove(FileId dir, std::string_view name, Removes kind) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  // The engine judges the kind on the inode its transaction removes: what a look-up here found
  // may be replaced by then.
  Result<void> r;
  if (kind == Removes::Directory) {
    r = fs_.vfs_rmdir(d, name);
  } else {
    Result<std::optional<Inode>> found = fs_.vfs_lookup(d, name);
    if (!found.ok()) return failed_on(d, found.error());
    // Kept writes land first: the inode may live on under another name.
    if (*found && (*found)->kind != InodeKind::Dir) {
      // Nothing is removed yet: waiting for the write-out may put the call aside.
      const rt::Deferral::Allow may_defer;
      if (!flush((*found)->ino)) return NfsStat3::Io;
    }
    r = fs_.vfs_unlink(d, name);
  }
  if (!r.ok()) return failed_on(d, r.error());
  return NfsStat3::Ok;
}

NfsStat3 VantrelNfs::rename(FileId from_dir, std::string_view from_name, FileId to_dir,
                            std::string_view to_name) {
  if (NfsStat3 st = owned(from_dir); st != NfsStat3::Ok) return st;
  if (NfsStat3 st = owned(to_dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(from_name) || !valid_utf8(to_name)) return NfsStat3::Inval;
  const auto from = static_cast<std::int64_t>(from_dir);
  const auto to = static_cast<std::int64_t>(to_dir);
  Result<void> r = fs_.vfs_rename(from, from_name, to, to_name);
  if (!r.ok()) {
    if (r.error().kind() == ErrorKind::NotFound && removed(to)) return NfsStat3::Stale;
    return failed_on(from, r.error());
  }
  return NfsStat3::Ok;
}

}  // namespace vantrel::nfs
