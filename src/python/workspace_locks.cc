// Workspace methods for advisory path locks: exclusive claims on a path text by a named owner.
// Nothing enforces them. Taking and releasing one appends a change-feed event.
#include <string>
#include <vector>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Returns whatever ws.lock yields. A second lock on a held path gives False even when the same
// owner asks again, and an unlock by an owner who does not hold the lock leaves it in place.
constexpr auto kLock = awaitable(
    "lock($self, path, owner)",
    "Locks path (any text beginning with '/', naming something or not) for owner: True when "
    "this call took the lock, False when the path was locked already, by anyone. Advisory: no "
    "file operation checks it.",
    [](sdk::Workspace ws, std::string path, std::string owner) { return ws.lock(path, owner); });

constexpr auto kUnlock = awaitable(
    "unlock($self, path, owner)",
    "Releases the lock of path when owner holds it: True when it was released.",
    [](sdk::Workspace ws, std::string path, std::string owner) { return ws.unlock(path, owner); });

constexpr auto kLocks = awaitable(
    "locks($self)",
    "Every lock of the workspace, ordered by path: dicts with the keys \"path\", \"owner\" and "
    "\"acquired_at\" (Unix seconds).",
    [](sdk::Workspace ws) -> Result<std::vector<Dict>> {
      // A failed listing returns before any dict is built. The rows arrive already ordered by
      // path, and the loop keeps that order.
      VANTREL_TRY_ASSIGN(std::vector<LockInfo> rows, engine::locks(ws.fs));
      std::vector<Dict> out;
      out.reserve(rows.size());
      // The rows are a local vector, so path and owner are moved into each dict rather than
      // copied. The rows are not read again after the loop.
      for (LockInfo& row : rows) {
        Dict d;
        d.set("path", std::move(row.path))
            .set("owner", std::move(row.owner))
            .set("acquired_at", row.acquired_at);
        out.push_back(std::move(d));
      }
      return out;
    });

}  // namespace

void add_lock_methods(WorkspaceClass& cls) {
  cls.def<kLock>().def<kUnlock>().def<kLocks>();
}

}  // namespace vantrel::py
