// Writes the NFS server holds (UNSTABLE) and their write-back: the held bytes every reply shows,
// COMMIT and its verifier, the write-outs in the background (past half a file's bound, when idle,
// when the oldest bytes reach their age, at the server's stop), appends staged before they are
// published, and write-outs that fail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/nfs_fixture.h"

namespace vantrel::nfs {
namespace {

using namespace vantrel::nfs::testing;

TEST_F(NfsTest, UnstableWritesAreSeenThroughTheServerAndDurableOnCommit) {
  nfs_context* writer = client();
  nfs_context* reader = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(writer, "/u", 0644, &fh), 0) << nfs_get_error(writer);
  // Out of order, overlapping, and past a gap that reads as zeros.
  const Bytes a = pattern(3 << 20, 11);
  const Bytes b = pattern(1000, 12);
  const Bytes c = pattern(70'000, 13);
  for (std::uint64_t off : {std::uint64_t{2} << 20, std::uint64_t{0}, std::uint64_t{1} << 20}) {
    ASSERT_EQ(nfs_pwrite(writer, fh, off, 1 << 20, a.data() + off), 1 << 20)
        << nfs_get_error(writer);
  }
  ASSERT_EQ(nfs_pwrite(writer, fh, (5 << 20) + 3, b.size(), b.data()), 1000);
  ASSERT_EQ(nfs_pwrite(writer, fh, (1 << 20) - 9, c.size(), c.data()), 70'000);
  std::string want = text(a);
  want.resize((5 << 20) + 3, '\0');
  want += text(b);
  want.replace((1 << 20) - 9, c.size(), text(c));

  // Not yet durable: the API still sees the empty file, the server's clients everything.
  EXPECT_EQ(must(fs_->stat("/u")).size, 0u);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(reader, "/u", &st), 0);
  EXPECT_EQ(st.nfs_size, want.size());
  EXPECT_EQ(text(get(reader, "/u", want.size())), want);
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(reader, "/", &dir), 0);
  std::uint64_t listed = 0;
  while (nfsdirent* e = nfs_readdir(reader, dir)) {
    if (std::string_view(e->name) == "u") listed = e->size;
  }
  nfs_closedir(reader, dir);
  EXPECT_EQ(listed, want.size());

  ASSERT_EQ(nfs_fsync(writer, fh), 0) << nfs_get_error(writer);
  EXPECT_EQ(text(must(fs_->read("/u"))), want);
  nfs_close(writer, fh);
}

TEST_F(NfsTest, KeptWritesMeetStableWritesQuotaFailuresAndTheServerStop) {
  ASSERT_TRUE(fs_->write("/f", pattern(100, 1)).ok());
  const auto ino = static_cast<FileId>(ino_of("/f"));
  auto unstable = [&](std::uint64_t off, const Bytes& data) {
    return adapter_->write_as(ino, off, oncrpc::ByteView(data.data(), data.size()), true);
  };
  auto w = unstable(50, pattern(100, 2));
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w.value().durable);
  EXPECT_EQ(w.value().attr.size, 150u);

  // A stable write lands after what was kept for the file, so it wins where they overlap.
  const Bytes s = pattern(10, 3);
  auto sync = adapter_->write_as(ino, 60, oncrpc::ByteView(s.data(), s.size()), false);
  ASSERT_TRUE(sync.ok());
  EXPECT_TRUE(sync.value().durable);
  std::string want = text(pattern(100, 1)).substr(0, 50) + text(pattern(100, 2));
  want.replace(60, 10, text(s));
  EXPECT_EQ(text(must(fs_->read("/f"))), want);

  // Quota: kept bytes of every file count, so the WRITE that would pass the limit is refused
  // there, with the stable road's status.
  const Usage used = must(fs_->usage());
  ASSERT_TRUE(fs_->set_quota(used.bytes + 1000, std::nullopt).ok());
  ASSERT_TRUE(fs_->write("/g", Bytes()).ok());
  const auto g = static_cast<FileId>(ino_of("/g"));
  const Bytes six = pattern(600, 4);
  ASSERT_TRUE(adapter_->write_as(g, 0, oncrpc::ByteView(six.data(), six.size()), true).ok());
  EXPECT_EQ(unstable(150, six).status(), NfsStat3::DQuot);
  EXPECT_EQ(adapter_->write_as(g, 300, oncrpc::ByteView(six.data(), six.size()), true).status(),
            NfsStat3::Ok);  // overwrites mostly: 300 bytes of growth
  ASSERT_TRUE(adapter_->commit(g).ok());
  EXPECT_EQ(must(fs_->stat("/g")).size, 900u);
  ASSERT_TRUE(fs_->set_quota(std::nullopt, std::nullopt).ok());

  // A flush that fails because the file went away through the API changes the verifier; the
  // file's handle is STALE from then on.
  ASSERT_TRUE(unstable(0, pattern(10, 5)).ok());
  const std::uint64_t epoch = adapter_->verifier_epoch();
  ASSERT_TRUE(fs_->remove("/f").ok());
  EXPECT_EQ(adapter_->commit(ino).status(), NfsStat3::Stale);
  EXPECT_NE(adapter_->verifier_epoch(), epoch);

  // The server's stop makes what no client committed durable.
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/late", 0644, &fh), 0);
  const Bytes late = pattern(200'000, 6);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, late.size(), late.data()), 200'000);
  EXPECT_EQ(must(fs_->stat("/late")).size, 0u);
  server_->shutdown();
  server_.reset();
  adapter_.reset();
  EXPECT_EQ(text(must(fs_->read("/late"))), text(late));
}

TEST_F(NfsTest, HeldBytesGoOutInTheBackgroundWhileWritesAreAnswered) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  ASSERT_TRUE(fs_->write("/bg", Bytes()).ok());
  const auto ino = static_cast<FileId>(ino_of("/bg"));
  const Bytes body = pattern(1'200'000, 21);
  auto unstable = [&](std::uint64_t from, std::uint64_t to) {
    return adapter_->write_as(ino, from, oncrpc::ByteView(body.data() + from, to - from), true);
  };
  auto answered = [](auto& call) {
    return call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  auto waiting = [](auto& call) {
    return call.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  };

  // Half the file's bound starts a write-out, held up here in its first put.
  close_gate();
  auto first = std::async(std::launch::async, [&] { return unstable(0, 600'000); });
  await_held_put();
  ASSERT_TRUE(answered(first));
  ASSERT_TRUE(first.get().ok());
  // New WRITEs are answered meanwhile, up to the bound, one overlapping the bytes going out.
  auto second = std::async(std::launch::async, [&] { return unstable(500'000, 900'000); });
  ASSERT_TRUE(answered(second));
  ASSERT_TRUE(second.get().ok());

  // The server's clients see both buffers, the newer bytes over the older; the API sees nothing.
  EXPECT_EQ(served(adapter_->getattr(ino)).size, 900'000u);
  auto read = served(adapter_->read(ino, 400'000, 300'000));
  EXPECT_EQ(text(Bytes::copy_of(read.data)), text(body.slice(400'000, 300'000)));
  EXPECT_EQ(must(fs_->stat("/bg")).size, 0u);

  // A WRITE that would pass the bound, and a COMMIT, wait for the write-out.
  auto third = std::async(std::launch::async, [&] { return unstable(900'000, 1'200'000); });
  auto commit = std::async(std::launch::async, [&] { return adapter_->commit(ino); });
  EXPECT_TRUE(waiting(third));
  EXPECT_TRUE(waiting(commit));
  EXPECT_EQ(must(fs_->stat("/bg")).size, 0u);
  open_gate();
  ASSERT_TRUE(answered(third));
  ASSERT_TRUE(third.get().ok());
  ASSERT_TRUE(answered(commit));
  ASSERT_TRUE(commit.get().ok());
  // The COMMIT may have come before the third WRITE: the server's stop lands the rest.
  server_.reset();
  adapter_.reset();
  EXPECT_EQ(text(must(fs_->read("/bg"))), text(body));
}

TEST_F(NfsTest, FailedBackgroundWriteOutDropsTheFileAndIsReportedByItsCommit) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  const Bytes before = pattern(1000, 30);
  ASSERT_TRUE(fs_->write("/lost", before).ok());
  ASSERT_TRUE(fs_->write("/kept", Bytes()).ok());
  const auto lost = static_cast<FileId>(ino_of("/lost"));
  const auto kept = static_cast<FileId>(ino_of("/kept"));
  const Bytes a = pattern(700'000, 31);
  const Bytes b = pattern(100'000, 32);
  const std::uint64_t epoch = adapter_->verifier_epoch();

  close_gate();
  ASSERT_TRUE(adapter_->write_as(lost, 0, a.span(), true).ok());  // starts the write-out
  await_held_put();
  ASSERT_TRUE(adapter_->write_as(lost, a.size(), b.span(), true).ok());  // held meanwhile
  ASSERT_TRUE(adapter_->write_as(kept, 0, b.span(), true).ok());         // another file
  faults_->fail_from(content::testing::Op::Put, 1,
                     VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "disk gone"));
  open_gate();

  // Everything the file held is gone (the server shows the durable body again), the verifier
  // changed, and the file's next COMMIT says so; the COMMIT after it is clean.
  EXPECT_NE(adapter_->commit(lost).status(), NfsStat3::Ok);
  EXPECT_NE(adapter_->verifier_epoch(), epoch);
  EXPECT_EQ(served(adapter_->getattr(lost)).size, before.size());
  EXPECT_EQ(text(Bytes::copy_of(served(adapter_->read(lost, 0, 10'000)).data)), text(before));
  EXPECT_EQ(text(must(fs_->read("/lost"))), text(before));
  faults_->clear_faults();
  EXPECT_TRUE(adapter_->commit(lost).ok());
  // The other file lost nothing.
  ASSERT_TRUE(adapter_->commit(kept).ok());
  EXPECT_EQ(text(must(fs_->read("/kept"))), text(b));
}

// Every reply that carries a file's attributes shows its held bytes on top of the body, as
// GETATTR does: a mode change or an UNCHECKED create of the name lands nothing.
TEST_F(NfsTest, EveryReplyShowsHeldBytesOnTopOfTheBody) {
  ASSERT_TRUE(fs_->write("/h", Bytes()).ok());
  nfs_context* nfs = client();
  RawHandle fh = handle_of(nfs, "/h");
  RawHandle root = handle_as(fh, fs_->root);
  const Bytes body = pattern(1000, 125);
  ASSERT_EQ(raw_write(nfs, fh, 0, body, UNSTABLE).status, NFS3_OK);

  struct Case {
    const char* what;
    std::function<RawReply()> call;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"SETATTR of the mode", [&] { return raw_chmod(nfs, fh, 0600); }, 0600},
      {"CREATE UNCHECKED with a mode", [&] { return raw_create_unchecked(nfs, root, "h", 0640); },
       0640},
      {"CREATE UNCHECKED without attributes",
       [&] { return raw_create_unchecked(nfs, root, "h", std::nullopt); }, 0640},
  };
  for (const Case& c : cases) {
    const RawReply r = c.call();
    EXPECT_EQ(r.status, NFS3_OK) << c.what;
    EXPECT_EQ(r.size, std::optional<std::uint64_t>(body.size())) << c.what;
    EXPECT_EQ(r.mode, c.mode) << c.what;
  }
  // Still held, and GETATTR agrees.
  EXPECT_EQ(must(fs_->stat("/h")).size, 0u);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs, "/h", &st), 0) << nfs_get_error(nfs);
  EXPECT_EQ(st.nfs_size, body.size());
  const RawReply commit = raw_commit(nfs, fh);
  EXPECT_EQ(commit.status, NFS3_OK);
  EXPECT_EQ(commit.size, std::optional<std::uint64_t>(body.size()));
  EXPECT_EQ(text(must(fs_->read("/h"))), text(body));
}

// A client that keeps writing never lets its file go idle; what it holds still lands once the
// oldest of it is the age old, bytes a write-out staged meanwhile counted from their WRITE.
TEST_F(NfsTest, HeldBytesLandAtTheirAgeWhileTheClientKeepsWriting) {
  auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);  // ms on the server's clock
  const auto start = std::chrono::steady_clock::now();
  HeldLimits limits;  // 5 s idle, 15 s of age
  limits.file_bound = 1 << 20;
  limits.clock = [elapsed, start] { return start + std::chrono::milliseconds(elapsed->load()); };
  serve(limits);
  nfs_context* nfs = client();
  // Small WRITEs stay held; large ones pass half the bound at 10 s and are staged then.
  struct File {
    const char* path;
    std::uint64_t piece;
    Bytes body;
    RawHandle fh;
  };
  File files[] = {{"/small", 100, pattern(800, 126), {}},
                  {"/large", 100'000, pattern(800'000, 127), {}}};
  for (File& f : files) {
    ASSERT_TRUE(fs_->write(f.path, Bytes()).ok());
    f.fh = handle_of(nfs, f.path);
  }
  // A WRITE to each every 2 s from 0 to 14 s; the clock then reads 16 s.
  for (std::uint64_t i = 0; i < 8; ++i) {
    for (File& f : files) {
      const RawReply w =
          raw_write(nfs, f.fh, i * f.piece, f.body.slice(i * f.piece, f.piece), UNSTABLE);
      ASSERT_EQ(w.status, NFS3_OK);
    }
    *elapsed += 2000;
  }
  for (const File& f : files) {
    ASSERT_TRUE(eventually([&] { return must(fs_->stat(f.path)).size == f.body.size(); }))
        << f.path;
    EXPECT_TRUE(must(fs_->read(f.path)) == f.body) << f.path;
  }
}

// A WRITE's verifier is the one its bytes are held under: when a write-out that fails drops them
// before the reply is built, the reply carries the verifier from before the loss, so the COMMIT's
// new one tells the client to send them again.
TEST_F(NfsTest, AWriteRepliesWithTheVerifierItsBytesAreHeldUnder) {
  auto fail_behind = std::make_shared<std::atomic<bool>>(false);
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  limits.after_hold = [this, fail_behind](std::int64_t) {
    if (!fail_behind->exchange(false)) return;
    // The write-out under way, held at the gate, fails now: everything the file held goes.
    const std::uint64_t epoch = adapter_->verifier_epoch();
    faults_->fail_from(
        content::testing::Op::Put, 1,
        VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "disk gone"));
    open_gate();
    EXPECT_TRUE(eventually([&] { return adapter_->verifier_epoch() != epoch; }));
  };
  serve(limits);
  const Bytes before = pattern(1000, 127);
  ASSERT_TRUE(fs_->write("/v", before).ok());
  nfs_context* nfs = client();
  RawHandle fh = handle_of(nfs, "/v");

  // Half the file's bound starts a write-out, held up in its first put.
  close_gate();
  const RawReply first = raw_write(nfs, fh, 0, pattern(700'000, 128), UNSTABLE);
  ASSERT_EQ(first.status, NFS3_OK);
  await_held_put();
  fail_behind->store(true);
  const RawReply second = raw_write(nfs, fh, 700'000, pattern(100'000, 129), UNSTABLE);
  ASSERT_EQ(second.status, NFS3_OK);
  EXPECT_EQ(second.verifier, first.verifier);

  // The loss is reported once; the COMMIT after it succeeds under a verifier neither WRITE had.
  EXPECT_EQ(raw_commit(nfs, fh).status, NFS3ERR_IO);
  faults_->clear_faults();
  const RawReply commit = raw_commit(nfs, fh);
  ASSERT_EQ(commit.status, NFS3_OK);
  EXPECT_NE(commit.verifier, second.verifier);
  EXPECT_NE(commit.verifier, first.verifier);
  EXPECT_EQ(text(must(fs_->read("/v"))), text(before));
}

TEST_F(NfsTest, StagedAppendsAreReadBackAndLandInOrder) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  const Bytes first = pattern(600'000, 70);
  const Bytes second = pattern(500'000, 71);
  auto unstable = [&](FileId ino, std::uint64_t off, const Bytes& data) {
    ASSERT_TRUE(adapter_->write_as(ino, off, data.span(), true).ok());
  };

  // An append staged in the background (the second WRITE passes the bound, so it waits for the
  // first write-out): the server reads it back, the API does not see it, and another writer's
  // change meanwhile makes it land on the changed body.
  ASSERT_TRUE(fs_->write("/a", Bytes()).ok());
  const auto a = static_cast<FileId>(ino_of("/a"));
  unstable(a, 0, first);
  unstable(a, first.size(), second);
  const std::string held = text(first) + text(second);
  EXPECT_EQ(text(Bytes::copy_of(served(adapter_->read(a, 0, 2'000'000)).data)), held);
  EXPECT_EQ(text(Bytes::copy_of(served(adapter_->read(a, 599'990, 20)).data)),
            held.substr(599'990, 20));
  EXPECT_EQ(must(fs_->stat("/a")).size, 0u);
  ASSERT_TRUE(must(fs_->vfs_write_attempt(ino_of("/a"), 2'000'000, Bytes(std::string("xyz")))));
  ASSERT_TRUE(adapter_->commit(a).ok());
  std::string want = held;
  want.resize(2'000'000, '\0');
  want += "xyz";
  EXPECT_EQ(text(must(fs_->read("/a"))), want);

  // A write-out elsewhere than the append's end lands after what is staged: its bytes win.
  ASSERT_TRUE(fs_->write("/b", Bytes()).ok());
  const auto b = static_cast<FileId>(ino_of("/b"));
  unstable(b, 0, first);
  unstable(b, 100, second);
  ASSERT_TRUE(adapter_->commit(b).ok());
  want = text(first);
  want.replace(100, second.size(), text(second));
  EXPECT_EQ(text(must(fs_->read("/b"))), want);
}

TEST_F(NfsTest, AStagedAppendOlderThanItsAgeLandsWithoutCommit) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  limits.age = std::chrono::milliseconds(0);
  serve(limits);
  ASSERT_TRUE(fs_->write("/old", Bytes()).ok());
  const auto ino = static_cast<FileId>(ino_of("/old"));
  const Bytes body = pattern(1'800'000, 80);
  // Each WRITE passes the file's bound, so it waits for the write-out before it: once the third
  // is answered, the second write-out (which found the staged append too old) has published it.
  for (std::uint64_t off : {0, 600'000, 1'200'000}) {
    ASSERT_TRUE(adapter_->write_as(ino, off, body.slice(off, 600'000).span(), true).ok());
  }
  const Bytes durable = must(fs_->read("/old"));
  ASSERT_GE(durable.size(), 1'200'000u);
  EXPECT_EQ(text(durable), text(body.slice(0, durable.size())));
  ASSERT_TRUE(adapter_->commit(ino).ok());
  EXPECT_EQ(text(must(fs_->read("/old"))), text(body));
}

// A staged append's chunks are named by no body until it is published, so garbage collection
// may take them; the server must notice rather than publish a body naming missing content.
TEST_F(NfsTest, AStagedAppendWhoseChunksWereCollectedFailsItsCommitAndLosesNothingDurable) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  const Bytes before = pattern(5000, 90);
  ASSERT_TRUE(fs_->write("/s", before).ok());
  const auto ino = static_cast<FileId>(ino_of("/s"));
  // The first WRITE starts a staged write-out; the second waits for it (it passes the bound).
  ASSERT_TRUE(adapter_->write_as(ino, before.size(), pattern(600'000, 91).span(), true).ok());
  ASSERT_TRUE(adapter_->write_as(ino, 605'000, pattern(500'000, 92).span(), true).ok());
  const std::uint64_t epoch = adapter_->verifier_epoch();
  ASSERT_TRUE(fs_->gc_with_grace(0).ok());  // a sweep of a store it took for quiet

  EXPECT_NE(adapter_->commit(ino).status(), NfsStat3::Ok);
  EXPECT_NE(adapter_->verifier_epoch(), epoch);
  // The body is the one before the append, whole, through the server and the API.
  EXPECT_EQ(text(must(fs_->read("/s"))), text(before));
  EXPECT_EQ(served(adapter_->getattr(ino)).size, before.size());
  EXPECT_EQ(text(Bytes::copy_of(served(adapter_->read(ino, 0, 1 << 20)).data)), text(before));
  // The client resends; this time the bytes land.
  const Bytes again = pattern(600'000, 93);
  ASSERT_TRUE(adapter_->write_as(ino, before.size(), again.span(), true).ok());
  ASSERT_TRUE(adapter_->commit(ino).ok());
  EXPECT_EQ(text(must(fs_->read("/s"))), text(before) + text(again));
}

TEST_F(NfsTest, StagingRedatesChunksTheStoreHeldAlreadyHoweverYoung) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  // Garbage whose chunks a staged append is about to share, one second short of a sweep's grace.
  const Bytes body = pattern(600'000, 95);
  ASSERT_TRUE(fs_->write("/garbage", body).ok());
  const Manifest garbage = must(fs_->load_manifest(*must(fs_->stat("/garbage")).content));
  ASSERT_GE(garbage.chunks.size(), 2u);
  ASSERT_TRUE(fs_->remove("/garbage").ok());
  age_objects(59);

  ASSERT_TRUE(fs_->write("/s", Bytes()).ok());
  const auto ino = static_cast<FileId>(ino_of("/s"));
  ASSERT_TRUE(adapter_->write_as(ino, 0, body.span(), true).ok());
  ASSERT_TRUE(adapter_->write_as(ino, body.size(), pattern(500'000, 96).span(), true).ok());
  // Staged now (the second WRITE waited for the write-out): every chunk but the last, still
  // uncut, is in use again and young.
  for (std::size_t i = 0; i + 1 < garbage.chunks.size(); ++i) {
    const std::optional<std::uint64_t> age = must(local_->age_of(garbage.chunks[i].hash));
    ASSERT_TRUE(age.has_value());
    EXPECT_LT(*age, 30u) << "chunk " << i;
  }
  ASSERT_TRUE(adapter_->commit(ino).ok());
}

TEST_F(NfsTest, AStagedAppendIsPublishedWhileAnotherFilesWriteOutIsStuck) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::milliseconds(50);
  serve(limits);
  const Bytes old = pattern(1000, 97);
  ASSERT_TRUE(fs_->write("/slow", old).ok());
  ASSERT_TRUE(fs_->write("/append", Bytes()).ok());
  const auto slow = static_cast<FileId>(ino_of("/slow"));
  const auto append = static_cast<FileId>(ino_of("/append"));
  // The idle write-out of /slow puts its one new chunk, which waits.
  const Bytes ten = pattern(10, 98);
  std::string changed = text(old);
  changed.replace(10, 10, text(ten));
  hold(content::testing::Op::Put, Hash::of(Bytes(changed).span()));
  ASSERT_TRUE(adapter_->write_as(slow, 10, ten.span(), true).ok());
  await_held_call();
  // A staged append goes idle meanwhile; it lands although /slow's write-out has not ended.
  const Bytes body = pattern(1'100'000, 99);
  ASSERT_TRUE(adapter_->write_as(append, 0, body.slice(0, 600'000).span(), true).ok());
  ASSERT_TRUE(adapter_->write_as(append, 600'000, body.slice(600'000, 500'000).span(), true).ok());
  EXPECT_TRUE(eventually([&] { return must(fs_->stat("/append")).size == body.size(); }));
  open_gate();
  ASSERT_TRUE(adapter_->commit(slow).ok());
  ASSERT_TRUE(adapter_->commit(append).ok());
  EXPECT_EQ(text(must(fs_->read("/append"))), text(body));
  std::string want = text(old);
  want.replace(10, 10, text(ten));
  EXPECT_EQ(text(must(fs_->read("/slow"))), want);
}

TEST_F(NfsTest, ScatteredHeldWritesLandInOneBodyChange) {
  HeldLimits limits;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  const Bytes start = pattern(3 << 20, 100);
  ASSERT_TRUE(fs_->write("/sc", start).ok());
  const auto ino = static_cast<FileId>(ino_of("/sc"));
  std::string want = text(start);
  // 300 writes of 4 KiB, out of order, some past the end (a gap of zeros), none touching.
  std::minstd_rand rng(7);
  std::set<std::uint64_t> slots;
  while (slots.size() < 300)
    slots.insert(rng() % 1000);
  std::vector<std::uint64_t> order(slots.begin(), slots.end());
  std::shuffle(order.begin(), order.end(), rng);
  for (std::uint64_t slot : order) {
    const std::uint64_t at = slot * 8192 + 100;
    const Bytes b = pattern(4096, slot);
    ASSERT_TRUE(adapter_->write_as(ino, at, b.span(), true).ok());
    if (want.size() < at + b.size()) want.resize(at + b.size(), '\0');
    want.replace(at, b.size(), text(b));
  }
  EXPECT_EQ(served(adapter_->getattr(ino)).size, want.size());
  const std::uint64_t flushes = faults_->calls(content::testing::Op::Flush);
  ASSERT_TRUE(adapter_->commit(ino).ok());
  EXPECT_LE(faults_->calls(content::testing::Op::Flush) - flushes, 2u);  // one manifest sealed
  EXPECT_EQ(text(must(fs_->read("/sc"))), want);
}

TEST_F(NfsTest, HeldBytesShowOnlyWhatTheFileWouldHold) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  ASSERT_TRUE(fs_->write("/h", pattern(100, 110)).ok());
  const auto ino = static_cast<FileId>(ino_of("/h"));

  // A zero-length write past the end changes nothing, whatever the road.
  for (bool unstable : {true, false}) {
    auto w = adapter_->write_as(ino, std::uint64_t{1} << 30, Bytes().span(), unstable);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value().attr.size, 100u);
    EXPECT_EQ(served(adapter_->getattr(ino)).size, 100u);
  }
  // Refused at the WRITE where the write-out would refuse it, as too large for a file: an
  // offset no body reaches, an end past 2^64.
  const Bytes some = pattern(4096, 111);
  EXPECT_EQ(adapter_->write_as(ino, (std::uint64_t{1} << 63) - 10, some.span(), true).status(),
            NfsStat3::FBig);
  EXPECT_EQ(adapter_->write_as(ino, UINT64_MAX - 5, some.span(), true).status(), NfsStat3::FBig);
  EXPECT_EQ(served(adapter_->getattr(ino)).size, 100u);
  ASSERT_TRUE(adapter_->commit(ino).ok());
}

TEST_F(NfsTest, HeldBytesLandOnTheCurrentBodyAndBeforeTimesSetAfterThem) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  ASSERT_TRUE(fs_->write("/h", pattern(100, 110)).ok());
  const auto ino = static_cast<FileId>(ino_of("/h"));
  const Bytes some = pattern(4096, 111);

  // Held bytes on top of a body the API shortened meanwhile: the size is what a write-out now
  // would leave, not the furthest byte ever held.
  const Bytes big = pattern(600'000, 112);
  ASSERT_TRUE(adapter_->write_as(ino, 0, big.span(), true).ok());  // written out in the background
  const Bytes ten = pattern(10, 113);
  ASSERT_TRUE(adapter_->write_as(ino, 0, ten.span(), true).ok());
  ASSERT_TRUE(eventually([&] { return must(fs_->stat("/h")).size == big.size(); }));
  ASSERT_TRUE(fs_->write("/h", Bytes(std::string("abcde"))).ok());
  EXPECT_EQ(served(adapter_->getattr(ino)).size, 10u);
  EXPECT_EQ(text(Bytes::copy_of(served(adapter_->read(ino, 0, 1 << 20)).data)), text(ten));
  ASSERT_TRUE(adapter_->commit(ino).ok());
  EXPECT_EQ(text(must(fs_->read("/h"))), text(ten));

  // A time set after held writes stays: they land before it.
  ASSERT_TRUE(adapter_->write_as(ino, 3, some.span(), true).ok());
  Sattr3 t;
  t.mtime_how = SetTime::ClientTime;
  t.mtime = oncrpc::NfsTime3{1'000'000, 0};
  ASSERT_TRUE(adapter_->setattr(ino, t).ok());
  ASSERT_TRUE(adapter_->commit(ino).ok());
  EXPECT_EQ(must(fs_->vfs_getattr(ino_of("/h"))).mtime, 1'000'000);
  EXPECT_EQ(must(fs_->stat("/h")).size, 3u + some.size());
}

TEST_F(NfsTest, FailuresKeptForRemovedFilesAreDropped) {
  HeldLimits limits;
  limits.idle = std::chrono::milliseconds(20);
  serve(limits);
  ASSERT_TRUE(fs_->write("/r", pattern(100, 120)).ok());
  const auto ino = static_cast<FileId>(ino_of("/r"));
  // A write-out that fails on the store: kept for the file's COMMIT while the file exists.
  faults_->fail_from(content::testing::Op::Put, 1,
                     VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "disk gone"));
  ASSERT_TRUE(adapter_->write_as(ino, 0, pattern(10, 121).span(), true).ok());
  ASSERT_TRUE(eventually([&] { return adapter_->verifier_epoch() != 0; }));
  faults_->clear_faults();
  // Removed through the API: its handle is STALE, and what was kept for it goes.
  ASSERT_EQ(adapter_->failures_kept(), 1u);
  ASSERT_TRUE(fs_->remove("/r").ok());
  ASSERT_TRUE(eventually([&] { return adapter_->failures_kept() == 0; }));
  EXPECT_EQ(adapter_->commit(ino).status(), NfsStat3::Stale);
}

TEST_F(NfsTest, ManyFilesPastTheServersBoundAllLandByTheStop) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  limits.server_bound = 1'500'000;
  limits.idle = std::chrono::hours(1);
  serve(limits);
  // Four clients, each writing its own file in pieces: together far past the server's bound.
  constexpr std::size_t kSize = 2'500'000;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    const std::string path = "/many" + std::to_string(i);
    ASSERT_TRUE(fs_->write(path, Bytes()).ok());
    writers.emplace_back([&, i, ino = static_cast<FileId>(ino_of(path))] {
      const Bytes body = pattern(kSize, 40 + i);
      for (std::size_t off = 0; off < kSize; off += 100'000) {
        auto w = adapter_->write_as(ino, off, body.slice(off, 100'000).span(), true);
        ASSERT_TRUE(w.ok()) << static_cast<int>(w.status());
      }
    });
  }
  for (auto& w : writers)
    w.join();
  server_.reset();
  adapter_.reset();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(text(must(fs_->read("/many" + std::to_string(i)))), text(pattern(kSize, 40 + i)));
  }
}

TEST_F(NfsTest, IdleFilesBecomeDurableWithoutCommit) {
  HeldLimits limits;
  limits.idle = std::chrono::milliseconds(50);
  serve(limits);
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/idle", 0644, &fh), 0) << nfs_get_error(nfs);
  const Bytes body = pattern(300'000, 50);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, body.size(), body.data()), 300'000) << nfs_get_error(nfs);
  // No COMMIT, no close: the idle write-out alone makes the bytes durable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (must(fs_->stat("/idle")).size != body.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text(must(fs_->read("/idle"))), text(body));
  nfs_close(nfs, fh);
}

TEST_F(NfsTest, LargeCopyThroughTheClientOutgrowsTheFileBound) {
  HeldLimits limits;
  limits.file_bound = 1 << 20;
  serve(limits);
  nfs_context* nfs = client();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/copy", 0644, &fh), 0) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  const Bytes body = pattern(5 << 20, 60);
  put(nfs, "/copy", 0, body);  // its close commits
  EXPECT_EQ(text(must(fs_->read("/copy"))), text(body));
}

}  // namespace
}  // namespace vantrel::nfs

namespace vantrel::nfs {
namespace {

using namespace vantrel::nfs::testing;

// A second server process over the same workspace: its own metadata connection, content store
// handle and adapter, none of which share memory with the first.
struct OtherServer {
  explicit OtherServer(const std::filesystem::path& db, const std::filesystem::path& content)
      : store(must(sqlite::SqliteMetadataStore::open(db))),
        local(must(content::LocalCasStore::open(content))),
        fs(std::make_unique<Fs>(Fs::new_(store, local))),
        adapter(std::make_shared<VantrelNfs>(*fs, HeldLimits{})) {}
  std::shared_ptr<sqlite::SqliteMetadataStore> store;
  std::shared_ptr<content::LocalCasStore> local;
  std::unique_ptr<Fs> fs;
  std::shared_ptr<VantrelNfs> adapter;
};

// Each server writes a disjoint extent of one file while the other's write-out is in flight (the
// first server's held at its first put, after it read the body it builds on): whichever lands
// later builds again on what the other landed, on every road a body lands by (a stable write, a
// write-out of held extents at COMMIT, a staged append's publication, a resize), so both extents
// stay.
TEST_F(NfsTest, TwoServersWritingDisjointExtentsKeepEveryAcknowledgedByte) {
  OtherServer other(tmp_.file("meta.db"), tmp_.path() / "content");
  const Bytes mine = pattern(300'000, 41);
  const Bytes theirs = pattern(200'000, 42);
  struct Road {
    const char* name;
    std::uint64_t start_size;  // the file's size before both writes
    std::uint64_t mine_at;     // where this server writes
    bool unstable;             // held and written out at COMMIT
    std::uint64_t theirs_at;   // where the other server writes (stable)
  };
  const Road roads[] = {
      {"stable", 0, 0, false, 1'000'000},
      {"held, written out", 0, 600'000, true, 0},
      // At the durable end: staged, then published (and rebuilt when the other landed first).
      {"staged append", 100'000, 100'000, true, 2'000'000},
      {"stable inside", 3'000'000, 500'000, false, 2'000'000},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string path = fmt("/race{}", n++);
    ASSERT_OK(fs_->write(path, Bytes(std::string(road.start_size, '\0'))));
    const auto ino = static_cast<FileId>(ino_of(path));
    close_gate();
    auto mine_done = std::async(std::launch::async, [&]() -> NfsStat3 {
      auto w = adapter_->write_as(ino, road.mine_at, oncrpc::ByteView(mine.data(), mine.size()),
                                  road.unstable);
      if (!w.ok()) return w.status();
      return road.unstable ? adapter_->commit(ino).status() : NfsStat3::Ok;
    });
    await_held_put();
    auto w = other.adapter->write_as(ino, road.theirs_at,
                                     oncrpc::ByteView(theirs.data(), theirs.size()), false);
    ASSERT_TRUE(w.ok()) << static_cast<int>(w.status());
    open_gate();
    ASSERT_EQ(mine_done.get(), NfsStat3::Ok);

    std::string want(road.start_size, '\0');
    auto place = [&](std::uint64_t at, const Bytes& b) {
      if (want.size() < at + b.size()) want.resize(at + b.size(), '\0');
      want.replace(at, b.size(), text(b));
    };
    place(road.theirs_at, theirs);
    place(road.mine_at, mine);
    EXPECT_EQ(text(must(fs_->read(path))), want);
    EXPECT_EQ(text(must(other.fs->read(path))), want);
  }
}

}  // namespace
}  // namespace vantrel::nfs
