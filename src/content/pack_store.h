// PackStore: a content store that batches small objects into few large pack objects.
//
// A put copies the object into an in-memory staging area. When the staged bytes reach the target,
// or on flush, every staged object is sealed into one pack (pack_format.h) that goes into the data
// store under its own BLAKE3 digest, and one locator per member goes into the index store under
// the member's key. Reads look in staging first, then read the locator and ask the data store for
// just the member's byte range. Meta slots, sidecars and ping go to the data store; presence,
// listing, ages and deletion are answered from staging and the index store. Deleting a sealed
// member drops its locator only; repack (repack.cc) gives the space back. A member found damaged
// on read loses its locator the same way (set_aside), so the next put stores it again.
//
// Objects are durable only once flushed: nothing seals on release, so the engine flushes after a
// body's chunks and manifest. Packs become durable before the locators that point into them, and
// the locators of members staged before a barrier before those staged after it (a manifest's
// locator never outlives a crash that took its chunks' locators); the locators of one seal
// between two barriers go to the index store in one call, synced together. Over inner stores
// that hold writes until their flush (local stores opened Durability::AtFlush) a seal triggered
// by the target writes without waiting for the disk, and the flush makes everything durable with
// a few syncs. The index store may hold writes that way only when the data store does too, or
// makes its writes durable at once; never the other way round.
//
// Seals. Each seal takes a ticket and owns the members it snapshots until it ends: they stay
// staged (readable, present) meanwhile and leave staging only once their locators are written.
// Seals write their packs in any order, but their locators strictly in ticket order, one seal at
// a time (its "turn"), so locators reach the index store in the order their members were staged.
// A seal triggered by the target runs inside the put that reached it, or, with background seals
// (new_ sets them; with_target chooses), on the store's own threads while the put returns: up to
// that many run at once, and a put that would start one more waits for one to end. A seal that
// fails gives its members back to staging, and so does every seal that snapshotted before the
// failure and has not had its turn yet: their locators would otherwise precede those of older
// members. The first background failure is reported by the next flush; while it is unreported, a
// put that reaches the target seals inside the put, as without background seals. flush (and seal)
// waits for every seal that started before it, then seals everything still staged in its turn.
//
// Threads: any number of operations may run at once. `pending` is a plain mutex held only for
// in-memory work; the turn (see above) is held across a seal's locator writes and its syncs.
// A forked child forgets the seals of its parent: what they held is staged again in the child.
// Inner stores are shared handles (ContentStoreRef).
#pragma once

#include <span>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content/pack_format.h"
#include "core/content_store.h"

namespace vantrel::rt {
class Pool;
}

namespace vantrel::content {

// How PackStore::stage treats a key it may already hold.
enum class StageMode : std::uint8_t {
  Dedupe,      // skip when staged or served from a pack (its locator touched)
  StagedOnly,  // skip when staged; the index store is not asked
  Replace,     // always stage, replacing a staged copy
};

class PackStore final : public ContentStore {
 public:
  static constexpr std::uint64_t kDefaultTarget = 4 * 1024 * 1024;
  // Background seals of new_: enough to keep writing packs while the next ones fill, few enough
  // that the bytes held by running seals stay a handful of packs.
  static constexpr std::size_t kBackgroundSeals = 4;
  // Packs younger than this are never deleted by repack: a pack sealed while a run was reading
  // the locators has no entry in its live map and must not be judged dead. It equals the shortest
  // non-zero garbage-collection grace.
  static constexpr std::uint64_t kRepackGraceSecs = kRefreshSecs;

  // Over a data store (packs, meta slots, sidecars) and an index store (locators), with
  // kBackgroundSeals background seals. No I/O.
  static std::shared_ptr<PackStore> new_(ContentStoreRef data, ContentStoreRef index);
  // The same with an explicit target in bytes (0 becomes 1) and number of background seals (0:
  // the seal a put triggers runs inside that put).
  static std::shared_ptr<PackStore> with_target(ContentStoreRef data, ContentStoreRef index,
                                                std::uint64_t target,
                                                std::size_t background_seals = 0);
  // Waits for the background seals still running (what they did not seal stays unsealed).
  ~PackStore() override;

  const ContentStoreRef& data() const { return data_; }
  const ContentStoreRef& index() const { return index_; }
  std::uint64_t target() const { return target_; }

  // Adds one object to staging and seals when the target is reached, counting only bytes that no
  // running seal holds: inside this call, or in the background (see above), where this call may
  // first wait for a running seal to end. An object longer than a pack member can be is refused
  // with TooLarge ("chunk").
  Result<void> stage(const Hash& key, const Bytes& bytes, StageMode mode, Addressing addressing);
  // Waits for the seals that started before it, then writes everything staged into packs (several
  // when one would pass the u32 limits) and records their locators. Members leave staging only
  // when their whole seal succeeded, and only when the staged copy is still the one that was
  // sealed (a Replace during the seal keeps the newer copy staged for the next seal).
  // durable: the packs and locators written by this and earlier seals are durable when it
  // returns; otherwise they may wait for the inner stores' flush (a local store opened
  // Durability::AtFlush holds them until then). A background seal's failure is not reported here
  // (flush reports it); what it held is sealed here.
  Result<void> seal(bool durable = false);
  // The member's locator; none when the index store has no locator for the key.
  Result<std::optional<PackLoc>> locate(const Hash& key);

  // Repacking (repack.cc): everything after the initial seal of repack().
  Result<std::uint64_t> do_repack();
  // Whether this index owns the data store (its "packowner" claim landed first there). Never
  // fails: an error of either claim answers false.
  bool owns_data_store();
  // A fresh 32-byte identity: BLAKE3 of (nanoseconds since the epoch u128, pid u32, counter u64).
  static Hash index_identity();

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
  // A staged object is young; otherwise the index store re-dates the locator under its guard,
  // and the answer is true only when the locator leads to bytes (see member_served), which a
  // pack this handle wrote or found whole lately answers without a request.
  Result<bool> reuse(const Hash& hash) override;
  bool known_held(const Hash& hash) override;
  // A sweep deletes locators, so the index keeps the collection marker.
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  Result<void> declare_sweep(std::span<const Hash> next) override;
  // The index store's settle of the locators, then, for the members a seal of this handle wrote
  // or found served from a pack (a dedup hit, a reuse) lately, their packs taken back into use
  // (reuse) and settled in the data store: a member whose pack went (a repack of another process
  // deleting a copy it judged dead) is gone too.
  Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  Result<std::uint64_t> delete_(const Hash& hash) override;
  // Staged objects are young; otherwise the index store's own age-checked deletion of the
  // locator. Frees nothing until repacking. With min_age 0, the staged copy and the locator both
  // go; Deleted only when one of them went and no locator the index store could not remove stays.
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  // seal(durable), then the first background seal failure not yet reported, if any.
  Result<void> flush() override;
  // No I/O: what is staged from now on gets its locators in a later write, made durable only
  // after every locator of what was staged before (in this seal or an earlier one).
  Result<void> barrier() override;
  Result<std::uint64_t> remove_stale_temporaries(std::uint64_t min_age) override {
    VANTREL_TRY_ASSIGN(std::uint64_t from_data, data_->remove_stale_temporaries(min_age));
    VANTREL_TRY_ASSIGN(std::uint64_t from_index, index_->remove_stale_temporaries(min_age));
    return from_data + from_index;
  }
  Result<std::uint64_t> repack() override;
  Result<void> ping() override;
  // Members are read from the data store's packs.
  ReadCost read_cost() const override { return data_->read_cost(); }
  // A sealed member loses its locator (the index store sets it aside), unless it is
  // content-addressed and its bytes in the pack hash to its key. A staged copy is never damaged
  // and stays.
  Result<void> set_aside(const Hash& hash) override;

  // A staged copy, else straight from the member's range of its pack into dst.
  Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst) override;
  Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                     std::span<std::uint8_t> dst) override;

  // Test view of the staging area.
  std::size_t staged_count() const;
  std::uint64_t staged_bytes() const;

  // Tests only: runs in seal() once its turn has come, without the lock, before its packs are
  // written. Set before the store is shared.
  void set_turn_pause_for_testing(std::function<void()> pause) { turn_pause_ = std::move(pause); }

 private:
  PackStore(ContentStoreRef data, ContentStoreRef index, std::uint64_t target,
            std::size_t background_seals);

  struct Staged {
    Bytes bytes;
    Addressing addressing;
    std::uint64_t generation;  // which copy this is: a seal removes only the copy it sealed
    std::uint64_t epoch;       // barriers passed before it was staged
    std::uint64_t seal = 0;    // ticket of the seal holding this copy; 0: none
  };
  struct Pending {
    std::vector<Hash> order;
    std::unordered_map<Hash, Staged> staged;
    std::uint64_t staged_bytes = 0;
    std::uint64_t unsealed_bytes = 0;  // staged bytes no seal holds
    std::uint64_t next_generation = 0;
    std::uint64_t epoch = 0;
    bool epoch_used = false;  // something was staged in the current epoch

    // Seals (see the file comment).
    std::uint64_t next_ticket = 1;
    std::uint64_t turn = 1;                  // the ticket whose locators may be written now
    std::set<std::uint64_t> ended_early;     // ended tickets past the turn
    std::size_t background = 0;              // background seals started and not ended
    std::size_t waiting = 0;                 // seal() calls waiting for their turn
    std::uint64_t resume_ticket = 0;         // seals with a lower ticket give their members back
    std::optional<VantrelError> seal_error;  // the first background failure not yet reported
    pid_t pid = 0;                           // the process these seals belong to
  };
  struct Member {
    Hash key;
    Bytes bytes;
    Addressing addressing;
    std::uint64_t generation;
    std::uint64_t epoch;
  };
  // A member of a seal (its index in the snapshot) and its place in the pack written for it.
  struct Located {
    std::size_t member;
    PackLoc loc;
  };

  // The packs this handle's seals hold, from the write of each until its seal ends (locators
  // written, or the seal failed): repack deletes none of them, and a seal that is about to write
  // a pack repack is deleting waits for the deletion to end, then writes it afresh.
  class PackHolds {
   public:
    explicit PackHolds(PackStore& store) : store_(store) {}
    ~PackHolds() { release(); }
    PackHolds(const PackHolds&) = delete;
    PackHolds& operator=(const PackHolds&) = delete;
    void hold(const Hash& pack);
    void release();

   private:
    PackStore& store_;
    std::vector<Hash> packs_;
  };

  // Under pending_mu_. In a forked child, forgets the parent's seals: their members are unsealed.
  void adopt_locked();
  // Under pending_mu_. Gives every staged copy that no seal holds to the seal `ticket`.
  std::vector<Member> snapshot_locked(std::uint64_t ticket);
  // Under pending_mu_. The seal `ticket` ended: its turn passes on once every earlier one ended.
  void end_locked(std::uint64_t ticket);
  // Under pending_mu_. The members of a seal that wrote their locators leave staging (unless
  // replaced meanwhile); those of a seal that did not go back to staging, and every seal that
  // snapshotted before that must give its members back too.
  void settle_locked(const std::vector<Member>& members, std::uint64_t ticket, bool sealed);

  // Writes the packs of members, appending where each went to located and holding each in
  // holds. No lock.
  Result<void> write_packs(const std::vector<Member>& members, std::vector<Located>& located,
                           PackHolds& holds);
  // Writes one pack of members[begin, end), appending where each went to located.
  Result<void> write_pack(const std::vector<Member>& members, std::size_t begin, std::size_t end,
                          std::vector<Located>& located, PackHolds& holds);
  // The locators of a seal's members, one index-store batch per epoch, the earliest first. In the
  // seal's turn.
  Result<void> write_locators(const std::vector<Member>& members, std::vector<Located>& located);
  // Starts a background seal of what no seal holds, once fewer than background_seals_ run.
  Result<void> start_background_seal();
  // A background seal, on the store's own threads.
  void run_background(std::uint64_t ticket, const std::vector<Member>& members);
  // Flushes the data store, then the index store. In a turn.
  Result<void> sync_inner();
  Addressing addressing_of(const Hash& key, const Bytes& data) const;
  std::optional<Bytes> staged_copy(const Hash& key) const;
  // Drops the staged copy of hash; its size, none when none was staged.
  std::optional<std::uint64_t> unstage(const Hash& hash);
  // Whether the key's locator can be read and leads to a pack that can be read past the
  // member's end (the next member or the pack's index lies there), never reading the member's
  // bytes. A pack this handle wrote or found whole within kReuseMarginSecs answers from memory;
  // any other is asked once for its size (one request for all its members), or, from a data
  // store that cannot tell sizes, read one byte past the member. A locator that is absent,
  // cannot be read or does not decode, or a pack that is gone, cannot be opened or is too short,
  // answers false (a gone or short pack once the locator, read again, names no other pack: a
  // repack may have moved the member meanwhile); only cancellation and the failures of a store
  // that cannot be reached are errors.
  Result<bool> member_served(const Hash& key);
  // member_served for the member at loc, as one reading of its locator found it.
  Result<bool> located_served(const Hash& key, const PackLoc& loc);
  // Packs known whole lately (see member_served): pack holds at least `holds` bytes as of now.
  void note_pack(const Hash& pack, std::uint64_t holds);
  void forget_pack(const Hash& pack);
  // Whether pack was known within kReuseMarginSecs to hold at least `end` bytes.
  bool pack_holds(const Hash& pack, std::uint64_t end);

  // The walk of do_repack over the packs; marked tells whether it marked a collection under way
  // in the data store (do_repack then marks it done, whatever the outcome).
  Result<std::uint64_t> walk_packs(bool owner, bool& marked);
  // What seals of this handle wrote: each member's pack, until a settle of the member (or
  // kSealedKeptSecs).
  void note_sealed(const std::vector<Member>& members, const std::vector<Located>& located);
  // The same for a member this handle found served from pack (a dedup hit, a reuse).
  void note_named(const Hash& key, const Hash& pack);

  // A pack a repack has judged dead (or rewritten), with its members, awaiting its deletion.
  struct Doomed {
    Hash pack;
    std::vector<PackMember> members;
  };
  // Repacking: deletes each pack of the batch unless a seal of this handle holds it or a locator
  // names it now (one index read per member), the whole batch declared first (one declaration,
  // so the data store waits once for deletions given up on, not once a pack) and each through the
  // data store's age-checked deletion (a copy written again since is young and stays). What the
  // deletions freed.
  Result<std::uint64_t> delete_packs(const std::vector<Doomed>& batch);

  const ContentStoreRef data_;
  const ContentStoreRef index_;
  const std::uint64_t target_;
  const std::size_t background_seals_;

  mutable std::mutex pending_mu_;
  Pending pending_;
  // Signalled (under pending_mu_) when a seal ends.
  std::condition_variable seals_cv_;
  std::function<void()> turn_pause_;

  // Guarded by the turn: locators were written that the inner stores may not have made durable
  // yet, the latest of them staged in epoch unsynced_epoch_.
  bool unsynced_ = false;
  std::uint64_t unsynced_epoch_ = 0;

  // PackHolds and delete_packs: how many seals hold each pack, and the packs being deleted.
  std::mutex packs_mu_;
  std::condition_variable packs_cv_;  // a deletion ended
  std::unordered_map<Hash, std::size_t> held_packs_;
  std::unordered_set<Hash> deleting_packs_;

  // Packs known whole lately: what each holds and since when (wall-clock seconds). A repack
  // through this handle and a set-aside of a member forget the pack; damage done behind its back
  // is seen once the entry is older than kReuseMarginSecs.
  struct PackSeen {
    std::uint64_t holds;
    std::int64_t secs;
  };
  std::mutex seen_mu_;
  std::unordered_map<Hash, PackSeen> seen_;  // guarded by seen_mu_
  std::size_t seen_prune_at_ = 1024;         // guarded by seen_mu_

  // Members sealed, or found served, by this handle and not settled since: the pack each went
  // into or was found in (see settle).
  static constexpr std::uint64_t kSealedKeptSecs = 600;
  struct SealedMember {
    Hash pack;
    std::int64_t secs;
  };
  std::mutex sealed_mu_;
  std::unordered_map<Hash, SealedMember> sealed_;  // guarded by sealed_mu_
  std::size_t sealed_prune_at_ = 4096;             // guarded by sealed_mu_

  // The background seals' threads, started on demand (null without background seals). Last: it
  // goes first, once no seal runs.
  std::unique_ptr<rt::Pool> seal_pool_;
};

}  // namespace vantrel::content
