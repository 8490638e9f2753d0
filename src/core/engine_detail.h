// Helpers shared by the engine's own .cc files (not part of the Fs interface): cancellation
// checkpoints, the out-of-memory guard of bodies, and the ordered chunk uploader.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/content_store.h"
#include "core/error.h"
#include "core/format.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/text.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/ordered_window.h"

namespace vantrel {
class Fs;
struct ParentName;
struct StoredBody;
}  // namespace vantrel

namespace vantrel::engine::detail {

// A suspension point: cancelled() when the calling body has been cancelled.
inline Result<void> checkpoint() {
  if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
  return {};
}

// The inodes of a directory listing's entries (only those of kind `only`, when given), read in one
// batch and keyed by ino. An entry whose inode is gone (removed since the listing) has no key; each
// caller decides what that means.
Result<std::unordered_map<std::int64_t, Inode>> listed_inodes(
    MetadataStore& meta, const std::vector<DirEntry>& listing,
    std::optional<InodeKind> only = std::nullopt);

// Runs a body that allocates in proportion to its input; running out of memory becomes TooLarge
// "not enough memory to {what}" instead of ending the process.
template <class F>
auto guard_alloc(std::string_view what, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return VantrelError::TooLarge(fmt("not enough memory to {}", what));
  }
}

// Puts chunks in body order through an ordered window of `limit` puts and collects their manifest
// entries. The first failure in body order ends it: no further put starts, later ones are
// abandoned. One thread (the body's) drives it.
class ChunkUploader {
 public:
  ChunkUploader(content::ContentStoreRef store, std::size_t limit);

  // Starts the put of the next chunk, first taking the oldest result when the window is full.
  Result<void> add(Bytes chunk);
  // An error that takes the next place in body order (a reader failure): the results before it
  // are taken, then it is returned.
  Result<void> add_error(VantrelError error);
  // Takes every remaining result; the entries in body order.
  Result<std::vector<ChunkRef>> finish();

 private:
  Result<void> take();

  content::ContentStoreRef store_;
  rt::OrderedWindow<Result<ChunkRef>> window_;
  std::vector<ChunkRef> entries_;
};

// Encodes and puts the manifest of the entries (total = their sum); its hash. encoded, when
// given, receives the manifest's bytes.
Result<Hash> put_manifest(content::ContentStore& store, std::vector<ChunkRef> entries,
                          std::uint64_t total, Bytes* encoded = nullptr);

// An object a write is about to name, with its bytes when the write still holds them (empty
// when it does not).
struct Named {
  Hash hash;
  Bytes bytes;
};

// fn(0) .. fn(n - 1) (each returning Result<T>) run on the io pool, up to `limit` at a time; their
// values in index order. The first failure in index order is returned and no later call starts.
// fn is copied into every task and runs on other threads.
template <class T, class F>
Result<std::vector<T>> each_in_order(std::size_t n, std::size_t limit, F fn) {
  std::vector<T> out;
  out.reserve(n);
  rt::OrderedWindow<Result<T>> window(limit, [](const Result<T>& r) { return !r.ok(); });
  auto take = [&]() -> Result<void> {
    std::optional<Result<T>> r = window.pop();
    if (!r) return VantrelError::cancelled();
    if (!r->ok()) return std::move(*r).error();
    out.push_back(std::move(**r));
    return {};
  };
  for (std::size_t i = 0; i < n; ++i) {
    VANTREL_TRY(checkpoint());
    if (window.full()) VANTREL_TRY(take());
    if (!window.push([fn, i] { return fn(i); })) break;  // an earlier call failed
  }
  while (!window.empty())
    VANTREL_TRY(take());
  if (out.size() != n) return VantrelError::cancelled();
  return out;
}

// How many times keep_named puts again what collections keep taking before it gives up.
inline constexpr int kSettleRounds = 4;

// ContentStore::reuse of each hash, up to `limit` at a time; the indices of those the store could
// not serve, ascending.
Result<std::vector<std::size_t>> reuse_each(const content::ContentStoreRef& store,
                                            std::span<const Hash> hashes, std::size_t limit);

// Run by a write right before the metadata commit that makes it name `named`: makes sure every
// one of them was dated within content::kReuseMarginSecs (ContentStore::reuse, up to `limit` at
// a time), so that no collection whose mark began before the commit can delete it (a put of
// present bytes leaves an object younger than the refresh floor as it is, and a long write's
// first chunks age); with its bytes in hand through ContentStore::reuse_with, so an object store
// re-dates it by writing them rather than reading it back, and a local store takes a file of
// another size for gone. One a sweep took meanwhile is put again from the bytes in hand, then the
// store is flushed and it is checked again; without bytes, or when it is still gone,
// ContentMissing naming it (and `road`, the call that was about to name it), and the write must
// not commit. An entry with bytes is one the call put itself; when any comes without, the store
// first learns of collections run since it noted dates (ContentStore::see_collections). Last, the
// store settles them all (ContentStore::settle): what a collection under way or just passed took
// after judging it is put again the same way, up to kSettleRounds times.
Result<void> keep_named(const content::ContentStoreRef& store, std::vector<Named> named,
                        std::size_t limit, std::string_view road = "write");

// How long after a call made sure what it is about to name was dated (keep_named, reuse) its
// metadata commit may follow without asking the store again: well inside the 40 s a commit may
// follow a reuse by (content::kReuseMarginSecs).
inline constexpr std::int64_t kConfirmAfterSecs = 10;

// Run right before the metadata commit that makes a call name body, stored (or taken back) from
// kept_at on (fs's clock, read before the body was stored): when kConfirmAfterSecs or more have
// passed since (a transaction that waited at its start behind an exclusive one), the body's
// manifest and chunks are taken back into use once more (keep_named without bytes).
// ContentMissing naming what a collection took meanwhile; then the call must not commit.
Result<void> confirm_body(const Fs& fs, const StoredBody& body, std::int64_t kept_at,
                          std::string_view road = "write");

// As Fs::resolve_parent, noting in walked (cleared first) every entry the walk read, from the
// root down: the road a checked call confirms inside its transaction (MetaTxn::entries_stand).
// Its names view path.
Result<ParentName> resolve_parent_noting(const Fs& fs, std::string_view path,
                                         std::vector<EntrySeen>& walked);

}  // namespace vantrel::engine::detail
