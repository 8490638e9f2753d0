// The NFS adapter over a real workspace (SQLite and a local content store), served by the NFSv3
// server and driven by a real client (libnfs); the rules a client cannot reach one by one (create
// modes, cookies, ownership) are also checked on the adapter itself.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/stat.h>

// After libnfs.h, which defines what it needs.
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content/local_cas_store.h"
#include "content/testing/fault_store.h"
#include "nfs/nfs_server.h"
#include "nfs/vantrel_nfs.h"
#include "platform/oncrpc/server.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

// The handle an open file carries (libnfs 4 keeps this layout private: its length and bytes).
struct nfs_fh {
  int len;
  char* val;
};

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnfs.so\n";
}

namespace vantrel::nfs {
namespace {

using oncrpc::FileId;
using oncrpc::NfsStat3;
using oncrpc::Sattr3;
using oncrpc::SetTime;
using sqlite::testing::must;
using sqlite::testing::TempDir;

Bytes pattern(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return Bytes(std::move(s));
}

// The value of a call expected to succeed.
template <class T>
T served(oncrpc::NfsResult<T> r) {
  EXPECT_TRUE(r.ok()) << static_cast<int>(r.status());
  return r.ok() ? std::move(r.value()) : T{};
}

std::string text(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// What a raw call's reply said: its status, the write verifier (WRITE and COMMIT), and the size
// and mode in the attributes after the call when they follow.
struct RawReply {
  int status = -1;
  std::string verifier;
  std::optional<std::uint64_t> size;
  std::uint32_t mode = 0;
  void take(const post_op_attr& a) {
    if (a.attributes_follow == 0) return;
    size = a.post_op_attr_u.attributes.size;
    mode = a.post_op_attr_u.attributes.mode;
  }
};

// One raw NFSv3 call on a client's connection, served until its reply; read turns the decoded
// reply (Res, freed once read returns) into a RawReply.
template <class Res, class Send, class Read>
RawReply raw_call(nfs_context* nfs, Send send, Read read) {
  struct Pending {
    Read* read;
    RawReply reply;
    bool done = false;
  } pending{&read, {}};
  rpc_context* rpc = nfs_get_rpc_context(nfs);
  rpc_cb cb = [](rpc_context*, int status, void* data, void* p) {
    auto* w = static_cast<Pending*>(p);
    w->done = true;
    if (status == RPC_STATUS_SUCCESS) w->reply = (*w->read)(*static_cast<Res*>(data));
  };
  EXPECT_EQ(send(rpc, cb, &pending), 0) << rpc_get_error(rpc);
  while (!pending.done) {
    pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&p, 1, 60'000) <= 0 || rpc_service(rpc, p.revents) != 0) {
      ADD_FAILURE() << "no reply: " << rpc_get_error(rpc);
      break;
    }
  }
  return pending.reply;
}

// A handle as the server gave it.
struct RawHandle {
  std::string bytes;
  nfs_fh3 fh3() {
    nfs_fh3 h{};
    h.data.data_len = static_cast<u_int>(bytes.size());
    h.data.data_val = bytes.data();
    return h;
  }
};

RawReply raw_write(nfs_context* nfs, RawHandle& fh, std::uint64_t offset, const Bytes& data,
                   stable_how stable) {
  std::string body = text(data);
  WRITE3args args{};
  args.file = fh.fh3();
  args.offset = offset;
  args.count = static_cast<count3>(body.size());
  args.stable = stable;
  args.data.data_len = static_cast<u_int>(body.size());
  args.data.data_val = body.data();
  return raw_call<WRITE3res>(
      nfs,
      [&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_write_async(rpc, cb, &args, p); },
      [](const WRITE3res& r) {
        RawReply out;
        out.status = r.status;
        if (r.status == NFS3_OK) {
          out.verifier.assign(r.WRITE3res_u.resok.verf, NFS3_WRITEVERFSIZE);
          out.take(r.WRITE3res_u.resok.file_wcc.after);
        }
        return out;
      });
}

RawReply raw_commit(nfs_context* nfs, RawHandle& fh) {
  COMMIT3args args{};
  args.file = fh.fh3();
  return raw_call<COMMIT3res>(
      nfs,
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_commit_async(rpc, cb, &args, p);
      },
      [](const COMMIT3res& r) {
        RawReply out;
        out.status = r.status;
        if (r.status == NFS3_OK) {
          out.verifier.assign(r.COMMIT3res_u.resok.verf, NFS3_WRITEVERFSIZE);
          out.take(r.COMMIT3res_u.resok.file_wcc.after);
        }
        return out;
      });
}

RawReply raw_chmod(nfs_context* nfs, RawHandle& fh, std::uint32_t mode) {
  SETATTR3args args{};
  args.object = fh.fh3();
  args.new_attributes.mode.set_it = 1;
  args.new_attributes.mode.set_mode3_u.mode = mode;
  return raw_call<SETATTR3res>(
      nfs,
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_setattr_async(rpc, cb, &args, p);
      },
      [](const SETATTR3res& r) {
        RawReply out;
        out.status = r.status;
        out.take(r.status == NFS3_OK ? r.SETATTR3res_u.resok.obj_wcc.after
                                     : r.SETATTR3res_u.resfail.obj_wcc.after);
        return out;
      });
}

// CREATE with UNCHECKED of name in dir, giving it mode when set.
RawReply raw_create_unchecked(nfs_context* nfs, RawHandle& dir, const char* name,
                              std::optional<std::uint32_t> mode) {
  std::string n = name;
  CREATE3args args{};
  args.where.dir = dir.fh3();
  args.where.name = n.data();
  args.how.mode = UNCHECKED;
  if (mode) {
    args.how.createhow3_u.obj_attributes.mode.set_it = 1;
    args.how.createhow3_u.obj_attributes.mode.set_mode3_u.mode = *mode;
  }
  return raw_call<CREATE3res>(
      nfs,
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_create_async(rpc, cb, &args, p);
      },
      [](const CREATE3res& r) {
        RawReply out;
        out.status = r.status;
        if (r.status == NFS3_OK) out.take(r.CREATE3res_u.resok.obj_attributes);
        return out;
      });
}

class NfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = must(sqlite::SqliteMetadataStore::open(tmp_.file("meta.db")));
    // Transparent until a test sets a fault or holds puts.
    local_ = must(content::LocalCasStore::open(tmp_.path() / "content"));
    faults_ = std::make_shared<content::testing::FaultStore>(local_);
    faults_->set_hook([this](content::testing::Op op, const Hash* hash) {
      std::unique_lock lock(gate_mu_);
      if (held_op_ && hash != nullptr && held_op_->first == op && held_op_->second == *hash) {
        // The held call waits until the test lets it go.
        ++held_calls_;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return !held_op_; });
        return;
      }
      if (op != content::testing::Op::Put) return;
      if (gate_closed_) ++held_puts_;
      gate_cv_.notify_all();
      gate_cv_.wait(lock, [&] { return !gate_closed_; });
    });
    fs_ = std::make_unique<Fs>(Fs::new_(store_, faults_));
    ASSERT_TRUE(fs_->init().ok());
    serve({});
  }
  void TearDown() override {
    open_gate();
    for (nfs_context* c : clients_)
      nfs_destroy_context(c);
  }

  // A new adapter holding unstable writes within limits, and a server for it.
  void serve(const HeldLimits& limits) {
    server_.reset();
    adapter_ = std::make_shared<VantrelNfs>(*fs_, limits);
    const oncrpc::Status st = oncrpc::Server::start("127.0.0.1:0", adapter_, &server_);
    ASSERT_TRUE(st.is_ok()) << st.message();
  }

  // While the gate is closed, every put into the content store waits at it.
  void close_gate() {
    std::lock_guard lock(gate_mu_);
    gate_closed_ = true;
    held_puts_ = 0;
  }
  void open_gate() {
    std::lock_guard lock(gate_mu_);
    gate_closed_ = false;
    held_op_.reset();
    gate_cv_.notify_all();
  }
  // Calls of op naming hash wait until open_gate.
  void hold(content::testing::Op op, const Hash& hash) {
    std::lock_guard lock(gate_mu_);
    held_op_.emplace(op, hash);
    held_calls_ = 0;
  }
  void await_held_call() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return held_calls_ > 0; });
  }
  // Waits up to limit for done(); its last answer.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Dates every object of the store secs seconds back.
  void age_objects(int secs) {
    const timespec then{::time(nullptr) - secs, 0};
    const timespec times[2] = {then, then};
    for (const Hash& h : must(local_->list()))
      ASSERT_EQ(::utimensat(AT_FDCWD, local_->path_for(h).c_str(), times, 0), 0);
  }
  // Waits until a put is held at the closed gate.
  void await_held_put() {
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return held_puts_ > 0; });
  }

  nfs_context* client() {
    nfs_context* nfs = nfs_init_context();
    const std::string port = std::to_string(server_->port());
    const std::string url =
        "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port + "&autoreconnect=0";
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    EXPECT_NE(u, nullptr) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_mount(nfs, u->server, u->path), 0) << nfs_get_error(nfs);
    nfs_destroy_url(u);
    clients_.push_back(nfs);
    return nfs;
  }

  void put(nfs_context* nfs, const char* path, std::uint64_t offset, const Bytes& data) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs, path, O_WRONLY, &fh), 0) << nfs_get_error(nfs);
    std::uint64_t done = 0;
    while (done < data.size()) {
      const std::uint64_t n = std::min<std::uint64_t>(data.size() - done, 1 << 20);
      const int w = nfs_pwrite(nfs, fh, offset + done, n, data.data() + done);
      ASSERT_GT(w, 0) << nfs_get_error(nfs);
      done += static_cast<std::uint64_t>(w);
    }
    nfs_close(nfs, fh);
  }

  Bytes get(nfs_context* nfs, const char* path, std::size_t size) {
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_open(nfs, path, O_RDONLY, &fh), 0) << nfs_get_error(nfs);
    if (fh == nullptr) return Bytes();
    std::string out(size + 10, '\0');
    std::size_t got = 0;
    for (;;) {
      const int n = nfs_pread(nfs, fh, got, out.size() - got, out.data() + got);
      EXPECT_GE(n, 0) << nfs_get_error(nfs);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    nfs_close(nfs, fh);
    out.resize(got);
    return Bytes(std::move(out));
  }

  std::int64_t ino_of(std::string_view path) { return must(fs_->resolve(path)); }

  // The handle the server gave nfs for path (opened and closed again).
  static RawHandle handle_of(nfs_context* nfs, const char* path) {
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_open(nfs, path, O_RDONLY, &fh), 0) << nfs_get_error(nfs);
    if (fh == nullptr) return {};
    const nfs_fh* raw = nfs_get_fh(fh);
    RawHandle out{std::string(raw->val, static_cast<std::size_t>(raw->len))};
    nfs_close(nfs, fh);
    return out;
  }
  // The handle of the inode ino, made from one the server gave (its last 8 bytes are the inode).
  static RawHandle handle_as(RawHandle h, std::int64_t ino) {
    for (std::size_t i = 0; i < 8; ++i)
      h.bytes[h.bytes.size() - 8 + i] =
          static_cast<char>(static_cast<std::uint64_t>(ino) >> (56 - 8 * i));
    return h;
  }

  TempDir tmp_;
  std::shared_ptr<sqlite::SqliteMetadataStore> store_;
  std::shared_ptr<content::LocalCasStore> local_;
  std::shared_ptr<content::testing::FaultStore> faults_;
  std::optional<std::pair<content::testing::Op, Hash>> held_op_;
  int held_calls_ = 0;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool gate_closed_ = false;
  int held_puts_ = 0;
  std::unique_ptr<Fs> fs_;
  std::shared_ptr<VantrelNfs> adapter_;
  std::unique_ptr<oncrpc::Server> server_;
  std::vector<nfs_context*> clients_;
};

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
  EXPECT_EQ(unstable(150, six).status(), NfsStat3::Io);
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
  // Refused at the WRITE where the write-out would refuse it: an offset no body reaches, an end
  // past 2^64.
  const Bytes some = pattern(4096, 111);
  EXPECT_EQ(adapter_->write_as(ino, (std::uint64_t{1} << 63) - 10, some.span(), true).status(),
            NfsStat3::Io);
  EXPECT_EQ(adapter_->write_as(ino, UINT64_MAX - 5, some.span(), true).status(), NfsStat3::Io);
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
  ASSERT_TRUE(fs_->remove("/r").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

  // The cookie of an entry removed since is refused.
  const auto c = static_cast<FileId>(ino_of("/d/c"));
  ASSERT_TRUE(fs_->remove("/d/c").ok());
  EXPECT_EQ(adapter_->readdir(static_cast<FileId>(d), c, 10).status(), NfsStat3::BadCookie);

  // A listing through the client sees the same names.
  nfs_context* nfs = client();
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(nfs, "/d", &dir), 0);
  std::set<std::string> seen;
  while (nfsdirent* e = nfs_readdir(nfs, dir))
    seen.insert(e->name);
  nfs_closedir(nfs, dir);
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "d", "e"}));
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
    EXPECT_EQ(adapter_->remove(id, "secret"), NfsStat3::Stale) << id;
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
