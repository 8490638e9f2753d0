// Taking a commit's closure back into use before a call makes it reachable (see take_back.h).
#include "versioning/take_back.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/clock.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/util.h"
#include "versioning/commit_object.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning {

using engine::detail::checkpoint;
using engine::detail::each_in_order;

namespace {

// What a confirmation inside the transaction, right before its commit, dates again when anything
// is too old to land as it is (see kLandWithinSecs): what was dated this long ago or more. The
// commit follows its requests at once, well inside the 40 s a commit may follow a reuse by
// (content::kReuseMarginSecs).
constexpr std::int64_t kConfirmAtCommitSecs = 25;

// How long ago everything taken back may have been dated for a transaction to commit naming it
// without asking the store again: the commit follows this judgement at once (no request between),
// and the 40 s a commit may follow a reuse by keeps 5 s for whole-second ages and the commit's
// own statement.
constexpr std::int64_t kLandWithinSecs = 35;

// How many rounds a confirmation goes over what aged while the one before ran.
constexpr int kConfirmRounds = 3;

// When an object a walk met without asking the store (see TakeBack::date_at_confirm) counts as
// last dated: long enough ago for every confirmation to date it.
constexpr std::int64_t kUndated = std::numeric_limits<std::int64_t>::min() / 4;

// fn(0) .. fn(n - 1) on the io pool, in order, a batch of consecutive indices per task: a record
// may name hundreds of thousands of objects, and one task each would cost a thread hand-off per
// object, more than a cheap store's answer. Batches stay small enough that at least a few times
// the fetch concurrency of them run, so a store that answers over the network is asked as many
// at a time as before.
template <class T, class F>
Result<std::vector<T>> batched(std::size_t n, F fn) {
  const std::size_t limit = engine::fetch_concurrency();
  const std::size_t per = std::clamp<std::size_t>(n / (limit * 4), 1, 256);
  VANTREL_TRY_ASSIGN(std::vector<std::vector<T>> parts,
                     each_in_order<std::vector<T>>(
                         (n + per - 1) / per, limit, [=](std::size_t b) -> Result<std::vector<T>> {
                           std::vector<T> out;
                           for (std::size_t i = b * per; i < std::min(n, b * per + per); ++i) {
                             VANTREL_TRY(checkpoint());
                             VANTREL_TRY_ASSIGN(T value, fn(i));
                             out.push_back(std::move(value));
                           }
                           return out;
                         }));
  std::vector<T> all;
  all.reserve(n);
  for (std::vector<T>& part : parts)
    for (T& value : part)
      all.push_back(std::move(value));
  return all;
}

}  // namespace

TakeBack::TakeBack(const Fs& fs, std::string_view road) : fs_(fs), road_(road) {
  // Read at the call's start, before it puts anything: what the call puts and notes itself then
  // stands, and what the store noted before is dropped when another handle collected since.
  Result<void> seen = fs_.content->see_collections();
  if (!seen.ok()) unseen_ = std::move(seen).error();
}

bool TakeBack::known_held(const Hash& hash) {
  // Read when first needed, not at the call's start: a call that reuses nothing the store only
  // noted pays no request for it.
  if (!removals_read_) {
    removals_read_ = true;
    removals_seen_ = fs_.content->see_removals().ok();
  }
  return removals_seen_ && fs_.content->known_held(hash);
}

Result<void> TakeBack::add(const Hash& commit) {
  VANTREL_TRY(walk({{commit, Kind::Commit, {}, true}}, nullptr));
  return {};
}

Result<void> TakeBack::add_tree(const Hash& tree, std::vector<Hash> bases) {
  VANTREL_TRY(walk({{tree, Kind::Tree, std::move(bases), true}}, nullptr));
  return {};
}

Result<TakeBack::Walk> TakeBack::add_from(const Hash& commit, const Fs& source) {
  return walk({{commit, Kind::Commit, {}, true}}, &source);
}

void TakeBack::stored(const Hash& hash) {
  keep(hash, fs_.clock->now_secs());
}

void TakeBack::put_at(const Hash& hash, std::int64_t at) {
  auto [it, added] = put_at_.try_emplace(hash, at);
  if (!added) it->second = std::max(it->second, at);
}

void TakeBack::have(const Hash& hash, const Bytes& bytes) {
  if (in_hand_bytes_ + bytes.size() > kInHandBytes) return;
  if (in_hand_.try_emplace(hash, bytes).second) in_hand_bytes_ += bytes.size();
}

std::vector<Hash> TakeBack::not_kept(std::span<const Hash> hashes) const {
  std::vector<Hash> out;
  std::unordered_set<Hash> seen;
  for (const Hash& h : hashes)
    if (!kept_set_.contains(h) && seen.insert(h).second) out.push_back(h);
  return out;
}

void TakeBack::keep(const Hash& hash, std::int64_t at, const std::optional<Hash>& body) {
  if (kept_set_.insert(hash).second) kept_.push_back({hash, at, false, false, body});
  settled_ = false;
}

std::vector<Hash> TakeBack::bodies_to_confirm() const {
  std::vector<Hash> out;
  if (!named_bodies_) return out;
  const std::int64_t now = fs_.clock->now_secs();
  std::unordered_set<Hash> seen;
  for (const Kept& k : kept_)
    if (named_body(k) && now - k.at >= kLandWithinSecs && seen.insert(*k.body).second)
      out.push_back(*k.body);
  return out;
}

void TakeBack::not_named(std::span<const Hash> bodies) {
  unnamed_.insert(bodies.begin(), bodies.end());
}

Result<std::vector<Hash>> TakeBack::take(std::span<const Hash> hashes) {
  if (unseen_) return *unseen_;
  std::vector<Hash> ask = not_kept(hashes);
  if (ask.empty()) return ask;
  const std::int64_t asked_at = fs_.clock->now_secs();
  const content::ContentStoreRef store = fs_.content;
  const std::vector<Hash>* asked = &ask;
  VANTREL_TRY_ASSIGN(const std::vector<std::uint8_t> served,
                     batched<std::uint8_t>(ask.size(), [=](std::size_t i) -> Result<std::uint8_t> {
                       VANTREL_TRY_ASSIGN(const bool held, store->reuse((*asked)[i]));
                       return static_cast<std::uint8_t>(held);
                     }));
  for (std::size_t i = 0; i < ask.size(); ++i) {
    if (served[i] == 0) {
      return VantrelError::ContentMissing(
          fmt("{} (collected before the {} naming it committed)", ask[i].to_hex(), road_));
    }
  }
  for (const Hash& h : ask)
    keep(h, asked_at);
  return ask;
}

Result<void> TakeBack::add_objects(std::span<const Hash> objects) {
  VANTREL_TRY(take(objects));
  return {};
}

Result<void> TakeBack::add_bodies(std::span<const Hash> manifests) {
  if (unseen_) return *unseen_;
  // A slice at a time, so what is held of manifests and their chunks' addresses stays the same
  // whatever the number of bodies (what was taken back is kept for confirm in any case).
  constexpr std::size_t kSlice = 4096;
  const content::ContentStoreRef store = fs_.content;
  for (std::size_t from = 0; from < manifests.size(); from += kSlice) {
    // A manifest taken back already had its chunks taken back with it.
    const std::vector<Hash> ask =
        not_kept(manifests.subspan(from, std::min(kSlice, manifests.size() - from)));
    if (ask.empty()) continue;
    const std::int64_t asked_at = fs_.clock->now_secs();
    // Each manifest is taken back and read at once: the store opens it once for both.
    const std::vector<Hash>* asked = &ask;
    VANTREL_TRY_ASSIGN(std::vector<std::optional<Bytes>> read,
                       batched<std::optional<Bytes>>(
                           ask.size(), [=](std::size_t i) -> Result<std::optional<Bytes>> {
                             return store->reuse_and_get((*asked)[i]);
                           }));
    std::vector<Hash> chunks;
    for (std::size_t i = 0; i < ask.size(); ++i) {
      if (!read[i]) {
        return VantrelError::ContentMissing(
            fmt("{} (collected before the {} naming it committed)", ask[i].to_hex(), road_));
      }
      VANTREL_TRY_ASSIGN(const Manifest m, Manifest::decode(*read[i]));
      read[i].reset();
      for (const ChunkRef& c : m.chunks)
        chunks.push_back(c.hash);
    }
    for (const Hash& h : ask)
      keep(h, asked_at);
    VANTREL_TRY(take(chunks));
  }
  return {};
}

Result<void> TakeBack::confirm() {
  // Before the transaction, which on SQLite holds every writer of the file: whatever the store is
  // asked, it is asked here, so that the one inside asks nothing. First what is too old to land
  // with (dated kConfirmAtCommitSecs or more ago: a long walk's or copy's first objects) or was
  // never dated, and not confirmed yet, once: the walk's or the put's own dating stands as the
  // confirmation of what is still young enough (on an object store each dating costs a request
  // an object), a later confirmation passes what an earlier one dated, and asking the first
  // batches of a long one again would only restart the race with the last ones. Then what that
  // left too old to land with (a long confirmation's own first batches, what aged while it ran),
  // oldest first, round after round: each round leaves everything younger than
  // kConfirmAtCommitSecs unless it ran that long itself, and then another would only leave its
  // own first batches as old again.
  VANTREL_TRY(date_again(kConfirmAtCommitSecs, true));
  round_fits_ = true;
  for (int round = 0; round < kConfirmRounds && !fresh(kConfirmAtCommitSecs); ++round) {
    const std::int64_t began = fs_.clock->now_secs();
    VANTREL_TRY_ASSIGN(const std::size_t asked, date_again(kConfirmAtCommitSecs, false));
    const std::int64_t took = fs_.clock->now_secs() - began;
    if (took >= kLandWithinSecs) round_fits_ = false;
    if (asked == 0 || took >= kConfirmAtCommitSecs) break;
  }
  return {};
}

bool TakeBack::fresh(std::int64_t within) const {
  const std::int64_t now = fs_.clock->now_secs();
  return settled_ && std::all_of(kept_.begin(), kept_.end(), [&](const Kept& k) {
           return now - k.at < within || named_body(k);
         });
}

bool TakeBack::ready_to_land() const {
  return fresh(kLandWithinSecs);
}

Result<void> TakeBack::confirm_at_commit() {
  // Usually everything was dated lately enough for the commit, which follows at once, and
  // requests before settled: the store is asked nothing while the transaction holds its lock.
  if (ready_to_land()) return {};
  VANTREL_TRY(date_again(kConfirmAtCommitSecs, false));
  return {};
}

Result<std::size_t> TakeBack::date_again(std::int64_t after, bool unconfirmed) {
  // Taken back lately enough, an object is still within what the margin promises a commit (the
  // commit follows within the slack of content::kReuseMarginSecs); asked again otherwise, a batch
  // at a time, each batch dated by when it was asked. Each object is asked at most once here.
  const std::size_t batch = engine::upload_concurrency() * 16;
  std::size_t asked = 0;
  auto ask = [&](const std::vector<std::size_t>& due, std::int64_t at) -> Result<void> {
    settled_ = false;
    asked += due.size();
    std::vector<engine::detail::Named> named;
    named.reserve(due.size());
    for (const std::size_t i : due)
      named.push_back({kept_[i].hash, Bytes()});
    VANTREL_TRY(engine::detail::keep_named(fs_.content, std::move(named),
                                           engine::upload_concurrency(), road_));
    // keep_named settled the batch once it dated it.
    for (const std::size_t i : due) {
      kept_[i].at = at;
      kept_[i].confirmed = true;
      kept_[i].settled = true;
    }
    return {};
  };
  // Oldest first. Unconfirmed: what no confirmation dated yet, bodies included, judged once, as of
  // now (what this pass dates is not asked again by it, and what comes due while it runs is the
  // rounds' to date, once); a walk that asked the store nothing left bodies undated, so they go
  // first, and what was put lately (and must be young at the landing) last. Otherwise what is due
  // is judged again before each batch: an object just short of due when the first batch went is
  // due by the time the batches before it are dated, and left out it would be that much older
  // when the commit lands; a body the working tree names lands on its word (see
  // lands_on_named_bodies). Each object is asked at most once here. Usually nothing is due, and
  // nothing is ordered.
  const std::int64_t now = fs_.clock->now_secs();
  auto candidate = [&](const Kept& k) {
    return unconfirmed ? !k.confirmed && now - k.at >= after : !named_body(k);
  };
  std::vector<std::size_t> order;
  if (std::any_of(kept_.begin(), kept_.end(),
                  [&](const Kept& k) { return now - k.at >= after && candidate(k); })) {
    for (std::size_t i = 0; i < kept_.size(); ++i)
      if (candidate(kept_[i])) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return kept_[a].at < kept_[b].at; });
  std::size_t next = 0;
  while (next < order.size()) {
    const std::int64_t at = fs_.clock->now_secs();
    std::vector<std::size_t> due;
    while (next < order.size() && due.size() < batch && at - kept_[order[next]].at >= after)
      due.push_back(order[next++]);
    if (due.empty()) break;
    VANTREL_TRY(ask(due, at));
  }
  // Nothing asked, and everything asked before settled: nothing to settle again.
  if (settled_) return asked;
  // Still, a collection may have judged one of them old before the call took it back, and delete
  // it after: the store makes sure none is deleted so, or names what went. What a batch above (or
  // an earlier confirmation) settled is not asked about again: the store's notes of a long
  // confirmation's first batches are dropped by now, and each would cost a request.
  std::vector<Hash> all;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].settled) continue;
    all.push_back(kept_[i].hash);
    at.push_back(i);
  }
  if (all.empty()) {
    settled_ = true;
    return asked;
  }
  VANTREL_TRY_ASSIGN(const std::vector<std::size_t> gone, fs_.content->settle(all));
  if (!gone.empty()) {
    return VantrelError::ContentMissing(
        fmt("{} (collected before the {} naming it committed)", all[gone.front()].to_hex(), road_));
  }
  for (const std::size_t i : at)
    kept_[i].settled = true;
  settled_ = true;
  return asked;
}

Result<void> TakeBack::read_branches() {
  if (branches_read_) return {};
  VANTREL_TRY_ASSIGN(const auto refs, fs_.meta->list_refs());
  for (const auto& [name, value] : refs) {
    // HEAD names a branch, and MERGE_HEAD goes away with the merge it belongs to.
    if (name == kHeadRef || name == kMergeHeadRef) continue;
    if (const std::optional<Hash> h = Hash::from_hex(value))
      if (reached_.insert(*h).second) frontier_.push_back(*h);
  }
  branches_read_ = true;
  return {};
}

Result<std::optional<Commit>> TakeBack::read_reached(const Hash& commit, const Fs* source) {
  // Read where the walk reads held objects: a commit is the same bytes on either side. One this
  // store lost stops its collections' marking altogether, so what lies behind it is kept
  // whichever side tells the walk what that is.
  Result<Bytes> bytes = held_reader(source).get(commit);
  if (!bytes.ok()) {
    // A history lost in part on both sides: what lies behind it counts as reached by nothing,
    // which only makes the walk take more back.
    if (bytes.error().kind() == ErrorKind::ContentMissing) return std::optional<Commit>();
    return std::move(bytes).error();
  }
  VANTREL_TRY_ASSIGN(Commit read, Commit::decode(*bytes));
  tree_of_.insert_or_assign(commit, read.tree);
  return std::optional<Commit>(std::move(read));
}

Result<bool> TakeBack::reached(const Hash& commit, const Fs* source) {
  VANTREL_TRY(read_branches());
  while (!reached_.contains(commit) && !frontier_.empty()) {
    VANTREL_TRY(checkpoint());
    const Hash h = frontier_.back();
    frontier_.pop_back();
    VANTREL_TRY_ASSIGN(const std::optional<Commit> read, read_reached(h, source));
    if (!read) continue;
    for (const Hash& p : read->parents)
      if (reached_.insert(p).second) frontier_.push_back(p);
  }
  return reached_.contains(commit);
}

Result<std::vector<TakeBack::Item>> TakeBack::ask(const std::vector<Item>& level, const Fs* source,
                                                  Walk& out, std::unordered_set<Hash>& held) {
  // The objects of this level that must be asked about, each once.
  std::vector<Item> asking;
  // Per asked object: a tree a reached commit holds at the same place. That commit keeps it from
  // a collection, not from a store that lost it (damage): unless the store knows it holds it, it
  // is asked about once a call, and neither taken back nor looked into (what it names the store
  // held with it).
  std::vector<bool> reached_tree;
  std::unordered_map<Hash, std::size_t> asked_at;
  for (const Item& item : level) {
    const bool at_base =
        std::find(item.bases.begin(), item.bases.end(), item.hash) != item.bases.end();
    const bool passed = at_base || kept_set_.contains(item.hash) ||
                        (item.kind == Kind::Commit && reached_.contains(item.hash));
    const bool confirm = at_base && item.kind == Kind::Tree && !kept_set_.contains(item.hash) &&
                         !out.absent.contains(item.hash) && confirmed_.insert(item.hash).second &&
                         !known_held(item.hash);
    if (passed && !confirm) {
      if (item.from_absent) held.insert(item.hash);
      continue;
    }
    if (out.absent.contains(item.hash)) continue;
    if (auto it = asked_at.find(item.hash); it != asked_at.end()) {
      asking[it->second].from_absent = asking[it->second].from_absent || item.from_absent;
      continue;
    }
    asked_at.emplace(item.hash, asking.size());
    asking.push_back(item);
    reached_tree.push_back(confirm);
  }
  // Left to the confirmation (see date_at_confirm): all but the trees a reached commit holds,
  // whose presence is the question.
  std::vector<bool> unasked(asking.size(), false);
  std::vector<Hash> hashes;
  std::vector<std::size_t> asked_index;
  hashes.reserve(asking.size());
  for (std::size_t i = 0; i < asking.size(); ++i) {
    if (date_at_confirm_ && source == nullptr && !reached_tree[i]) {
      unasked[i] = true;
      continue;
    }
    hashes.push_back(asking[i].hash);
    asked_index.push_back(i);
  }
  const std::int64_t asked_now = fs_.clock->now_secs();
  VANTREL_TRY_ASSIGN(const std::vector<std::size_t> gone,
                     engine::detail::reuse_each(fs_.content, hashes, engine::fetch_concurrency()));
  std::vector<bool> lacking(asking.size(), false);
  for (const std::size_t i : gone)
    lacking[asked_index[i]] = true;

  // What each object names is read for those past the branches.
  std::vector<Item> to_read;
  for (std::size_t i = 0; i < asking.size(); ++i) {
    Item& item = asking[i];
    if (reached_tree[i] && !lacking[i]) {
      if (item.from_absent) held.insert(item.hash);
      continue;
    }
    if (!lacking[i]) {
      // A commit the store holds may be one a branch reaches; one it lacks never is, and is not
      // looked for in the history.
      if (item.kind == Kind::Commit && !made_.contains(item.hash)) {
        VANTREL_TRY_ASSIGN(const bool is_reached, reached(item.hash, source));
        if (is_reached) {
          if (item.from_absent) held.insert(item.hash);
          continue;
        }
      }
      std::int64_t dated = asked_now;
      if (unasked[i]) {
        const auto put = put_at_.find(item.hash);
        dated = put != put_at_.end() ? put->second : kUndated;
      }
      keep(item.hash, dated, item.body);
      if (item.from_absent) held.insert(item.hash);
    } else {
      if (source == nullptr && reached_tree[i]) {
        return VantrelError::ContentMissing(
            fmt("{} (a tree the branch names, lost from the store; the {} would name it again)",
                item.hash.to_hex(), road_));
      }
      if (source == nullptr) {
        return VantrelError::ContentMissing(
            fmt("{} (collected before the {} naming it committed)", item.hash.to_hex(), road_));
      }
      // With a source, one the store lost is copied in as one it never had.
      out.absent.insert(item.hash);
    }
    out.children.try_emplace(item.hash);
    if (item.kind != Kind::Chunk) to_read.push_back(std::move(item));
  }
  return to_read;
}

TakeBack::Reader TakeBack::held_reader(const Fs* source) const {
  if (source == nullptr) return {fs_.content, nullptr};
  // An object is the same bytes wherever it is stored, so the near side is read first: this
  // store, unless it is across the network and the source is not (a push to a bucket). The other
  // side is read only for what the first lost or holds damaged.
  using Cost = content::ContentStore::ReadCost;
  if (fs_.content->read_cost() == Cost::Far && source->content->read_cost() == Cost::Near)
    return {source->content, fs_.content};
  return {fs_.content, source->content};
}

std::vector<TakeBack::Reader> TakeBack::readers_of(const std::vector<Item>& items, const Fs* source,
                                                   const Walk& out) const {
  // What this store lacks comes only from the source; what it holds (it was just taken back)
  // from the near side of the two.
  const Reader held = held_reader(source);
  std::vector<Reader> readers;
  readers.reserve(items.size());
  for (const Item& item : items) {
    if (source != nullptr && out.absent.contains(item.hash)) {
      readers.push_back({source->content, nullptr});
    } else {
      readers.push_back(held);
    }
  }
  return readers;
}

Result<Bytes> TakeBack::Reader::get(const Hash& hash, std::uint8_t* lost_first) const {
  Result<Bytes> read = first->get(hash);
  if (read.ok() || then == nullptr) return read;
  // A copy that failed its check is lost as much as one that is gone (the store has set it
  // aside): the other side's copy is checked as it is read, and what it answers stands.
  const ErrorKind kind = read.error().kind();
  if (kind != ErrorKind::ContentMissing && kind != ErrorKind::Corrupt) return read;
  Result<Bytes> other = then->get(hash);
  if (other.ok() && lost_first != nullptr) *lost_first = 1;
  return other;
}

Result<std::vector<Bytes>> TakeBack::read_items(const std::vector<Item>& items,
                                                const std::vector<Reader>& readers, Walk& out,
                                                std::unordered_set<Hash>& held,
                                                const std::vector<Hash>& bases,
                                                const Reader& base_reader) {
  std::vector<std::uint8_t> lost(items.size(), 0);
  const std::vector<Item>* asked = &items;
  const std::vector<Reader>* from = &readers;
  const std::vector<Hash>* wanted = &bases;
  const Reader* base_from = &base_reader;
  std::uint8_t* lost_at = lost.data();
  const std::size_t n = items.size();
  const std::unordered_map<Hash, Bytes>* hand = &in_hand_;
  Result<std::vector<Bytes>> got = each_in_order<Bytes>(
      n + bases.size(), engine::fetch_concurrency(), [=](std::size_t k) -> Result<Bytes> {
        if (k < n) {
          const Hash& h = (*asked)[k].hash;
          if (auto it = hand->find(h); it != hand->end()) return it->second;
          return (*from)[k].get(h, lost_at + k);
        }
        // A base is reached in this store; read, like the rest it holds,
        // from the near side first. One the store lost or holds damaged compares with nothing
        // (no tree is empty bytes): what stands at its place is walked whole.
        Result<Bytes> base = base_from->get((*wanted)[k - n]);
        if (!base.ok() && (base.error().kind() == ErrorKind::ContentMissing ||
                           base.error().kind() == ErrorKind::Corrupt))
          return Bytes();
        return base;
      });
  if (!got.ok()) {
    // Not asked about before (see date_at_confirm): the read is what finds it gone.
    if (date_at_confirm_ && got.error().kind() == ErrorKind::ContentMissing) {
      return VantrelError::ContentMissing(
          fmt("{} (collected before the {} naming it committed)", got.error().message(), road_));
    }
    return std::move(got).error();
  }
  std::vector<Bytes> reads = std::move(got).value();
  for (std::size_t k = 0; k < n && !in_hand_.empty(); ++k)
    if (auto it = in_hand_.find(items[k].hash); it != in_hand_.end()) {
      in_hand_bytes_ -= it->second.size();
      in_hand_.erase(it);
    }
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (lost[k] != 0 && readers[k].first == fs_.content) {
      out.absent.insert(items[k].hash);
      held.erase(items[k].hash);
    }
    // Read from the source for this store, which lacks it: the copy puts these very bytes.
    if (readers[k].first != fs_.content && out.absent.contains(items[k].hash) &&
        out.read_bytes + reads[k].size() <= kReadKeptBytes &&
        out.read.try_emplace(items[k].hash, reads[k]).second) {
      out.read_bytes += reads[k].size();
    }
  }
  return reads;
}

Result<std::vector<TakeBack::Item>> TakeBack::walk_commits(std::vector<Item> level,
                                                           const Fs* source, Walk& out,
                                                           std::unordered_set<Hash>& held) {
  // The commits walked past the branches, in the order met.
  std::vector<Hash> order;
  std::unordered_map<Hash, Commit> walked;
  while (!level.empty()) {
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(const std::vector<Item> to_read, ask(level, source, out, held));
    VANTREL_TRY_ASSIGN(std::vector<Bytes> reads,
                       read_items(to_read, readers_of(to_read, source, out), out, held));
    std::vector<Item> next;
    for (std::size_t k = 0; k < to_read.size(); ++k) {
      const Hash& h = to_read[k].hash;
      VANTREL_TRY_ASSIGN(Commit c, Commit::decode(reads[k]));
      const bool absent = out.absent.contains(h);
      std::vector<Hash>& children = out.children[h];
      children.push_back(c.tree);
      for (const Hash& p : c.parents) {
        next.push_back({p, Kind::Commit, {}, absent});
        children.push_back(p);
      }
      order.push_back(h);
      walked.emplace(h, std::move(c));
    }
    level = std::move(next);
  }

  // Each walked commit's tree is compared with the trees of the nearest reached commits below
  // it: its own reached parents', or, when it has none (a chain's head has a new parent too),
  // those its walked parents are compared with. Parents first, whatever order they were met in.
  std::unordered_map<Hash, std::vector<Hash>> bases;
  for (const Hash& start : order) {
    std::vector<std::pair<Hash, bool>> stack{{start, false}};
    while (!stack.empty()) {
      VANTREL_TRY(checkpoint());
      const auto [h, expanded] = stack.back();
      stack.pop_back();
      if (bases.contains(h)) continue;
      const Commit& c = walked.at(h);
      if (!expanded) {
        stack.emplace_back(h, true);
        for (const Hash& p : c.parents)
          if (walked.contains(p) && !bases.contains(p)) stack.emplace_back(p, false);
        continue;
      }
      std::vector<Hash> trees;
      auto add = [&trees](const Hash& t) {
        if (std::find(trees.begin(), trees.end(), t) == trees.end()) trees.push_back(t);
      };
      for (const Hash& p : c.parents) {
        // A parent neither walked nor reached was taken back by this call already: its objects
        // pass as such.
        if (walked.contains(p) || !reached_.contains(p)) continue;
        if (auto it = tree_of_.find(p); it != tree_of_.end()) {
          add(it->second);
        } else {
          VANTREL_TRY_ASSIGN(const std::optional<Commit> read, read_reached(p, source));
          if (read) add(read->tree);
        }
      }
      if (trees.empty()) {
        for (const Hash& p : c.parents)
          if (auto it = bases.find(p); it != bases.end())
            for (const Hash& t : it->second)
              add(t);
      }
      bases.emplace(h, std::move(trees));
    }
  }

  std::vector<Item> trees;
  trees.reserve(order.size());
  for (const Hash& h : order)
    trees.push_back(
        {walked.at(h).tree, Kind::Tree, std::move(bases.at(h)), out.absent.contains(h)});
  return trees;
}

Result<TakeBack::Walk> TakeBack::walk(std::vector<Item> level, const Fs* source) {
  Walk out;
  std::unordered_set<Hash> held;
  if (unseen_) return *unseen_;
  // Read first, so that a head a branch holds passes without asking the store.
  VANTREL_TRY(read_branches());
  // The commits first: what each one's tree is compared with depends on which of its parents a
  // branch reaches. Then every walked commit's tree, level by level beside the other objects.
  {
    std::vector<Item> commits, rest;
    for (Item& item : level)
      (item.kind == Kind::Commit ? commits : rest).push_back(std::move(item));
    VANTREL_TRY_ASSIGN(std::vector<Item> trees,
                       walk_commits(std::move(commits), source, out, held));
    for (Item& t : trees)
      rest.push_back(std::move(t));
    level = std::move(rest);
  }

  while (!level.empty()) {
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(const std::vector<Item> to_read, ask(level, source, out, held));

    // The objects, and each base tree once for the level (the reached trees a level compares
    // with repeat from item to item).
    std::vector<Hash> base_hashes;
    {
      std::unordered_set<Hash> seen;
      for (const Item& item : to_read)
        if (item.kind == Kind::Tree)
          for (const Hash& b : item.bases)
            if (seen.insert(b).second) base_hashes.push_back(b);
    }
    const std::size_t n_objects = to_read.size();
    VANTREL_TRY_ASSIGN(std::vector<Bytes> reads,
                       read_items(to_read, readers_of(to_read, source, out), out, held, base_hashes,
                                  held_reader(source)));
    std::unordered_map<Hash, Tree> base_trees;
    for (std::size_t k = 0; k < base_hashes.size(); ++k) {
      if (reads[n_objects + k].empty()) {
        base_trees.emplace(base_hashes[k], Tree{});
        continue;
      }
      VANTREL_TRY_ASSIGN(Tree bt, Tree::decode(reads[n_objects + k]));
      base_trees.emplace(base_hashes[k], std::move(bt));
    }

    std::vector<Item> next;
    for (std::size_t k = 0; k < n_objects; ++k) {
      const Item& item = to_read[k];
      const bool absent = out.absent.contains(item.hash);
      std::vector<Hash>& children = out.children[item.hash];
      switch (item.kind) {
        case Kind::Tree: {
          VANTREL_TRY_ASSIGN(const Tree t, Tree::decode(reads[k]));
          // Every base's entry of the same name and kind, each once: a merge takes each side's
          // unchanged subtrees from a different parent.
          std::unordered_map<std::string_view, std::vector<const TreeEntry*>> base_entries;
          for (const Hash& b : item.bases)
            for (const TreeEntry& e : base_trees.at(b).entries)
              base_entries[e.name].push_back(&e);
          for (const TreeEntry& e : t.entries) {
            const Kind kind = e.kind == TreeEntry::kFile  ? Kind::Manifest
                              : e.kind == TreeEntry::kDir ? Kind::Tree
                                                          : Kind::Chunk;
            std::vector<Hash> bases;
            if (auto it = base_entries.find(e.name); it != base_entries.end()) {
              for (const TreeEntry* b : it->second)
                if (b->kind == e.kind &&
                    std::find(bases.begin(), bases.end(), b->hash) == bases.end())
                  bases.push_back(b->hash);
            }
            std::optional<Hash> body;
            if (kind == Kind::Manifest) body = e.hash;
            next.push_back({e.hash, kind, std::move(bases), absent, body});
            children.push_back(e.hash);
          }
          break;
        }
        case Kind::Manifest: {
          VANTREL_TRY_ASSIGN(const Manifest m, Manifest::decode(reads[k]));
          for (const ChunkRef& c : m.chunks) {
            next.push_back({c.hash, Kind::Chunk, {}, absent, item.hash});
            children.push_back(c.hash);
          }
          break;
        }
        case Kind::Commit:  // walked first, above
        case Kind::Chunk:
          break;
      }
    }
    level = std::move(next);
  }
  out.held = held.size();
  return out;
}

}  // namespace vantrel::versioning
