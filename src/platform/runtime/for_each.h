// for_each_index: a parallel loop over 0..n-1 that borrows threads of a pool.
//
// The calling thread works through the indices itself and asks the pool for helpers that do the
// same; each index is claimed by exactly one thread, one at a time. The caller waits only for
// calls already running on a helper, never for a helper that has not started, so a busy or
// stopped pool just leaves more of the work to the caller (no deadlock, whatever the pool's load).
//
// Threads: callable from any thread, including pool tasks that may wait (it waits on nothing
// queued). task is called concurrently from several threads and must not throw.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/runtime/pool.h"

namespace vantrel::rt {

// Calls task(i) once for each i in [0, n), on the calling thread and on at most `helpers` tasks
// of pool, and returns once every call has returned.
void for_each_index(Pool& pool, std::size_t n, std::size_t helpers,
                    const std::function<void(std::size_t)>& task);

}  // namespace vantrel::rt
