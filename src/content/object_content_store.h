// ObjectContentStore: a content store over an object store — an S3-compatible bucket, a Google
// Cloud Storage bucket, or memory — reached through an objstore::ObjectClient.
//
// Key layout under the prefix P ("objects" unless configured; hex digits lower-case):
//   P/H[0..2]/H[2..64]   object H, exactly the bytes put (no framing)
//   P.meta/NAME          meta slot NAME ("P.meta/clockprobe" is the clock probe)
//   P-meta/NAME          sidecar NAME (created with a create-only put: the first writer wins)
//   P.damaged/H          object H as it was when a read found it damaged (set_aside)
// Meta slots and sidecars lie beside P, not below it, so listings of P never return them.
//
// Ages use the object store's clock: age = store time - last-modified, where store time is the
// local wall clock plus an offset measured once per store value against the object store (put the
// probe, head it, compare its stamp with the midpoint of the local readings). A failed probe falls
// back to offset 0 for good, with one debug event. Present content is rewritten by a put only when
// it is at least kRefreshSecs old, which moves its last-modified time forward.
//
// Shared by std::shared_ptr among every store stacked on it; any number of threads may call it.
// No operation takes a lock except the first store-time readings, which wait for the one probe.
// Calls block their thread on the network; retries of single requests happen inside the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "content/dated_objects.h"
#include "core/clock.h"
#include "core/content_store.h"
#include "platform/objstore/config.h"
#include "platform/objstore/object_client.h"

namespace vantrel::content {

// The connection settings records of S3-compatible services and Google Cloud Storage.
using S3Config = objstore::S3Config;
using GcsConfig = objstore::GcsConfig;

class ObjectContentStore final : public ContentStore {
 public:
  // Longest body of a single upload (5 GiB); there is no multipart upload.
  static constexpr std::uint64_t kMaxPutBytes = std::uint64_t{5} << 30;

  // A store over `client` under `prefix`. local_clock is the local wall clock that the measured
  // offset corrects (null: the system clock); tests inject a ManualClock. Makes no request.
  explicit ObjectContentStore(std::shared_ptr<objstore::ObjectClient> client,
                              std::string prefix = "objects",
                              std::shared_ptr<const Clock> local_clock = nullptr);
  // Stops the keeper of its declaration, writing nothing: a declaration left is a dead sweep's.
  ~ObjectContentStore() override;

  // Over a new, empty in-memory object store. Never fails; nothing is durable.
  static std::shared_ptr<ObjectContentStore> in_memory();
  // Over an S3-compatible service. Request time-outs and retries come from the VANTREL_S3_*
  // variables, read now; allow_http counts only with an endpoint. A record the client refuses
  // fails: half a static key pair with InvalidArgument, anything else as a fatal Backend error.
  static Result<std::shared_ptr<ObjectContentStore>> s3(S3Config config);
  // Over Google Cloud Storage (or the emulator named by STORAGE_EMULATOR_HOST), with the same
  // variables; allow_http always applies.
  static Result<std::shared_ptr<ObjectContentStore>> gcs(GcsConfig config);

  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<objstore::ObjectClient>& client() const { return client_; }

  // "{prefix}/{H[0..2]}/{H[2..64]}".
  std::string path_for(const Hash& hash) const;
  // "{prefix}-meta/{name}", or InvalidPath for a refused name.
  Result<std::string> sidecar_path(std::string_view name) const;
  // Local Unix seconds plus the clock offset. Never fails.
  std::int64_t store_now();
  // The object store's clock minus the local clock, in seconds; measured on first use.
  std::int64_t clock_offset();
  // One overwriting put of data at key.
  Result<void> rewrite(std::string_view key, const Bytes& data);

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  Result<Bytes> get(const Hash& hash) override;
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  // An object this value stored or saw dated within kReuseMarginSecs answers at once, without a
  // request; any other is copied onto itself on the service (ObjectClient::redate), one request
  // that tells absence too and never moves its bytes (no guard: the sweep's age check and
  // deletion are separate requests here).
  Result<bool> reuse(const Hash& hash) override;
  bool known_held(const Hash& hash) override { return dated_.known(hash); }
  // The removal token is the meta slot kRemovalSlot ("{prefix}.meta/removals"), written by
  // delete_ and set_aside before the object goes and again after, each write only over the one
  // before it (as the declaration's are).
  Result<void> see_removals() override;
  // As reuse: the bytes in hand are put by the caller only when the object is gone.
  Result<bool> reuse_with(const Hash& hash, const Bytes& bytes) override;
  // The collection marker is the meta slot kCollectionSlot ("{prefix}.meta/sweeps").
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  // The age check (a head) and the deletion are separate requests here, so a sweep deletes only
  // what it declared first (the meta slot kSweepingSlot, "{prefix}.meta/sweeping": the marker of
  // the collection under way, a batch number, and the objects' addresses), and a call that dated
  // one of them meanwhile finds it there (settle). A declaration older than kRedeclareSecs is
  // written again before the next age check, and an object whose check ended past that age is
  // kept rather than deleted, so no deletion lands once a declaration is kSweepStallSecs old. The
  // deletion is the client's delete_seen: on GCS it is refused once the object was written or
  // re-dated since the check (kept, Young); elsewhere a batch passes (the next declaration, or the
  // marker saying done) only once every attempt the client gave up on can no longer land (its
  // signature expired), so a late copy of it removes nothing a call put again after waiting for
  // the batch. That wait is taken once, for the latest expiry, not after each deletion. Each write
  // of the declaration, a renewal as much as a new batch, replaces only the write before it, so
  // one given up on and landing late never brings an older batch back over a newer one.
  Result<void> declare_sweep(std::span<const Hash> next) override;
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  // One marker read. Unchanged and saying done: every object this value dated or found present
  // before it is settled; any other gets a head (present: settled; absent: gone), after waiting,
  // while a collection is under way, for it to pass the batch that declares the object (until
  // that declaration is kSweepStallSecs old by storage's clock: its collection is taken for dead).
  Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  // A head, then the deletion of what it found (see sweep_if_older_than): 0 when absent, or when
  // the service kept it because it was written again in between.
  Result<std::uint64_t> delete_(const Hash& hash) override;
  // One head: the object's size; none when it is absent.
  Result<std::optional<std::uint64_t>> size_of(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  // Heads a probe key that normally does not exist: any answer but an error proves the service
  // answers.
  Result<void> ping() override;
  // Near only over a client that keeps objects in this process.
  ReadCost read_cost() const override { return client_->remote() ? ReadCost::Far : ReadCost::Near; }
  // Copies the object to damaged_path_for, then deletes it, unless its bytes hash to the address
  // (then it is intact and stays). The deletion is delete_seen's: it returns only once no attempt
  // of it can remove the copy a caller puts next.
  Result<void> set_aside(const Hash& hash) override;

  // Tests only: how many times this value waited for deletions given up on to expire.
  std::uint64_t late_waits() const { return late_waits_.load(std::memory_order_relaxed); }

  // "{prefix}.damaged/{H}": one segment, so no listing of the prefix ever returns it.
  std::string damaged_path_for(const Hash& hash) const;

  // The slot a sweep declares its next deletions in.
  static constexpr std::string_view kSweepingSlot = "sweeping";
  // A declaration this old is written again before the sweep checks another age.
  static constexpr std::int64_t kRedeclareSecs = 120;
  // A batch declared this long ago (by storage's stamps) is waited for no more. Past
  // kRedeclareSecs plus what the client may spend on one deletion with its retries (180 s), plus
  // the longest a late attempt of it may land after (S3Client::deletion_validity, at most 150 s).
  static constexpr std::int64_t kSweepStallSecs = 600;
  // While a batch may still be deleted from, the sweep writes its declaration again, unchanged,
  // this often: a call waiting for it tells a dead sweep by the stamp going stale, without
  // waiting out kSweepStallSecs. A deletion is sent only while the last of these writes began
  // less than twice this long ago.
  static constexpr std::int64_t kDeclarationKeepSecs = 2;
  // How long after it was first written a declaration is kept alive at most: its age checks end
  // at kRedeclareSecs, and what the client may spend on one deletion with its retries follows.
  static constexpr std::int64_t kDeclarationHeldSecs = kRedeclareSecs + 180;

 private:
  std::string meta_path(std::string_view name) const;
  std::int64_t local_now() const;
  // Measures the offset; none when this caller was cancelled before a result (so another
  // caller measures instead).
  std::optional<std::int64_t> measure_offset();
  std::int64_t age_from(const objstore::ObjectMeta& meta);
  Result<void> put_unless_fresh(const Hash& address, const Bytes& data);
  // Addresses a copy found missing, which the caller puts next: that put asks nothing first.
  void told_absent(const Hash& address);
  bool take_absent(const Hash& address);
  // One overwriting put of an object, remembered as dated now.
  Result<void> rewrite_object(const Hash& address, const Bytes& data);

  // Notes the date of an object a head begun in epoch found age seconds old.
  void note_age(const Hash& address, std::int64_t age, std::uint64_t epoch);
  // Dates the object now on the service (ObjectClient::redate), remembered as dated now; false
  // when it is gone.
  Result<bool> redate_object(const Hash& address);
  Result<std::vector<AgedHash>> walk(bool with_age);
  // Reads the collection marker once per store value before the first request whose answer is
  // noted, so the first call's notes count as made after a read.
  void first_marker_read();
  // Tells every value over this storage that an object it may have noted goes (see
  // see_removals). Written before the removal, so that a removal killed midway is still told, and
  // again once the deletion returned (which is once no attempt of it can still land, whether or
  // not it answered): a value that read the first token while the deletion was on its way may
  // have asked about the object then and noted it still there.
  Result<void> tell_removal();
  // Writes the declaration of the batch in declared_list_ under a new number. Holds
  // declaration_mu_, and sweep_mu_ in lk, which it lets go while the request is out.
  Result<void> write_declaration(std::unique_lock<std::mutex>& lk);
  // Writes text to a meta slot only over what this value last left there (`state`), or, knowing
  // nothing, found there: a write of it given up on and landing late never replaces a newer one.
  // False when the slot changed meanwhile (a late write landed); with over_any, it is then
  // written over what is there now instead. The caller holds the mutex that guards `state`.
  // A service that refuses the condition fails it as conditions_refused does.
  Result<bool> write_slot_over(std::string_view name, const std::string& text,
                               std::optional<objstore::PutResult>& state, bool over_any);
  // Whether the service takes conditional writes, asked once per store value (a conditional put
  // of kConditionProbe naming a version no object has) before a collection or a removal writes
  // anything: those are unsound without them, so on a service that refuses the condition they
  // fail, saying so, and change nothing. A service that ignores the condition cannot be told.
  Result<void> confirm_conditions();
  // The failure of everything that needs conditional writes, once the service refused one.
  VantrelError conditions_refused(std::string_view answer);
  bool declaration_stale() const;
  // Whether the declaration was written again lately enough for a deletion to go out now: a call
  // waiting for the batch counts on the stamp to tell that this sweep lives. Once it was not (a
  // keeper that failed or stood still, a stopped process), a waiting call may have taken the sweep
  // for dead and gone on: the declaration stays lost, never written or deleted under again, and
  // the sweep declares anew, judging ages after that. Holds sweep_mu_.
  bool declaration_kept();
  // Whether the declaration's lapse still covers how late the client says a deletion may land:
  // the client's window grows when it signs its deletions for longer (a connection slower than it
  // allowed), and a deletion signed for longer goes out only under a declaration saying so.
  // Holds sweep_mu_.
  bool window_declared() const;
  struct Keeper;
  // The keeper thread's loop: writes the current declaration again every kDeclarationKeepSecs.
  void keep_declarations(Keeper& keeper);
  // Deletes the object at key that a head found as `seen`: false when the service kept it because
  // it changed since (GCS: a new generation). With wait_late, returns only once no attempt of the
  // deletion that the client gave up on can still reach the service (let_late_deletions_pass);
  // without, that wait is left to the caller.
  // A sweep's deletion passes its declaration's keeping as may_send: no attempt goes out once the
  // declaration is lost.
  Result<bool> delete_seen(const std::string& key, const objstore::ObjectMeta& seen,
                           bool wait_late = true, const std::function<bool()>& may_send = {});
  // Waits until every deletion attempt this value sent and got no answer to is past the moment the
  // service refuses it (S3: the expiry its signature carries). Cancellable.
  Result<void> let_late_deletions_pass();
  // Until the declaration read as (marker, batch) changes, or the marker does, or it stalls: it
  // is kSweepStallSecs old, or, when its sweep said it keeps it alive (lapse), storage dated its
  // last write lapse seconds ago or more.
  Result<void> wait_for_batch(const std::string& marker, const std::string& batch,
                              std::optional<std::int64_t> lapse);

  std::shared_ptr<objstore::ObjectClient> client_;
  std::string prefix_;
  std::shared_ptr<const Clock> local_clock_;

  // The set-once clock offset: filled by the first reader; readers meanwhile wait for it.
  std::atomic<bool> offset_ready_{false};
  std::int64_t offset_ = 0;  // written once under mu_ before offset_ready_ is set
  std::mutex mu_;
  std::condition_variable cv_;
  bool measuring_ = false;

  // Dates of objects this value wrote or headed: lower bounds of their last-modified stamps, in
  // local-clock seconds (ages are the same on either clock).
  DatedObjects dated_;
  std::atomic<bool> marker_read_{false};
  std::atomic<bool> removals_read_{false};  // the removal token was read once

  // What told_absent noted, forgotten by the put it saves a head (or all at once when it grows).
  static constexpr std::size_t kAbsentKept = 4096;
  std::mutex absent_mu_;
  std::unordered_set<Hash> absent_;  // guarded by absent_mu_

  // The collection this value runs: the marker it wrote saying under way (empty when none), and
  // the batch it declared, when and under which number.
  std::mutex sweep_mu_;
  std::string running_;                                // guarded by sweep_mu_
  std::vector<Hash> declared_list_;                    // guarded by sweep_mu_
  std::unordered_set<Hash> declared_;                  // guarded by sweep_mu_
  std::uint64_t batch_ = 0;                            // guarded by sweep_mu_
  std::chrono::steady_clock::time_point declared_at_;  // guarded by sweep_mu_
  // A declaration (marker and batch) a call waited for in vain: not waited for again.
  std::string stalled_;  // guarded by sweep_mu_
  // The declaration's text as last written, and when its last write began; none once the
  // collection is done.
  std::string declared_text_;                      // guarded by sweep_mu_
  std::int64_t declared_window_ = 0;               // guarded by sweep_mu_
  std::chrono::steady_clock::time_point kept_at_;  // guarded by sweep_mu_
  bool kept_lost_ = false;                         // guarded by sweep_mu_
  // Writes the declaration again while the sweep runs (started by the first declaration).
  // A child process forked meanwhile copies it without its thread, which may hold sweep_mu_ or
  // wait on cv there: the child leaves it alone (see the destructor).
  struct Keeper {
    std::thread thread;
    std::condition_variable cv;
    bool stop = false;  // guarded by sweep_mu_
    pid_t pid = ::getpid();
  };
  std::unique_ptr<Keeper> keeper_;  // set under sweep_mu_
  // Held by whoever writes the declaration, for the whole request, taken before sweep_mu_: writes
  // land in the order they were made, while sweep_mu_ is never held across a request (a renewal
  // that does not answer holds no call that only reads this collection's state).
  std::mutex declaration_mu_;
  // The declaration's slot as this value's last write left it; none when not known (nothing
  // written yet, or a write that failed may still land). Guarded by declaration_mu_.
  std::optional<objstore::PutResult> declaration_slot_;
  // The same for the collection marker's slot, which mark_collection writes holding marker_mu_.
  std::mutex marker_mu_;
  std::optional<objstore::PutResult> marker_slot_;
  // The same for the removal token's slot; removal_mu_ guards only the copy (tell_removal).
  std::mutex removal_mu_;
  std::optional<objstore::PutResult> removal_slot_;

  // Set once the service answered a conditional write (confirmed or refused); the service's
  // refusal, when it refused.
  std::mutex conditions_mu_;
  bool conditions_known_ = false;       // guarded by conditions_mu_
  std::optional<std::string> refused_;  // guarded by conditions_mu_

  // Until when a deletion attempt this value gave up on may still land (see delete_seen).
  std::mutex late_mu_;
  std::chrono::steady_clock::time_point late_until_{};  // guarded by late_mu_
  std::atomic<std::uint64_t> late_waits_{0};
};

}  // namespace vantrel::content
