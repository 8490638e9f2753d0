// ContentStore: the one interface through which the system keeps bytes — chunks and manifests of
// file bodies, versioning objects, small named meta slots and write-once sidecars — plus the
// maintenance operations that garbage collection and repacking need.
//
// Ownership and threads. Stores are shared by std::shared_ptr (`ContentStoreRef`): the engine,
// versioning, garbage collection and every wrapping store (verifying, pack, tiered, encrypted)
// hold the store beneath them through such a handle, and a call through the handle reaches the
// designated store's operation unchanged — the pointer adds no locking, caching, retrying or error
// mapping. Every operation may run concurrently with any other on the same store, from any worker
// thread; each implementation guards its own state. Operations are synchronous: they block the
// calling worker thread on disk or network I/O (bodies run on the runtime's worker pool, which
// grows on demand). Bytes passed in are only read during the call, or kept by reference count;
// bytes returned belong to the caller.
//
// Objects are immutable byte strings under a `Hash` address, stored either content-addressed
// (`put`: the address is the BLAKE3 digest) or keyed (`put_keyed`, `replace_keyed`: the caller
// chooses it); both share one address space. Ages are whole seconds since an object was last
// written or refreshed; a refresh (`touch`, or a put of present content) is skipped while the
// object is younger than kRefreshSecs, which is why garbage collection's grace period must be 0 or
// at least that long. A fetched object is returned whole as Bytes, so a caller that knows the
// expected length (a manifest entry) compares it with size() itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::content {

// Objects younger than this many seconds are not refreshed by touch or by a put of present bytes.
inline constexpr std::uint64_t kRefreshSecs = 60;

// What reuse promises a write about to name an object: it was dated less than this many seconds
// ago. A collection judges age as of its mark's start and accepts no grace under kRefreshSecs, so
// an object dated within this margin when a write commits cannot be swept by a collection whose
// mark began before that commit, as long as the commit follows the reuse within the difference
// (40 s; the slack also covers whole-second ages and the object store's clock offset).
inline constexpr std::uint64_t kReuseMarginSecs = 20;

// One entry of list_with_age: an address and its age in seconds, none when it cannot be told.
using AgedHash = std::pair<Hash, std::optional<std::uint64_t>>;

// One object of replace_keyed_many: its key and its bytes.
using KeyedBytes = std::pair<Hash, Bytes>;

// What an age-checked deletion (sweep_if_older_than) did with an object.
struct Swept {
  enum class Outcome : std::uint8_t {
    Deleted,  // freed holds the bytes freed
    Young,    // kept: younger than the minimum age, or absent
    Undated,  // kept: the store could not tell its age when it came to delete it
  };
  Outcome outcome = Outcome::Young;
  std::uint64_t freed = 0;
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // 0. Stores data under its BLAKE3 digest and returns the digest. Present bytes are not stored
  //    again; only their age is refreshed (subject to kRefreshSecs).
  virtual Result<Hash> put(const Bytes& data) = 0;
  // 1. Stores data under key unless something is stored there already (then only the refresh).
  //    The key need not be the digest of data.
  virtual Result<void> put_keyed(const Hash& key, const Bytes& data) = 0;
  // 1a. put_keyed for a key under which only these bytes are ever stored (one derived from their
  //     content address): something of another size under the key is no copy of them but a
  //     file cut short or otherwise damaged, and is replaced. Default: put_keyed.
  virtual Result<void> put_keyed_exact(const Hash& key, const Bytes& data);
  // 2. Stores data under key, replacing whatever was there.
  virtual Result<void> replace_keyed(const Hash& key, const Bytes& data) = 0;
  // 3. Writes the meta slot `name` (see validate_slot_name), replacing its value.
  virtual Result<void> put_meta(std::string_view name, const Bytes& data) = 0;
  // 4. The meta slot's value; none when it was never written.
  virtual Result<std::optional<Bytes>> get_meta(std::string_view name) = 0;
  // 5. The whole object; ContentMissing (the hash's hex text) when the address holds nothing.
  virtual Result<Bytes> get(const Hash& hash) = 0;
  // 6. Bytes [min(offset, n), min(start + length, n)) of the object of size n, the addition
  //    saturating; empty when the range is empty; ContentMissing as for get.
  virtual Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) = 0;
  // 7. Whether the address holds an object.
  virtual Result<bool> has(const Hash& hash) = 0;
  // 8. Every address holding an object, in the store's own order; never meta slots, sidecars or
  //    temporaries.
  virtual Result<std::vector<Hash>> list() = 0;
  // 9. The same addresses, each with its age.
  virtual Result<std::vector<AgedHash>> list_with_age() = 0;
  // 10. Refreshes the object's age (subject to kRefreshSecs); an absent object is not an error.
  virtual Result<void> touch(const Hash& hash) = 0;
  // 11. The sidecar's bytes; none when it does not exist.
  virtual Result<std::optional<Bytes>> get_sidecar(std::string_view name) = 0;
  // 12. Creates the sidecar unless it exists (first writer wins) and returns what it holds
  //     afterwards: data when this call created it, the earlier writer's bytes otherwise.
  virtual Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) = 0;
  // 13. Removes the object; the bytes freed, 0 when the address held nothing.
  virtual Result<std::uint64_t> delete_(const Hash& hash) = 0;
  // 14. The object's stored size. Default: none, without asking anything.
  virtual Result<std::optional<std::uint64_t>> size_of(const Hash& hash);
  // 15. Deletes the object only when it is at least min_age seconds old; none when kept. It is
  //     sweep_if_older_than without the reason an object was kept.
  Result<std::optional<std::uint64_t>> delete_if_older_than(const Hash& hash,
                                                            std::uint64_t min_age);
  // 16. The object's age; none when it cannot be told or the object is absent.
  virtual Result<std::optional<std::uint64_t>> age_of(const Hash& hash) = 0;
  // 17. Makes every accepted put durable. Default: nothing to do.
  virtual Result<void> flush();
  // 18. Reorganises stored content; the bytes reclaimed. Default: 0.
  virtual Result<std::uint64_t> repack();
  // 19. Succeeds when the store is reachable, else fails with the store's error.
  virtual Result<void> ping() = 0;

  // Ordering of puts. Makes every put accepted so far durable before any later put can become
  // visible: the engine calls it between a body's chunks and its manifest, so that no manifest
  // ever names a chunk a crash could take away. Default: flush(). A store whose later puts become
  // visible only together with the earlier ones (a sealed pack) does nothing here.
  virtual Result<void> barrier();

  // replace_keyed of every entry, durable when the call returns, or, in a store that holds puts
  // until its flush, at its next flush; a store that can make several writes durable at once (one
  // sync for all) does. Entries of one call may become durable in any order among themselves. On
  // an error, entries before the failing one may stay written. Default: replace_keyed of each in
  // turn, stopping at the first error.
  virtual Result<void> replace_keyed_many(std::span<const KeyedBytes> entries);

  // 20. Takes the object out of service after a read found it damaged, so that the next put of
  //     the same bytes stores them again: it leaves `has`, `list` and `list_with_age`. Stores
  //     that can keep the damaged bytes for inspection move them aside; a store that can tell the
  //     object is intact after all (it hashes to its content address) keeps it. An absent object
  //     is not an error. Default: delete_.
  virtual Result<void> set_aside(const Hash& hash);

  // The age-checked deletion behind delete_if_older_than, saying why an object was kept (garbage
  // collection counts the objects it could not date apart from the young ones). Default: with
  // min_age 0 delete at once; otherwise age_of, then delete when old enough, an age of none
  // counting as Young (the object may be gone). The two steps are separate, so a refresh landing
  // between them does not prevent the deletion.
  virtual Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age);

  // Removes what killed writers left behind (temporaries that never became objects) once it is
  // at least min_age seconds old; the number removed. Layers pass it to the stores below them.
  // Default: nothing to remove.
  virtual Result<std::uint64_t> remove_stale_temporaries(std::uint64_t min_age);

  // ---- Reads into the caller's storage ------------------------------------------------------
  //
  // The same objects as get and get_range, written straight into memory the caller owns (the
  // buffer a body is assembled in), so a read need not allocate and copy each piece again.
  // Each store that wraps another keeps its own rules on the way (verification, staging).

  // The whole object written into dst when it is exactly dst.size() bytes long; the object's size
  // either way (dst holds nothing useful when it differs). ContentMissing as for get. Default:
  // get, then a copy.
  virtual Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst);
  // The bytes get_range(hash, offset, dst.size()) answers, written to the front of dst; their
  // count. Default: get_range, then a copy.
  virtual Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                             std::span<std::uint8_t> dst);

  // 21. Takes an object back into use without its bytes (a body about to name chunks that were
  //     put a while ago, or that a put found present and left as it was): makes sure it was
  //     dated less than kReuseMarginSecs ago, re-dating an older one whatever its age, where
  //     touch and a put of present bytes leave an object younger than kRefreshSecs as it is. A
  //     younger object is left alone (a store that dated it itself lately may answer without
  //     asking storage). False when the address holds nothing the store could serve (the caller
  //     puts the bytes again or fails). A store whose sweep deletes under a guard (an age check
  //     and the deletion as one step) re-dates under that guard: after a true answer no sweep
  //     removes the object before its age reaches the grace. Default: has, then touch (no guard,
  //     and the kRefreshSecs floor applies).
  virtual Result<bool> reuse(const Hash& hash);
  // 22. reuse of an object whose bytes the caller holds (content-addressed, what it would put
  //     again were the object gone): a store that re-dates an object by writing it writes these
  //     instead of reading it back, and a store that can tell an object file's size from the
  //     bytes answers false for one of another size. Default: reuse.
  virtual Result<bool> reuse_with(const Hash& hash, const Bytes& bytes);
  // 25. reuse of an object the caller is about to read (a manifest whose chunks it takes back
  //     next), and then its bytes as get gives them; none where reuse answers false or the object
  //     is gone by the read. A store that can re-date and read through one opening of the object
  //     does so. Default: reuse, then get.
  virtual Result<std::optional<Bytes>> reuse_and_get(const Hash& hash);
  // 27. Whether this value knows, without asking storage, that the address holds an object: it
  //     put, re-dated or found the object itself, deleted or set aside nothing there since, and
  //     no collection it learnt of (see_collections) ran since or is under way. False when it
  //     cannot tell. For a caller that needs an object a reached record names to be there, not
  //     dated (the record keeps it from a collection): what it cannot tell it asks with reuse,
  //     which notes the answer, so a value asks storage about such an object about once.
  //     Default: false.
  virtual bool known_held(const Hash& hash);
  // 28. Run by a call before it trusts known_held for objects it did not put in that call: one
  //     read of what a deletion or a set-aside through any value over the same storage wrote
  //     before removing its object. When one ran since this value last read it, known_held
  //     answers nothing from what was noted before. A store whose known_held asks storage, or
  //     that never answers it true, needs nothing. A wrapping store passes it to the store whose
  //     notes its known_held answers from. Default: nothing.
  virtual Result<void> see_removals();

  // 23. Run by a collection before it deletes its first object (done false) and once it is done
  //     (done true): tells every other value over the same storage, in this process or another,
  //     that what it noted of objects' dates may no longer hold (see see_collections). A store
  //     that answers reuse from nothing it noted needs nothing. A wrapping store passes it to the
  //     store whose objects a sweep through it deletes. Default: nothing.
  virtual Result<void> mark_collection(bool done);
  // 24. Run once by a call, before it takes back into use objects it did not put itself in that
  //     call (a put in the call dated them afresh): one read of what mark_collection wrote. When a
  //     collection ran since this value last read it, reuse answers nothing from dates noted
  //     before; while one is under way, nothing from any date noted. Default: nothing.
  virtual Result<void> see_collections();

  // 25. Run by a collection before it sweeps `next` (the objects it is about to hand to
  //     sweep_if_older_than, one batch after another, after mark_collection(false)): where the age
  //     check and the deletion are separate requests, the store declares them in storage first, so
  //     that a call that dated one of them meanwhile can tell (see settle). Default: nothing.
  virtual Result<void> declare_sweep(std::span<const Hash> next);
  // 26. Run by a call once its requests about hashes are over and before it reports success for
  //     naming them: makes sure no collection deletes one of them after a request of the call
  //     dated it or found it present, waiting for a collection under way to pass the ones it
  //     declared. Returns the indices, ascending, of those the store no longer holds (a
  //     collection took them before the call dated them, or between its age check and the call's
  //     request): the caller puts them again and settles again, or fails. While no collection
  //     runs it costs one read of the collection marker. Default (a store whose sweep checks the
  //     age and deletes under one guard): none gone, without asking anything.
  virtual Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes);

  // True when every whole object this store hands back (get, get_into) was checked against its
  // address on the way, so a caller may keep it as verified. Default: false.
  virtual bool verifies_reads() const { return false; }

  // What a read of one object costs, as a class: a walk that may read an object from either of
  // two stores holding the same bytes reads the near one first. Default: Near.
  enum class ReadCost : std::uint8_t {
    Near,  // a disk or this process's memory
    Far,   // a request across the network (an object service)
  };
  virtual ReadCost read_cost() const { return ReadCost::Near; }
};

using ContentStoreRef = std::shared_ptr<ContentStore>;

// Meta slot names: 1 to 64 bytes of a-z, 0-9, '.', '_', '-', and not "." or "..". Otherwise
// InvalidArgument "invalid content-store slot name: {:?}".
Result<void> validate_slot_name(std::string_view name);

// The sidecar names every store refuses: empty, or holding '/' or NUL. InvalidPath
// "invalid sidecar name: {:?}". (The local store refuses more; see sidecar_file.)
Result<void> validate_sidecar_name(std::string_view name);

// The text of a sidecar-name refusal, for stores with stricter rules.
VantrelError invalid_sidecar_name(std::string_view name);

// The [start, end) bounds that get_range takes from an object of size n.
std::pair<std::uint64_t, std::uint64_t> clamp_range(std::uint64_t n, std::uint64_t offset,
                                                    std::uint64_t length);

// The get_range slice of a whole object: a view sharing its storage, or empty Bytes.
Bytes slice_range(const Bytes& whole, std::uint64_t offset, std::uint64_t length);

}  // namespace vantrel::content
