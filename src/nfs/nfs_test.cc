// The NFS adapter over a real workspace (SQLite and a local content store), served by the NFSv3
// server and driven by a real client (libnfs); the rules a client cannot reach one by one (create
// modes, cookies, ownership) are also checked on the adapter itself. Writes the server holds
// (UNSTABLE) and their write-back are tested in held_writes_test.cc.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hole_budget.h"
#include "nfs/listing_cookies.h"
#include "testing/nfs_fixture.h"

// For the whole test binary: the client library's own allocations are not ours to track.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnfs.so\n";
}

namespace vantrel::nfs {
namespace {

using namespace vantrel::nfs::testing;
using engine_testing::bytes_of;

TEST_F(NfsTest, BodiesWrittenOverNfsReadThroughTheEngineAndBack) {
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/big", 0640, &fh), 0) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  // In ranges, out of order, with a gap that must read as zeros.
  const Bytes a = pattern(3 << 20, 1);
  const Bytes b = pattern(100'000, 2);
  put(nfs, "/big", 0, a);
  put(nfs, "/big", (4 << 20) + 7, b);
  put(nfs, "/big", 12345, pattern(50, 3));
  std::string want = text(a);
  want.resize((4 << 20) + 7, '\0');
  want += text(b);
  want.replace(12345, 50, text(pattern(50, 3)));
  EXPECT_EQ(text(must(fs_->read("/big"))), want);
  const Inode st = must(fs_->stat("/big"));
  EXPECT_EQ(st.mode, 0100640u);

  // The other way: a body the engine wrote, read over NFS, whole and by ranges.
  ASSERT_TRUE(fs_->mkdir_p("/d").ok());
  const Bytes c = pattern(2'500'000, 4);
  ASSERT_TRUE(fs_->write("/d/c", c).ok());
  EXPECT_EQ(text(get(nfs, "/d/c", c.size())), text(c));
  nfs_stat_64 s{};
  ASSERT_EQ(nfs_stat64(nfs, "/d/c", &s), 0);
  EXPECT_EQ(s.nfs_size, c.size());
  EXPECT_EQ(s.nfs_ino, static_cast<std::uint64_t>(ino_of("/d/c")));

  // The adapter's own read rules: past the end, a zero count, a directory.
  const auto ino = static_cast<FileId>(ino_of("/d/c"));
  auto r = adapter_->read(ino, c.size(), 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().data.empty());
  EXPECT_TRUE(r.value().eof);
  r = adapter_->read(ino, 0, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().data.empty());
  EXPECT_FALSE(r.value().eof);
  r = adapter_->read(static_cast<FileId>(ino_of("/d")), 0, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().eof);
}

TEST_F(NfsTest, FourClientsWritingDisjointRangesOfOneFileEndWithEveryByte) {
  ASSERT_TRUE(fs_->write("/shared", Bytes()).ok());
  constexpr std::size_t kPart = 1'500'000;
  std::vector<nfs_context*> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(client());
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      nfsfh* fh = nullptr;
      ASSERT_EQ(nfs_open(clients[i], "/shared", O_WRONLY, &fh), 0);
      const Bytes part = pattern(kPart, 10 + i);
      // Interleaved pieces, so the four contend for the one body all along.
      for (std::size_t off = 0; off < kPart; off += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, kPart - off);
        ASSERT_EQ(nfs_pwrite(clients[i], fh, i * kPart + off, n, part.data() + off),
                  static_cast<int>(n))
            << nfs_get_error(clients[i]);
      }
      nfs_close(clients[i], fh);
    });
  }
  for (auto& w : writers)
    w.join();
  std::string want;
  for (int i = 0; i < 4; ++i)
    want += text(pattern(kPart, 10 + i));
  EXPECT_EQ(text(must(fs_->read("/shared"))), want);
}

TEST_F(NfsTest, WritersOfTwoServersMeetByCompareAndSetAndLoseNothing) {
  // Two adapters over one workspace (two servers) do not share their write turns: their writes
  // to one file race on its content hash, and the losers write again on the winner's body.
  ASSERT_TRUE(fs_->write("/shared", Bytes()).ok());
  const auto ino = static_cast<FileId>(ino_of("/shared"));
  VantrelNfs second(*fs_);
  constexpr std::size_t kPiece = 4096;
  constexpr int kPieces = 40;
  auto writer = [&](oncrpc::NfsFilesystem& nfs, int which) {
    for (int i = which; i < kPieces; i += 2) {
      const Bytes piece = pattern(kPiece, 100 + i);
      auto r = nfs.write(ino, i * kPiece, piece.span());
      ASSERT_TRUE(r.ok()) << static_cast<int>(r.status());
    }
  };
  std::thread a([&] { writer(*adapter_, 0); });
  std::thread b([&] { writer(second, 1); });
  a.join();
  b.join();
  std::string want;
  for (int i = 0; i < kPieces; ++i)
    want += text(pattern(kPiece, 100 + i));
  EXPECT_EQ(text(must(fs_->read("/shared"))), want);
}

// A call waiting for hole memory holds no worker: while the hole budget is used up, more clients
// than the server has workers make holes (stable WRITEs far past the end, SETATTRs of the size),
// and another client's writes and reads are served all the same; every waiting call lands once the
// memory is back.
TEST_F(NfsTest, CallsWaitingForHoleMemoryHoldNoWorker) {
  using engine::HoleBudget;
  oncrpc::ServerOptions two_workers;
  two_workers.worker_threads = 2;
  server_.reset();
  ASSERT_TRUE(oncrpc::Server::start("127.0.0.1:0", adapter_, two_workers, &server_).is_ok());
  // Long enough to draw on the large pool, which the test holds whole.
  const std::uint64_t far = std::uint64_t{64} << 30;
  constexpr int kHoles = 4;
  std::vector<nfs_context*> makers;
  std::vector<RawHandle> handles;
  for (int i = 0; i < kHoles; ++i) {
    makers.push_back(client());
    const std::string path = fmt("/hole-{}", i);
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(makers.back(), path.c_str(), 0644, &fh), 0);
    nfs_close(makers.back(), fh);
    handles.push_back(handle_of(makers.back(), path.c_str()));
  }
  nfs_context* honest = client();
  HoleBudget::Share all = must(HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry));

  std::array<int, kHoles> statuses{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHoles; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        statuses[i] = raw_write(makers[i], handles[i], far, bytes_of("x"), FILE_SYNC).status;
      } else {
        statuses[i] = nfs_truncate(makers[i], fmt("/hole-{}", i).c_str(), far + 1);
      }
    });
  }
  std::atomic<bool> served{false};
  std::thread other([&] {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(honest, "/honest", 0644, &fh), 0);
    nfs_close(honest, fh);
    put(honest, "/honest", 0, pattern(4096, 7));
    EXPECT_EQ(get(honest, "/honest", 4096), pattern(4096, 7));
    served = true;
  });
  const bool prompt = eventually([&] { return served.load(); }, std::chrono::seconds(20));
  all = HoleBudget::Share();  // lets waiting calls through, so the test ends either way
  other.join();
  for (std::thread& t : threads)
    t.join();
  EXPECT_TRUE(prompt) << "the other client waited for the holes";
  for (int i = 0; i < kHoles; ++i) {
    EXPECT_EQ(statuses[i], 0) << i;
    EXPECT_EQ(must(fs_->stat(fmt("/hole-{}", i))).size, far + 1) << i;
  }
  EXPECT_EQ(must(fs_->read_range("/hole-0", far, 1)), bytes_of("x"));
  EXPECT_EQ(HoleBudget::in_use(), 0u);
}

// A call put aside while it waits for hole memory is dropped with its connection: the client gave
// up on it, and it must not land later, over a write the client made and was answered since.
TEST_F(NfsTest, AWriteGivenUpWhileWaitingForHoleMemoryLandsNothingLater) {
  using engine::HoleBudget;
  // Far enough to draw on the large pool, which the test holds whole; the later write reaches it
  // in two steps, each small enough to draw on the small pool.
  const std::uint64_t far = std::uint64_t{64} << 30;
  nfs_context* honest = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(honest, "/late", 0644, &fh), 0);
  nfs_close(honest, fh);
  RawHandle h = handle_of(honest, "/late");
  HoleBudget::Share all = must(HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry));

  // The giver sends a stable WRITE far past the end and hangs up once it waits.
  nfs_context* giver = mount_client(server_->port());
  std::string body(4096, 'A');
  WRITE3args args{};
  args.file = h.fh3();
  args.offset = far;
  args.count = static_cast<count3>(body.size());
  args.stable = FILE_SYNC;
  args.data.data_len = static_cast<u_int>(body.size());
  args.data.data_val = body.data();
  rpc_context* rpc = nfs_get_rpc_context(giver);
  ASSERT_EQ(rpc_nfs3_write_async(
                rpc, [](rpc_context*, int, void*, void*) {}, &args, nullptr),
            0);
  const bool waits = eventually([&] {
    pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&p, 1, 0) > 0) rpc_service(rpc, p.revents);
    return HoleBudget::waiting() == 1;
  });
  ASSERT_TRUE(waits) << "the write never waited for hole memory";
  nfs_destroy_context(giver);
  // The server sees the hang-up.
  eventually([] { return HoleBudget::waiting() == 0; }, std::chrono::seconds(3));

  // The honest client writes there (without waiting for the large pool) and is answered.
  EXPECT_EQ(raw_write(honest, h, far / 2, bytes_of("b"), FILE_SYNC).status, 0);
  EXPECT_EQ(raw_write(honest, h, far, Bytes(std::string(4096, 'B')), FILE_SYNC).status, 0);
  all = HoleBudget::Share();
  ASSERT_TRUE(eventually([] { return HoleBudget::waiting() == 0 && HoleBudget::in_use() == 0; }));
  const std::string got = text(must(fs_->read_range("/late", far, 4096)));
  EXPECT_EQ(got, std::string(4096, 'B')) << "it reads '" << got.front() << "'";
}

// Calls sent on one connection without waiting for their answers, each answer counted by index
// (kept with the calls, so an answer that comes after the test never writes into it).
struct Pipelined {
  rpc_context* rpc;
  std::shared_ptr<std::vector<int>> statuses = std::make_shared<std::vector<int>>();  // -1: none

  explicit Pipelined(nfs_context* nfs) : rpc(nfs_get_rpc_context(nfs)) {}

  // Sends with send(rpc, cb, data); the answer's status lands at the index returned.
  template <class Res, class Send>
  std::size_t send(Send s) {
    struct Slot {
      std::shared_ptr<std::vector<int>> statuses;
      std::size_t at;
    };
    statuses->push_back(-1);
    auto* slot = new Slot{statuses, statuses->size() - 1};
    rpc_cb cb = [](rpc_context*, int status, void* data, void* p) {
      std::unique_ptr<Slot> owned(static_cast<Slot*>(p));
      (*owned->statuses)[owned->at] =
          status == RPC_STATUS_SUCCESS ? static_cast<int>(static_cast<Res*>(data)->status) : -2;
    };
    const std::size_t at = slot->at;
    EXPECT_EQ(s(rpc, cb, slot), 0) << rpc_get_error(rpc);
    return at;
  }
  int status(std::size_t i) const { return (*statuses)[i]; }
  bool answered(std::size_t i) const { return status(i) != -1; }
  bool all_answered() const {
    return std::ranges::all_of(*statuses, [](int st) { return st != -1; });
  }
  // Serves the connection until done() or limit; whether done() held.
  template <class F>
  bool serve_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
      if (n > 0 && rpc_service(rpc, p.revents) != 0) return false;
    }
    return true;
  }
};

std::size_t send_write(Pipelined& calls, RawHandle& h, std::uint64_t offset, std::string& body,
                       stable_how stable = FILE_SYNC) {
  WRITE3args args{};
  args.file = h.fh3();
  args.offset = offset;
  args.count = static_cast<count3>(body.size());
  args.stable = stable;
  args.data.data_len = static_cast<u_int>(body.size());
  args.data.data_val = body.data();
  return calls.send<WRITE3res>([&](rpc_context* rpc, rpc_cb cb, void* p) {
    return rpc_nfs3_write_async(rpc, cb, &args, p);
  });
}

// Calls of one connection on one file take effect in the order it sent them, one that waits for
// hole memory included: a stable WRITE far past the end waits, and the SETATTR of size 0 sent
// after it waits behind it, then cuts what it made. A call on another file is not held back.
TEST_F(NfsTest, ACallWaitingForHoleMemoryKeepsItsPlaceAmongItsConnectionsCalls) {
  using engine::HoleBudget;
  const std::uint64_t far = std::uint64_t{64} << 30;
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/order", 0644, &fh), 0);
  nfs_close(nfs, fh);
  RawHandle h = handle_of(nfs, "/order");
  RawHandle root = handle_of(nfs, "/");
  HoleBudget::Share all = must(HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry));

  Pipelined calls(nfs);
  std::string body(4096, 'A');
  const std::size_t write = send_write(calls, h, far, body);
  SETATTR3args cut{};
  cut.object = h.fh3();
  cut.new_attributes.size.set_it = 1;
  cut.new_attributes.size.set_size3_u.size = 0;
  const std::size_t setattr = calls.send<SETATTR3res>([&](rpc_context* rpc, rpc_cb cb, void* p) {
    return rpc_nfs3_setattr_async(rpc, cb, &cut, p);
  });
  GETATTR3args other{};
  other.object = root.fh3();
  const std::size_t getattr = calls.send<GETATTR3res>([&](rpc_context* rpc, rpc_cb cb, void* p) {
    return rpc_nfs3_getattr_async(rpc, cb, &other, p);
  });
  // The server has read the SETATTR once it answers the GETATTR sent after it.
  ASSERT_TRUE(calls.serve_until([&] { return calls.answered(getattr); }));
  ASSERT_TRUE(eventually([] { return HoleBudget::waiting() == 1; }));
  EXPECT_FALSE(
      calls.serve_until([&] { return calls.answered(setattr); }, std::chrono::milliseconds(300)))
      << "the SETATTR was answered before the WRITE sent before it";
  all = HoleBudget::Share();
  ASSERT_TRUE(calls.serve_until([&] { return calls.answered(write) && calls.answered(setattr); }));
  EXPECT_EQ(calls.status(write), 0);
  EXPECT_EQ(calls.status(setattr), 0);
  EXPECT_EQ(must(fs_->stat("/order")).size, 0u);
}

// Calls waiting for their file's write-out while it waits for hole memory hold no worker: an
// UNSTABLE WRITE waiting for room, a COMMIT or a SETATTR of the mtime after each UNSTABLE WRITE
// (they wait for the held bytes to land), and WRITEs to a file the idle deadline is writing out.
// Writers into the holes of huge sparse files fill every worker of the server, and another client
// is answered all the same; every call lands once the memory is back.
TEST_F(NfsTest, CallsWaitingForAWriteOutHoldNoWorker) {
  using engine::HoleBudget;
  HeldLimits limits;
  limits.file_bound = 128 << 10;
  limits.idle = std::chrono::milliseconds(50);
  server_.reset();
  adapter_ = std::make_shared<VantrelNfs>(*fs_, limits);
  oncrpc::ServerOptions two_workers;
  two_workers.worker_threads = 2;
  ASSERT_TRUE(oncrpc::Server::start("127.0.0.1:0", adapter_, two_workers, &server_).is_ok());
  // A write into files this sparse draws on the large pool, which the test holds whole.
  const std::uint64_t far = std::uint64_t{512} << 30;
  constexpr int kWriters = 2;
  constexpr int kWrites = 4;
  enum class After { Nothing, Commit, SetMtime, Idle };
  std::vector<std::string> bodies;
  for (int w = 0; w < kWrites; ++w)
    bodies.push_back(text(pattern(64 << 10, w + 1)));
  for (After after : {After::Nothing, After::Commit, After::SetMtime, After::Idle}) {
    SCOPED_TRACE(fmt("shape {}", static_cast<int>(after)));
    std::vector<Pipelined> writers;
    std::vector<RawHandle> handles;
    std::vector<std::string> paths;
    for (int i = 0; i < kWriters; ++i) {
      nfs_context* nfs = client();
      paths.push_back(fmt("/sparse-{}-{}", static_cast<int>(after), i));
      nfsfh* fh = nullptr;
      ASSERT_EQ(nfs_creat(nfs, paths.back().c_str(), 0644, &fh), 0);
      nfs_close(nfs, fh);
      handles.push_back(handle_of(nfs, paths.back().c_str()));
      ASSERT_EQ(raw_write(nfs, handles.back(), far, bytes_of("x"), FILE_SYNC).status, 0);
      writers.emplace_back(nfs);
    }
    nfs_context* honest = client();
    HoleBudget::Share all = must(HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry));

    auto serve_writers = [&](std::chrono::milliseconds each) {
      for (Pipelined& p : writers)
        p.serve_until([&] { return p.all_answered(); }, each);
    };
    if (after == After::Idle) {
      // A few bytes, left idle: the idle deadline's write-out waits for the memory.
      std::string few = bodies[0].substr(0, 4096);
      for (int i = 0; i < kWriters; ++i)
        send_write(writers[i], handles[i], 0, few, UNSTABLE);
      ASSERT_TRUE(eventually([&] {
        serve_writers(std::chrono::milliseconds(20));
        return HoleBudget::waiting() == kWriters;
      })) << "the idle write-outs never waited for hole memory";
    }
    // Each writer's first half of the file's bound starts a write-out (which waits for the
    // memory); the calls after it wait for that write-out.
    for (int i = 0; i < kWriters; ++i) {
      for (int w = 0; w < kWrites; ++w) {
        send_write(writers[i], handles[i], std::uint64_t{64 << 10} * w, bodies[w], UNSTABLE);
        if (after == After::Commit) {
          COMMIT3args commit{};
          commit.file = handles[i].fh3();
          writers[i].send<COMMIT3res>([&](rpc_context* rpc, rpc_cb cb, void* p) {
            return rpc_nfs3_commit_async(rpc, cb, &commit, p);
          });
        } else if (after == After::SetMtime) {
          SETATTR3args touch{};
          touch.object = handles[i].fh3();
          touch.new_attributes.mtime.set_it = SET_TO_SERVER_TIME;
          writers[i].send<SETATTR3res>([&](rpc_context* rpc, rpc_cb cb, void* p) {
            return rpc_nfs3_setattr_async(rpc, cb, &touch, p);
          });
        }
      }
    }
    ASSERT_TRUE(eventually([&] {
      serve_writers(std::chrono::milliseconds(20));
      return HoleBudget::waiting() == kWriters;
    })) << "the write-outs never waited for hole memory";
    serve_writers(std::chrono::milliseconds(200));

    std::atomic<bool> served{false};
    std::thread other([&] {
      nfs_stat_64 st{};
      EXPECT_EQ(nfs_stat64(honest, "/", &st), 0);
      served = true;
    });
    const bool prompt = eventually(
        [&] {
          serve_writers(std::chrono::milliseconds(20));
          return served.load();
        },
        std::chrono::seconds(30));
    all = HoleBudget::Share();  // lets the write-outs through, so the test ends either way
    other.join();
    EXPECT_TRUE(prompt) << "the other client waited for the write-outs";
    for (Pipelined& p : writers) {
      ASSERT_TRUE(p.serve_until([&] { return p.all_answered(); }, std::chrono::seconds(60)));
      for (int st : *p.statuses)
        EXPECT_EQ(st, 0);
    }
    EXPECT_EQ(adapter_->flush_all(), NfsStat3::Ok);
    std::string want;
    for (const std::string& b : bodies)
      want += b;
    for (const std::string& path : paths) {
      EXPECT_EQ(text(must(fs_->read_range(path, 0, want.size()))), want) << path;
      EXPECT_EQ(must(fs_->stat(path)).size, far + 1) << path;
    }
  }
}

// Four stable WRITEs of one connection to the same bytes, pipelined, land in the order sent: the
// last one's bytes stay, in every file.
TEST_F(NfsTest, PipelinedWritesOfOneConnectionToOneRangeLandInOrder) {
  constexpr int kFiles = 10;
  constexpr int kWrites = 4;
  nfs_context* nfs = client();
  std::vector<RawHandle> handles;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt("/same-{}", i);
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(nfs, path.c_str(), 0644, &fh), 0);
    nfs_close(nfs, fh);
    handles.push_back(handle_of(nfs, path.c_str()));
  }
  Pipelined calls(nfs);
  std::vector<std::string> bodies;
  for (int w = 0; w < kWrites; ++w)
    bodies.push_back(text(pattern(4096, w + 1)));
  for (int i = 0; i < kFiles; ++i) {
    for (int w = 0; w < kWrites; ++w)
      send_write(calls, handles[i], 0, bodies[w]);
  }
  ASSERT_TRUE(calls.serve_until([&] { return calls.all_answered(); }));
  for (int st : *calls.statuses)
    EXPECT_EQ(st, 0);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(text(must(fs_->read(fmt("/same-{}", i)))), bodies.back()) << "file " << i;
  }
}

// READs of a file that is one huge hole cost about what they read: clients reading a few KiB of
// it at once load its manifest once between them, and later READs load it no more.
TEST_F(NfsTest, ReadsOfAHugeHoleLoadItsManifestOnce) {
  const std::uint64_t far = std::uint64_t{1} << 40;
  ASSERT_OK(fs_->write("/sparse", Bytes()));
  ASSERT_OK(fs_->vfs_write_attempt(ino_of("/sparse"), far, bytes_of("x")));
  const Hash manifest = must(fs_->stat("/sparse")).content.value();
  std::atomic<int> loads{0};
  faults_->set_hook([&](content::testing::Op op, const Hash* hash) {
    if (op == content::testing::Op::Get && hash != nullptr && *hash == manifest) ++loads;
  });
  constexpr int kReaders = 6;
  std::vector<nfs_context*> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(client());
  std::vector<std::thread> threads;
  for (nfs_context* nfs : readers) {
    threads.emplace_back([&, nfs] {
      nfsfh* fh = nullptr;
      ASSERT_EQ(nfs_open(nfs, "/sparse", O_RDONLY, &fh), 0) << nfs_get_error(nfs);
      for (const std::uint64_t at : {std::uint64_t{0}, far / 2, far - 4095, std::uint64_t{0}}) {
        std::string got(4096, '\1');
        ASSERT_EQ(nfs_pread(nfs, fh, at, got.size(), got.data()), 4096) << nfs_get_error(nfs);
        std::string want(4096, '\0');
        if (at == far - 4095) want.back() = 'x';
        EXPECT_EQ(got, want) << at;
      }
      nfs_close(nfs, fh);
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(loads.load(), 1);
}

TEST_F(NfsTest, RemoveAndRenameFollowPosixRules) {
  nfs_context* nfs = client();
  ASSERT_TRUE(fs_->mkdir_p("/a/sub").ok());
  ASSERT_TRUE(fs_->mkdir_p("/empty").ok());
  ASSERT_TRUE(fs_->mkdir_p("/full/x").ok());
  ASSERT_TRUE(fs_->write("/f", Bytes::copy_of(std::string_view("f"))).ok());
  ASSERT_TRUE(fs_->write("/g", Bytes::copy_of(std::string_view("g"))).ok());

  struct Case {
    const char* what;
    int rc;
  };
  const Case cases[] = {
      {"unlink a directory", nfs_unlink(nfs, "/empty")},
      {"rmdir a file", nfs_rmdir(nfs, "/f")},
      {"rmdir a non-empty directory", nfs_rmdir(nfs, "/full")},
      {"rename a file over a directory", nfs_rename(nfs, "/f", "/empty")},
      {"rename a directory over a file", nfs_rename(nfs, "/empty", "/f")},
      {"rename over a non-empty directory", nfs_rename(nfs, "/a", "/full")},
      {"rename a directory into itself", nfs_rename(nfs, "/a", "/a/sub/a")},
      {"remove a missing name", nfs_unlink(nfs, "/nothing")},
  };
  const int want[] = {-EISDIR,  -ENOTDIR,   -ENOTEMPTY, -EISDIR,
                      -ENOTDIR, -ENOTEMPTY, -EINVAL,    -ENOENT};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].rc, want[i]) << cases[i].what;
  }
  // Nothing moved or went.
  EXPECT_EQ(text(must(fs_->read("/f"))), "f");
  EXPECT_TRUE(fs_->stat("/a/sub").ok());
  EXPECT_TRUE(fs_->stat("/empty").ok());

  // What is allowed: a file over a file (the old one goes), a directory over an empty one.
  const std::int64_t old_g = ino_of("/g");
  EXPECT_EQ(nfs_rename(nfs, "/f", "/g"), 0) << nfs_get_error(nfs);
  EXPECT_EQ(text(must(fs_->read("/g"))), "f");
  EXPECT_FALSE(must(store_->get_inode(old_g)).has_value());
  EXPECT_EQ(nfs_rename(nfs, "/a", "/empty"), 0) << nfs_get_error(nfs);
  EXPECT_TRUE(fs_->stat("/empty/sub").ok());
  EXPECT_EQ(nfs_rmdir(nfs, "/full/x"), 0);
  EXPECT_EQ(nfs_unlink(nfs, "/g"), 0);
  EXPECT_EQ(fs_->stat("/g").error().kind(), ErrorKind::NotFound);
}

TEST_F(NfsTest, EntryChangesStampTheDirectorySoClientsSeeThem) {
  ASSERT_TRUE(fs_->mkdir_p("/d").ok());
  const std::int64_t d = ino_of("/d");
  auto stamp_zero = [&] {
    auto txn = must(store_->begin());
    ASSERT_TRUE(txn->set_times(d, 0).ok());
    ASSERT_TRUE(txn->commit().ok());
    ASSERT_EQ(must(fs_->vfs_getattr(d)).mtime, 0);
  };
  // Every road: the engine by path, the inode-addressed layer, the client.
  nfs_context* nfs = client();
  const std::vector<std::pair<const char*, std::function<void()>>> roads = {
      {"write", [&] { ASSERT_TRUE(fs_->write("/d/a", Bytes()).ok()); }},
      {"rename", [&] { ASSERT_TRUE(fs_->rename("/d/a", "/d/b").ok()); }},
      {"remove", [&] { ASSERT_TRUE(fs_->remove("/d/b").ok()); }},
      {"symlink", [&] { ASSERT_TRUE(fs_->symlink("t", "/d/l").ok()); }},
      {"mkdir", [&] { ASSERT_TRUE(fs_->mkdir_p("/d/sub").ok()); }},
      {"rmdir", [&] { ASSERT_TRUE(fs_->rmdir("/d/sub").ok()); }},
      {"nfs create", [&] { ASSERT_EQ(nfs_mkdir(nfs, "/d/n"), 0); }},
      {"nfs remove", [&] { ASSERT_EQ(nfs_rmdir(nfs, "/d/n"), 0); }},
      {"move out", [&] { ASSERT_TRUE(fs_->rename("/d/l", "/l").ok()); }},
  };
  for (const auto& [what, change] : roads) {
    stamp_zero();
    change();
    const Inode after = must(fs_->vfs_getattr(d));
    EXPECT_GT(after.mtime, 0) << what;
    EXPECT_EQ(after.ctime, after.mtime) << what;
  }
}

TEST_F(NfsTest, CreateModesAndAttributes) {
  const FileId root = adapter_->root_dir();
  Sattr3 attr;
  attr.mode = 04755;
  attr.size = 100;
  auto made = adapter_->create(root, "f", attr);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.value().attr.mode, 04755u);
  EXPECT_EQ(made.value().attr.size, 100u);
  EXPECT_EQ(text(must(fs_->read("/f"))), std::string(100, '\0'));
  EXPECT_EQ(must(fs_->stat("/f")).mode, 0104755u);

  // GUARDED refuses an existing name and leaves it alone; UNCHECKED applies the attributes.
  EXPECT_EQ(adapter_->create(root, "f", Sattr3{}).status(), NfsStat3::Exist);
  Sattr3 trunc;
  trunc.size = 0;
  trunc.mode = 0600;
  auto again = adapter_->create_unchecked(root, "f", trunc);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().id, made.value().id);
  EXPECT_EQ(again.value().attr.size, 0u);
  EXPECT_EQ(again.value().attr.mode, 0600u);
  ASSERT_TRUE(adapter_->mkdir(root, "dir").ok());
  EXPECT_EQ(adapter_->create_unchecked(root, "dir", Sattr3{}).status(), NfsStat3::Exist);

  // EXCLUSIVE: a retransmission with the same verifier gets the same file, another verifier
  // EXIST; the client's SETATTR then replaces the verifier in mtime.
  const oncrpc::CreateVerf v1{1, 2, 3, 4, 5, 6, 7, 8};
  const oncrpc::CreateVerf v2{8, 7, 6, 5, 4, 3, 2, 1};
  auto x = adapter_->create_exclusive_verified(root, "x", v1);
  ASSERT_TRUE(x.ok());
  auto retry = adapter_->create_exclusive_verified(root, "x", v1);
  ASSERT_TRUE(retry.ok());
  EXPECT_EQ(retry.value(), x.value());
  EXPECT_EQ(adapter_->create_exclusive_verified(root, "x", v2).status(), NfsStat3::Exist);
  EXPECT_EQ(adapter_->create_exclusive_verified(root, "f", v1).status(), NfsStat3::Exist);
  Sattr3 times;
  times.mtime_how = SetTime::ClientTime;
  times.mtime = {1'600'000'000, 0};
  auto set = adapter_->setattr(x.value(), times);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value().mtime.seconds, 1'600'000'000u);
  EXPECT_EQ(set.value().atime, set.value().mtime);
  EXPECT_EQ(adapter_->create_exclusive_verified(root, "x", v1).status(), NfsStat3::Exist);

  // Names and parents.
  EXPECT_EQ(adapter_->create(root, "a/b", Sattr3{}).status(), NfsStat3::Inval);
  EXPECT_EQ(adapter_->mkdir(root, "..").status(), NfsStat3::Inval);
  EXPECT_EQ(adapter_->create(root, "\xff", Sattr3{}).status(), NfsStat3::Inval);
  EXPECT_EQ(adapter_->create(made.value().id, "in-a-file", Sattr3{}).status(), NfsStat3::NotDir);

  // Size changes only on regular files.
  Sattr3 grow;
  grow.size = 10;
  const FileId dir = adapter_->lookup(root, "dir").value();
  EXPECT_EQ(adapter_->setattr(dir, grow).status(), NfsStat3::IsDir);
  EXPECT_EQ(adapter_->write(dir, 0, oncrpc::ByteView()).status(), NfsStat3::IsDir);
  auto link = adapter_->symlink(root, "l", "../target", Sattr3{});
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link.value().attr.mode, 0777u);
  EXPECT_EQ(adapter_->readlink(link.value().id).value(), "../target");
  EXPECT_EQ(adapter_->setattr(link.value().id, grow).status(), NfsStat3::Inval);
  EXPECT_EQ(adapter_->readlink(made.value().id).status(), NfsStat3::Inval);
}

// Growth past what one file can hold is FBIG, on every road that sets a size: past the largest
// size the server announces (2^63 - 1), and past the zeros one body can hold before the bytes.
// A quota refusal is DQUOT, and nothing changes.
TEST_F(NfsTest, GrowthPastWhatAFileCanHoldIsFileTooLarge) {
  ASSERT_TRUE(fs_->write("/f", Bytes::copy_of("kept")).ok());
  const auto f = static_cast<FileId>(ino_of("/f"));
  const FileId root = adapter_->root_dir();
  const std::uint8_t byte[1] = {'x'};
  const oncrpc::ByteView one(byte, 1);
  const std::uint64_t past_max = std::uint64_t{1} << 63;
  const std::uint64_t huge_hole = std::uint64_t{1} << 62;
  auto sized = [](std::uint64_t size) {
    Sattr3 a;
    a.size = size;
    return a;
  };
  struct Case {
    const char* road;
    std::function<NfsStat3()> call;
  };
  const Case cases[] = {
      {"WRITE stable at 2^63", [&] { return adapter_->write(f, past_max, one).status(); }},
      {"WRITE unstable at 2^63",
       [&] { return adapter_->write_as(f, past_max, one, true).status(); }},
      {"WRITE at 2^64 - 1", [&] { return adapter_->write(f, ~std::uint64_t{0}, one).status(); }},
      {"WRITE stable at 2^62", [&] { return adapter_->write(f, huge_hole, one).status(); }},
      {"WRITE unstable at 2^62",
       [&] { return adapter_->write_as(f, huge_hole, one, true).status(); }},
      {"SETATTR size 2^63", [&] { return adapter_->setattr(f, sized(past_max)).status(); }},
      {"SETATTR size 2^62", [&] { return adapter_->setattr(f, sized(huge_hole)).status(); }},
      {"CREATE size 2^63", [&] { return adapter_->create(root, "g", sized(past_max)).status(); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), NfsStat3::FBig) << c.road;
    ASSERT_TRUE(adapter_->commit(f).ok()) << c.road;
    EXPECT_EQ(text(must(fs_->read("/f"))), "kept") << c.road;
  }
  // A zero-length write grows nothing, even past the largest size.
  EXPECT_TRUE(adapter_->write(f, past_max, oncrpc::ByteView()).ok());
  const Usage used = must(fs_->usage());
  ASSERT_TRUE(fs_->set_quota(used.bytes + 10, std::nullopt).ok());
  EXPECT_EQ(adapter_->setattr(f, sized(1000)).status(), NfsStat3::DQuot);
  EXPECT_EQ(adapter_->write(f, 1000, one).status(), NfsStat3::DQuot);
  EXPECT_EQ(text(must(fs_->read("/f"))), "kept");
}

TEST(ListingCookies, KeepTheRecentWithinTheirBoundAndNeverStandForAnotherName) {
  ListingCookies cookies(3 * (96 + 1));
  EXPECT_TRUE(cookies.bind(1, 10, "a"));
  EXPECT_TRUE(cookies.bind(1, 11, "b"));
  EXPECT_TRUE(cookies.bind(2, 10, "c"));  // the same cookie in another directory is another place
  EXPECT_EQ(cookies.find(1, 10), "a");
  EXPECT_EQ(cookies.find(2, 10), "c");
  EXPECT_TRUE(cookies.bind(1, 10, "a"));  // noted again: the most recent now
  EXPECT_TRUE(cookies.bind(1, 12, "d"));  // past the bound: the least recently noted goes
  EXPECT_EQ(cookies.find(1, 11), std::nullopt);
  EXPECT_EQ(cookies.find(1, 10), "a");
  EXPECT_EQ(cookies.find(1, 12), "d");
  EXPECT_LE(cookies.bytes(), 3u * (96 + 1));
  // A cookie kept for one name is refused for any other, smaller or larger: a client that holds
  // it resumes where it was handed out.
  EXPECT_FALSE(cookies.bind(1, 12, "e"));
  EXPECT_FALSE(cookies.bind(1, 12, "b"));
  EXPECT_EQ(cookies.find(1, 12), "d");
  // A name larger than the whole bound is not kept at all (its cookie decodes itself).
  ListingCookies tiny(10);
  EXPECT_TRUE(tiny.bind(1, 1, "x"));
  EXPECT_EQ(tiny.find(1, 1), std::nullopt);
  EXPECT_EQ(tiny.bytes(), 0u);
}

TEST_F(NfsTest, ListingsPageByNameAndSurviveHardLinksAndRemovals) {
  ASSERT_TRUE(fs_->mkdir_p("/d").ok());
  for (const char* n : {"a", "c", "e"})
    ASSERT_TRUE(fs_->write(std::string("/d/") + n, Bytes()).ok());
  const std::int64_t d = ino_of("/d");
  // b and d are further names of a, so one inode appears three times in the listing.
  ASSERT_TRUE(engine::vfs_link(*fs_, ino_of("/d/a"), d, "b").ok());
  ASSERT_TRUE(engine::vfs_link(*fs_, ino_of("/d/a"), d, "d").ok());

  // One entry per page, each resumed from the cookie the server would send.
  std::vector<std::string> names;
  std::uint64_t cookie = 0;
  for (int guard = 0; guard < 20; ++guard) {
    auto page = adapter_->readdir(static_cast<FileId>(d), cookie, 1);
    ASSERT_TRUE(page.ok());
    for (const auto& e : page.value().entries) {
      names.push_back(e.name);
      cookie = e.cookie != 0 ? e.cookie : e.id;
    }
    if (page.value().end) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  auto all = adapter_->readdir(static_cast<FileId>(d), 0, 100);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all.value().end);
  EXPECT_EQ(all.value().entries.size(), 5u);
  EXPECT_EQ(all.value().entries[0].attr.nlink, 3u);
  auto none = adapter_->readdir(static_cast<FileId>(d), 0, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().entries.empty());
  EXPECT_FALSE(none.value().end);

  // A cookie stands for the place after the name it was handed out for: the listing goes on
  // there when that entry is removed or renamed since. A server that has not handed it out (a
  // restarted one) finds the place while the entry keeps its name; otherwise it is lost.
  auto names_after = [&](VantrelNfs& nfs, std::uint64_t from) -> std::vector<std::string> {
    auto page = nfs.readdir(static_cast<FileId>(d), from, 10);
    if (!page.ok()) return {"status " + std::to_string(static_cast<int>(page.status()))};
    std::vector<std::string> out;
    for (const auto& e : page.value().entries)
      out.push_back(e.name);
    return out;
  };
  std::map<std::string, std::uint64_t> cookie_of;
  for (const auto& e : all.value().entries)
    cookie_of[e.name] = e.cookie;
  const std::string bad = "status " + std::to_string(static_cast<int>(NfsStat3::BadCookie));
  ASSERT_TRUE(fs_->remove("/d/c").ok());
  ASSERT_TRUE(fs_->rename("/d/d", "/d/z").ok());
  EXPECT_EQ(names_after(*adapter_, cookie_of["c"]), (std::vector<std::string>{"e", "z"}));
  EXPECT_EQ(names_after(*adapter_, cookie_of["d"]), (std::vector<std::string>{"e", "z"}));
  VantrelNfs restarted(*fs_);
  EXPECT_EQ(names_after(restarted, cookie_of["b"]), (std::vector<std::string>{"e", "z"}));
  EXPECT_EQ(names_after(restarted, cookie_of["c"]), (std::vector<std::string>{bad}));
  // A bare file id (what a client kept from a server that sent those) stands for the first name.
  EXPECT_EQ(names_after(restarted, static_cast<FileId>(ino_of("/d/e"))),
            (std::vector<std::string>{"z"}));

  // A listing through the client sees the same names.
  nfs_context* nfs = client();
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(nfs, "/d", &dir), 0);
  std::set<std::string> seen;
  while (nfsdirent* e = nfs_readdir(nfs, dir))
    seen.insert(e->name);
  nfs_closedir(nfs, dir);
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "e", "z"}));
}

TEST_F(NfsTest, NamesOfOneFileWhoseHashesMeetStillListOnceEach) {
  // k0000318 and k0004156 share the 20 bits of name hash a cookie carries; as two names of one
  // file in one directory they must still resume at two different places, or a listing paged
  // one entry at a time goes back to the first of them for ever. So too on a server that has
  // forgotten every cookie (a restarted one), and after the first name went and came back.
  ASSERT_TRUE(fs_->mkdir_p("/d").ok());
  for (const char* n : {"k0000318", "k0001000", "k0002000", "k0005000"})
    ASSERT_TRUE(fs_->write(std::string("/d/") + n, Bytes()).ok());
  const std::int64_t d = ino_of("/d");
  ASSERT_TRUE(engine::vfs_link(*fs_, ino_of("/d/k0000318"), d, "k0004156").ok());
  const std::vector<std::string> all{"k0000318", "k0001000", "k0002000", "k0004156", "k0005000"};

  // Paged one entry at a time; each page may come from another server (a restart between pages).
  auto paged = [&](const std::function<VantrelNfs&()>& server) {
    std::vector<std::string> names;
    std::uint64_t cookie = 0;
    for (int guard = 0; guard < 12; ++guard) {
      auto page = server().readdir(static_cast<FileId>(d), cookie, 1);
      if (!page.ok()) {
        names.push_back("status " + std::to_string(static_cast<int>(page.status())));
        break;
      }
      for (const auto& e : page.value().entries) {
        names.push_back(e.name);
        cookie = e.cookie;
      }
      if (page.value().end) break;
    }
    return names;
  };
  EXPECT_EQ(paged([&]() -> VantrelNfs& { return *adapter_; }), all);
  std::unique_ptr<VantrelNfs> fresh;
  auto restarted = [&]() -> VantrelNfs& {
    fresh = std::make_unique<VantrelNfs>(*fs_);
    return *fresh;
  };
  EXPECT_EQ(paged(restarted), all);

  // The first name renamed away and back: the cookies already handed out keep their places.
  ASSERT_TRUE(fs_->rename("/d/k0000318", "/d/k0003000").ok());
  EXPECT_EQ(paged([&]() -> VantrelNfs& { return *adapter_; }),
            (std::vector<std::string>{"k0001000", "k0002000", "k0003000", "k0004156", "k0005000"}));
  ASSERT_TRUE(fs_->rename("/d/k0003000", "/d/k0000318").ok());
  EXPECT_EQ(paged([&]() -> VantrelNfs& { return *adapter_; }), all);
  EXPECT_EQ(paged(restarted), all);
}

TEST_F(NfsTest, HandlesOfAnotherWorkspaceAreStale) {
  // A second workspace in the same database, with a file of its own.
  const WorkspaceRoot other = must(store_->create_workspace("other"));
  const Fs other_fs = fs_->rebind(store_->with_workspace(other.id), other.root_ino);
  ASSERT_TRUE(other_fs.write("/secret", Bytes::copy_of(std::string_view("theirs"))).ok());
  const std::int64_t foreign = must(other_fs.resolve("/secret"));
  ASSERT_TRUE(fs_->write("/mine", Bytes::copy_of(std::string_view("mine"))).ok());

  for (FileId id : {static_cast<FileId>(foreign), static_cast<FileId>(other.root_ino),
                    FileId{999999}, FileId{1} << 63}) {
    EXPECT_EQ(adapter_->getattr(id).status(), NfsStat3::Stale) << id;
    EXPECT_EQ(adapter_->read(id, 0, 10).status(), NfsStat3::Stale) << id;
    EXPECT_EQ(adapter_->write(id, 0, oncrpc::ByteView()).status(), NfsStat3::Stale) << id;
    EXPECT_EQ(adapter_->readdir(id, 0, 10).status(), NfsStat3::Stale) << id;
    EXPECT_EQ(adapter_->create(id, "x", Sattr3{}).status(), NfsStat3::Stale) << id;
    EXPECT_EQ(adapter_->remove(id, "secret", VantrelNfs::Removes::NonDirectory), NfsStat3::Stale)
        << id;
  }
  EXPECT_EQ(
      adapter_->rename(adapter_->root_dir(), "mine", static_cast<FileId>(other.root_ino), "stolen"),
      NfsStat3::Stale);

  // Over the wire: a handle taken from an open file, its file id rewritten to the foreign inode.
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/mine", O_RDONLY, &fh), 0);
  nfs_fh* raw = nfs_get_fh(fh);
  ASSERT_EQ(raw->len, 16);
  for (int i = 0; i < 8; ++i)
    raw->val[8 + i] = static_cast<char>(static_cast<std::uint64_t>(foreign) >> (56 - 8 * i));
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_fstat64(nfs, fh, &st), -ESTALE) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  EXPECT_EQ(text(must(other_fs.read("/secret"))), "theirs");
}

// A handle whose inode went while the server knew it (a checkout replaced the file, took the
// directory) is STALE for every procedure, never NOENT: the client then looks the path up again.
TEST_F(NfsTest, HandlesOfInodesACheckoutReplacedAreStaleForEveryProcedure) {
  ASSERT_TRUE(fs_->write("/f", Bytes::copy_of(std::string_view("main"))).ok());
  ASSERT_TRUE(fs_->write("/mine", Bytes::copy_of(std::string_view("mine"))).ok());
  ASSERT_TRUE(fs_->commit("t", "main").ok());
  ASSERT_TRUE(fs_->create_branch("other").ok());
  ASSERT_TRUE(fs_->checkout("other").ok());
  ASSERT_TRUE(fs_->write("/f", Bytes::copy_of(std::string_view("other"))).ok());
  ASSERT_TRUE(fs_->mkdir_p("/d/e").ok());
  ASSERT_TRUE(fs_->commit("t", "other").ok());

  // The server hands out handles of the file and the directory (and so knows them)...
  const FileId root = adapter_->root_dir();
  const FileId f = served(adapter_->lookup(root, "f"));
  const FileId d = served(adapter_->lookup(root, "d"));
  ASSERT_TRUE(adapter_->getattr(f).ok());
  nfs_context* nfs = client();
  RawHandle fh = handle_of(nfs, "/f");
  // ...then a checkout replaces the one and removes the other.
  ASSERT_TRUE(fs_->checkout("main").ok());
  ASSERT_NE(static_cast<FileId>(ino_of("/f")), f);
  ASSERT_FALSE(fs_->stat("/d").ok());

  const Bytes data = Bytes::copy_of(std::string_view("x"));
  const oncrpc::ByteView bytes(data.data(), data.size());
  Sattr3 mode;
  mode.mode = 0600;
  Sattr3 size;
  size.size = 0;
  const oncrpc::CreateVerf verf{};
  struct Case {
    const char* procedure;
    std::function<NfsStat3(FileId)> call;
  };
  const std::vector<Case> cases = {
      {"GETATTR", [&](FileId id) { return adapter_->getattr(id).status(); }},
      {"SETATTR mode", [&](FileId id) { return adapter_->setattr(id, mode).status(); }},
      {"SETATTR size", [&](FileId id) { return adapter_->setattr(id, size).status(); }},
      {"LOOKUP", [&](FileId id) { return adapter_->lookup(id, "e").status(); }},
      {"READLINK", [&](FileId id) { return adapter_->readlink(id).status(); }},
      {"READ", [&](FileId id) { return adapter_->read(id, 0, 10).status(); }},
      {"WRITE stable", [&](FileId id) { return adapter_->write_as(id, 0, bytes, false).status(); }},
      {"WRITE unstable",
       [&](FileId id) { return adapter_->write_as(id, 0, bytes, true).status(); }},
      {"COMMIT", [&](FileId id) { return adapter_->commit(id).status(); }},
      {"CREATE guarded", [&](FileId id) { return adapter_->create(id, "n", Sattr3{}).status(); }},
      {"CREATE unchecked",
       [&](FileId id) { return adapter_->create_unchecked(id, "n", Sattr3{}).status(); }},
      {"CREATE exclusive",
       [&](FileId id) { return adapter_->create_exclusive_verified(id, "n", verf).status(); }},
      {"MKDIR", [&](FileId id) { return adapter_->mkdir(id, "n").status(); }},
      {"SYMLINK", [&](FileId id) { return adapter_->symlink(id, "n", "t", Sattr3{}).status(); }},
      {"READDIR", [&](FileId id) { return adapter_->readdir(id, 0, 10).status(); }},
      {"READDIR cookie",
       [&](FileId id) {
         return adapter_->readdir(id, static_cast<FileId>(ino_of("/f")), 10).status();
       }},
      {"REMOVE",
       [&](FileId id) { return adapter_->remove(id, "e", VantrelNfs::Removes::NonDirectory); }},
      {"RENAME from", [&](FileId id) { return adapter_->rename(id, "e", root, "moved"); }},
      {"RENAME to", [&](FileId id) { return adapter_->rename(root, "mine", id, "moved"); }},
  };
  for (const Case& c : cases) {
    for (const FileId id : {f, d}) {
      EXPECT_EQ(c.call(id), NfsStat3::Stale) << c.procedure << (id == f ? " file" : " directory");
    }
  }
  // Nothing moved, nothing was made.
  EXPECT_EQ(text(must(fs_->read("/mine"))), "mine");
  EXPECT_EQ(text(must(fs_->read("/f"))), "main");
  EXPECT_EQ(must(fs_->ls("/")).size(), 2u);

  // Over the wire, as a client's WRITE and COMMIT of the replaced file.
  EXPECT_EQ(raw_write(nfs, fh, 0, data, FILE_SYNC).status, NFS3ERR_STALE);
  EXPECT_EQ(raw_write(nfs, fh, 0, data, UNSTABLE).status, NFS3ERR_STALE);
  EXPECT_EQ(raw_commit(nfs, fh).status, NFS3ERR_STALE);
}

TEST_F(NfsTest, WorkspaceOtherThanTheFirstIsServedFromItsRoot) {
  const WorkspaceRoot other = must(store_->create_workspace("second"));
  const Fs other_fs = fs_->rebind(store_->with_workspace(other.id), other.root_ino);
  ASSERT_TRUE(other_fs.mkdir_p("/x/y").ok());
  VantrelNfs served(other_fs);
  EXPECT_EQ(served.root_dir(), static_cast<FileId>(other.root_ino));
  auto x = served.lookup(served.root_dir(), "x");
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(served.lookup(x.value(), "y").ok());
  // The first workspace's root is not this server's.
  EXPECT_EQ(served.getattr(1).status(), NfsStat3::Stale);
}

TEST(NfsServeTest, StopsOnItsSignalOrCancellationAndReleasesThePort) {
  TempDir tmp;
  auto store = must(sqlite::SqliteMetadataStore::open(tmp.file("meta.db")));
  const Fs fs = Fs::new_(store, must(content::LocalCasStore::open(tmp.path() / "content")));
  ASSERT_TRUE(fs.init().ok());

  for (bool cancel : {false, true}) {
    auto stop = std::make_shared<StopSignal>();
    rt::CancelToken token;
    std::atomic<std::uint16_t> port{0};
    ServeOptions options;
    options.on_bound = [&](const oncrpc::Server& s) { port = s.port(); };
    oncrpc::Status result = oncrpc::Status::other("not run");
    std::thread serving([&] { result = serve_until(fs, "127.0.0.1:0", stop, token, options); });
    while (port == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (cancel) {
      token.cancel();
    } else {
      stop->raise();
    }
    serving.join();
    EXPECT_TRUE(result.is_ok()) << result.message();
    // Nothing listens any more: the same port binds again.
    std::unique_ptr<oncrpc::Server> again;
    EXPECT_TRUE(oncrpc::Server::start("127.0.0.1:" + std::to_string(port.load()),
                                      std::make_shared<VantrelNfs>(fs), &again)
                    .is_ok());
  }
  // A bad address is the bind's error.
  auto stop = std::make_shared<StopSignal>();
  EXPECT_EQ(serve_until(fs, "nocolon", stop, rt::CancelToken()).message(),
            "IP Address must be of form ip:port");
}

}  // namespace
}  // namespace vantrel::nfs
