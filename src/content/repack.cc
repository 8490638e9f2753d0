// Repacking: gives back the space of deleted pack members. Seals what is staged, maps every
// locator of the index store to its pack, then walks the data store: a pack with no referenced
// member is deleted, a fully referenced one is left alone, and a partly referenced one has its
// referenced members staged again, sealed into a fresh pack, and is then deleted.
//
// Several pack stores may share one data store, each with its own index store; a pack that this
// index does not reference may be another index's live pack. So a pack is deleted (or rewritten,
// which ends in its deletion) only when this index owns the data store (its "packowner" claim
// landed there first) and the pack is at least kRepackGraceSecs old, which also spares packs that
// other callers sealed after the locators were read. The age alone cannot tell a pack sealed
// again: a pack's key is the digest of its bytes, so members written again in the same order
// during a run make the same pack under the same key, and the age read may be that of the copy
// the run judged dead. So, at the moment of deletion, a pack that a seal of this handle holds or
// that a locator names stays (delete_packs), and the deletion goes through the data store's
// age-checked sweep, declared first under the data store's collection marker, as a collection's
// is: a seal of another handle or process that writes a copy meanwhile is young there, or the
// call it serves finds the pack declared when it settles, waits for the run to pass it and seals
// it again if it went (PackStore::settle). Fs::repack runs it under the collection lease.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "content/pack_store.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/runtime/cancel.h"

namespace vantrel::content {

namespace {

constexpr std::string_view kPackOwner = "packowner";

// Packs declared for deletion at once, as a collection's sweep batches objects: a call that sealed
// a copy of one of them waits for the whole batch.
constexpr std::size_t kDeleteBatch = 100;

std::atomic<std::uint64_t> g_identity_counter{0};

void put_u64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Restage {
  Hash key;
  Bytes bytes;
  Addressing addressing;
};

}  // namespace

Hash PackStore::index_identity() {
  // 16 bytes of nanoseconds (u128 LE), 4 of pid (u32 LE), 8 of counter (u64 LE).
  std::uint8_t material[16 + 4 + 8] = {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  put_u64le(material, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);  // the high half stays 0
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i)
    material[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  put_u64le(material + 20, g_identity_counter.fetch_add(1, std::memory_order_relaxed));
  return Hash::of(std::span<const std::uint8_t>(material, sizeof material));
}

bool PackStore::owns_data_store() {
  // An error of either claim leaves ownership unproven, and an unproven owner deletes nothing.
  const Hash fresh = index_identity();
  Result<Bytes> claim = index_->put_sidecar_if_absent(kPackOwner, Bytes::copy_of(fresh.bytes()));
  if (!claim.ok()) return false;
  Result<Bytes> owner = data_->put_sidecar_if_absent(kPackOwner, *claim);
  return owner.ok() && *owner == *claim;
}

Result<std::uint64_t> PackStore::repack() {
  VANTREL_TRY(seal(/*durable=*/true));
  return do_repack();
}

Result<std::uint64_t> PackStore::do_repack() {
  const bool owner = owns_data_store();
  // The data store's collection marker says "under way" from before the first pack is judged for
  // deletion until the last deletion can no longer land: calls that sealed a copy of a pack
  // meanwhile settle it there (see settle).
  bool marked = false;
  Result<std::uint64_t> reclaimed = walk_packs(owner, marked);
  if (marked) {
    Result<void> done = data_->mark_collection(true);
    if (!done.ok() && reclaimed.ok()) return std::move(done).error();
  }
  return reclaimed;
}

Result<std::uint64_t> PackStore::walk_packs(bool owner, bool& marked) {
  // pack -> (member key -> addressing), from this index's own locators (staging excluded).
  std::unordered_map<Hash, std::unordered_map<Hash, Addressing>> live;
  {
    VANTREL_TRY_ASSIGN(const std::vector<Hash> keys, index_->list());
    for (const Hash& key : keys) {
      VANTREL_TRY_ASSIGN(const std::optional<PackLoc> loc, locate(key));
      if (loc) live[loc->pack][key] = loc->addressing;
    }
  }

  // Whether p may be deleted now: owned, and old enough that no run can still be sealing it.
  auto deletable = [&](const Hash& p) -> Result<bool> {
    if (!owner) return false;
    VANTREL_TRY_ASSIGN(const std::optional<std::uint64_t> age, data_->age_of(p));
    return age.has_value() && *age >= kRepackGraceSecs;
  };

  std::uint64_t reclaimed = 0;
  // Dead and rewritten packs are deleted a batch at a time, beside the walk.
  std::vector<Doomed> doomed;
  auto delete_doomed = [&]() -> Result<void> {
    if (doomed.empty()) return ok();
    VANTREL_TRY_ASSIGN(const std::uint64_t freed, delete_packs(doomed));
    reclaimed += freed;
    doomed.clear();
    return ok();
  };
  VANTREL_TRY_ASSIGN(const std::vector<Hash> packs, data_->list());
  for (const Hash& p : packs) {
    if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
    std::vector<PackMember> members;
    Bytes whole;
    {
      VANTREL_TRY_ASSIGN(whole, data_->get(p));
      VANTREL_TRY_ASSIGN(members, parse_trailer(whole.span()));
    }
    std::unordered_map<Hash, Addressing> referenced;
    if (auto node = live.extract(p)) referenced = std::move(node.mapped());

    if (referenced.size() >= members.size() && !members.empty()) continue;  // fully live

    if (!owner) {
      if (referenced.empty()) {
        log::warn(
            "not reclaiming a pack with no live chunks: this data store is claimed by a "
            "different pack index, so the pack may belong to another node rather than being "
            "garbage",
            {{"pack", p.to_hex()}, {"members", std::uint64_t{members.size()}}});
      } else {
        log::warn(
            "not rewriting a partly live pack: this data store is claimed by a different pack "
            "index, so its other chunks may belong to another node",
            {{"pack", p.to_hex()},
             {"members", std::uint64_t{members.size()}},
             {"live", std::uint64_t{referenced.size()}}});
      }
      continue;
    }
    VANTREL_TRY_ASSIGN(const bool old_enough, deletable(p));
    if (!old_enough) continue;  // a later run decides
    if (!marked) {
      VANTREL_TRY(data_->mark_collection(false));
      marked = true;
    }

    if (!referenced.empty()) {
      std::vector<Restage> restage;
      bool leave = false;
      for (const PackMember& m : members) {
        auto it = referenced.find(m.key);
        if (it == referenced.end()) continue;
        Bytes bytes = whole.slice(m.offset, m.len);
        if (it->second != Addressing::Keyed) {
          const Hash got = Hash::of(bytes.span());
          if (got != m.key) {
            if (it->second == Addressing::Unknown) {
              log::warn(
                  "leaving a pack unrepacked: a v1 index entry's bytes do not hash to its key, "
                  "which is either corruption or a value written by a transforming layer before "
                  "the addressing flag existed",
                  {{"pack", p.to_hex()}, {"chunk", m.key.to_hex()}});
              leave = true;
              break;
            }
            return VantrelError::Corrupt(
                fmt("pack {} chunk {} failed its integrity check during repack (got {})",
                    p.to_hex(), m.key.to_hex(), got.to_hex()));
          }
        }
        restage.push_back(Restage{m.key, std::move(bytes), it->second});
      }
      if (leave) continue;
      for (const Restage& r : restage) {
        // A version-1 member that passed the check is content-addressed from now on.
        const Addressing a =
            r.addressing == Addressing::Keyed ? Addressing::Keyed : Addressing::Content;
        VANTREL_TRY(stage(r.key, r.bytes, StageMode::StagedOnly, a));
      }
      VANTREL_TRY(seal(/*durable=*/true));
    }
    doomed.push_back(Doomed{p, std::move(members)});
    if (doomed.size() >= kDeleteBatch) VANTREL_TRY(delete_doomed());
  }
  VANTREL_TRY(delete_doomed());
  return reclaimed;
}

Result<std::uint64_t> PackStore::delete_packs(const std::vector<Doomed>& batch) {
  std::vector<const Doomed*> judged;
  std::vector<Hash> keys;
  {
    std::lock_guard lk(packs_mu_);
    for (const Doomed& d : batch) {
      if (held_packs_.count(d.pack) != 0 || !deleting_packs_.insert(d.pack).second) continue;
      judged.push_back(&d);
      keys.push_back(d.pack);
    }
  }
  // From here a seal about to write one of them waits, so the locators read below are all that
  // can name it; each is let go once its deletion is over.
  struct Ended {
    PackStore& store;
    std::vector<Hash>& left;
    ~Ended() {
      {
        std::lock_guard lk(store.packs_mu_);
        for (const Hash& p : left)
          store.deleting_packs_.erase(p);
      }
      store.packs_cv_.notify_all();
    }
  };
  std::vector<Hash> left = keys;
  Ended ended{*this, left};
  auto let_go = [&](const Hash& p) {
    {
      std::lock_guard lk(packs_mu_);
      deleting_packs_.erase(p);
    }
    std::erase(left, p);
    packs_cv_.notify_all();
  };
  if (judged.empty()) return std::uint64_t{0};
  // Declared before their locators are read: a call whose seal wrote a copy of one of them after
  // the reads below finds the declaration when it settles the pack, waits for the batch to pass,
  // and puts the pack again if it went.
  VANTREL_TRY(data_->declare_sweep(keys));
  std::uint64_t freed = 0;
  for (const Doomed* d : judged) {
    const Hash& p = d->pack;
    // A pack's key covers its members' keys, so only their locators can name it.
    bool named = false;
    for (const PackMember& m : d->members) {
      VANTREL_TRY_ASSIGN(const std::optional<PackLoc> loc, locate(m.key));
      if (loc && loc->pack == p) {
        named = true;
        break;
      }
    }
    if (named) {  // else a later run decides
      let_go(p);
      continue;
    }
    // A run that could not keep its hold on the store (see Fs::repack) deletes nothing more.
    if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
    forget_pack(p);
    // Judged again by its age as the deletion is made: a copy sealed since is young and stays.
    VANTREL_TRY_ASSIGN(const Swept swept, data_->sweep_if_older_than(p, kRepackGraceSecs));
    if (swept.outcome == Swept::Outcome::Deleted) freed += swept.freed;
    let_go(p);
  }
  return freed;
}

}  // namespace vantrel::content
