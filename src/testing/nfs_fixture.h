// The fixture the NFS tests share: a real workspace (SQLite and a local content store behind the
// fault-injecting wrapper, with a gate that holds puts) served by the NFSv3 server, real clients
// (libnfs) of it, and raw NFSv3 calls for what the client library does not let a test choose (the
// stable mode of a WRITE, the verifiers and attributes a reply carries). Only the NFS tests
// include it.
#pragma once

#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <sys/stat.h>

// After libnfs.h, which defines what it needs.
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "content/local_cas_store.h"
#include "content/testing/fault_store.h"
#include "nfs/nfs_server.h"
#include "nfs/vantrel_nfs.h"
#include "platform/oncrpc/server.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"
#include "testing/engine_fixture.h"

// The handle an open file carries (libnfs 4 keeps this layout private: its length and bytes).
struct nfs_fh {
  int len;
  char* val;
};

// A named namespace, not an unnamed one: every source file of a test binary that includes this
// then shares one fixture class, as the test framework requires of the tests of one suite.
namespace vantrel::nfs::testing {

using engine_testing::pattern;
using oncrpc::FileId;
using oncrpc::NfsStat3;
using oncrpc::Sattr3;
using oncrpc::SetTime;
using sqlite::testing::must;
using sqlite::testing::TempDir;

// The value of a call expected to succeed.
template <class T>
T served(oncrpc::NfsResult<T> r) {
  EXPECT_TRUE(r.ok()) << static_cast<int>(r.status());
  return r.ok() ? std::move(r.value()) : T{};
}

inline std::string text(const Bytes& b) {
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
inline RawReply raw_call(nfs_context* nfs, Send send, Read read) {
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

inline RawReply raw_write(nfs_context* nfs, RawHandle& fh, std::uint64_t offset, const Bytes& data,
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

inline RawReply raw_commit(nfs_context* nfs, RawHandle& fh) {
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

inline RawReply raw_chmod(nfs_context* nfs, RawHandle& fh, std::uint32_t mode) {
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
inline RawReply raw_create_unchecked(nfs_context* nfs, RawHandle& dir, const char* name,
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

// A client of the server on port, mounted at its root.
inline nfs_context* mount_client(std::uint16_t server_port) {
  nfs_context* nfs = nfs_init_context();
  const std::string port = std::to_string(server_port);
  const std::string url =
      "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port + "&autoreconnect=0";
  nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
  EXPECT_NE(u, nullptr) << nfs_get_error(nfs);
  EXPECT_EQ(nfs_mount(nfs, u->server, u->path), 0) << nfs_get_error(nfs);
  nfs_destroy_url(u);
  return nfs;
}

// The handle the server gave nfs for path (opened and closed again).
inline RawHandle handle_of(nfs_context* nfs, const char* path) {
  nfsfh* fh = nullptr;
  EXPECT_EQ(nfs_open(nfs, path, O_RDONLY, &fh), 0) << nfs_get_error(nfs);
  if (fh == nullptr) return {};
  const nfs_fh* raw = nfs_get_fh(fh);
  RawHandle out{std::string(raw->val, static_cast<std::size_t>(raw->len))};
  nfs_close(nfs, fh);
  return out;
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
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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
    nfs_context* nfs = mount_client(server_->port());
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

}  // namespace vantrel::nfs::testing
