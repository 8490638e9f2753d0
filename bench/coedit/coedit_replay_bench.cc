// Keystrokes a session recorded, replayed through handle_sync with nothing else in the process:
// the server's own share of a keystroke, apart from the Python call and the clients around it.
//
//   coedit_replay_bench TRACE.json...
//
// A trace (bench/coedit_session_bench.py --trace-dir) holds the server's state just before the
// keystrokes, the y-sync messages of two typists' keystrokes typed ahead (none rests on a stamp
// the server made after that state), the two typists' actor ids and how many of the messages warm
// up before the clock starts. Each message is timed on its own; besides the times, per keystroke:
// the bytes of the reply and of the broadcast, the allocations made, and the processor's counters
// (cycles, instructions, cache misses at the last level, level-one data misses) where the kernel
// lets a process read its own. Prints one JSON object a trace.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "platform/crdt/test_util.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counted replacements of the global allocation functions (the compiler cannot see that the
// deallocation below matches them).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace vantrel::coedit {
namespace {

// This thread's counters, user space only; one the kernel does not give prints null.
class Counters {
 public:
  static constexpr std::array<std::pair<std::uint32_t, std::uint64_t>, 4> kEvents{{
      {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES},
      {PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS},
      {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES},
      {PERF_TYPE_HW_CACHE, PERF_COUNT_HW_CACHE_L1D | (PERF_COUNT_HW_CACHE_OP_READ << 8) |
                               (PERF_COUNT_HW_CACHE_RESULT_MISS << 16)},
  }};

  Counters() {
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
      perf_event_attr a{};
      a.size = sizeof a;
      a.type = kEvents[i].first;
      a.config = kEvents[i].second;
      a.disabled = 1;
      a.exclude_kernel = 1;
      a.exclude_hv = 1;
      fd_[i] = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
  }
  ~Counters() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  void start() {
    for (int fd : fd_)
      if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
  }
  void stop() {
    for (int fd : fd_)
      if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
  }
  // Each counter's count a keystroke as JSON, null where the kernel lets this process read none.
  std::array<std::string, 4> per(double keys) const {
    std::array<std::string, 4> out;
    for (std::size_t i = 0; i < fd_.size(); ++i) {
      std::uint64_t n = 0;
      out[i] = fd_[i] >= 0 && ::read(fd_[i], &n, sizeof n) == sizeof n
                   ? std::to_string(static_cast<std::uint64_t>(double(n) / keys))
                   : "null";
    }
    return out;
  }

 private:
  std::array<int, 4> fd_{-1, -1, -1, -1};
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The timed messages' call alone, apart from the warm-up's (a profiler's collection can be limited
// to it: valgrind --tool=callgrind --toggle-collect='*timed_sync*').
[[gnu::noinline]] Result<CoeditSyncReply> timed_sync(CoeditDoc& doc, const WriteCtx& ctx,
                                                     const crdt::Bytes& message) {
  return doc.handle_sync(ctx, message);
}

int replay(const char* path) {
  std::ifstream in(path);
  const nlohmann::json trace = nlohmann::json::parse(in, nullptr, false);
  if (trace.is_discarded()) {
    std::fprintf(stderr, "coedit replay bench: %s is not a trace\n", path);
    return 1;
  }
  auto doc = CoeditDoc::load(crdt::testing::unhex(trace["initial"].get<std::string>()));
  if (!doc.ok()) {
    std::fprintf(stderr, "coedit replay bench: %s: %s\n", path, doc.error().text().c_str());
    return 1;
  }
  const std::uint64_t first = trace["first"].get<std::uint64_t>();
  const std::size_t warm = trace["warm"].get<std::size_t>();
  const auto actors = trace["actors"].get<std::vector<std::int64_t>>();
  std::vector<crdt::Bytes> messages;
  for (const auto& m : trace["messages"])
    messages.push_back(crdt::testing::unhex(m.get<std::string>()));

  Counters counters;
  std::vector<double> us;
  std::uint64_t reply = 0, broadcast = 0, allocations = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const WriteCtx ctx{actors[(first + i) % actors.size()], std::nullopt, std::nullopt};
    const bool timed = i >= warm;
    const std::uint64_t allocated = g_allocations.load(std::memory_order_relaxed);
    if (timed) counters.start();
    const double t0 = now();
    auto r = timed ? timed_sync(*doc, ctx, messages[i]) : doc->handle_sync(ctx, messages[i]);
    const double took = (now() - t0) * 1e6;
    if (timed) counters.stop();
    if (!r.ok()) {
      std::fprintf(stderr, "coedit replay bench: %s: message %zu: %s\n", path, i,
                   r.error().text().c_str());
      return 1;
    }
    if (!timed) continue;
    allocations += g_allocations.load(std::memory_order_relaxed) - allocated;
    us.push_back(took);
    reply += r->reply.size();
    broadcast += r->broadcast.size();
  }
  const double n = double(us.size());
  const auto c = counters.per(n);
  double sum = 0;
  for (double t : us)
    sum += t;
  std::sort(us.begin(), us.end());
  std::printf(
      "{\"trace\": \"%s\", \"keys\": %zu, \"median_us\": %.2f, \"mean_us\": %.2f, \"reply_bytes\": "
      "%.1f, \"broadcast_bytes\": %.1f, \"allocations\": %.1f, \"cycles\": %s, "
      "\"instructions\": %s, \"cache_misses\": %s, \"l1d_misses\": %s}\n",
      path, us.size(), us[us.size() / 2], sum / n, double(reply) / n, double(broadcast) / n,
      double(allocations) / n, c[0].c_str(), c[1].c_str(), c[2].c_str(), c[3].c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace vantrel::coedit

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: coedit_replay_bench TRACE.json...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (int rc = vantrel::coedit::replay(argv[i])) return rc;
  return 0;
}
