#include "nfs/vantrel_nfs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "platform/runtime/pool.h"

namespace vantrel::nfs {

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

// Cookies of entries that are not the first name of their inode in the directory: the top bit
// set, the inode number in the next 43 bits and 20 bits of the name's hash.
constexpr std::uint64_t kNamedCookie = std::uint64_t{1} << 63;
constexpr int kNameBits = 20;
constexpr std::uint64_t kNameMask = (std::uint64_t{1} << kNameBits) - 1;
constexpr std::uint64_t kMaxNamedIno = (std::uint64_t{1} << (63 - kNameBits)) - 1;

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h & kNameMask;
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

NfsStat3 fail(const VantrelError& e) {
  if (worth_logging(e.kind())) log::warn("NFS operation failed", {{"error", e.message()}});
  return stat(e);
}

// Waits a little before the next compare-and-set attempt: up to twice as long each time, with
// jitter, so writers that lost to each other do not meet again in lockstep.
void back_off(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const int shift = std::min(attempt, 6);
  const std::uint32_t cap_us = 200u << shift;  // at most 12.8 ms
  std::uniform_int_distribution<std::uint32_t> pick(cap_us / 2, cap_us);
  std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

}  // namespace

std::vector<std::uint8_t> VantrelNfs::Spare::take(std::size_t room) {
  std::lock_guard lock(mu_);
  if (buffer_.capacity() < room) return {};
  return std::move(buffer_);
}

Bytes VantrelNfs::Spare::owned(std::vector<std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  // The last holder of the bytes (a write-out, an upload) gives the buffer back, keeping the
  // largest one.
  auto* held = new std::vector<std::uint8_t>(std::move(bytes));
  std::shared_ptr<const void> owner(held, [self = shared_from_this()](const void* p) {
    std::unique_ptr<std::vector<std::uint8_t>> v(
        static_cast<std::vector<std::uint8_t>*>(const_cast<void*>(p)));
    v->clear();
    std::lock_guard lock(self->mu_);
    if (v->capacity() > self->buffer_.capacity()) self->buffer_ = std::move(*v);
  });
  return Bytes::from_owner(std::move(owner), data, size);
}

NfsStat3 stat(const VantrelError& error) {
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

std::mutex& VantrelNfs::write_lock(std::int64_t ino) {
  return write_locks_[static_cast<std::uint64_t>(ino) % write_locks_.size()];
}

// ---- Reads -----------------------------------------------------------------------------------

NfsResult<Fattr3> VantrelNfs::getattr(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  // The kept end first: a flush that ends meanwhile has then put it in the inode already.
  const std::uint64_t end = kept_end(static_cast<std::int64_t>(id));
  Result<Inode> inode = fs_.vfs_getattr(static_cast<std::int64_t>(id));
  if (!inode.ok()) {
    // The inode a handle named is gone.
    if (inode.error().kind() == ErrorKind::NotFound) return NfsStat3::Stale;
    return fail(inode.error());
  }
  return with_kept(fattr_of(*inode), end);
}

NfsResult<FileId> VantrelNfs::lookup(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  Result<std::optional<Inode>> found = fs_.vfs_lookup(static_cast<std::int64_t>(dir), name);
  if (!found.ok()) return fail(found.error());
  if (!*found) return NfsStat3::NoEnt;
  remember((*found)->ino);
  return static_cast<FileId>((*found)->ino);
}

NfsResult<std::string> VantrelNfs::readlink(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  Result<std::optional<std::string>> target = fs_.meta->get_symlink(static_cast<std::int64_t>(id));
  if (!target.ok()) return fail(target.error());
  if (!*target) return NfsStat3::Inval;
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
      kept_to = k->second.end;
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
  if (!inode.ok()) return fail(inode.error());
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
  const bool named = (cookie & kNamedCookie) != 0;
  const auto ino =
      static_cast<std::int64_t>(named ? (cookie & ~kNamedCookie) >> kNameBits : cookie);
  Result<std::optional<std::string>> first = fs_.meta->dentry_name(dir, ino);
  if (!first.ok()) return fail(first.error());
  if (!*first) return NfsStat3::BadCookie;
  if (!named) return Cursor(std::move(**first));
  // A later name of the inode: find it after the first one, by its hash.
  const std::uint64_t want = cookie & kNameMask;
  std::string after = std::move(**first);
  for (;;) {
    Result<std::vector<DirEntry>> page = fs_.meta->list_dir_page(dir, after, 256);
    if (!page.ok()) return fail(page.error());
    for (DirEntry& e : *page) {
      if (e.ino == ino && name_hash(e.name) == want) return Cursor(std::move(e.name));
    }
    if (page->size() < 256) return NfsStat3::BadCookie;
    after = page->back().name;
  }
}

NfsResult<ReadDirResult> VantrelNfs::readdir(FileId dir, FileId cookie, size_t max_entries) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  const auto d = static_cast<std::int64_t>(dir);
  NfsResult<std::optional<std::string>> cursor = cursor_of(d, cookie);
  if (!cursor.ok()) return cursor.status();
  std::unordered_map<std::int64_t, std::uint64_t> ends;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_)
      ends.emplace(i, k.end);
  }
  Result<VfsDirPage> page = fs_.vfs_readdir_page_with_attrs(
      d, cursor.value() ? std::optional<std::string_view>(*cursor.value()) : std::nullopt,
      std::max<std::uint64_t>(max_entries, 1));
  if (!page.ok()) return fail(page.error());
  ReadDirResult out;
  out.end = page->end;
  if (max_entries == 0) return out;
  out.entries.reserve(page->entries.size());
  for (auto& [entry, inode] : page->entries) {
    oncrpc::DirEntry e;
    e.id = static_cast<FileId>(entry.ino);
    const auto kept = ends.find(entry.ino);
    e.attr = with_kept(fattr_of(inode), kept == ends.end() ? 0 : kept->second);
    // A second name of one inode in this directory resumes by its own name: the file id alone
    // would resume after the first name and list this one again.
    if (inode.kind != InodeKind::Dir && inode.nlink >= 2 &&
        static_cast<std::uint64_t>(entry.ino) <= kMaxNamedIno) {
      Result<std::optional<std::string>> first = fs_.meta->dentry_name(d, entry.ino);
      if (!first.ok()) return fail(first.error());
      if (*first && **first != entry.name) {
        e.cookie = kNamedCookie | (static_cast<std::uint64_t>(entry.ino) << kNameBits) |
                   name_hash(entry.name);
      }
    }
    remember(entry.ino);
    e.name = std::move(entry.name);
    out.entries.push_back(std::move(e));
  }
  return out;
}

// ---- Writes and attributes ---------------------------------------------------------------------

NfsResult<Fattr3> VantrelNfs::write(FileId id, uint64_t offset, oncrpc::ByteView data) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  const Bytes body = Bytes::copy_of(data);
  bool committed = false;
  {
    std::lock_guard turn(write_lock(ino));
    flush_locked(ino);
    for (int attempt = 0; attempt < kWriteAttempts && !committed; ++attempt) {
      if (attempt > 0) back_off(attempt);
      Result<bool> r = fs_.vfs_write_attempt(ino, offset, body);
      if (!r.ok()) return fail(r.error());
      committed = *r;
    }
  }
  if (!committed) {
    return fail(VantrelError::Conflict(
        fmt("ino {}: write at offset {} lost {} compare-and-set races in a row; the file is under "
            "sustained concurrent modification",
            ino, offset, kWriteAttempts)));
  }
  Result<Inode> after = fs_.vfs_getattr(ino);
  if (!after.ok()) return fail(after.error());
  return fattr_of(*after);
}

NfsResult<VantrelNfs::Written> VantrelNfs::write_as(FileId id, uint64_t offset,
                                                    oncrpc::ByteView data, bool unstable) {
  if (!unstable) {
    NfsResult<Fattr3> r = write(id, offset, data);
    if (!r.ok()) return r.status();
    return Written{r.value(), true};
  }
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  if (data.size() > std::numeric_limits<std::uint64_t>::max() - offset) return NfsStat3::FBig;
  const std::uint64_t end = offset + data.size();
  const std::uint64_t n = data.size();
  std::lock_guard turn(write_lock(ino));
  // Room first: the bytes are counted against the server's bound from here on, so writers of
  // other files cannot take it meanwhile.
  {
    std::unique_lock lock(kept_mu_);
    make_room_locked(lock, ino, n);
    kept_bytes_ += n;
  }
  bool counted = true;
  // Writers waiting for room re-check once the bytes are held or given back.
  auto uncount = [&] {
    if (!counted) return;
    std::lock_guard lock(kept_mu_);
    kept_bytes_ -= n;
    counted = false;
    written_cv_.notify_all();
  };
  Result<Inode> inode = fs_.vfs_getattr(ino);
  if (!inode.ok()) {
    uncount();
    return fail(inode.error());
  }
  if (inode->kind != InodeKind::File) {
    uncount();
    return inode->kind == InodeKind::Dir ? NfsStat3::IsDir : NfsStat3::Inval;
  }
  // The quota counts what every file's held writes will add once durable.
  std::uint64_t others = 0;
  std::uint64_t mine_end = 0;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_) {
      if (i == ino)
        mine_end = k.end;
      else
        others += k.growth;
    }
  }
  const std::uint64_t new_end = std::max({inode->size, mine_end, end});
  const std::uint64_t growth = new_end - inode->size;
  if (Result<void> q = fs_.check_quota(others + growth, 0); !q.ok()) {
    uncount();
    if (q.error().kind() == ErrorKind::TooLarge) return NfsStat3::DQuot;
    return fail(q.error());
  }
  std::shared_ptr<const Frozen> start;
  {
    std::lock_guard lock(kept_mu_);
    kept_bytes_ -= n;
    counted = false;
    Kept& k = kept_[ino];
    auto& ex = k.filling;
    // Join the new bytes with every extent they overlap or touch.
    auto it = ex.upper_bound(offset);
    if (it != ex.begin() && std::prev(it)->first + std::prev(it)->second.size() >= offset) --it;
    std::uint64_t at = offset;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> tail;
    while (it != ex.end() && it->first <= end) {
      const std::uint64_t s = it->first;
      const std::uint64_t e = s + it->second.size();
      k.filling_bytes -= it->second.size();
      k.filling_room -= it->second.capacity();
      kept_bytes_ -= it->second.capacity();
      if (e > end)
        tail.assign(it->second.begin() + static_cast<std::ptrdiff_t>(end - s), it->second.end());
      if (s < offset) {
        at = s;
        head = std::move(it->second);
        head.resize(offset - s);
      }
      it = ex.erase(it);
    }
    // The extent a sequential writer appends to gets room up to the start of the next write-out
    // at once, when the server has that much: growing it by doubling would copy the bytes held
    // again and again.
    const std::size_t need = head.size() + data.size() + tail.size();
    if (need > head.capacity() && head.size() > 0 && at + need >= new_end) {
      const std::uint64_t half = limits_.file_bound / 2;
      const std::uint64_t room =
          std::max<std::uint64_t>(need, (half > k.filling_bytes ? half - k.filling_bytes : 0) + n);
      if (kept_bytes_ + room <= limits_.server_bound) {
        // A buffer a finished write-out gave back has its pages in place already.
        std::vector<std::uint8_t> reused = spare_->take(room);
        if (reused.capacity() >= room) {
          reused.assign(head.begin(), head.end());
          head = std::move(reused);
        } else {
          head.reserve(room);
        }
      }
    }
    head.insert(head.end(), data.begin(), data.end());
    head.insert(head.end(), tail.begin(), tail.end());
    k.filling_bytes += head.size();
    k.filling_room += head.capacity();
    kept_bytes_ += head.capacity();
    ex.emplace(at, std::move(head));
    k.end = new_end;
    k.growth = growth;
    k.last_write = std::chrono::steady_clock::now();
    if (!k.writing && k.filling_bytes >= limits_.file_bound / 2) start = freeze_locked(ino, k);
    written_cv_.notify_all();
  }
  if (start) launch(ino, std::move(start));
  Written out;
  out.attr = fattr_of(*inode);
  out.attr.size = new_end;
  out.attr.used = new_end;
  out.durable = false;
  return out;
}

std::shared_ptr<const VantrelNfs::Frozen> VantrelNfs::freeze_locked(std::int64_t, Kept& k) {
  auto frozen = std::make_shared<Frozen>();
  for (auto& [at, bytes] : k.filling)
    frozen->emplace(at, spare_->owned(std::move(bytes)));
  k.filling.clear();
  k.writing_bytes = k.filling_bytes;
  k.writing_room = k.filling_room;
  k.filling_bytes = 0;
  k.filling_room = 0;
  k.writing = frozen;
  return frozen;
}

void VantrelNfs::make_room_locked(std::unique_lock<std::mutex>& lock, std::int64_t ino,
                                  std::uint64_t n) {
  for (;;) {
    auto mine = kept_.find(ino);
    const bool file_over = mine != kept_.end() && mine->second.held() > 0 &&
                           mine->second.held() + n > limits_.file_bound;
    const bool server_over = kept_bytes_ > 0 && kept_bytes_ + n > limits_.server_bound;
    if (!file_over && !server_over) return;
    // A file over its bound writes its own bytes out; past the server's bound the file holding
    // most that is not being written out already goes.
    std::int64_t target = 0;
    if (file_over) {
      if (!mine->second.writing) target = ino;
    } else {
      std::uint64_t most = 0;
      for (const auto& [i, k] : kept_) {
        if (!k.writing && k.filling_bytes > most) {
          most = k.filling_bytes;
          target = i;
        }
      }
    }
    if (target == 0) {
      if (file_over)
        await_write_out_locked(lock, ino);
      else
        written_cv_.wait(lock);
      continue;
    }
    std::shared_ptr<const Frozen> buffer = freeze_locked(target, kept_.at(target));
    lock.unlock();
    launch(target, std::move(buffer));
    lock.lock();
  }
}

// The closure of one background write-out. A closure the workers pool destroys unrun (the
// process is exiting) still ends its write-out, as failed, so no waiter waits forever.
class VantrelNfs::WriteOut {
 public:
  WriteOut(VantrelNfs* nfs, std::int64_t ino, std::shared_ptr<const Frozen> buffer)
      : nfs_(nfs), ino_(ino), buffer_(std::move(buffer)) {}
  WriteOut(WriteOut&& o) noexcept
      : nfs_(std::exchange(o.nfs_, nullptr)), ino_(o.ino_), buffer_(std::move(o.buffer_)) {}
  WriteOut(const WriteOut&) = delete;
  WriteOut& operator=(const WriteOut&) = delete;
  WriteOut& operator=(WriteOut&&) = delete;
  ~WriteOut() {
    if (nfs_ != nullptr) nfs_->finish(ino_, NfsStat3::Io, std::nullopt);
  }
  void operator()() {
    VantrelNfs* nfs = std::exchange(nfs_, nullptr);
    if (nfs != nullptr) nfs->write_out(ino_, *buffer_);
  }

 private:
  VantrelNfs* nfs_;
  std::int64_t ino_;
  std::shared_ptr<const Frozen> buffer_;
};

void VantrelNfs::launch(std::int64_t ino, std::shared_ptr<const Frozen> buffer) {
  // Under a token of its own: the WRITE that started it may be cancelled, the write-out not.
  rt::Task<rt::Unit> task =
      rt::workers().submit(WriteOut(this, ino, buffer), rt::CancelToken::none());
  std::lock_guard lock(kept_mu_);
  // Unless it ended already.
  if (auto it = kept_.find(ino); it != kept_.end() && it->second.writing == buffer)
    it->second.task = std::move(task);
}

void VantrelNfs::await_write_out_locked(std::unique_lock<std::mutex>& lock, std::int64_t ino) {
  auto it = kept_.find(ino);
  if (it == kept_.end() || !it->second.writing) return;
  rt::Task<rt::Unit> task = it->second.task;
  if (!task.valid()) {
    written_cv_.wait(lock);
    return;
  }
  // Joining runs a write-out no pool thread has started yet here, so a busy pool cannot hold
  // up a waiter.
  lock.unlock();
  task.join(rt::CancelToken::none());
  lock.lock();
}

NfsStat3 VantrelNfs::write_retrying(std::int64_t ino, std::uint64_t offset, const Bytes& bytes) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) back_off(attempt);
    Result<bool> r = fs_.vfs_write_attempt(ino, offset, bytes);
    if (!r.ok()) return fail(r.error());
    if (*r) return NfsStat3::Ok;
  }
  return NfsStat3::Io;
}

void VantrelNfs::write_out(std::int64_t ino, const Frozen& buffer) {
  // A lone extent continuing the staged append, or starting one at the durable end, is staged:
  // a long sequential write pays one flush at its publication, not one per write-out.
  bool stage = false;
  bool has_staged = false;
  Bytes tail;
  std::optional<Kept::Staged> fresh;
  if (buffer.size() == 1) {
    {
      std::lock_guard lock(kept_mu_);
      const Kept& k = kept_.at(ino);
      if (k.staged) {
        has_staged = true;
        // An old staged append is published now, before this buffer, rather than grown.
        stage = buffer.begin()->first == k.staged->end() &&
                std::chrono::steady_clock::now() - k.staged->since < limits_.staged_age;
        tail = k.staged->tail;
      }
    }
    if (!has_staged) {
      Result<Inode> inode = fs_.vfs_getattr(ino);
      if (inode.ok() && inode->kind == InodeKind::File && inode->size == buffer.begin()->first) {
        fresh.emplace();
        fresh->base = inode->content;
        fresh->start = inode->size;
        stage = true;
      }
    }
  }
  if (stage) {
    Result<Fs::StagedPiece> piece = fs_.vfs_stage_append(tail, buffer.begin()->second);
    if (!piece.ok()) {
      finish(ino, fail(piece.error()), std::nullopt);
      return;
    }
    finish(ino, NfsStat3::Ok, std::nullopt, std::move(fresh), &*piece);
    return;
  }
  // What is staged lands first: these bytes are newer.
  NfsStat3 st = publish(ino);
  for (const auto& [offset, bytes] : buffer) {
    if (st != NfsStat3::Ok) break;
    st = write_retrying(ino, offset, bytes);
  }
  std::optional<std::uint64_t> size;
  if (st == NfsStat3::Ok) {
    if (Result<Inode> after = fs_.vfs_getattr(ino); after.ok()) size = after->size;
  }
  finish(ino, st, size);
}

void VantrelNfs::drop_locked(std::int64_t ino, Kept& k, NfsStat3 st) {
  log::warn("NFS unstable writes lost: writing them out failed", {{"ino", fmt("{}", ino)}});
  kept_bytes_ -= k.filling_room;
  k.filling.clear();
  k.filling_bytes = 0;
  k.filling_room = 0;
  k.staged.reset();
  failed_.insert_or_assign(ino, st);
  ++epoch_;
}

void VantrelNfs::finish(std::int64_t ino, NfsStat3 st, std::optional<std::uint64_t> durable_size,
                        std::optional<Kept::Staged> fresh, Fs::StagedPiece* piece) {
  // Notified under the lock: a waiter that sees the end may destroy this object right after.
  std::lock_guard lock(kept_mu_);
  auto it = kept_.find(ino);
  Kept& k = it->second;
  kept_bytes_ -= k.writing_room;
  k.writing.reset();
  k.writing_bytes = 0;
  k.writing_room = 0;
  k.task = {};
  if (st != NfsStat3::Ok) {
    drop_locked(ino, k, st);
  } else if (piece != nullptr) {
    if (fresh) {
      k.staged = std::move(*fresh);
      k.staged->since = std::chrono::steady_clock::now();
    }
    Kept::Staged& s = *k.staged;
    std::uint64_t at = s.cut_end();
    for (const ChunkRef& c : piece->entries) {
      at += c.len;
      s.entries.push_back(c);
      s.ends.push_back(at);
    }
    s.tail = std::move(piece->tail);
  } else if (durable_size) {
    k.growth = k.end > *durable_size ? k.end - *durable_size : 0;
  }
  if (k.filling_bytes == 0 && !k.staged) kept_.erase(it);
  written_cv_.notify_all();
}

NfsStat3 VantrelNfs::publish(std::int64_t ino) {
  Kept::Staged s;
  {
    std::lock_guard lock(kept_mu_);
    auto it = kept_.find(ino);
    if (it == kept_.end() || !it->second.staged) return NfsStat3::Ok;
    s = *it->second.staged;
  }
  Result<bool> r = fs_.vfs_publish_append_attempt(ino, s.base, s.start, s.entries, s.tail);
  NfsStat3 st = NfsStat3::Ok;
  if (!r.ok())
    st = fail(r.error());
  else if (!*r)
    st = rewrite(ino, s);
  if (st == NfsStat3::Ok) {
    Result<Inode> after = fs_.vfs_getattr(ino);
    std::lock_guard lock(kept_mu_);
    if (auto it = kept_.find(ino); it != kept_.end()) {
      it->second.staged.reset();
      if (after.ok()) {
        it->second.growth = it->second.end > after->size ? it->second.end - after->size : 0;
      }
    }
  }
  return st;
}

NfsStat3 VantrelNfs::rewrite(std::int64_t ino, const Kept::Staged& s) {
  // In pieces of about half a file's bound, read back from the store (verified).
  const std::uint64_t piece = std::max<std::uint64_t>(limits_.file_bound / 2, 1);
  std::uint64_t at = s.start;
  std::size_t i = 0;
  while (i < s.entries.size()) {
    Manifest m;
    while (i < s.entries.size() && (m.chunks.empty() || m.total + s.entries[i].len <= piece)) {
      m.chunks.push_back(s.entries[i]);
      m.total += s.entries[i].len;
      ++i;
    }
    const std::uint64_t len = m.total;
    BytesBuilder bytes;
    bytes.reserve(len);
    BodyStream stream = fs_.content_stream(std::move(m));
    while (std::optional<Result<Bytes>> got = stream.next()) {
      if (!got->ok()) return fail(got->error());
      bytes.append(**got);
    }
    if (NfsStat3 st = write_retrying(ino, at, std::move(bytes).freeze()); st != NfsStat3::Ok)
      return st;
    at += len;
  }
  if (s.tail.empty()) return NfsStat3::Ok;
  return write_retrying(ino, at, s.tail);
}

void VantrelNfs::settle(std::int64_t ino, NfsStat3 st) {
  std::lock_guard lock(kept_mu_);
  auto it = kept_.find(ino);
  if (it == kept_.end()) return;
  if (st != NfsStat3::Ok) drop_locked(ino, it->second, st);
  if (it->second.filling_bytes == 0 && !it->second.writing && !it->second.staged) kept_.erase(it);
}

NfsResult<Fattr3> VantrelNfs::commit(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  flush(ino);
  NfsStat3 st = NfsStat3::Ok;
  {
    std::lock_guard lock(kept_mu_);
    if (auto f = failed_.find(ino); f != failed_.end()) {
      st = f->second;
      failed_.erase(f);
    }
  }
  if (st != NfsStat3::Ok) return st;
  return getattr(id);
}

uint64_t VantrelNfs::verifier_epoch() {
  std::lock_guard lock(kept_mu_);
  return epoch_;
}

std::uint64_t VantrelNfs::kept_end(std::int64_t ino) {
  std::lock_guard lock(kept_mu_);
  auto k = kept_.find(ino);
  return k == kept_.end() ? 0 : k->second.end;
}

Fattr3 VantrelNfs::with_kept(Fattr3 a, std::uint64_t end) {
  if (end > a.size) {
    a.size = end;
    a.used = end;
  }
  return a;
}

void VantrelNfs::flush(std::int64_t ino) {
  std::lock_guard turn(write_lock(ino));
  flush_locked(ino);
}

void VantrelNfs::flush_locked(std::int64_t ino) {
  std::shared_ptr<const Frozen> rest;
  {
    std::unique_lock lock(kept_mu_);
    for (;;) {
      auto it = kept_.find(ino);
      if (it == kept_.end()) return;
      if (it->second.writing) {
        await_write_out_locked(lock, ino);
        continue;
      }
      if (it->second.filling_bytes > 0) rest = freeze_locked(ino, it->second);
      break;
    }
  }
  if (rest) write_out(ino, *rest);
  settle(ino, publish(ino));
}

NfsStat3 VantrelNfs::flush_all() {
  std::vector<std::int64_t> inos;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_)
      inos.push_back(i);
  }
  NfsStat3 first = NfsStat3::Ok;
  for (std::int64_t i : inos) {
    flush(i);
    std::lock_guard lock(kept_mu_);
    if (auto f = failed_.find(i); f != failed_.end() && first == NfsStat3::Ok) first = f->second;
  }
  return first;
}

void VantrelNfs::idle_loop() {
  // Woken often enough that a file goes at most a fraction of the interval late.
  const auto poll = std::clamp<std::chrono::milliseconds>(
      limits_.idle / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  std::unique_lock lock(kept_mu_);
  while (!stopping_) {
    kept_cv_.wait_for(lock, poll);
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::int64_t> idle;
    for (const auto& [i, k] : kept_) {
      const bool idle_file =
          (k.filling_bytes > 0 || k.staged) && now - k.last_write >= limits_.idle;
      const bool old_stage = k.staged && now - k.staged->since >= limits_.staged_age;
      if (!k.writing && (idle_file || old_stage)) idle.push_back(i);
    }
    if (idle.empty()) continue;
    lock.unlock();
    for (std::int64_t i : idle)
      flush(i);
    lock.lock();
  }
}

NfsStat3 VantrelNfs::apply(std::int64_t ino, const Sattr3& attr) {
  if (attr.size) {
    std::lock_guard turn(write_lock(ino));
    flush_locked(ino);
    Result<void> r = fs_.vfs_truncate(ino, *attr.size);
    if (!r.ok()) return fail(r.error());
  }
  if (attr.mode) {
    Result<void> r = fs_.vfs_chmod(ino, *attr.mode);
    if (!r.ok()) return fail(r.error());
  }
  if (attr.uid || attr.gid) {
    Result<void> r = fs_.vfs_chown(ino, attr.uid, attr.gid);
    if (!r.ok()) return fail(r.error());
  }
  // The inode keeps mtime only; atime reads as mtime, so a lone atime change has nothing to set.
  if (attr.mtime_how != SetTime::DontChange) {
    std::optional<std::int64_t> mtime;
    if (attr.mtime_how == SetTime::ClientTime) mtime = attr.mtime.seconds;
    Result<void> r = fs_.vfs_set_mtime(ino, mtime);
    if (!r.ok()) return fail(r.error());
  }
  return NfsStat3::Ok;
}

NfsResult<Fattr3> VantrelNfs::setattr(FileId id, const Sattr3& attr) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  if (NfsStat3 st = apply(ino, attr); st != NfsStat3::Ok) return st;
  Result<Inode> after = fs_.vfs_getattr(ino);
  if (!after.ok()) return fail(after.error());
  return fattr_of(*after);
}

// ---- Creation ----------------------------------------------------------------------------------

NfsResult<CreateResult> VantrelNfs::created(const Result<Inode>& made) {
  if (!made.ok()) return fail(made.error());
  remember(made->ino);
  return CreateResult{static_cast<FileId>(made->ino), fattr_of(*made)};
}

NfsResult<CreateResult> VantrelNfs::create(FileId dir, std::string_view name, const Sattr3& attr) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  Result<Inode> made =
      fs_.vfs_create(static_cast<std::int64_t>(dir), name, attr.mode.value_or(0644),
                     attr.uid.value_or(0), attr.gid.value_or(0));
  if (!made.ok()) return fail(made.error());
  remember(made->ino);
  // The new file's size and mtime, when asked for; the file exists even if this fails.
  Sattr3 rest;
  rest.size = attr.size;
  rest.mtime_how = attr.mtime_how;
  rest.mtime = attr.mtime;
  if (NfsStat3 st = apply(made->ino, rest); st != NfsStat3::Ok) return st;
  return created(fs_.vfs_getattr(made->ino));
}

NfsResult<CreateResult> VantrelNfs::create_unchecked(FileId dir, std::string_view name,
                                                     const Sattr3& attr) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  // Twice at most: a creator that loses the name to another finds that one's file.
  for (int pass = 0; pass < 2; ++pass) {
    Result<std::optional<Inode>> found = fs_.vfs_lookup(static_cast<std::int64_t>(dir), name);
    if (!found.ok()) return fail(found.error());
    if (*found) {
      const Inode& existing = **found;
      if (existing.kind != InodeKind::File) return NfsStat3::Exist;
      remember(existing.ino);
      if (NfsStat3 st = apply(existing.ino, attr); st != NfsStat3::Ok) return st;
      return created(fs_.vfs_getattr(existing.ino));
    }
    NfsResult<CreateResult> made = create(dir, name, attr);
    if (made.ok() || made.status() != NfsStat3::Exist) return made;
  }
  return NfsStat3::Exist;
}

NfsResult<FileId> VantrelNfs::create_exclusive(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  NfsResult<CreateResult> made =
      created(fs_.vfs_create(static_cast<std::int64_t>(dir), name, 0644, 0, 0));
  if (!made.ok()) return made.status();
  return made.value().id;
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
  if (!found.ok()) return fail(found.error());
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
  NfsResult<CreateResult> r = created(made);
  if (!r.ok()) return r.status();
  return r.value().id;
}

NfsResult<CreateResult> VantrelNfs::mkdir(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  return created(fs_.vfs_mkdir(static_cast<std::int64_t>(dir), name));
}

NfsResult<CreateResult> VantrelNfs::symlink(FileId dir, std::string_view name,
                                            std::string_view target, const Sattr3&) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(target) || !valid_utf8(name)) return NfsStat3::Inval;
  return created(fs_.vfs_symlink(static_cast<std::int64_t>(dir), name, target));
}

// ---- Remove and rename -------------------------------------------------------------------------

NfsStat3 VantrelNfs::remove(FileId dir, std::string_view name) {
  if (NfsStat3 st = owned(dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(name)) return NfsStat3::Inval;
  const auto d = static_cast<std::int64_t>(dir);
  Result<std::optional<Inode>> found = fs_.vfs_lookup(d, name);
  if (!found.ok()) return fail(found.error());
  if (!*found) return NfsStat3::NoEnt;
  // Kept writes land first: the inode may live on under another name.
  flush((*found)->ino);
  Result<void> r =
      (*found)->kind == InodeKind::Dir ? fs_.vfs_rmdir(d, name) : fs_.vfs_unlink(d, name);
  if (!r.ok()) return fail(r.error());
  return NfsStat3::Ok;
}

NfsStat3 VantrelNfs::rename(FileId from_dir, std::string_view from_name, FileId to_dir,
                            std::string_view to_name) {
  if (NfsStat3 st = owned(from_dir); st != NfsStat3::Ok) return st;
  if (NfsStat3 st = owned(to_dir); st != NfsStat3::Ok) return st;
  if (!valid_utf8(from_name) || !valid_utf8(to_name)) return NfsStat3::Inval;
  Result<void> r = fs_.vfs_rename(static_cast<std::int64_t>(from_dir), from_name,
                                  static_cast<std::int64_t>(to_dir), to_name);
  if (!r.ok()) return fail(r.error());
  return NfsStat3::Ok;
}

}  // namespace vantrel::nfs
