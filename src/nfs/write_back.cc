// The write-back of VantrelNfs: WRITEs (stable, and unstable ones held per file), their
// write-outs in the background, staged appends and their publication, COMMIT, and the idle and
// age deadlines that make held bytes durable without one.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/log.h"
#include "core/retry.h"
#include "core/text.h"
#include "nfs/nfs_detail.h"
#include "nfs/vantrel_nfs.h"
#include "platform/runtime/deferral.h"
#include "platform/runtime/pool.h"

namespace vantrel::nfs {

using detail::back_off;
using detail::end_of;
using detail::fail;
using detail::growth_fits;
using oncrpc::Fattr3;
using oncrpc::FileId;
using oncrpc::NfsResult;
using oncrpc::NfsStat3;

// Growth past the durable end is refused where the write-out would refuse it: the zeros before
// the bytes become a hole, and a manifest holds a bounded number of hole blocks.
Result<void> detail::growth_fits(std::uint64_t size, std::uint64_t end) {
  if (end > kMaxFileSize) {
    return VantrelError::TooLarge(fmt("{} bytes exceed the largest file size", end));
  }
  if (end <= size) return ok();
  const std::uint64_t gap = end - size;
  const std::uint64_t blocks = gap / engine::kHoleBlock + (gap % engine::kHoleBlock != 0 ? 1 : 0);
  if (blocks <= engine::kMaxHoleEntries) return ok();
  return VantrelError::TooLarge(fmt("hole of {} bytes needs {} chunks", gap, blocks));
}

// ---- Turns -------------------------------------------------------------------------------------

VantrelNfs::Turn::Turn(VantrelNfs& nfs, std::int64_t ino) : nfs_(nfs), ino_(ino) {
  {
    std::lock_guard lock(nfs_.turns_mu_);
    std::unique_ptr<TurnSlot>& slot = nfs_.turns_[ino];
    if (!slot) slot = std::make_unique<TurnSlot>();
    ++slot->users;
    slot_ = slot.get();
  }
  slot_->mu.lock();
}

VantrelNfs::Turn::~Turn() {
  slot_->mu.unlock();
  std::lock_guard lock(nfs_.turns_mu_);
  if (--slot_->users == 0) nfs_.turns_.erase(ino_);
}

// ---- Held buffers ------------------------------------------------------------------------------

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

// ---- Writes ------------------------------------------------------------------------------------

NfsResult<Fattr3> VantrelNfs::write(FileId id, uint64_t offset, oncrpc::ByteView data) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  // A zero-length write grows nothing, wherever it lands.
  const std::uint64_t end = end_of(offset, data.size());
  if (!data.empty() && end > detail::kMaxFileSize) return NfsStat3::FBig;
  const Bytes body = Bytes::copy_of(data);
  bool committed = false;
  {
    Turn turn(*this, ino);
    // The call changes nothing before its body is swapped in, so a wait for its file's write-out
    // or for hole memory may put it aside (its answer is dropped; the server runs it again, from
    // its start, once what it waits for is there).
    const rt::Deferral::Allow may_defer;
    if (!flush_locked(ino)) return NfsStat3::Io;
    for (int attempt = 0; attempt < kWriteAttempts && !committed; ++attempt) {
      if (attempt > 0) back_off(attempt);
      Result<bool> r =
          retry::retrying("write", [&] { return fs_.vfs_write_attempt(ino, offset, body); });
      if (!r.ok()) return sizing_failed(ino, end, r.error());
      committed = *r;
    }
  }
  if (!committed) {
    return fail(VantrelError::Conflict(
        fmt("ino {}: write at offset {} lost {} compare-and-set races in a row; the file is under "
            "sustained concurrent modification",
            ino, offset, kWriteAttempts)));
  }
  Result<Fattr3> after = attributes(ino);
  if (!after.ok()) return failed_on(ino, after.error());
  return *after;
}

NfsResult<VantrelNfs::Written> VantrelNfs::write_as(FileId id, uint64_t offset,
                                                    oncrpc::ByteView data, bool unstable) {
  if (!unstable) {
    NfsResult<Fattr3> r = write(id, offset, data);
    if (!r.ok()) return r.status();
    return Written{r.value(), true, std::nullopt};
  }
  // Nothing to hold: the stable road answers it as it answers any write (a zero-length write
  // leaves the body as it is, and is refused where a write there would be).
  if (data.empty()) return write_as(id, offset, data, false);
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  // Refused here, with the stable road's status, rather than acknowledged and lost at COMMIT.
  const std::uint64_t end = end_of(offset, data.size());
  if (end > detail::kMaxFileSize) return NfsStat3::FBig;
  const std::uint64_t n = data.size();
  Turn turn(*this, ino);
  // Room first: the bytes are counted against the server's bound from here on, so writers of
  // other files cannot take it meanwhile. Nothing changed yet, so a wait for a write-out (which
  // may itself wait for hole memory) puts the call aside rather than hold the server's thread.
  {
    const rt::Deferral::Allow may_defer;
    std::unique_lock lock(kept_mu_);
    // A call put aside to write the file out goes first: writes landing before it would keep
    // it waiting for ever.
    if (flushers_.contains(ino)) {
      if (rt::Deferral* d = rt::Deferral::current()) {
        put_aside_locked(*d);
        return NfsStat3::Io;
      }
    }
    // Put aside: its answer is dropped, and it runs again once room was made.
    if (!make_room_locked(lock, ino, n)) return NfsStat3::Io;
    kept_bytes_ += n;
  }
  bool counted = true;
  // Writers waiting for room re-check once the bytes are held or given back.
  auto uncount = [&] {
    if (!counted) return;
    std::vector<rt::Deferral::Resume> waiters;
    {
      std::lock_guard lock(kept_mu_);
      kept_bytes_ -= n;
      counted = false;
      waiters = room_changed_locked();
    }
    for (auto& w : waiters)
      w();
  };
  // The held end before the inode, as attributes() reads them: a write-out that ends in between
  // has put its bytes in the inode by then.
  const std::uint64_t mine_end = kept_end(ino);
  Result<Inode> inode = fs_.vfs_getattr(ino);
  if (!inode.ok()) {
    uncount();
    return failed_on(ino, inode.error());
  }
  if (inode->kind != InodeKind::File) {
    uncount();
    return inode->kind == InodeKind::Dir ? NfsStat3::IsDir : NfsStat3::Inval;
  }
  // The quota counts what every file's held writes will add once durable.
  std::uint64_t others = 0;
  {
    std::lock_guard lock(kept_mu_);
    for (const auto& [i, k] : kept_) {
      if (i != ino) others += k.growth;
    }
  }
  const std::uint64_t new_end = std::max({inode->size, mine_end, end});
  const std::uint64_t growth = new_end - inode->size;
  if (Result<void> r = growth_fits(inode->size, new_end); !r.ok()) {
    uncount();
    return NfsStat3::FBig;
  }
  if (Result<void> q = fs_.check_quota(others + growth, 0); !q.ok()) {
    uncount();
    return fail(q.error());
  }
  std::shared_ptr<const Frozen> start;
  std::vector<rt::Deferral::Resume> waiters;
  Written out;
  {
    std::lock_guard lock(kept_mu_);
    kept_bytes_ -= n;
    counted = false;
    // The verifier these bytes are held under: a write-out that fails from here on drops them
    // and changes it, so the client's COMMIT sees the change, whenever the reply is sent.
    out.epoch = epoch_;
    Kept& k = kept_[ino];
    auto& ex = k.filling;
    const auto t = now();
    if (ex.empty()) k.filling_since = t;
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
    k.growth = growth;
    k.last_write = t;
    if (!k.writing && k.filling_bytes >= limits_.file_bound / 2) start = freeze_locked(ino, k);
    waiters = room_changed_locked();
  }
  for (auto& w : waiters)
    w();
  if (start) launch(ino, std::move(start));
  if (limits_.after_hold) limits_.after_hold(ino);
  out.attr = with_kept(fattr_of(*inode), new_end);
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
  k.writing_since = k.filling_since;
  k.filling_bytes = 0;
  k.filling_room = 0;
  k.writing = frozen;
  return frozen;
}

std::vector<rt::Deferral::Resume> VantrelNfs::room_changed_locked() {
  ++room_changes_;
  written_cv_.notify_all();
  return std::exchange(room_waiters_, {});
}

namespace {
// The key under which a WRITE waiting for room is put aside (it keeps nothing there).
const int kRoomKey = 0;
// The key under which a call writing its file out is put aside, keeping its claim on the file.
const int kFlushKey = 0;
}  // namespace

bool VantrelNfs::put_aside_locked(rt::Deferral& d, std::shared_ptr<void> claim) {
  const std::uint64_t seen = room_changes_;
  const void* key = claim ? &kFlushKey : &kRoomKey;
  d.defer(key, std::move(claim), [this, seen](rt::Deferral::Resume resume) {
    {
      std::lock_guard relock(kept_mu_);
      if (room_changes_ == seen) {
        room_waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  });
  return false;
}

std::shared_ptr<void> VantrelNfs::claim_locked(std::int64_t ino) {
  ++flushers_[ino];
  // Dropped with the call or once it got through: the WRITEs it kept out run again.
  return std::shared_ptr<void>(new int(0), [this, ino](int* p) {
    delete p;
    std::vector<rt::Deferral::Resume> waiters;
    {
      std::lock_guard lock(kept_mu_);
      if (--flushers_[ino] == 0) flushers_.erase(ino);
      waiters = room_changed_locked();
    }
    for (auto& w : waiters)
      w();
  });
}

bool VantrelNfs::make_room_locked(std::unique_lock<std::mutex>& lock, std::int64_t ino,
                                  std::uint64_t n) {
  for (;;) {
    auto mine = kept_.find(ino);
    const bool file_over = mine != kept_.end() && mine->second.held() > 0 &&
                           mine->second.held() + n > limits_.file_bound;
    const bool server_over = kept_bytes_ > 0 && kept_bytes_ + n > limits_.server_bound;
    if (!file_over && !server_over) return true;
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
      // A write-out is under way, and ends (room_changed_locked) whatever it waits for: a call
      // the server may put aside waits without its thread, resumed by the next change.
      if (rt::Deferral* d = rt::Deferral::current()) return put_aside_locked(*d);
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
  WriteOut(VantrelNfs* nfs, std::int64_t ino, std::shared_ptr<const Frozen> buffer, bool whole)
      : nfs_(nfs), ino_(ino), buffer_(std::move(buffer)), whole_(whole) {}
  WriteOut(WriteOut&& o) noexcept
      : nfs_(std::exchange(o.nfs_, nullptr)),
        ino_(o.ino_),
        buffer_(std::move(o.buffer_)),
        whole_(o.whole_) {}
  WriteOut(const WriteOut&) = delete;
  WriteOut& operator=(const WriteOut&) = delete;
  WriteOut& operator=(WriteOut&&) = delete;
  ~WriteOut() {
    if (nfs_ != nullptr) nfs_->finish(ino_, NfsStat3::Io, std::nullopt);
  }
  void operator()() {
    VantrelNfs* nfs = std::exchange(nfs_, nullptr);
    if (nfs != nullptr) nfs->write_out(ino_, *buffer_, whole_);
  }

 private:
  VantrelNfs* nfs_;
  std::int64_t ino_;
  std::shared_ptr<const Frozen> buffer_;
  bool whole_;
};

void VantrelNfs::launch(std::int64_t ino, std::shared_ptr<const Frozen> buffer, bool whole) {
  // Under a token of its own: the WRITE that started it may be cancelled, the write-out not.
  rt::Task<rt::Unit> task =
      rt::workers().submit(WriteOut(this, ino, buffer, whole), rt::CancelToken::none());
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

NfsStat3 VantrelNfs::write_retrying(std::int64_t ino, std::span<const Fs::Extent> extents) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt > 0) back_off(attempt);
    Result<bool> r =
        retry::retrying("write", [&] { return fs_.vfs_write_extents_attempt(ino, extents); });
    if (!r.ok()) return fail(r.error());
    if (*r) return NfsStat3::Ok;
  }
  return NfsStat3::Io;
}

void VantrelNfs::write_out(std::int64_t ino, const Frozen& buffer, bool whole) {
  // A lone extent continuing the staged append, or starting one at the durable end, is staged:
  // a long sequential write pays one flush at its publication, not one per write-out.
  bool stage = false;
  bool has_staged = false;
  Bytes tail;
  std::optional<Kept::Staged> fresh;
  if (buffer.size() == 1 && !whole) {
    {
      std::lock_guard lock(kept_mu_);
      const Kept& k = kept_.at(ino);
      if (k.staged) {
        has_staged = true;
        // An old staged append is published now, before this buffer, rather than grown.
        stage = buffer.begin()->first == k.staged->end() && now() - k.staged->since < limits_.age;
        tail = k.staged->tail;
      }
    }
    if (!has_staged) {
      Result<Inode> inode = fs_.vfs_getattr(ino);
      if (inode.ok() && inode->kind == InodeKind::File && inode->size == buffer.begin()->first) {
        // Built whole and moved in: clang cannot default-construct a nested type with member
        // initializers through optional::emplace.
        Kept::Staged begun;
        begun.base = inode->content;
        begun.start = inode->size;
        fresh = std::move(begun);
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
  // What is staged lands first: these bytes are newer. Then every extent in one body change.
  NfsStat3 st = publish(ino);
  if (st == NfsStat3::Ok && !buffer.empty()) {
    std::vector<Fs::Extent> extents;
    extents.reserve(buffer.size());
    for (const auto& [offset, bytes] : buffer)
      extents.push_back(Fs::Extent{offset, bytes});
    st = write_retrying(ino, extents);
  }
  std::optional<std::uint64_t> size;
  if (st == NfsStat3::Ok) {
    if (Result<Inode> after = fs_.vfs_getattr(ino); after.ok()) size = after->size;
  }
  finish(ino, st, size);
}

void VantrelNfs::drop_locked(std::int64_t ino, Kept& k, NfsStat3 st, bool removed) {
  log::warn("NFS unstable writes lost: writing them out failed", {{"ino", fmt("{}", ino)}});
  kept_bytes_ -= k.filling_room;
  k.filling.clear();
  k.filling_bytes = 0;
  k.filling_room = 0;
  k.staged.reset();
  // A removed file's handle is STALE from now on: nothing is left for its COMMIT to report. A
  // missing object is the server's failure, not a missing file.
  if (!removed) failed_.insert_or_assign(ino, st == NfsStat3::NoEnt ? NfsStat3::Io : st);
  ++epoch_;
}

bool VantrelNfs::removed(std::int64_t ino) {
  Result<Inode> inode = fs_.vfs_getattr(ino);
  return !inode.ok() && inode.error().kind() == ErrorKind::NotFound;
}

void VantrelNfs::finish(std::int64_t ino, NfsStat3 st, std::optional<std::uint64_t> durable_size,
                        std::optional<Kept::Staged> fresh, Fs::StagedPiece* piece) {
  const bool gone = st != NfsStat3::Ok && removed(ino);
  // Notified under the lock: a waiter that sees the end may destroy this object right after;
  // the calls put aside for room are resumed after it, touching nothing of this object.
  std::vector<rt::Deferral::Resume> waiters;
  {
    std::lock_guard lock(kept_mu_);
    auto it = kept_.find(ino);
    Kept& k = it->second;
    kept_bytes_ -= k.writing_room;
    k.writing.reset();
    k.writing_bytes = 0;
    k.writing_room = 0;
    k.task = {};
    if (st != NfsStat3::Ok) {
      drop_locked(ino, k, st, gone);
    } else if (piece != nullptr) {
      if (fresh) {
        k.staged = std::move(*fresh);
        k.staged->since = k.writing_since;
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
      const std::uint64_t end = k.held_end();
      k.growth = end > *durable_size ? end - *durable_size : 0;
    }
    if (k.filling_bytes == 0 && !k.staged) kept_.erase(it);
    waiters = room_changed_locked();
  }
  for (auto& w : waiters)
    w();
}

NfsStat3 VantrelNfs::publish(std::int64_t ino) {
  Kept::Staged s;
  {
    std::lock_guard lock(kept_mu_);
    auto it = kept_.find(ino);
    if (it == kept_.end() || !it->second.staged) return NfsStat3::Ok;
    s = *it->second.staged;
  }
  Result<bool> r = retry::retrying("write", [&] {
    return fs_.vfs_publish_append_attempt(ino, s.base, s.start, s.entries, s.tail);
  });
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
        const std::uint64_t end = it->second.held_end();
        it->second.growth = end > after->size ? end - after->size : 0;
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
    const Fs::Extent read_back{at, std::move(bytes).freeze()};
    if (NfsStat3 st = write_retrying(ino, std::span(&read_back, 1)); st != NfsStat3::Ok) return st;
    at += len;
  }
  if (s.tail.empty()) return NfsStat3::Ok;
  const Fs::Extent tail{at, s.tail};
  return write_retrying(ino, std::span(&tail, 1));
}

void VantrelNfs::settle(std::int64_t ino, NfsStat3 st) {
  const bool gone = st != NfsStat3::Ok && removed(ino);
  std::lock_guard lock(kept_mu_);
  auto it = kept_.find(ino);
  if (it == kept_.end()) return;
  if (st != NfsStat3::Ok) drop_locked(ino, it->second, st, gone);
  if (it->second.filling_bytes == 0 && !it->second.writing && !it->second.staged) kept_.erase(it);
}

NfsResult<Fattr3> VantrelNfs::commit(FileId id) {
  if (NfsStat3 st = owned(id); st != NfsStat3::Ok) return st;
  const auto ino = static_cast<std::int64_t>(id);
  {
    // Nothing changed yet: waiting for the write-out may put the call aside (its answer is
    // dropped; it runs again once the write-out ended).
    const rt::Deferral::Allow may_defer;
    if (!flush(ino)) return NfsStat3::Io;
  }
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

std::size_t VantrelNfs::failures_kept() {
  std::lock_guard lock(kept_mu_);
  return failed_.size();
}

uint64_t VantrelNfs::verifier_epoch() {
  std::lock_guard lock(kept_mu_);
  return epoch_;
}

std::uint64_t VantrelNfs::Kept::held_end() const {
  std::uint64_t end = 0;
  if (!filling.empty()) end = filling.rbegin()->first + filling.rbegin()->second.size();
  if (writing && !writing->empty()) {
    end = std::max<std::uint64_t>(end, writing->rbegin()->first + writing->rbegin()->second.size());
  }
  if (staged) end = std::max(end, staged->end());
  return end;
}

std::uint64_t VantrelNfs::kept_end(std::int64_t ino) {
  std::lock_guard lock(kept_mu_);
  auto k = kept_.find(ino);
  return k == kept_.end() ? 0 : k->second.held_end();
}

Fattr3 VantrelNfs::with_kept(Fattr3 a, std::uint64_t end) {
  if (end > a.size) {
    a.size = end;
    a.used = end;
  }
  return a;
}

bool VantrelNfs::flush(std::int64_t ino) {
  Turn turn(*this, ino);
  return flush_locked(ino);
}

bool VantrelNfs::flush_locked(std::int64_t ino) {
  // A write-out may wait for hole memory, which calls the server has put aside hold until a
  // thread runs them again: a call that may be put aside leaves the write-out to the background
  // and runs again once it ended, rather than hold the server's thread meanwhile. It keeps its
  // claim on the file across its runs (see claim_locked); released unlocked.
  rt::Deferral* d = rt::Deferral::current();
  std::shared_ptr<void> claim = d != nullptr ? d->held(&kFlushKey) : nullptr;
  std::shared_ptr<const Frozen> rest;
  bool none = false;
  bool aside = false;
  {
    std::unique_lock lock(kept_mu_);
    for (;;) {
      auto it = kept_.find(ino);
      if (it == kept_.end()) {
        none = true;
        break;
      }
      Kept& k = it->second;
      if (k.writing) {
        if (d != nullptr) {
          aside = true;
          break;
        }
        await_write_out_locked(lock, ino);
        continue;
      }
      // A staged append alone goes as an empty write-out, which publishes it.
      if (k.filling_bytes > 0 || (d != nullptr && k.staged)) rest = freeze_locked(ino, k);
      aside = d != nullptr && rest;
      break;
    }
    // Put aside before the launch: a write-out that ends at once still resumes it.
    if (aside) put_aside_locked(*d, claim ? claim : claim_locked(ino));
  }
  if (aside) {
    if (rest) launch(ino, std::move(rest), true);
    return false;
  }
  if (claim) d->release(&kFlushKey);
  if (none) return true;
  if (rest) write_out(ino, *rest);
  settle(ino, publish(ino));
  return true;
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

std::chrono::steady_clock::time_point VantrelNfs::now() const {
  return limits_.clock ? limits_.clock() : std::chrono::steady_clock::now();
}

void VantrelNfs::idle_loop() {
  // Woken often enough that a file goes at most a fraction of the interval late.
  const auto poll = std::clamp<std::chrono::milliseconds>(
      limits_.idle / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  auto pruned = std::chrono::steady_clock::now();
  std::unique_lock lock(kept_mu_);
  while (!stopping_) {
    kept_cv_.wait_for(lock, poll);
    if (stopping_) break;
    const auto t = now();
    // Each due file is written out whole in the background, so a file's deadline (a staged
    // append's age above all) never waits for other files' write-outs; and without the file's
    // turn, which a write-out waiting for hole memory would keep from the server's threads.
    std::vector<std::pair<std::int64_t, std::shared_ptr<const Frozen>>> due;
    for (auto& [i, k] : kept_) {
      if (k.writing) continue;
      const bool idle_file = (k.filling_bytes > 0 || k.staged) && t - k.last_write >= limits_.idle;
      const bool old = (k.filling_bytes > 0 && t - k.filling_since >= limits_.age) ||
                       (k.staged && t - k.staged->since >= limits_.age);
      if (!idle_file && !old) continue;
      due.emplace_back(i, freeze_locked(i, k));
    }
    std::vector<std::int64_t> failed;
    const auto real = std::chrono::steady_clock::now();
    if (!failed_.empty() && real - pruned >= limits_.idle) {
      pruned = real;
      for (const auto& [i, st] : failed_)
        failed.push_back(i);
    }
    if (due.empty() && failed.empty()) continue;
    lock.unlock();
    for (auto& [i, buffer] : due)
      launch(i, std::move(buffer), true);
    // Failures kept for files removed since: no COMMIT of theirs will come (their handles are
    // STALE), so nothing would ever clear them.
    std::vector<std::int64_t> gone;
    for (std::int64_t i : failed) {
      if (removed(i)) gone.push_back(i);
    }
    lock.lock();
    for (std::int64_t i : gone)
      failed_.erase(i);
  }
}

}  // namespace vantrel::nfs
