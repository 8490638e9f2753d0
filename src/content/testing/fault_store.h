// FaultStore: a ContentStore wrapper for tests that injects failures and latency and counts calls.
//
// Every operation counts its call, runs the optional hook, waits out any latency set for the hash
// it names, then either fails with an injected error (without reaching the wrapped store) or
// forwards unchanged — size_of, flush, repack and sweep_if_older_than included, so the wrapper is
// transparent when no fault is set. Configure it from the test thread while calls run on others:
// all members are thread-safe.
//
//   auto faulty = std::make_shared<FaultStore>(store);
//   faulty->fail_nth(Op::Get, 2, VantrelError::Backend(ErrorClass::Retryable, ...));
//   faulty->set_latency(h, 50ms);
//   ... faulty->calls(Op::Get) ...
#pragma once

#include <span>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/content_store.h"

namespace vantrel::content::testing {

// The 22 operations, in interface order (reuse and settle, added later, last).
enum class Op : std::uint8_t {
  Put,
  PutKeyed,
  ReplaceKeyed,
  PutMeta,
  GetMeta,
  Get,
  GetRange,
  Has,
  List,
  ListWithAge,
  Touch,
  GetSidecar,
  PutSidecarIfAbsent,
  Delete,
  SizeOf,
  DeleteIfOlderThan,  // sweep_if_older_than, which delete_if_older_than calls
  AgeOf,
  Flush,
  Repack,
  Ping,
  Reuse,
  Settle,  // hooked with no hash: it names a batch
};
inline constexpr std::size_t kOpCount = 22;
std::string_view to_string(Op op);  // the operation's name, e.g. "put_keyed"

class FaultStore final : public ContentStore {
 public:
  // Runs at the start of every call on the calling thread; hash is the address the call names
  // (for put: the digest of its bytes), null for calls without one.
  using Hook = std::function<void(Op op, const Hash* hash)>;

  explicit FaultStore(ContentStoreRef inner) : inner_(std::move(inner)) {}

  const ContentStoreRef& inner() const { return inner_; }

  // The nth call of op from now (1: the next one) fails with error.
  void fail_nth(Op op, std::uint64_t n, VantrelError error);
  // Every call of op from the nth from now on fails with error, until clear_faults().
  void fail_from(Op op, std::uint64_t n, VantrelError error);
  void clear_faults();

  // Every call naming hash first waits d. The wait wakes on cancellation of the calling body, and
  // the call then fails with VantrelError::cancelled().
  void set_latency(const Hash& hash, std::chrono::nanoseconds d);
  // The same for calls of any hash (and calls naming none); a per-hash latency takes precedence.
  void set_default_latency(std::chrono::nanoseconds d);
  void clear_latency();

  void set_hook(Hook hook);

  // Calls received of op, failed ones included.
  std::uint64_t calls(Op op) const;
  std::uint64_t total_calls() const;
  // Zeroes the counts and drops the faults (whose call numbers counted from the old counts).
  void reset_counts();

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  // Counted and hooked as put_keyed.
  Result<void> put_keyed_exact(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  // Each entry is counted, hooked and faulted as a ReplaceKeyed call; then the batch, or the part
  // before a faulted entry, goes to the inner store as one batch.
  Result<void> replace_keyed_many(std::span<const KeyedBytes> entries) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  Result<Bytes> get(const Hash& hash) override;
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  Result<bool> reuse(const Hash& hash) override;
  bool known_held(const Hash& hash) override { return inner_->known_held(hash); }
  Result<void> see_removals() override { return inner_->see_removals(); }
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  Result<void> declare_sweep(std::span<const Hash> next) override;
  Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes) override;
  // Counted and hooked as reuse.
  Result<bool> reuse_with(const Hash& hash, const Bytes& bytes) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  Result<std::uint64_t> delete_(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> size_of(const Hash& hash) override;
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  Result<void> flush() override;
  // Forwarded as it is, outside the counted and scripted operations.
  Result<void> barrier() override;
  Result<std::uint64_t> repack() override;
  Result<void> ping() override;
  ReadCost read_cost() const override { return inner_->read_cost(); }
  // Forwarded unchanged and uncounted.
  Result<void> set_aside(const Hash& hash) override;
  // Counted and faulted as Get and GetRange, then passed to the inner store's own reads into
  // the caller's storage.
  Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst) override;
  Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                     std::span<std::uint8_t> dst) override;

 private:
  struct Fault {
    Op op;
    std::uint64_t first;                // call number (1-based, since the last reset)
    std::optional<std::uint64_t> last;  // none: open-ended
    VantrelError error;
  };

  // Counts the call and applies hook, latency and faults; an error means "fail with it".
  Result<void> enter(Op op, const Hash* hash);
  template <class R, class F>
  R run(Op op, const Hash* hash, F&& forward) {
    Result<void> pre = enter(op, hash);
    if (!pre.ok()) return std::move(pre).error();
    return forward();
  }

  ContentStoreRef inner_;
  std::array<std::atomic<std::uint64_t>, kOpCount> counts_{};
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::unordered_map<Hash, std::chrono::nanoseconds> latency_;
  std::optional<std::chrono::nanoseconds> default_latency_;
  Hook hook_;
};

}  // namespace vantrel::content::testing
