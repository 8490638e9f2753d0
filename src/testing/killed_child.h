// Test helper: a child process that writes one byte to a pipe at the step where it is to die.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::engine_testing {

// Waits (up to two minutes) for the child's byte on `ready`, then kills the child with SIGKILL
// and reaps it, whether or not the byte came; closes `ready`. True when the child signalled,
// false when it ended or the wait ran out first.
inline bool kill_when_signalled(pid_t child, int ready) {
  pollfd p{ready, POLLIN, 0};
  const int signalled = ::poll(&p, 1, 120'000);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  char c = 0;
  const bool stopped = signalled == 1 && ::read(ready, &c, 1) == 1;
  ::close(ready);
  return stopped;
}

}  // namespace vantrel::engine_testing
