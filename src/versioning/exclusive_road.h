// The road of calls that move HEAD or a branch together with the working tree (checkout, resync's
// branch checkout, merge, commit). Each attempt first runs beside writers: it reads and plans
// outside any transaction, then lands in one that checks nothing it read has moved. An attempt
// that loses to a writer is made again; after kOptimisticAttempts such losses the call takes the
// exclusive road: it plans outside as before and lands in a transaction that no other transaction
// of the workspace runs beside, checking what it read as an optimistic landing does, so writers
// wait only for the landing. Only when a writer got in between its plan and that transaction does
// it read what it acts on (the working tree's generation, HEAD, the branch), plan and apply inside
// a second such transaction, where it cannot lose again. What must be fetched from the content
// store is fetched by the attempts before, as far as it can be (ObjectMemo), so that transaction
// holds its lock for little more than the metadata reads and writes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/hash.h"
#include "core/metadata.h"
#include "core/retry.h"

namespace vantrel {
class ObjectMemo;
}  // namespace vantrel

namespace vantrel::versioning {

inline constexpr int kOptimisticAttempts = 2;

// An attempt that failed with a Backend error that is not fatal lost to a concurrent writer (or
// met a busy store): either way the next attempt is better off on the exclusive road.
inline bool lost_a_race(const VantrelError& e) {
  return e.kind() == ErrorKind::Backend && e.error_class() != ErrorClass::Fatal;
}

// Runs attempt(exclusive) under the retry rule (label op): exclusive once kOptimisticAttempts
// attempts have lost.
template <class F>
auto exclusive_road(std::string_view op, F&& attempt) {
  int lost = 0;
  return retry::retrying(op, [&] {
    auto done = attempt(lost >= kOptimisticAttempts);
    if (!done.ok() && lost_a_race(done.error())) ++lost;
    return done;
  });
}

// The transaction an attempt reads and lands in: none on the optimistic attempts (they read
// outside and check in their own); on the exclusive road one that no other transaction of the
// workspace runs beside, begun once memo (when given) serves what earlier attempts fetched.
Result<std::unique_ptr<MetaTxn>> begin_attempt(MetadataStore& meta, bool exclusive,
                                               ObjectMemo* memo);

// A ref's value, through txn when one is open (held until it ends), else through the store.
Result<std::optional<std::string>> read_ref(MetadataStore& meta, MetaTxn* txn,
                                            std::string_view name);

// HEAD as one read of it gives it, and the commit it leads to.
struct HeadRead {
  std::optional<std::string> value;   // HEAD's text; none when absent
  std::optional<std::string> branch;  // the text after "ref:"; none when detached or absent
  // The branch's commit (read after HEAD), or a detached HEAD's; none when missing or not a hash.
  std::optional<Hash> commit;
};
Result<HeadRead> read_head(MetadataStore& meta, MetaTxn* txn);

}  // namespace vantrel::versioning
