// Body storage: chunk and manifest puts, one flush per body, streamed import equal to the whole
// write, failures that leave no manifest, and the source rules of a streamed import.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/runtime/cancel.h"
#include "platform/runtime/pool.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

class FsBodyStore : public EngineTest {
 protected:
  HostFile host_file(const Bytes& data) {
    const std::string path = (tmp.path() / ("src" + std::to_string(seq++))).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return must(HostFile::open_read(path));
  }
  // The manifest hash a body gets, computed in a store of its own.
  static Hash manifest_of(const Bytes& body) {
    Fs scratch = Fs::new_(nullptr, content::ObjectContentStore::in_memory());
    return *must(scratch.store_body(body)).content;
  }
  int seq = 0;
};

TEST_P(FsBodyStore, EmptyBodyTouchesNothing) {
  EXPECT_EQ(must(fs->store_body(Bytes())), StoredBody{});
  EXPECT_EQ(faulty->total_calls(), 0u);
}

TEST_P(FsBodyStore, SmallBodyIsOneChunkAndA53ByteManifest) {
  const StoredBody s = must(fs->store_body(bytes_of("0123456789")));
  EXPECT_EQ(s.size, 10u);
  ASSERT_TRUE(s.content);
  EXPECT_EQ(faulty->calls(Op::Put), 2u);
  EXPECT_EQ(faulty->calls(Op::Flush), 1u);
  const Bytes manifest = must(base->get(*s.content));
  EXPECT_EQ(manifest.size(), 53u);
  const Manifest m = must(Manifest::decode(manifest));
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0], (ChunkRef{Hash::of("0123456789"), 10}));
}

TEST_P(FsBodyStore, StreamedEqualsWholeAtEverySize) {
  for (std::size_t n :
       {std::size_t{1}, std::size_t{16383}, std::size_t{262145}, std::size_t{3 << 20} + 7}) {
    const Bytes body = pattern(n, n);
    const StoredBody whole = must(fs->store_body(body));
    EXPECT_EQ(must(fs->store_body(body)), whole) << "stored twice, n=" << n;
    faulty->reset_counts();
    const StoredBody streamed = must(fs->stream_body(host_file(body), "/dst"));
    EXPECT_EQ(streamed, whole) << "n=" << n;
    EXPECT_EQ(faulty->calls(Op::Flush), 1u);
    const Manifest m = must(fs->load_manifest(*whole.content));
    EXPECT_EQ(m.total, n);
    if (n > 262144) {
      EXPECT_GT(m.chunks.size(), 1u);
    }
  }
}

TEST_P(FsBodyStore, EmptyStreamFlushesOnly) {
  EXPECT_EQ(must(fs->stream_body(host_file(Bytes()), "/dst")), StoredBody{});
  EXPECT_EQ(faulty->calls(Op::Put), 0u);
  EXPECT_EQ(faulty->calls(Op::Flush), 1u);
}

TEST_P(FsBodyStore, FailedChunkPutStoresNoManifest) {
  const Bytes body = pattern(4 << 20, 9);
  const Hash expected = manifest_of(body);
  const VantrelError boom =
      VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "disk on fire");
  faulty->fail_nth(Op::Put, 3, boom);
  auto whole = fs->store_body(body);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message(), boom.message());
  EXPECT_EQ(faulty->calls(Op::Flush), 0u);
  EXPECT_FALSE(must(base->has(expected)));

  faulty->reset_counts();
  faulty->fail_nth(Op::Put, 3, boom);
  auto streamed = fs->stream_body(host_file(body), "/dst");
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().message(), boom.message());
  EXPECT_FALSE(must(base->has(expected)));
}

TEST_P(FsBodyStore, StreamSourceRules) {
  // A directory reads as the host's error, carried as a Content error.
  HostFile dir = must(HostFile::open_read(tmp.path().string()));
  auto from_dir = fs->stream_body(std::move(dir), "/dst");
  ASSERT_FALSE(from_dir.ok());
  EXPECT_EQ(from_dir.error().kind(), ErrorKind::Content);
  EXPECT_EQ(from_dir.error().message(), "content store error: chunker error: cannot read " +
                                            tmp.path().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(faulty->calls(Op::Put), 0u);

  // A FIFO would block or end early at its writer's whim: refused before anything is read.
  const std::string fifo = (tmp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HostFile pipe(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(pipe.is_open());
  auto from_fifo = fs->stream_body(std::move(pipe), "/dst");
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().message(), "invalid argument: source of /dst is not a regular file");
  HostFile dev(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fs->stream_body(std::move(dev), "/dst").error().kind(), ErrorKind::InvalidArgument);
}

TEST_P(FsBodyStore, EmptyManifestHasAFixedAddress) {
  std::string bytes = "VNTM";
  bytes.push_back('\1');
  bytes.append(12, '\0');
  const Hash h = must(fs->store_empty_manifest());
  EXPECT_EQ(h, Hash::of(bytes));
  EXPECT_EQ(must(base->get(h)).view(), bytes);
  EXPECT_EQ(faulty->calls(Op::Flush), 1u);
  EXPECT_EQ(
      must(Fs::new_(nullptr, content::ObjectContentStore::in_memory()).store_empty_manifest()), h);
}

TEST_P(FsBodyStore, CancelledBetweenChunkTransfers) {
  rt::CancelToken token;
  rt::CancelScope scope(token);
  faulty->set_hook([&](Op op, const Hash*) {
    if (op == Op::Put && faulty->calls(Op::Put) >= 2) token.cancel();
  });
  auto r = fs->store_body(pattern(8 << 20, 3));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
  EXPECT_LT(faulty->calls(Op::Put), 40u);
  EXPECT_EQ(faulty->calls(Op::Flush), 0u);
}

TEST_P(FsBodyStore, MoreStreamedImportsThanBodyThreadsAllFinish) {
  // Every body thread busy with an import must not leave the imports' readers without a thread.
  // The test waits on a counter, not on the tasks: waiting on a task could run queued work on
  // this thread and hide a starved pool.
  constexpr int kImports = 300;  // more than the body pool's 256 threads
  const Bytes body(std::string(1000, 'v'));
  const Hash expected = manifest_of(body);
  std::vector<HostFile> files;
  for (int i = 0; i < kImports; ++i)
    files.push_back(host_file(body));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;  // holds the first bodies until all are queued, so every body thread is busy
  int done = 0;
  int good = 0;
  std::vector<rt::Task<rt::Unit>> tasks;
  for (auto& f : files) {
    tasks.push_back(rt::workers().submit([&, file = std::move(f)]() mutable {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
      }
      auto stored = fs->stream_body(std::move(file), "/dst");
      std::lock_guard lock(mu);
      good += stored.ok() && stored->content == expected;
      ++done;
      cv.notify_all();
      return rt::Unit{};
    }));
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == kImports; }))
      << done << " of " << kImports << " imports finished";
  EXPECT_EQ(good, kImports);
}

// On a store whose puts become durable only at a flush, every chunk of a body is durable before
// its manifest is put, and the manifest before the body is reported stored.
TEST(FsBodyOrder, ChunksAreDurableBeforeTheirManifestIsPut) {
  TempDir tmp;
  auto local =
      must(content::LocalCasStore::open(tmp.path() / "content", content::Durability::AtFlush));
  auto faulty = std::make_shared<FaultStore>(local);
  std::mutex mu;  // chunk puts run on several threads
  std::vector<std::size_t> pending_at_put;
  faulty->set_hook([&](Op op, const Hash*) {
    std::lock_guard lk(mu);
    if (op == Op::Put) pending_at_put.push_back(local->pending_count());
  });
  Fs fs = Fs::new_(nullptr, faulty);
  // Past two of the streamed reader's 4 MiB blocks, so chunks straddle block ends too.
  const Bytes body = pattern(9 << 20, 7);
  const StoredBody whole = must(fs.store_body(body));
  ASSERT_GT(pending_at_put.size(), 3u);  // several chunks, then the manifest
  EXPECT_EQ(pending_at_put.back(), 0u);
  EXPECT_EQ(local->pending_count(), 0u);
  const Manifest m = must(Manifest::decode(must(local->get(*whole.content))));
  for (const ChunkRef& c : m.chunks)
    EXPECT_TRUE(std::filesystem::exists(local->path_for(c.hash)));

  const std::string path = (tmp.path() / "src").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  pending_at_put.clear();
  const StoredBody streamed = must(fs.stream_body(must(HostFile::open_read(path)), "/src"));
  EXPECT_EQ(streamed, whole);
  EXPECT_EQ(pending_at_put.back(), 0u);
  EXPECT_EQ(local->pending_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FsBodyStore,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
