// The inode-addressed layer (the network file server's view of the tree) and the manifest editors
// from which size changes and writes at an offset are built.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "core/chunk.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/hole_budget.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/cdc/fastcdc.h"

namespace vantrel {

using engine::detail::checkpoint;
using engine::detail::guard_alloc;
using engine::detail::keep_named;
using engine::detail::Named;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Bodies are changed only on regular files: a directory or a link has none to change.
Result<void> ensure_regular(const Inode& inode) {
  if (inode.kind == InodeKind::Dir) return VantrelError::IsADirectory(fmt("ino {}", inode.ino));
  if (inode.kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("ino {} is not a regular file", inode.ino));
  }
  return {};
}

// Points ino at next (stored from kept_at on) only while its content is still expected; false
// when another writer changed it (or the inode went) since it was read.
Result<bool> swap_body(const Fs& fs, std::int64_t ino, const std::optional<Hash>& expected,
                       const StoredBody& next, std::int64_t kept_at) {
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
  VANTREL_TRY_ASSIGN(bool swapped, txn->set_content_if(ino, expected, next.content, next.size));
  if (!swapped) {
    VANTREL_TRY(txn->rollback());
    return false;
  }
  VANTREL_TRY(engine::detail::confirm_body(fs, next, kept_at));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  return true;
}

// The entries a hole of n bytes takes.
std::uint64_t hole_entries(std::uint64_t n) {
  return n / engine::kHoleBlock + (n % engine::kHoleBlock != 0 ? 1 : 0);
}

// Below this many entries the chunk lists of a body change are small enough to go without a
// share of the hole budget.
constexpr std::uint64_t kUnbudgetedEntries = 4096;

// The share of the hole budget a body change from `before` bytes to `after` needs, taken before
// the old chunk list is loaded: the old list (and the offsets a splice keeps of it) and the new
// one (and its encoding) hold about an entry per hole block of each body, exactly so where holes
// make up the body. Its pool is chosen by the entries the change adds, so an edit of a large body
// never waits behind a hole being built.
Result<engine::HoleBudget::Share> budget_for(std::uint64_t before, std::uint64_t after) {
  // A hole past what one body may hold is refused before anything is loaded or allocated.
  if (after > before && hole_entries(after - before) > engine::kMaxHoleEntries) {
    return engine::HoleBudget::Share();
  }
  const std::uint64_t cap = 2 * engine::kMaxHoleEntries;
  const std::uint64_t entries =
      std::min(hole_entries(before), cap) + std::min(hole_entries(after), cap);
  if (entries < kUnbudgetedEntries) return engine::HoleBudget::Share();
  return engine::HoleBudget::take(entries, after > before ? hole_entries(after - before) : 0);
}

// a + b, saturated.
std::uint64_t end_of(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

// One zero block of the hole length, shared: every hole puts slices of it.
const Bytes& zero_block() {
  static const Bytes zeros(std::vector<std::uint8_t>(engine::kHoleBlock, 0));
  return zeros;
}

// The kept prefix of one chunk, as the store gives it; a short answer is damage, not a body.
Result<Bytes> fetch_prefix(content::ContentStore& store, const ChunkRef& c, std::uint64_t len) {
  VANTREL_TRY_ASSIGN(Bytes got, store.get_range(c.hash, 0, len));
  if (got.size() != len) {
    return VantrelError::Corrupt(
        fmt("chunk {} gave {} bytes for the {} bytes at offset 0", c.hash, got.size(), len));
  }
  return got;
}

}  // namespace

// ---- Inodes and entries -------------------------------------------------------------------------

Result<Inode> Fs::vfs_getattr(std::int64_t ino) const {
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(ino));
  if (!inode) return VantrelError::NotFound(fmt("ino {}", ino));
  return std::move(*inode);
}

Result<std::optional<Inode>> Fs::vfs_lookup(std::int64_t dir, std::string_view name) const {
  // The entry with its inode in one read: an inode replaced between two reads (a checkout, a
  // rename over the name) would answer as no entry for a name that is there throughout.
  return meta->lookup_inode(dir, name);
}

Result<Inode> Fs::vfs_create(std::int64_t dir, std::string_view name, std::uint32_t mode,
                             std::uint32_t uid, std::uint32_t gid) const {
  return vfs_make_entry(dir, name, InodeKind::File, 0100000u | (mode & 07777u), uid, gid,
                        std::nullopt);
}

Result<Inode> Fs::vfs_mkdir(std::int64_t dir, std::string_view name) const {
  return vfs_make_entry(dir, name, InodeKind::Dir, kDirMode, 0, 0, std::nullopt);
}

Result<Inode> Fs::vfs_symlink(std::int64_t dir, std::string_view name,
                              std::string_view target) const {
  return vfs_make_entry(dir, name, InodeKind::Symlink, kSymlinkMode, 0, 0, target);
}

Result<Inode> Fs::vfs_create_stamped(std::int64_t dir, std::string_view name, std::uint32_t mode,
                                     std::uint32_t uid, std::uint32_t gid,
                                     std::int64_t mtime) const {
  return vfs_make_entry(dir, name, InodeKind::File, 0100000u | (mode & 07777u), uid, gid,
                        std::nullopt, mtime);
}

Result<Inode> Fs::vfs_make_entry(std::int64_t dir, std::string_view name, InodeKind kind,
                                 std::uint32_t mode, std::uint32_t uid, std::uint32_t gid,
                                 std::optional<std::string_view> target,
                                 std::optional<std::int64_t> mtime) const {
  VANTREL_TRY(engine::validate_new_name(name));
  if (target) VANTREL_TRY(engine::validate_symlink_target(*target));
  const std::string_view op = kind == InodeKind::Dir       ? "mkdir"
                              : kind == InodeKind::Symlink ? "symlink"
                                                           : "create";
  return retry::retrying(op, [&]() -> Result<Inode> {
    // Entries live only in directories; the insert below checks only that dir still exists.
    VANTREL_TRY(ensure_dir(dir));
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> taken, meta->lookup(dir, name));
    if (taken) return VantrelError::AlreadyExists(std::string(name));
    VANTREL_TRY(check_quota(0, 1));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY_ASSIGN(std::int64_t ino, txn->create_inode(kind, mode, uid, gid));
    if (target) VANTREL_TRY(txn->set_symlink(ino, *target));
    if (mtime) VANTREL_TRY(txn->set_times(ino, mtime));
    VANTREL_TRY(txn->add_dentry(dir, name, ino));
    VANTREL_TRY(txn->set_times(dir, std::nullopt));
    // Read before the commit: a checkout may replace the new entry the moment it is visible, and
    // the call made it all the same.
    const std::int64_t made[] = {ino};
    VANTREL_TRY_ASSIGN(std::vector<Inode> inode, txn->get_inodes(made));
    if (inode.empty())
      return VantrelError::Metadata(fmt("ino {} vanished in its own transaction", ino));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    return std::move(inode.front());
  });
}

Result<void> Fs::vfs_chmod(std::int64_t ino, std::uint32_t mode) const {
  return retry::retrying("chmod", [&]() -> Result<void> {
    VANTREL_TRY(vfs_getattr(ino));
    return meta->set_mode(ino, mode & 07777u);
  });
}

Result<void> Fs::vfs_chown(std::int64_t ino, std::optional<std::uint32_t> uid,
                           std::optional<std::uint32_t> gid) const {
  return retry::retrying("chown", [&]() -> Result<void> {
    VANTREL_TRY(vfs_getattr(ino));
    return meta->set_owner(ino, uid, gid);
  });
}

Result<std::optional<std::string>> Fs::vfs_path_of(std::int64_t dir) const {
  using Path = std::optional<std::string>;
  if (dir == root) return Path("/");
  std::vector<std::string> names;
  std::int64_t current = dir;
  for (std::uint64_t steps = 0; steps < engine::kMaxAncestry; ++steps) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> parent, meta->parent_of(current));
    if (!parent) return Path();
    VANTREL_TRY_ASSIGN(std::optional<std::string> name, meta->dentry_name(*parent, current));
    if (!name) return Path();
    names.push_back(std::move(*name));
    current = *parent;
    if (current == root) {
      std::string path;
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += '/';
        path += *it;
      }
      return Path(std::move(path));
    }
  }
  return Path();
}

// ---- Reads and times ----------------------------------------------------------------------------

Result<Bytes> Fs::vfs_read(std::int64_t ino, std::uint64_t offset, std::uint64_t count) const {
  VANTREL_TRY_ASSIGN(Inode inode, vfs_getattr(ino));
  return vfs_read(inode, offset, count, heap_body_buffer);
}

Result<Bytes> Fs::vfs_read(const Inode& inode, std::uint64_t offset, std::uint64_t count,
                           const BodyAllocator& alloc) const {
  if (!inode.content) return Bytes();
  return guard_alloc("read a range", [&]() -> Result<Bytes> {
    return read_body_range(*inode.content, offset, count, alloc);
  });
}

Result<VfsDirPage> Fs::vfs_readdir_page_with_attrs(std::int64_t dir,
                                                   std::optional<std::string_view> after,
                                                   std::uint64_t limit) const {
  limit = std::max<std::uint64_t>(limit, 1);
  VANTREL_TRY_ASSIGN(std::vector<DirEntry> page, meta->list_dir_page(dir, after, limit));
  VfsDirPage out;
  out.end = page.size() < limit;
  VANTREL_TRY_ASSIGN(auto by_ino, engine::detail::listed_inodes(*meta, page));
  out.entries.reserve(page.size());
  for (DirEntry& e : page) {
    auto it = by_ino.find(e.ino);
    if (it != by_ino.end()) {
      out.entries.emplace_back(std::move(e), it->second);
      continue;
    }
    // The inode went between the two reads: removed (the name is gone too) or replaced (the name
    // names another inode now, which the listing shows).
    VANTREL_TRY_ASSIGN(std::optional<Inode> now, meta->lookup_inode(dir, e.name));
    if (!now) continue;
    e.ino = now->ino;
    e.kind = now->kind;
    out.entries.emplace_back(std::move(e), std::move(*now));
  }
  return out;
}

Result<void> Fs::vfs_set_mtime(std::int64_t ino, std::optional<std::int64_t> mtime) const {
  return retry::retrying("set mtime", [&]() -> Result<void> {
    VANTREL_TRY(vfs_getattr(ino));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY(txn->set_times(ino, mtime));
    VANTREL_TRY(checkpoint());
    return txn->commit();
  });
}

// ---- Body changes ---------------------------------------------------------------------------

Result<void> Fs::vfs_truncate(std::int64_t ino, std::uint64_t size) const {
  for (int attempt = 0; attempt < engine::kCasAttempts; ++attempt) {
    VANTREL_TRY_ASSIGN(bool committed, retry::retrying("truncate", [&] {
                         return vfs_truncate_attempt(ino, size);
                       }));
    if (committed) return {};
  }
  return VantrelError::Conflict(
      fmt("ino {}: truncate to {} lost {} compare-and-set races in a row; the file is under "
          "sustained concurrent modification",
          ino, size, engine::kCasAttempts));
}

Result<bool> Fs::vfs_truncate_attempt(std::int64_t ino, std::uint64_t size) const {
  VANTREL_TRY_ASSIGN(Inode inode, vfs_getattr(ino));
  VANTREL_TRY(ensure_regular(inode));
  VANTREL_TRY_ASSIGN(engine::HoleBudget::Share share, budget_for(inode.size, size));
  Manifest body;
  if (inode.content) {
    VANTREL_TRY_ASSIGN(body, load_manifest(*inode.content));
  }
  VANTREL_TRY(check_quota_for_ino(ino, size));
  const std::int64_t kept_at = clock->now_secs();
  VANTREL_TRY_ASSIGN(StoredBody next, resize_body(body, size));
  return swap_body(*this, ino, inode.content, next, kept_at);
}

Result<bool> Fs::vfs_write_attempt(std::int64_t ino, std::uint64_t offset,
                                   const Bytes& data) const {
  VANTREL_TRY_ASSIGN(Inode inode, vfs_getattr(ino));
  VANTREL_TRY(ensure_regular(inode));
  VANTREL_TRY_ASSIGN(engine::HoleBudget::Share share,
                     budget_for(inode.size, std::max(inode.size, end_of(offset, data.size()))));
  Manifest body;
  if (inode.content) {
    VANTREL_TRY_ASSIGN(body, load_manifest(*inode.content));
  }
  if (data.size() > kU64Max - offset) {
    return VantrelError::TooLarge(fmt("write end overflows u64 (ino {})", ino));
  }
  const std::uint64_t end = offset + data.size();
  // Checked as the body it may become, also for an empty write past the end.
  VANTREL_TRY(check_quota_for_ino(ino, std::max(body.total, end)));
  const std::int64_t kept_at = clock->now_secs();
  VANTREL_TRY_ASSIGN(StoredBody next, splice_body(body, offset, data));
  return swap_body(*this, ino, inode.content, next, kept_at);
}

Result<bool> Fs::vfs_write_extents_attempt(std::int64_t ino,
                                           std::span<const Extent> extents) const {
  VANTREL_TRY_ASSIGN(Inode inode, vfs_getattr(ino));
  VANTREL_TRY(ensure_regular(inode));
  std::uint64_t reach = inode.size;
  for (const Extent& e : extents)
    reach = std::max(reach, end_of(e.offset, e.data.size()));
  VANTREL_TRY_ASSIGN(engine::HoleBudget::Share share, budget_for(inode.size, reach));
  Manifest body;
  if (inode.content) {
    VANTREL_TRY_ASSIGN(body, load_manifest(*inode.content));
  }
  std::uint64_t end = body.total;
  for (const Extent& e : extents) {
    if (e.data.size() > kU64Max - e.offset) {
      return VantrelError::TooLarge(fmt("write end overflows u64 (ino {})", ino));
    }
    end = std::max(end, e.offset + e.data.size());
  }
  VANTREL_TRY(check_quota_for_ino(ino, end));
  const std::int64_t kept_at = clock->now_secs();
  VANTREL_TRY_ASSIGN(StoredBody next, splice_extents(body, extents));
  return swap_body(*this, ino, inode.content, next, kept_at);
}

Result<Fs::StagedPiece> Fs::vfs_stage_append(const Bytes& tail, const Bytes& data) const {
  if (data.empty()) return StagedPiece{{}, tail};
  return guard_alloc("stage an append", [&]() -> Result<StagedPiece> {
    constexpr std::size_t kMax = cdc::kEngineParams.max_size;
    // Cut in windows of several maximum chunks, each chunk put as soon as its end is certain, so
    // cutting and the puts overlap. Every chunk of a window but its last is final (a cut depends
    // only on the bytes from the chunk's start to the cut); the last is cut again in the next.
    constexpr std::size_t kWindow = 16 * kMax;
    engine::detail::ChunkUploader up(content, engine::upload_concurrency());
    std::vector<Bytes> cut;  // each chunk's bytes, in order
    auto add = [&](Bytes chunk) -> Result<void> {
      cut.push_back(chunk);
      return up.add(std::move(chunk));
    };
    StagedPiece out;
    // The tail is the start of a chunk not yet cut, no cut lies inside it (it would have been
    // found), so only the first chunk starts in it: that one is cut from a small joined copy.
    std::size_t pos = 0;  // in data
    if (!tail.empty()) {
      BytesBuilder head;
      head.reserve(tail.size() + kMax);
      head.append(tail);
      head.append(data.slice(0, std::min(data.size(), kMax)));
      const Bytes joined = std::move(head).freeze();
      const std::vector<chunk::Bound> first = util::blocking_section(
          [&] { return chunk::chunk_bounds(joined.span().first(std::min(joined.size(), kMax))); });
      const std::size_t len = first.front().length;
      if (len >= tail.size() + data.size()) {
        out.tail = joined;  // all of it, still without a certain end
        return out;
      }
      VANTREL_TRY(add(joined.slice(0, len)));
      pos = len - tail.size();
    }
    for (;;) {
      const std::size_t span = std::min(kWindow, data.size() - pos);
      const bool at_end = pos + span == data.size();
      const std::vector<chunk::Bound> bounds = util::blocking_section(
          [&] { return chunk::chunk_bounds(data.span().subspan(pos, span)); });
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        VANTREL_TRY(add(data.slice(pos + bounds[i].offset, bounds[i].length)));
      }
      const chunk::Bound& last = bounds.back();
      if (at_end) {
        out.tail = Bytes::copy_of(data.slice(pos + last.offset, last.length).span());
        break;
      }
      pos += last.offset;  // a window holds two chunks at least, so this moves on
    }
    VANTREL_TRY_ASSIGN(out.entries, up.finish());
    // A put of bytes the store holds already leaves a young object's age alone, so a chunk
    // shared with garbage about to reach the collector's grace would go before the append is
    // published: every chunk is made young (those just stored are already), and one a sweep took
    // meanwhile is put again.
    std::vector<Named> named;
    named.reserve(out.entries.size());
    for (std::size_t i = 0; i < out.entries.size(); ++i)
      named.push_back({out.entries[i].hash, cut[i]});
    VANTREL_TRY(keep_named(content, std::move(named), engine::upload_concurrency()));
    return out;
  });
}

Result<bool> Fs::vfs_publish_append_attempt(std::int64_t ino, const std::optional<Hash>& base,
                                            std::uint64_t start,
                                            const std::vector<ChunkRef>& entries,
                                            const Bytes& tail) const {
  VANTREL_TRY_ASSIGN(Inode inode, vfs_getattr(ino));
  VANTREL_TRY(ensure_regular(inode));
  if (inode.content != base || inode.size != start) return false;
  std::uint64_t reach = start;
  for (const ChunkRef& c : entries)
    reach = end_of(reach, c.len);
  VANTREL_TRY_ASSIGN(engine::HoleBudget::Share share,
                     budget_for(start, end_of(reach, tail.size())));
  return guard_alloc("publish an append", [&]() -> Result<bool> {
    Manifest next;
    if (base) {
      VANTREL_TRY_ASSIGN(next, load_manifest(*base));
    }
    std::uint64_t total = start;
    for (const ChunkRef& c : entries)
      total += c.len;
    if (tail.size() > kU64Max - total) {
      return VantrelError::TooLarge(fmt("write end overflows u64 (ino {})", ino));
    }
    total += tail.size();
    VANTREL_TRY(check_quota_for_ino(ino, total));
    VANTREL_TRY(Manifest::check_entry_count(next.chunks.size() + entries.size()));
    // The staged chunks have been named by no body since they were put, so a collection may
    // have taken them: sealing takes each back into use (as every chunk the base does not name)
    // under the sweep's guard, and one that is gone fails the publication before anything
    // names it.
    const Manifest before = next;
    next.chunks.insert(next.chunks.end(), entries.begin(), entries.end());
    VANTREL_TRY(append_chunked(next.chunks, tail));
    next.total = total;
    const std::int64_t kept_at = clock->now_secs();
    VANTREL_TRY_ASSIGN(StoredBody body, address_of(next, &before));
    return swap_body(*this, ino, base, body, kept_at);
  });
}

// ---- Manifest editing -------------------------------------------------------------------------

Result<void> Fs::append_hole(std::vector<ChunkRef>& chunks, std::uint64_t n) const {
  if (n == 0) return {};
  const std::uint64_t full = n / engine::kHoleBlock;
  const std::uint64_t rem = n % engine::kHoleBlock;
  const std::uint64_t count = full + (rem > 0 ? 1 : 0);
  auto too_large = [&] {
    return VantrelError::TooLarge(fmt("hole of {} bytes needs {} chunks", n, count));
  };
  // Refused before anything is allocated or put: the manifest it leaves may hold at most
  // engine::kMaxHoleEntries (well within the format's kMaxEntries).
  if (count > engine::kMaxHoleEntries || chunks.size() > engine::kMaxHoleEntries - count) {
    return too_large();
  }
  try {
    chunks.reserve(chunks.size() + count);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  const Bytes& zeros = zero_block();
  if (full > 0) {
    VANTREL_TRY_ASSIGN(Hash h, content->put(zeros));
    chunks.insert(chunks.end(), full, ChunkRef{h, static_cast<std::uint32_t>(engine::kHoleBlock)});
  }
  if (rem > 0) {
    VANTREL_TRY_ASSIGN(Hash h, content->put(zeros.slice(0, rem)));
    chunks.push_back(ChunkRef{h, static_cast<std::uint32_t>(rem)});
  }
  return {};
}

Result<void> Fs::append_chunked(std::vector<ChunkRef>& chunks, const Bytes& data) const {
  if (data.empty()) return {};
  return guard_alloc("chunk a write", [&]() -> Result<void> {
    const std::vector<chunk::Bound> bounds =
        util::blocking_section([&] { return chunk::chunk_bounds(data); });
    VANTREL_TRY(Manifest::check_entry_count(chunks.size() + bounds.size()));
    engine::detail::ChunkUploader up(content, engine::upload_concurrency());
    for (const chunk::Bound& b : bounds) {
      VANTREL_TRY(up.add(data.slice(b.offset, b.length)));
    }
    VANTREL_TRY_ASSIGN(std::vector<ChunkRef> entries, up.finish());
    chunks.insert(chunks.end(), entries.begin(), entries.end());
    return {};
  });
}

Result<StoredBody> Fs::seal(Manifest manifest, const Manifest* base) const {
  VANTREL_TRY_ASSIGN(Bytes encoded, manifest.encode());
  // Each chunk the base does not name is kept once, however many entries name it (a hole names
  // one zero block millions of times); the chunk list goes before the manifest is put.
  std::unordered_set<Hash> carried;
  if (base != nullptr) {
    for (const ChunkRef& c : base->chunks)
      carried.insert(c.hash);
  }
  std::vector<Named> named;
  for (const ChunkRef& c : manifest.chunks)
    if (carried.insert(c.hash).second) named.push_back({c.hash, Bytes()});
  carried = {};
  const std::uint64_t total = manifest.total;
  manifest = Manifest();
  VANTREL_TRY(content->barrier());  // the chunks are durable before the manifest naming them
  VANTREL_TRY_ASSIGN(Hash h, content->put(encoded));
  VANTREL_TRY(content->flush());
  named.push_back({h, std::move(encoded)});
  VANTREL_TRY(keep_named(content, std::move(named), engine::upload_concurrency()));
  return StoredBody{h, total};
}

Result<StoredBody> Fs::address_of(const Manifest& manifest, const Manifest* base) const {
  if (manifest.chunks.empty()) return StoredBody{std::nullopt, manifest.total};
  return seal(manifest, base);
}

Result<StoredBody> Fs::resize_body(const Manifest& manifest, std::uint64_t size) const {
  if (size == manifest.total) return address_of(manifest, &manifest);
  if (size == 0) return StoredBody{};
  return guard_alloc("resize a body", [&]() -> Result<StoredBody> {
    Manifest next;
    next.total = size;
    if (size > manifest.total) {
      // Growth never reads what is there: the old entries stay and zeros follow.
      const std::uint64_t holes = hole_entries(size - manifest.total);
      const std::uint64_t entries = manifest.chunks.size() + holes;
      if (holes > engine::kMaxHoleEntries || entries > engine::kMaxHoleEntries) {
        return VantrelError::TooLarge(
            fmt("hole of {} bytes needs {} chunks", size - manifest.total, holes));
      }
      next.chunks.reserve(entries);
      next.chunks.assign(manifest.chunks.begin(), manifest.chunks.end());
      VANTREL_TRY(append_hole(next.chunks, size - manifest.total));
      return seal(std::move(next), &manifest);
    }
    std::uint64_t start = 0;
    for (const ChunkRef& c : manifest.chunks) {
      const std::uint64_t end = start + c.len;
      if (end <= size) {
        next.chunks.push_back(c);
        start = end;
        continue;
      }
      if (start >= size) break;  // the cut falls on an entry boundary
      // Only the kept part of the one chunk the cut falls in is read and cut again.
      VANTREL_TRY_ASSIGN(Bytes kept, fetch_prefix(*content, c, size - start));
      const std::vector<chunk::Bound> bounds =
          util::blocking_section([&] { return chunk::chunk_bounds(kept); });
      for (const chunk::Bound& b : bounds) {
        VANTREL_TRY(checkpoint());
        VANTREL_TRY_ASSIGN(Hash h, content->put(kept.slice(b.offset, b.length)));
        next.chunks.push_back(ChunkRef{h, static_cast<std::uint32_t>(b.length)});
      }
      break;
    }
    return seal(std::move(next), &manifest);
  });
}

Result<StoredBody> Fs::splice_body(const Manifest& manifest, std::uint64_t offset,
                                   const Bytes& data) const {
  const Extent one{offset, data};
  return splice_extents(manifest, std::span<const Extent>(&one, 1));
}

Result<StoredBody> Fs::splice_extents(const Manifest& manifest, std::span<const Extent> all) const {
  std::vector<const Extent*> extents;
  std::uint64_t last_end = 0;
  for (const Extent& e : all) {
    if (e.data.empty()) continue;
    if (e.data.size() > kU64Max - e.offset) {
      return VantrelError::TooLarge(
          fmt("write of {} bytes at offset {} overflows u64", e.data.size(), e.offset));
    }
    if (!extents.empty() && e.offset < last_end) {
      return VantrelError::InvalidArgument(
          fmt("extent at offset {} overlaps the one before it or comes before it", e.offset));
    }
    extents.push_back(&e);
    last_end = e.offset + e.data.size();
  }
  if (extents.empty()) return address_of(manifest, &manifest);

  const std::uint64_t total = manifest.total;
  const std::vector<ChunkRef>& chunks = manifest.chunks;
  const std::size_t n = chunks.size();
  std::vector<std::uint64_t> starts(n + 1, 0);  // starts[i]: where chunk i starts; starts[n]: T
  for (std::size_t i = 0; i < n; ++i)
    starts[i + 1] = starts[i] + chunks[i].len;
  // The chunk holding byte at (at < T).
  auto chunk_at = [&](std::uint64_t at) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                    starts.begin()) -
           1;
  };

  // What is cut again: each extent's window (the chunks it overlaps and one neighbour on each
  // side, so the cut points around the new bytes settle as content-defined chunking would place
  // them; an append at the end takes the last two chunks), or past the end the extent alone
  // (zeros before it are a hole). Spans that meet are joined. A span starts on a chunk boundary
  // or past the end, and ends on one or past the end.
  struct Span {
    std::uint64_t from;
    std::uint64_t to;
  };
  std::vector<Span> spans;
  for (const Extent* e : extents) {
    const std::uint64_t offset = e->offset;
    const std::uint64_t end = offset + e->data.size();
    Span s{offset, end};
    if (offset <= total && n > 0) {
      std::size_t w0 = 0;
      std::size_t w1 = n;
      if (offset == total) {
        w0 = n >= 2 ? n - 2 : 0;
      } else {
        const std::size_t first = chunk_at(offset);
        const std::size_t last = end >= total ? n - 1 : chunk_at(end - 1);
        w0 = first > 0 ? first - 1 : 0;
        w1 = std::min(last + 2, n);
      }
      s = Span{starts[w0], std::max(starts[w1], end)};
    }
    if (!spans.empty() && s.from <= spans.back().to) {
      spans.back().to = std::max(spans.back().to, s.to);
    } else {
      spans.push_back(s);
    }
  }

  // What the new chunk list holds at most: the old entries, the holes past the old end, and
  // the chunks cut from each span (one per least chunk length, one more per piece), so that it is
  // allocated once.
  std::uint64_t holes = 0;
  std::uint64_t hole_bytes = 0;
  std::uint64_t cut = 0;
  std::uint64_t placed = 0;
  for (const Span& s : spans) {
    const std::uint64_t from = std::max(placed, total);
    if (s.from > from) {
      holes += hole_entries(s.from - from);
      hole_bytes += s.from - from;
    }
    cut += (s.to - s.from) / cdc::kEngineParams.min_size + (s.to - s.from) / kSplicePiece + 2;
    placed = s.to;
  }
  // Refused as append_hole refuses it, before anything is allocated or waited for.
  if (holes > 0 && (holes > engine::kMaxHoleEntries || n > engine::kMaxHoleEntries - holes)) {
    return VantrelError::TooLarge(fmt("hole of {} bytes needs {} chunks", hole_bytes, holes));
  }
  const std::uint64_t entries = n + holes + cut;

  return guard_alloc("splice a write", [&]() -> Result<StoredBody> {
    Manifest next;
    next.chunks.reserve(entries);
    next.total = std::max(total, last_end);
    std::size_t ci = 0;    // the first old chunk not yet placed
    std::uint64_t at = 0;  // the end of what is placed
    std::size_t ei = 0;    // the first extent that may reach the next piece
    for (const Span& s : spans) {
      for (; ci < n && starts[ci + 1] <= s.from; ++ci)
        next.chunks.push_back(chunks[ci]);
      at = std::max(at, starts[ci]);
      if (s.from > at) {
        VANTREL_TRY(append_hole(next.chunks, s.from - at));  // only past the old end
        at = s.from;
      }
      while (at < s.to) {
        // One piece: old chunks up to about kSplicePiece bytes (at least one), and past the old
        // end the rest of the span, which only new bytes fill.
        std::size_t c1 = ci;
        while (c1 < n && starts[c1] < s.to &&
               (c1 == ci || starts[c1 + 1] - starts[ci] <= kSplicePiece)) {
          ++c1;
        }
        const std::uint64_t to = c1 < n && starts[c1] < s.to ? starts[c1] : s.to;
        const std::uint64_t len = to - at;
        BytesBuilder region;
        try {
          region.reserve(len);
        } catch (const std::exception&) {
          return VantrelError::TooLarge(fmt("cannot allocate {} bytes to splice", len));
        }
        if (c1 > ci) {
          Manifest fetched;
          fetched.chunks.assign(chunks.begin() + static_cast<std::ptrdiff_t>(ci),
                                chunks.begin() + static_cast<std::ptrdiff_t>(c1));
          fetched.total = starts[c1] - starts[ci];
          BodyStream stream = content_stream(std::move(fetched));
          while (std::optional<Result<Bytes>> piece = stream.next()) {
            if (!piece->ok()) return std::move(*piece).error();
            region.append(**piece);
          }
        }
        // Zeros between the old end and the new bytes, then every extent over the piece.
        region.resize(len);
        while (ei < extents.size() && extents[ei]->offset + extents[ei]->data.size() <= at) {
          ++ei;
        }
        for (std::size_t j = ei; j < extents.size() && extents[j]->offset < to; ++j) {
          const Extent& e = *extents[j];
          const std::uint64_t from = std::max(e.offset, at);
          const std::uint64_t stop = std::min(e.offset + e.data.size(), to);
          if (from < stop) {
            std::memcpy(region.data() + (from - at), e.data.data() + (from - e.offset),
                        stop - from);
          }
        }
        VANTREL_TRY(append_chunked(next.chunks, std::move(region).freeze()));
        ci = c1;
        at = to;
      }
    }
    for (; ci < n; ++ci)
      next.chunks.push_back(chunks[ci]);
    return seal(std::move(next), &manifest);
  });
}

}  // namespace vantrel
