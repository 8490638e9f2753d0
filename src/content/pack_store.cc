#include "content/pack_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "core/clock.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/pool.h"
#include "platform/runtime/wait.h"

namespace vantrel::content {

namespace {

Result<void> check_cancel() {
  if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
  return ok();
}

}  // namespace

PackStore::PackStore(ContentStoreRef data, ContentStoreRef index, std::uint64_t target,
                     std::size_t background_seals)
    : data_(std::move(data)),
      index_(std::move(index)),
      target_(std::max<std::uint64_t>(target, 1)),
      background_seals_(background_seals) {
  pending_.pid = ::getpid();
  if (background_seals_ > 0) {
    seal_pool_ = std::make_unique<rt::Pool>(
        rt::PoolOptions{.name = "vantrel-seal", .max_threads = background_seals_});
  }
}

PackStore::~PackStore() {
  std::unique_lock lk(pending_mu_);
  adopt_locked();
  seals_cv_.wait(lk, [&] { return pending_.background == 0; });
}

std::shared_ptr<PackStore> PackStore::new_(ContentStoreRef data, ContentStoreRef index) {
  return with_target(std::move(data), std::move(index), kDefaultTarget, kBackgroundSeals);
}

std::shared_ptr<PackStore> PackStore::with_target(ContentStoreRef data, ContentStoreRef index,
                                                  std::uint64_t target,
                                                  std::size_t background_seals) {
  return std::shared_ptr<PackStore>(
      new PackStore(std::move(data), std::move(index), target, background_seals));
}

void PackStore::adopt_locked() {
  const pid_t pid = ::getpid();
  if (pending_.pid == pid) return;
  // The parent's seals do not run here: the child seals what they held itself.
  pending_.pid = pid;
  pending_.unsealed_bytes = 0;
  for (auto& [key, s] : pending_.staged) {
    s.seal = 0;
    pending_.unsealed_bytes += s.bytes.size();
  }
  pending_.turn = pending_.next_ticket;
  pending_.ended_early.clear();
  pending_.background = 0;
  pending_.waiting = 0;
}

std::vector<PackStore::Member> PackStore::snapshot_locked(std::uint64_t ticket) {
  std::vector<Member> members;
  for (const Hash& key : pending_.order) {
    Staged& s = pending_.staged.at(key);
    if (s.seal != 0) continue;
    s.seal = ticket;
    members.push_back(Member{key, s.bytes, s.addressing, s.generation, s.epoch});
  }
  pending_.unsealed_bytes = 0;
  return members;
}

void PackStore::end_locked(std::uint64_t ticket) {
  pending_.ended_early.insert(ticket);
  while (pending_.ended_early.erase(pending_.turn) != 0)
    ++pending_.turn;
  seals_cv_.notify_all();
}

void PackStore::settle_locked(const std::vector<Member>& members, std::uint64_t ticket,
                              bool sealed) {
  if (!sealed) {
    for (const Member& m : members) {
      auto it = pending_.staged.find(m.key);
      if (it == pending_.staged.end() || it->second.seal != ticket) continue;
      it->second.seal = 0;
      pending_.unsealed_bytes += it->second.bytes.size();
    }
    // A seal snapshotted before now lacks these members, which are older than its own: its
    // locators must not come first.
    pending_.resume_ticket = pending_.next_ticket;
    return;
  }
  bool erased = false;
  for (const Member& m : members) {
    auto it = pending_.staged.find(m.key);
    // A copy staged during the seal (Replace, or a delete and a new put) is newer than the
    // locator just written: it stays for the next seal.
    if (it == pending_.staged.end() || it->second.generation != m.generation) continue;
    pending_.staged_bytes -=
        std::min(pending_.staged_bytes, std::uint64_t{it->second.bytes.size()});
    pending_.staged.erase(it);
    erased = true;
  }
  if (erased) {
    std::erase_if(pending_.order, [&](const Hash& key) { return pending_.staged.count(key) == 0; });
  }
}

Result<void> PackStore::stage(const Hash& key, const Bytes& bytes, StageMode mode,
                              Addressing addressing) {
  // Refused here rather than at seal time, where it would block every later seal.
  if (bytes.size() > PackFormat::kMaxU32) return pack_limit_error("chunk", bytes.size());
  if (mode != StageMode::Replace) {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(key) != 0) return ok();
  }
  if (mode == StageMode::Dedupe) {
    // A locator proves nothing by being there: one that cannot be read, or whose pack is gone or
    // cannot be read, serves no bytes, and the object is staged again (its new locator replaces
    // the old one).
    VANTREL_TRY_ASSIGN(const bool served, member_served(key));
    if (served) {
      VANTREL_TRY(index_->touch(key));
      // A sweep may have deleted the locator between the two calls; the touch waits for a sweep
      // that holds it, so a locator still present now is young and stays.
      VANTREL_TRY_ASSIGN(const bool kept, index_->has(key));
      if (kept) return ok();
    }
  }
  // The staging copy is the one copy made on the way in: the caller's buffer may be a view into
  // something much larger (a fetched pack during repacking).
  Bytes copy = Bytes::copy_of(bytes.span());
  bool reached;
  {
    std::lock_guard lk(pending_mu_);
    adopt_locked();
    const std::uint64_t len = copy.size();
    Staged entry{std::move(copy), addressing, pending_.next_generation++, pending_.epoch};
    pending_.epoch_used = true;
    auto [it, inserted] = pending_.staged.try_emplace(key, std::move(entry));
    if (!inserted) {
      const std::uint64_t old = it->second.bytes.size();
      pending_.staged_bytes -= std::min(pending_.staged_bytes, old);
      if (it->second.seal == 0) pending_.unsealed_bytes -= std::min(pending_.unsealed_bytes, old);
      it->second = std::move(entry);
    } else {
      pending_.order.push_back(key);
    }
    pending_.staged_bytes += len;
    pending_.unsealed_bytes += len;
    // Bytes a running seal holds do not count: every put landing during a seal would otherwise
    // start a seal of its own, and a stream of puts would be cut into tiny packs.
    reached = pending_.unsealed_bytes >= target_;
  }
  if (!reached) return ok();
  if (background_seals_ == 0) return seal();
  return start_background_seal();
}

Result<void> PackStore::start_background_seal() {
  std::unique_lock lk(pending_mu_);
  const rt::CancelToken& token = rt::CancelToken::current();
  auto settled = [&] {
    // Nothing to start: another put started it, or a seal() waiting for its turn takes it.
    return pending_.unsealed_bytes < target_ || pending_.waiting > 0;
  };
  if (!rt::wait(lk, seals_cv_, token, [&] {
        return settled() || pending_.seal_error || pending_.background < background_seals_;
      })) {
    return VantrelError::cancelled();
  }
  if (settled()) return ok();
  if (pending_.seal_error) {
    // A background seal failed and no flush has heard of it yet: seal here, so that a failing
    // store stops the writer instead of staging without bound.
    lk.unlock();
    return seal();
  }
  const std::uint64_t ticket = pending_.next_ticket++;
  ++pending_.background;
  auto members = std::make_shared<const std::vector<Member>>(snapshot_locked(ticket));
  lk.unlock();
  // Under no caller's token: the caller's cancellation must not fail a seal of other callers'
  // objects. The seals run in ticket order (the pool is FIFO), so a turn always comes.
  seal_pool_->submit([this, ticket, members] { run_background(ticket, *members); },
                     rt::CancelToken::none());
  return ok();
}

void PackStore::run_background(std::uint64_t ticket, const std::vector<Member>& members) {
  // Nothing may escape: the pool would drop the exception, and this seal would never end.
  auto guarded = [](auto&& step) -> Result<void> {
    try {
      return step();
    } catch (const std::bad_alloc&) {
      return VantrelError::TooLarge("not enough memory to seal a pack");
    } catch (const std::exception& e) {
      return VantrelError::Content(fmt("sealing a pack failed: {}", e.what()));
    }
  };
  PackHolds holds(*this);  // released once this seal has ended
  std::vector<Located> located;
  Result<void> done = guarded([&] {
    located.reserve(members.size());
    return write_packs(members, located, holds);
  });
  std::unique_lock lk(pending_mu_);
  seals_cv_.wait(lk, [&] { return pending_.turn == ticket; });
  const bool superseded = ticket < pending_.resume_ticket;
  if (done.ok() && !superseded) {
    lk.unlock();
    done = guarded([&] { return write_locators(members, located); });
    lk.lock();
  }
  const bool sealed = done.ok() && !superseded;
  settle_locked(members, ticket, sealed);
  if (!done.ok() && !pending_.seal_error) pending_.seal_error = done.error();
  // Before the seal counts as ended: the store may go once none runs.
  holds.release();
  --pending_.background;
  end_locked(ticket);
}

Result<void> PackStore::write_pack(const std::vector<Member>& members, std::size_t begin,
                                   std::size_t end, std::vector<Located>& located,
                                   PackHolds& holds) {
  std::uint64_t total = 0;
  for (std::size_t i = begin; i < end; ++i)
    total += members[i].bytes.size();
  PackBuilder builder(total, end - begin);
  const std::size_t first = located.size();
  for (std::size_t i = begin; i < end; ++i) {
    const Member& m = members[i];
    VANTREL_TRY_ASSIGN(const std::uint32_t offset, builder.add(m.key, m.bytes.span()));
    located.push_back(Located{
        i, PackLoc{Hash(), offset, static_cast<std::uint32_t>(m.bytes.size()), m.addressing}});
  }
  VANTREL_TRY(check_cancel());
  // Written even when a pack of the same bytes is stored: that one may be the damaged pack whose
  // members were set aside and are now sealed again.
  const Bytes pack_bytes = std::move(builder).finish();
  const Hash pack = Hash::of(pack_bytes.span());
  // The same bytes make the same pack: a repack that found an earlier copy dead must not delete
  // this one before its locators are written.
  holds.hold(pack);
  const KeyedBytes entry{pack, pack_bytes};
  VANTREL_TRY(data_->replace_keyed_many(std::span(&entry, 1)));
  note_pack(pack, pack_bytes.size());
  for (std::size_t i = first; i < located.size(); ++i)
    located[i].loc.pack = pack;
  return ok();
}

Result<void> PackStore::write_locators(const std::vector<Member>& members,
                                       std::vector<Located>& located) {
  // A barrier separates what was staged before it from what came after: the earlier locators are
  // durable before any later one is written (chunks before the manifest naming them). Within one
  // epoch the locators go to the index store together and are synced together.
  std::stable_sort(located.begin(), located.end(), [&](const Located& a, const Located& b) {
    return members[a.member].epoch < members[b.member].epoch;
  });
  std::vector<KeyedBytes> batch;
  for (std::size_t i = 0; i < located.size();) {
    const std::uint64_t epoch = members[located[i].member].epoch;
    batch.clear();
    for (; i < located.size() && members[located[i].member].epoch == epoch; ++i)
      batch.emplace_back(members[located[i].member].key, located[i].loc.encode());
    VANTREL_TRY(check_cancel());
    // Locators of another epoch that may not be durable yet go to the disk first.
    if (unsynced_ && unsynced_epoch_ != epoch) VANTREL_TRY(sync_inner());
    unsynced_ = true;
    unsynced_epoch_ = epoch;
    VANTREL_TRY(index_->replace_keyed_many(batch));
  }
  note_sealed(members, located);
  return ok();
}

Result<void> PackStore::sync_inner() {
  // Packs before the locators that point into them.
  VANTREL_TRY(data_->flush());
  VANTREL_TRY(index_->flush());
  unsynced_ = false;
  return ok();
}

Result<void> PackStore::write_packs(const std::vector<Member>& members,
                                    std::vector<Located>& located, PackHolds& holds) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(members.size());
  for (const Member& m : members)
    lengths.push_back(m.bytes.size());
  // Every pack is written before the first locator; where the inner stores hold writes until
  // their flush, sync_inner flushes the packs before the locators.
  std::size_t begin = 0;
  for (std::size_t end : plan_packs(lengths)) {
    VANTREL_TRY(write_pack(members, begin, end, located, holds));
    begin = end;
  }
  return ok();
}

Result<void> PackStore::seal(bool durable) {
  std::uint64_t ticket;
  std::vector<Member> members;
  {
    std::unique_lock lk(pending_mu_);
    adopt_locked();
    ticket = pending_.next_ticket++;
    // No background seal starts while this one waits: everything staged until its turn is its.
    ++pending_.waiting;
    const bool turn = rt::wait(lk, seals_cv_, rt::CancelToken::current(),
                               [&] { return pending_.turn == ticket; });
    --pending_.waiting;
    if (!turn) {
      end_locked(ticket);
      return VantrelError::cancelled();
    }
    // Every earlier seal ended and none started since this one took its ticket: what is staged
    // now is held by no seal. Taken before the lock goes: a background seal started once it is
    // released (by a put woken with this seal) would otherwise take it, and a flush would return
    // before those members are durable.
    members = snapshot_locked(ticket);
  }
  if (turn_pause_) turn_pause_();
  PackHolds holds(*this);
  std::vector<Located> located;
  located.reserve(members.size());
  Result<void> done = write_packs(members, located, holds);
  if (done.ok()) done = write_locators(members, located);
  // Members whose locators are all written leave staging, whether or not the sync below succeeds.
  const bool sealed = done.ok();
  if (sealed && durable && unsynced_) done = sync_inner();
  std::lock_guard lk(pending_mu_);
  settle_locked(members, ticket, sealed);
  end_locked(ticket);
  return done;
}

Result<std::optional<PackLoc>> PackStore::locate(const Hash& key) {
  Result<Bytes> got = index_->get(key);
  if (!got.ok()) {
    const ErrorKind kind = got.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::ContentMissing) {
      return std::optional<PackLoc>();
    }
    return std::move(got).error();
  }
  VANTREL_TRY_ASSIGN(PackLoc loc, PackLoc::decode(*got));
  return std::optional<PackLoc>(loc);
}

std::optional<Bytes> PackStore::staged_copy(const Hash& key) const {
  std::lock_guard lk(pending_mu_);
  auto it = pending_.staged.find(key);
  if (it == pending_.staged.end()) return std::nullopt;
  return it->second.bytes;
}

Addressing PackStore::addressing_of(const Hash& key, const Bytes& data) const {
  return Hash::of(data.span()) == key ? Addressing::Content : Addressing::Keyed;
}

Result<Hash> PackStore::put(const Bytes& data) {
  if (data.size() > PackFormat::kMaxU32) return pack_limit_error("chunk", data.size());
  const Hash key = Hash::of(data.span());
  VANTREL_TRY(stage(key, data, StageMode::Dedupe, Addressing::Content));
  return key;
}

Result<void> PackStore::put_keyed(const Hash& key, const Bytes& data) {
  if (data.size() > PackFormat::kMaxU32) return pack_limit_error("chunk", data.size());
  return stage(key, data, StageMode::Dedupe, addressing_of(key, data));
}

Result<void> PackStore::replace_keyed(const Hash& key, const Bytes& data) {
  if (data.size() > PackFormat::kMaxU32) return pack_limit_error("chunk", data.size());
  return stage(key, data, StageMode::Replace, addressing_of(key, data));
}

Result<void> PackStore::put_meta(std::string_view name, const Bytes& data) {
  return data_->put_meta(name, data);
}

Result<std::optional<Bytes>> PackStore::get_meta(std::string_view name) {
  return data_->get_meta(name);
}

namespace {

// Reads a sealed member through its locator. A pack the locator named may be gone by the time of
// the read because a repack moved the member into a new pack (its locator written first) and then
// deleted the old one: then the locator is read once more and the member read where it now is.
template <typename Read>
auto read_located(PackStore& store, const Hash& hash, const Read& read)
    -> decltype(read(PackLoc{})) {
  VANTREL_TRY_ASSIGN(const std::optional<PackLoc> loc, store.locate(hash));
  if (!loc) return VantrelError::ContentMissing(hash.to_hex());
  auto first = read(*loc);
  if (first.ok() || first.error().kind() != ErrorKind::ContentMissing) return first;
  VANTREL_TRY_ASSIGN(const std::optional<PackLoc> again, store.locate(hash));
  if (!again || again->pack == loc->pack) return first;
  return read(*again);
}

}  // namespace

Result<Bytes> PackStore::get(const Hash& hash) {
  if (std::optional<Bytes> copy = staged_copy(hash)) return *std::move(copy);
  return read_located(*this, hash, [&](const PackLoc& loc) {
    return data_->get_range(loc.pack, loc.offset, loc.len);
  });
}

Result<Bytes> PackStore::get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) {
  if (std::optional<Bytes> copy = staged_copy(hash)) return slice_range(*copy, offset, length);
  return read_located(*this, hash, [&](const PackLoc& loc) {
    const std::uint64_t start = std::min<std::uint64_t>(offset, loc.len);
    const std::uint64_t count = std::min<std::uint64_t>(loc.len - start, length);
    return data_->get_range(loc.pack, std::uint64_t{loc.offset} + start, count);
  });
}

Result<std::uint64_t> PackStore::get_into(const Hash& hash, std::span<std::uint8_t> dst) {
  if (std::optional<Bytes> copy = staged_copy(hash)) {
    if (copy->size() == dst.size() && !copy->empty())
      std::memcpy(dst.data(), copy->data(), copy->size());
    return std::uint64_t{copy->size()};
  }
  return read_located(*this, hash, [&](const PackLoc& loc) -> Result<std::uint64_t> {
    if (loc.len != dst.size()) return std::uint64_t{loc.len};
    VANTREL_TRY_ASSIGN(const std::size_t n, data_->get_range_into(loc.pack, loc.offset, dst));
    return std::uint64_t{n};
  });
}

Result<std::size_t> PackStore::get_range_into(const Hash& hash, std::uint64_t offset,
                                              std::span<std::uint8_t> dst) {
  if (std::optional<Bytes> copy = staged_copy(hash)) {
    const Bytes part = slice_range(*copy, offset, dst.size());
    if (!part.empty()) std::memcpy(dst.data(), part.data(), part.size());
    return part.size();
  }
  return read_located(*this, hash, [&](const PackLoc& loc) {
    const std::uint64_t start = std::min<std::uint64_t>(offset, loc.len);
    const std::uint64_t count = std::min<std::uint64_t>(loc.len - start, dst.size());
    return data_->get_range_into(loc.pack, std::uint64_t{loc.offset} + start,
                                 dst.first(static_cast<std::size_t>(count)));
  });
}

Result<bool> PackStore::has(const Hash& hash) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return true;
  }
  return index_->has(hash);
}

Result<std::vector<Hash>> PackStore::list() {
  VANTREL_TRY_ASSIGN(std::vector<Hash> keys, index_->list());
  std::lock_guard lk(pending_mu_);
  keys.insert(keys.end(), pending_.order.begin(), pending_.order.end());
  return keys;
}

Result<std::vector<AgedHash>> PackStore::list_with_age() {
  VANTREL_TRY_ASSIGN(std::vector<AgedHash> keys, index_->list_with_age());
  std::lock_guard lk(pending_mu_);
  for (const Hash& key : pending_.order)
    keys.emplace_back(key, std::uint64_t{0});
  return keys;
}

Result<void> PackStore::touch(const Hash& hash) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return ok();
  }
  return index_->touch(hash);
}

bool PackStore::known_held(const Hash& hash) {
  // Only what waits for its pack: a member's bytes depend on its pack, which the index's notes
  // know nothing of.
  std::lock_guard lk(pending_mu_);
  return pending_.staged.count(hash) != 0;
}

Result<bool> PackStore::reuse(const Hash& hash) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return true;
  }
  // A seal drops the staged copy only once the locator is written.
  VANTREL_TRY_ASSIGN(const bool reused, index_->reuse(hash));
  if (!reused) return false;
  return member_served(hash);
}

namespace {

// What reading a member would meet: only these say its bytes cannot be served.
bool unserved(const VantrelError& e) {
  if (e.is_cancelled()) return false;
  switch (e.kind()) {
    case ErrorKind::Io:
    case ErrorKind::Content:
    case ErrorKind::Corrupt:
    case ErrorKind::UnsupportedFormat:
    case ErrorKind::ContentMissing:
    case ErrorKind::NotFound:
    case ErrorKind::IsADirectory:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<bool> PackStore::member_served(const Hash& key) {
  Result<std::optional<PackLoc>> loc = locate(key);
  if (!loc.ok()) {
    if (unserved(loc.error())) return false;
    return std::move(loc).error();
  }
  if (!*loc) return false;
  VANTREL_TRY_ASSIGN(const bool served, located_served(key, **loc));
  if (served) return true;
  // A repack of another handle may have written the member into a new pack, moved its locator
  // and deleted the pack the locator read above named: the member is served from there (as a
  // read of it is, see read_located).
  Result<std::optional<PackLoc>> again = locate(key);
  if (!again.ok()) {
    if (unserved(again.error())) return false;
    return std::move(again).error();
  }
  if (!*again || (*again)->pack == (*loc)->pack) return false;
  return located_served(key, **again);
}

Result<bool> PackStore::located_served(const Hash& key, const PackLoc& loc) {
  const Hash& pack = loc.pack;
  // Every member is followed by another or by the pack's index, so this byte exists in a whole
  // pack.
  const std::uint64_t after = std::uint64_t{loc.offset} + loc.len;
  if (pack_holds(pack, after + 1)) {
    note_named(key, pack);
    return true;
  }
  Result<std::optional<std::uint64_t>> size = data_->size_of(pack);
  if (!size.ok()) {
    if (unserved(size.error())) return false;
    return std::move(size).error();
  }
  if (*size) {
    note_pack(pack, **size);
    if (after >= **size) return false;
    note_named(key, pack);
    return true;
  }
  Result<Bytes> probe = data_->get_range(pack, after, 1);
  if (!probe.ok()) {
    if (unserved(probe.error())) return false;
    return std::move(probe).error();
  }
  if (probe->size() != 1) return false;
  note_pack(pack, after + 1);
  note_named(key, pack);
  return true;
}

namespace {

bool seen_lately(std::int64_t secs, std::int64_t now) {
  return now - secs < static_cast<std::int64_t>(kReuseMarginSecs);
}

}  // namespace

void PackStore::note_pack(const Hash& pack, std::uint64_t holds) {
  const std::int64_t now = util::now_secs();
  std::lock_guard lk(seen_mu_);
  if (seen_.size() >= seen_prune_at_) {
    std::erase_if(seen_, [&](const auto& entry) { return !seen_lately(entry.second.secs, now); });
    seen_prune_at_ = std::max<std::size_t>(1024, 2 * seen_.size());
  }
  auto [it, fresh] = seen_.try_emplace(pack, PackSeen{holds, now});
  if (fresh) return;
  // An older sighting that reached further still counts only while it is itself recent.
  if (!seen_lately(it->second.secs, now) || it->second.holds < holds) it->second.holds = holds;
  it->second.secs = now;
}

void PackStore::forget_pack(const Hash& pack) {
  std::lock_guard lk(seen_mu_);
  seen_.erase(pack);
}

bool PackStore::pack_holds(const Hash& pack, std::uint64_t end) {
  const std::int64_t now = util::now_secs();
  std::lock_guard lk(seen_mu_);
  auto it = seen_.find(pack);
  return it != seen_.end() && seen_lately(it->second.secs, now) && it->second.holds >= end;
}

void PackStore::PackHolds::release() {
  if (packs_.empty()) return;
  std::lock_guard lk(store_.packs_mu_);
  for (const Hash& p : packs_) {
    auto it = store_.held_packs_.find(p);
    if (it != store_.held_packs_.end() && --it->second == 0) store_.held_packs_.erase(it);
  }
  packs_.clear();
}

void PackStore::PackHolds::hold(const Hash& pack) {
  std::unique_lock lk(store_.packs_mu_);
  // A deletion is a few reads of the index and one delete: it ends without waiting for seals.
  store_.packs_cv_.wait(lk, [&] { return store_.deleting_packs_.count(pack) == 0; });
  ++store_.held_packs_[pack];
  packs_.push_back(pack);
}

Result<std::optional<Bytes>> PackStore::get_sidecar(std::string_view name) {
  return data_->get_sidecar(name);
}

Result<Bytes> PackStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  return data_->put_sidecar_if_absent(name, data);
}

std::optional<std::uint64_t> PackStore::unstage(const Hash& hash) {
  std::lock_guard lk(pending_mu_);
  auto it = pending_.staged.find(hash);
  if (it == pending_.staged.end()) return std::nullopt;
  const std::uint64_t freed = it->second.bytes.size();
  pending_.staged_bytes -= std::min(pending_.staged_bytes, freed);
  if (it->second.seal == 0) pending_.unsealed_bytes -= std::min(pending_.unsealed_bytes, freed);
  pending_.staged.erase(it);
  std::erase(pending_.order, hash);
  return freed;
}

Result<std::uint64_t> PackStore::delete_(const Hash& hash) {
  const std::uint64_t freed = unstage(hash).value_or(0);
  // The locator's size is not what was freed: a sealed member's bytes stay until repacking.
  VANTREL_TRY(index_->delete_(hash));
  return freed;
}

Result<Swept> PackStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  if (min_age == 0) {
    // Deleted when a staged copy or the locator went, and nothing the index store could not
    // remove is left to serve it.
    const std::optional<std::uint64_t> staged = unstage(hash);
    VANTREL_TRY_ASSIGN(const Swept located, index_->sweep_if_older_than(hash, 0));
    if (located.outcome == Swept::Outcome::Undated) return located;
    if (staged || located.outcome == Swept::Outcome::Deleted) {
      return Swept{Swept::Outcome::Deleted, staged.value_or(0)};
    }
    return Swept{Swept::Outcome::Young};
  }
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return Swept{Swept::Outcome::Young};  // age 0
  }
  // The index store checks the locator's age and removes it as one step. What the pack frees
  // comes back through repacking only.
  VANTREL_TRY_ASSIGN(Swept swept, index_->sweep_if_older_than(hash, min_age));
  swept.freed = 0;
  return swept;
}

Result<std::optional<std::uint64_t>> PackStore::age_of(const Hash& hash) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return std::optional<std::uint64_t>(0);
  }
  return index_->age_of(hash);
}

Result<void> PackStore::flush() {
  VANTREL_TRY(seal(/*durable=*/true));
  std::lock_guard lk(pending_mu_);
  if (!pending_.seal_error) return ok();
  VantrelError failed = *std::move(pending_.seal_error);
  pending_.seal_error.reset();
  return failed;
}

Result<void> PackStore::barrier() {
  std::lock_guard lk(pending_mu_);
  if (pending_.epoch_used) {
    ++pending_.epoch;
    pending_.epoch_used = false;
  }
  return ok();
}

Result<void> PackStore::set_aside(const Hash& hash) {
  {
    std::lock_guard lk(pending_mu_);
    if (pending_.staged.count(hash) != 0) return ok();
  }
  VANTREL_TRY_ASSIGN(const std::optional<PackLoc> loc, locate(hash));
  if (!loc) return ok();
  // Whatever damaged this member may have damaged its pack: the next presence check asks.
  forget_pack(loc->pack);
  if (loc->addressing == Addressing::Content) {
    Result<Bytes> member = data_->get_range(loc->pack, loc->offset, loc->len);
    if (member.ok() && member->size() == loc->len && Hash::of(member->span()) == hash) return ok();
  }
  return index_->set_aside(hash);
}

Result<void> PackStore::ping() {
  return data_->ping();
}

std::size_t PackStore::staged_count() const {
  std::lock_guard lk(pending_mu_);
  return pending_.order.size();
}

std::uint64_t PackStore::staged_bytes() const {
  std::lock_guard lk(pending_mu_);
  return pending_.staged_bytes;
}

Result<void> PackStore::mark_collection(bool done) {
  return index_->mark_collection(done);
}

Result<void> PackStore::see_collections() {
  return index_->see_collections();
}

Result<void> PackStore::declare_sweep(std::span<const Hash> next) {
  return index_->declare_sweep(next);
}

Result<std::vector<std::size_t>> PackStore::settle(std::span<const Hash> hashes) {
  VANTREL_TRY_ASSIGN(std::vector<std::size_t> gone, index_->settle(hashes));
  // The packs that serve them, as this handle's seals wrote them or its reads of their locators
  // found them: a repack in another process may have judged a copy of one dead (same members,
  // same bytes, same key) and be deleting it, while the locator that names it was written by a
  // seal whose call has not settled yet, or never will (killed). Each is taken back into use
  // (reuse: a request only when this value has not dated it lately, so that its settle judges
  // this call, not an earlier one) and settled in the data store as the objects are in the index
  // store: a member whose pack went is gone too.
  std::unordered_map<Hash, std::vector<std::size_t>> members_of;
  {
    std::lock_guard lk(sealed_mu_);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      auto it = sealed_.find(hashes[i]);
      if (it == sealed_.end()) continue;
      if (!std::binary_search(gone.begin(), gone.end(), i))
        members_of[it->second.pack].push_back(i);
      sealed_.erase(it);
    }
  }
  if (members_of.empty()) return gone;
  std::vector<Hash> packs;
  std::vector<std::size_t> lost;
  auto lose = [&](const Hash& pack) {
    forget_pack(pack);
    const std::vector<std::size_t>& members = members_of.at(pack);
    lost.insert(lost.end(), members.begin(), members.end());
  };
  for (const auto& [pack, members] : members_of) {
    VANTREL_TRY_ASSIGN(const bool served, data_->reuse(pack));
    if (served) {
      packs.push_back(pack);
    } else {
      lose(pack);
    }
  }
  VANTREL_TRY_ASSIGN(const std::vector<std::size_t> packs_gone, data_->settle(packs));
  for (const std::size_t j : packs_gone)
    lose(packs[j]);
  if (lost.empty()) return gone;
  gone.insert(gone.end(), lost.begin(), lost.end());
  std::sort(gone.begin(), gone.end());
  gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
  return gone;
}

void PackStore::note_sealed(const std::vector<Member>& members,
                            const std::vector<Located>& located) {
  const std::int64_t now = util::now_secs();
  std::lock_guard lk(sealed_mu_);
  if (sealed_.size() >= sealed_prune_at_) {
    std::erase_if(sealed_, [&](const auto& entry) {
      return now - entry.second.secs >= static_cast<std::int64_t>(kSealedKeptSecs);
    });
    sealed_prune_at_ = std::max<std::size_t>(4096, 2 * sealed_.size());
  }
  for (const Located& l : located)
    sealed_[members[l.member].key] = SealedMember{l.loc.pack, now};
}

void PackStore::note_named(const Hash& key, const Hash& pack) {
  const std::int64_t now = util::now_secs();
  std::lock_guard lk(sealed_mu_);
  if (sealed_.size() >= sealed_prune_at_) {
    std::erase_if(sealed_, [&](const auto& entry) {
      return now - entry.second.secs >= static_cast<std::int64_t>(kSealedKeptSecs);
    });
    sealed_prune_at_ = std::max<std::size_t>(4096, 2 * sealed_.size());
  }
  sealed_[key] = SealedMember{pack, now};
}

}  // namespace vantrel::content
