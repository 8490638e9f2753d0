/*
 * Wraps another content store and forwards each call to it, while counting calls per operation and
 * letting a test inject errors, delays and a callback. Most methods pass an Op and the relevant
 * hash to run along with the forwarding call. The accounting lives in enter: it bumps that Op's
 * counter, then under the mutex copies the hook, picks a per-hash or default delay, and finds the
 * first fault whose call range covers this call's number. Faults are placed relative to the counts
 * when they are added, so fail_nth and fail_from must be called after any calls they should skip.
 */
#include "content/testing/fault_store.h"

#include "platform/runtime/cancel.h"

namespace vantrel::content::testing {

std::string_view to_string(Op op) {
  // Indexed by the Op's numeric value, so the names must stay in the same order as Op's
  // enumerators.
  static constexpr std::string_view kNames[kOpCount] = {"put",
                                                        "put_keyed",
                                                        "replace_keyed",
                                                        "put_meta",
                                                        "get_meta",
                                                        "get",
                                                        "get_range",
                                                        "has",
                                                        "list",
                                                        "list_with_age",
                                                        "touch",
                                                        "get_sidecar",
                                                        "put_sidecar_if_absent",
                                                        "delete",
                                                        "size_of",
                                                        "delete_if_older_than",
                                                        "age_of",
                                                        "flush",
                                                        "repack",
                                                        "ping",
                                                        "reuse",
                                                        "settle"};
  return kNames[static_cast<std::size_t>(op)];
}

void FaultStore::fail_nth(Op op, std::uint64_t n, VantrelError error) {
  std::lock_guard lk(mu_);
  // enter numbers calls from 1 after incrementing, so the fault hits exactly call calls(op)+n. For
  // example, with three puts already made and n = 1, first and last are both 4: the fourth put
  // fails and later ones pass.
  const std::uint64_t at = calls(op) + n;
  faults_.push_back(Fault{op, at, at, std::move(error)});
}

void FaultStore::fail_from(Op op, std::uint64_t n, VantrelError error) {
  std::lock_guard lk(mu_);
  // With no last bound, every call from calls(op)+n on fails until clear_faults or reset_counts
  // removes the fault.
  faults_.push_back(Fault{op, calls(op) + n, std::nullopt, std::move(error)});
}

void FaultStore::clear_faults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void FaultStore::set_latency(const Hash& hash, std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  latency_[hash] = d;
}

void FaultStore::set_default_latency(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  default_latency_ = d;
}

void FaultStore::clear_latency() {
  std::lock_guard lk(mu_);
  latency_.clear();
  default_latency_.reset();
}

void FaultStore::set_hook(Hook hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

// Read without the mutex, and enter increments outside it too, so a value read while calls are in
// flight may already be stale.
std::uint64_t FaultStore::calls(Op op) const {
  return counts_[static_cast<std::size_t>(op)].load();
}

std::uint64_t FaultStore::total_calls() const {
  // Each counter is loaded separately, so under concurrent calls the sum need not match any single
  // moment.
  std::uint64_t sum = 0;
  for (const auto& c : counts_)
    sum += c.load();
  return sum;
}

void FaultStore::reset_counts() {
  std::lock_guard lk(mu_);
  for (auto& c : counts_)
    c.store(0);
  // Faults hold absolute call numbers, so they are dropped together with the counts. If one set
  // for call 5 were kept, it would fire on the fifth call after the reset instead.
  faults_.clear();
}

Result<void> FaultStore::enter(Op op, const Hash* hash) {
  // Counted before anything can fail, so calls refused by a fault or cut short by cancellation
  // still advance the numbering that later faults rely on.
  const std::uint64_t n = counts_[static_cast<std::size_t>(op)].fetch_add(1) + 1;
  Hook hook;
  std::optional<std::chrono::nanoseconds> delay;
  std::optional<VantrelError> fault;
  {
    // Only a snapshot is taken under the lock; the hook, the wait and the fault all act after it
    // is released.
    std::lock_guard lk(mu_);
    hook = hook_;
    if (hash != nullptr) {
      if (auto it = latency_.find(*hash); it != latency_.end()) delay = it->second;
    }
    if (!delay) delay = default_latency_;
    // Faults are checked in the order they were added and the first match wins, so overlapping
    // faults on the same call never combine.
    for (const Fault& f : faults_) {
      if (f.op == op && n >= f.first && (!f.last || n <= *f.last)) {
        fault = f.error;
        break;
      }
    }
  }
  // Runs outside the lock because a hook may call back into a store that passes through this one
  // (the repack test puts members from inside its AgeOf hook), which would otherwise block on the
  // non-recursive mutex. It fires before the delay and the fault, so it sees calls that then fail.
  if (hook) hook(op, hash);
  // A per-hash latency overrides the default. The wait ends early if the current cancel token
  // fires, and enter then returns cancelled before any injected fault is considered.
  if (delay && !rt::CancelToken::current().wait_for(*delay)) return VantrelError::cancelled();
  if (fault) return std::move(*fault);
  return ok();
}

Result<Hash> FaultStore::put(const Bytes& data) {
  // The hash of the data is computed here so that per-hash latency and the hook can match a plain
  // put, which is given no key.
  const Hash h = Hash::of(data.span());
  return run<Result<Hash>>(Op::Put, &h, [&] { return inner_->put(data); });
}

Result<void> FaultStore::put_keyed(const Hash& key, const Bytes& data) {
  return run<Result<void>>(Op::PutKeyed, &key, [&] { return inner_->put_keyed(key, data); });
}

Result<void> FaultStore::put_keyed_exact(const Hash& key, const Bytes& data) {
  // Counted and faulted as PutKeyed, so a fault set for put_keyed also hits this variant and
  // shares its numbering.
  return run<Result<void>>(Op::PutKeyed, &key, [&] { return inner_->put_keyed_exact(key, data); });
}

Result<void> FaultStore::replace_keyed(const Hash& key, const Bytes& data) {
  return run<Result<void>>(Op::ReplaceKeyed, &key,
                           [&] { return inner_->replace_keyed(key, data); });
}

Result<void> FaultStore::replace_keyed_many(std::span<const KeyedBytes> entries) {
  // Every entry is entered before any reaches the inner store, so a hook sees the batch whole
  // and unwritten. A fault stops it there: the entries before the faulted one are written, as a
  // batch that failed part-way may leave them.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each entry counts as one ReplaceKeyed call, so a batch of three advances that counter by
    // three and can fault on any of its entries.
    Result<void> pre = enter(Op::ReplaceKeyed, &entries[i].first);
    if (!pre.ok()) {
      // When the first entry faults, i is 0 and an empty batch is passed on.
      VANTREL_TRY(inner_->replace_keyed_many(entries.first(i)));
      return std::move(pre).error();
    }
  }
  return inner_->replace_keyed_many(entries);
}

Result<void> FaultStore::put_meta(std::string_view name, const Bytes& data) {
  return run<Result<void>>(Op::PutMeta, nullptr, [&] { return inner_->put_meta(name, data); });
}

Result<std::optional<Bytes>> FaultStore::get_meta(std::string_view name) {
  return run<Result<std::optional<Bytes>>>(Op::GetMeta, nullptr,
                                           [&] { return inner_->get_meta(name); });
}

Result<Bytes> FaultStore::get(const Hash& hash) {
  return run<Result<Bytes>>(Op::Get, &hash, [&] { return inner_->get(hash); });
}

Result<Bytes> FaultStore::get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) {
  return run<Result<Bytes>>(Op::GetRange, &hash,
                            [&] { return inner_->get_range(hash, offset, length); });
}

Result<std::uint64_t> FaultStore::get_into(const Hash& hash, std::span<std::uint8_t> dst) {
  // Shares Op::Get with get, so faults and counts do not tell the two apart.
  return run<Result<std::uint64_t>>(Op::Get, &hash, [&] { return inner_->get_into(hash, dst); });
}

Result<std::size_t> FaultStore::get_range_into(const Hash& hash, std::uint64_t offset,
                                               std::span<std::uint8_t> dst) {
  // Shares Op::GetRange with get_range.
  return run<Result<std::size_t>>(Op::GetRange, &hash,
                                  [&] { return inner_->get_range_into(hash, offset, dst); });
}

Result<bool> FaultStore::has(const Hash& hash) {
  return run<Result<bool>>(Op::Has, &hash, [&] { return inner_->has(hash); });
}

Result<std::vector<Hash>> FaultStore::list() {
  return run<Result<std::vector<Hash>>>(Op::List, nullptr, [&] { return inner_->list(); });
}

Result<std::vector<AgedHash>> FaultStore::list_with_age() {
  return run<Result<std::vector<AgedHash>>>(Op::ListWithAge, nullptr,
                                            [&] { return inner_->list_with_age(); });
}

Result<void> FaultStore::touch(const Hash& hash) {
  return run<Result<void>>(Op::Touch, &hash, [&] { return inner_->touch(hash); });
}

Result<bool> FaultStore::reuse(const Hash& hash) {
  return run<Result<bool>>(Op::Reuse, &hash, [&] { return inner_->reuse(hash); });
}

Result<bool> FaultStore::reuse_with(const Hash& hash, const Bytes& bytes) {
  // Shares Op::Reuse with reuse.
  return run<Result<bool>>(Op::Reuse, &hash, [&] { return inner_->reuse_with(hash, bytes); });
}

Result<std::optional<Bytes>> FaultStore::get_sidecar(std::string_view name) {
  return run<Result<std::optional<Bytes>>>(Op::GetSidecar, nullptr,
                                           [&] { return inner_->get_sidecar(name); });
}

Result<Bytes> FaultStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  return run<Result<Bytes>>(Op::PutSidecarIfAbsent, nullptr,
                            [&] { return inner_->put_sidecar_if_absent(name, data); });
}

Result<std::uint64_t> FaultStore::delete_(const Hash& hash) {
  return run<Result<std::uint64_t>>(Op::Delete, &hash, [&] { return inner_->delete_(hash); });
}

Result<std::optional<std::uint64_t>> FaultStore::size_of(const Hash& hash) {
  return run<Result<std::optional<std::uint64_t>>>(Op::SizeOf, &hash,
                                                   [&] { return inner_->size_of(hash); });
}

Result<Swept> FaultStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  // Counted and faulted under Op::DeleteIfOlderThan.
  return run<Result<Swept>>(Op::DeleteIfOlderThan, &hash,
                            [&] { return inner_->sweep_if_older_than(hash, min_age); });
}

Result<std::optional<std::uint64_t>> FaultStore::age_of(const Hash& hash) {
  return run<Result<std::optional<std::uint64_t>>>(Op::AgeOf, &hash,
                                                   [&] { return inner_->age_of(hash); });
}

Result<void> FaultStore::flush() {
  return run<Result<void>>(Op::Flush, nullptr, [&] { return inner_->flush(); });
}

// barrier, set_aside, mark_collection, see_collections and declare_sweep skip enter entirely: they
// add to no count and see no hook, latency or fault.
Result<void> FaultStore::barrier() {
  return inner_->barrier();
}

Result<void> FaultStore::set_aside(const Hash& hash) {
  return inner_->set_aside(hash);
}

Result<std::uint64_t> FaultStore::repack() {
  return run<Result<std::uint64_t>>(Op::Repack, nullptr, [&] { return inner_->repack(); });
}

Result<void> FaultStore::ping() {
  return run<Result<void>>(Op::Ping, nullptr, [&] { return inner_->ping(); });
}

Result<void> FaultStore::mark_collection(bool done) {
  return inner_->mark_collection(done);
}

Result<void> FaultStore::see_collections() {
  return inner_->see_collections();
}

Result<void> FaultStore::declare_sweep(std::span<const Hash> next) {
  return inner_->declare_sweep(next);
}

Result<std::vector<std::size_t>> FaultStore::settle(std::span<const Hash> hashes) {
  return run<Result<std::vector<std::size_t>>>(Op::Settle, nullptr,
                                               [&] { return inner_->settle(hashes); });
}

}  // namespace vantrel::content::testing
