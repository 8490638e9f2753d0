// The server on a real socket, driven by hand-built RPC records: the services' answers,
// malformed input, wire budgets, concurrency and the server's lifecycle.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/oncrpc/memory_fs.h"
#include "platform/oncrpc/record.h"
#include "platform/oncrpc/server.h"
#include "platform/oncrpc/service.h"

namespace vantrel::oncrpc {
namespace {

using Bytes = std::vector<uint8_t>;

// The reply words after the xid for a plain accepted SUCCESS.
Bytes call_message(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes& args,
                   uint32_t rpc_version = 2, uint32_t flavor = 1) {
  Bytes m;
  XdrEncoder e(m);
  e.u32(xid);
  e.u32(kMsgCall);
  e.u32(rpc_version);
  e.u32(prog);
  e.u32(vers);
  e.u32(proc);
  e.u32(flavor);
  Bytes cred;
  if (flavor == 1) {
    XdrEncoder c(cred);
    c.u32(0);
    c.string("testhost");
    c.u32(1000);
    c.u32(1000);
    c.u32(0);
  }
  e.opaque(cred);
  e.u32(0);
  e.u32(0);
  m.insert(m.end(), args.begin(), args.end());
  return m;
}

class Client {
 public:
  // rcvbuf: the socket's receive buffer, when set (a client that stops reading then holds little
  // of what the server sends in the kernel).
  explicit Client(uint16_t port, int rcvbuf = 0) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send_raw(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  void send_record(const Bytes& body) {
    Bytes r;
    begin_record(r);
    r.insert(r.end(), body.begin(), body.end());
    finish_record(r);
    send_raw(r);
  }
  // The next reply record; empty when the connection closed.
  Bytes reply() {
    Bytes rec;
    if (reader_.next(&rec) != RecordReader::Result::Record) rec.clear();
    return rec;
  }
  // Sends a call and returns the results after an accepted SUCCESS header (asserting on it).
  Bytes call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes& args) {
    const uint32_t xid = ++xid_;
    send_record(call_message(xid, prog, vers, proc, args));
    Bytes r = reply();
    XdrDecoder d(r);
    EXPECT_EQ(d.u32(), xid);
    EXPECT_EQ(d.u32(), kMsgReply);
    EXPECT_EQ(d.u32(), 0u);  // MSG_ACCEPTED
    EXPECT_EQ(d.u32(), 0u);  // verifier flavor
    EXPECT_EQ(d.u32(), 0u);  // verifier length
    EXPECT_EQ(d.u32(), 0u);  // SUCCESS
    EXPECT_TRUE(d.ok());
    return Bytes(r.begin() + static_cast<ptrdiff_t>(d.position()), r.end());
  }
  Bytes nfs(uint32_t proc, const Bytes& args) { return call(kNfsProgram, 3, proc, args); }

  // The root handle, through MOUNT.
  Bytes mount_root() {
    Bytes args;
    XdrEncoder(args).string("/");
    const Bytes res = call(kMountProgram, 3, 1, args);
    XdrDecoder d(res);
    EXPECT_EQ(d.u32(), 0u);
    const ByteView fh = d.opaque(64);
    return Bytes(fh.begin(), fh.end());
  }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  bool connected_ = false;
  uint32_t xid_ = 100;
  RecordReader reader_{fd_, 16 * 1024 * 1024};
};

Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  XdrEncoder e(b);
  for (uint32_t w : ws)
    e.u32(w);
  return b;
}

Bytes fh_args(const Bytes& fh) {
  Bytes b;
  XdrEncoder(b).opaque(fh);
  return b;
}

Bytes dirop_args(const Bytes& fh, std::string_view name) {
  Bytes b;
  XdrEncoder e(b);
  e.opaque(fh);
  e.string(name);
  return b;
}

uint32_t status_of(const Bytes& res) {
  XdrDecoder d(res);
  return d.u32();
}

// The handle of file id on the server whose root handle is root (the same generation).
Bytes handle_for(const Bytes& root, FileId id) {
  uint64_t generation = 0;
  for (int i = 0; i < 8; ++i)
    generation = (generation << 8) | root[i];
  const auto h = encode_handle(generation, id);
  return Bytes(h.begin(), h.end());
}

// count calls, body_of(i) the i-th, framed one after another for a single send.
template <class BodyOf>
Bytes records(uint32_t count, BodyOf body_of) {
  Bytes all;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes r;
    begin_record(r);
    const Bytes body = body_of(i);
    r.insert(r.end(), body.begin(), body.end());
    finish_record(r);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::make_shared<MemoryFs>()); }
  void start(std::shared_ptr<NfsFilesystem> fs, ServerOptions options = {}) {
    server_.reset();
    fs_ = fs;
    const Status st = Server::start("127.0.0.1:0", fs, options, &server_);
    ASSERT_TRUE(st.is_ok()) << st.message();
  }
  MemoryFs& mem() { return static_cast<MemoryFs&>(*fs_); }

  // fs served with a reply budget of 4 MiB, holding an empty file "f" (file_id).
  void start_budgeted(std::shared_ptr<NfsFilesystem> fs, FileId& file_id) {
    ServerOptions options;
    options.max_reply_bytes = size_t{4} << 20;
    ASSERT_NO_FATAL_FAILURE(start(std::move(fs), options));
    const auto file = mem().create(1, "f", {});
    ASSERT_TRUE(file.ok());
    file_id = file.value().id;
  }

  std::shared_ptr<NfsFilesystem> fs_;
  std::unique_ptr<Server> server_;
};

TEST_F(WireTest, PortMapperAnswersForItsOwnPrograms) {
  Client c(server_->port());
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.call(kPortmapProgram, 2, 0, {}).empty());
  EXPECT_TRUE(c.call(kMountProgram, 3, 0, {}).empty());
  EXPECT_TRUE(c.nfs(0, {}).empty());
  struct Case {
    uint32_t prog, vers, prot, port;
  };
  const uint32_t port = server_->port();
  for (const Case& k :
       {Case{kNfsProgram, 3, kIpProtoTcp, port}, Case{kMountProgram, 3, kIpProtoTcp, port},
        Case{kPortmapProgram, 2, kIpProtoTcp, port}, Case{kNfsProgram, 3, 17, 0},  // no UDP
        Case{kNfsProgram, 4, kIpProtoTcp, 0}, Case{100021, 4, kIpProtoTcp, 0}}) {
    const Bytes res = c.call(kPortmapProgram, 2, 3, words({k.prog, k.vers, k.prot, 0}));
    EXPECT_EQ(res, words({k.port})) << k.prog << " v" << k.vers;
  }
}

TEST_F(WireTest, RefusesBadCallsAndKeepsServing) {
  const Bytes fh = Client(server_->port()).mount_root();
  Bytes huge_fh;
  XdrEncoder(huge_fh).opaque(Bytes(65, 1));
  Bytes short_write = fh_args(fh);
  {
    XdrEncoder e(short_write);
    e.u64(0);
    e.u32(10);  // count above the 3 bytes sent
    e.u32(2);
    e.opaque(Bytes{1, 2, 3});
  }
  Bytes bad_create = dirop_args(fh, "x");
  XdrEncoder(bad_create).u32(3);
  Bytes bad_auth_sys;
  {
    XdrEncoder e(bad_auth_sys);
    for (uint32_t w : {1u, 0u, 2u, kNfsProgram, 3u, 0u, 1u})
      e.u32(w);
    e.opaque(words({0, 300}));  // machine name length past the body
    e.u32(0);
    e.u32(0);
  }
  struct Case {
    const char* name;
    Bytes message;
    Bytes reply_after_xid;
  };
  const std::vector<Case> cases = {
      {"unknown program", call_message(1, 200000, 1, 0, {}), words({1, 0, 0, 0, 1})},
      {"NFS v2", call_message(1, kNfsProgram, 2, 0, {}), words({1, 0, 0, 0, 2, 3, 3})},
      {"MOUNT v1", call_message(1, kMountProgram, 1, 0, {}), words({1, 0, 0, 0, 2, 3, 3})},
      {"port mapper v4", call_message(1, kPortmapProgram, 4, 0, {}), words({1, 0, 0, 0, 2, 2, 2})},
      {"RPC v3", call_message(1, kNfsProgram, 3, 0, {}, 3), words({1, 1, 0, 2, 2})},
      {"AUTH_DH", call_message(1, kNfsProgram, 3, 0, {}, 2, 3), words({1, 1, 1, 1})},
      {"RPCSEC_GSS", call_message(1, kNfsProgram, 3, 0, {}, 2, 6), words({1, 1, 1, 1})},
      {"malformed AUTH_SYS", bad_auth_sys, words({1, 1, 1, 1})},
      {"procedure 22", call_message(1, kNfsProgram, 3, 22, {}), words({1, 0, 0, 0, 3})},
      {"MOUNT procedure 6", call_message(1, kMountProgram, 3, 6, {}), words({1, 0, 0, 0, 3})},
      {"GETATTR without args", call_message(1, kNfsProgram, 3, 1, {}), words({1, 0, 0, 0, 4})},
      {"handle over 64 bytes", call_message(1, kNfsProgram, 3, 1, huge_fh), words({1, 0, 0, 0, 4})},
      {"WRITE count past data", call_message(1, kNfsProgram, 3, 7, short_write),
       words({1, 0, 0, 0, 4})},
      {"CREATE mode 3", call_message(1, kNfsProgram, 3, 8, bad_create), words({1, 0, 0, 0, 4})},
      {"GETPORT truncated", call_message(1, kPortmapProgram, 2, 3, words({1, 2})),
       words({1, 0, 0, 0, 4})},
  };
  Client c(server_->port());
  for (const Case& k : cases) {
    c.send_record(k.message);
    const Bytes r = c.reply();
    ASSERT_GE(r.size(), 4u) << k.name;
    EXPECT_EQ(Bytes(r.begin() + 4, r.end()), k.reply_after_xid) << k.name;
  }
  // Nothing was created by the refused CREATE, and the connection still serves.
  EXPECT_EQ(status_of(c.nfs(3, dirop_args(fh, "x"))), 2u);
  EXPECT_TRUE(c.nfs(0, {}).empty());
}

TEST_F(WireTest, IgnoresGarbageRecordsAndClosesOnOversizedOnes) {
  Client c(server_->port());
  // A reply message, a record too short to carry an xid, and an empty record get no answer;
  // the NULL call that follows is the only reply.
  c.send_record(words({5, kMsgReply, 0, 0, 0, 0}));
  c.send_record(Bytes{1, 2});
  c.send_record({});
  // A call split over three fragments, one of them empty.
  const Bytes null_call = call_message(77, kNfsProgram, 3, 0, {});
  Bytes frags = words({8});
  frags.insert(frags.end(), null_call.begin(), null_call.begin() + 8);
  for (uint32_t w : {0u, kLastFragment | static_cast<uint32_t>(null_call.size() - 8)}) {
    const Bytes h = words({w});
    frags.insert(frags.end(), h.begin(), h.end());
  }
  frags.insert(frags.end(), null_call.begin() + 8, null_call.end());
  c.send_raw(frags);
  const Bytes r = c.reply();
  ASSERT_EQ(r.size(), 24u);
  EXPECT_EQ(status_of(r), 77u);

  // A record larger than the server accepts ends the connection, not the server.
  c.send_raw(words({kLastFragment | 0x7fffffffu}));
  EXPECT_TRUE(c.reply().empty());
  Client again(server_->port());
  EXPECT_TRUE(again.nfs(0, {}).empty());
}

TEST_F(WireTest, RefusesHandlesOfOtherShapesAndServers) {
  Client c(server_->port());
  const Bytes fh = c.mount_root();
  ASSERT_EQ(fh.size(), 16u);
  Bytes foreign = fh;
  foreign[0] ^= 1;  // another server instance's generation
  EXPECT_EQ(status_of(c.nfs(1, fh_args(foreign))), static_cast<uint32_t>(NfsStat3::Stale));
  EXPECT_EQ(status_of(c.nfs(1, fh_args(Bytes(8, 0)))), static_cast<uint32_t>(NfsStat3::BadHandle));
  EXPECT_EQ(status_of(c.nfs(1, fh_args(fh))), 0u);
}

TEST_F(WireTest, MountServiceResolvesPathsAndTracksClients) {
  ASSERT_TRUE(mem().mkdir(1, "sub").ok());
  ASSERT_TRUE(mem().create(1, "file", {}).ok());
  Client c(server_->port());
  auto mnt = [&](std::string_view path) {
    Bytes args;
    XdrEncoder(args).string(path);
    return c.call(kMountProgram, 3, 1, args);
  };
  for (auto [path, status] : {std::pair<const char*, uint32_t>{"/", 0},
                              {"", 0},
                              {"//sub/", 0},
                              {"/missing", 2},
                              {"/file", 20}}) {
    EXPECT_EQ(status_of(mnt(path)), status) << path;
  }
  // A client that names a file at the root mounts the empty path: it is the root, as "/" is.
  EXPECT_EQ(mnt(""), mnt("/"));
  // The MNT reply carries a handle and the flavors AUTH_SYS and AUTH_NONE.
  const Bytes ok = mnt("/sub");
  XdrDecoder d(ok);
  d.u32();
  EXPECT_EQ(d.opaque(64).size(), 16u);
  EXPECT_EQ(d.u32(), 2u);
  EXPECT_EQ(d.u32(), 1u);
  EXPECT_EQ(d.u32(), 0u);

  Bytes expected_export;
  {
    XdrEncoder e(expected_export);
    e.boolean(true);
    e.string("/");
    e.boolean(false);
    e.boolean(false);
  }
  EXPECT_EQ(c.call(kMountProgram, 3, 5, {}), expected_export);

  auto dump = [&] {
    const Bytes res = c.call(kMountProgram, 3, 2, {});
    XdrDecoder dd(res);
    std::set<std::string> paths;
    while (dd.boolean()) {
      EXPECT_EQ(dd.string(255), "127.0.0.1");
      paths.insert(std::string(dd.string(1024)));
    }
    return paths;
  };
  EXPECT_EQ(dump(), (std::set<std::string>{"", "/", "//sub/", "/sub"}));
  Bytes umnt;
  XdrEncoder(umnt).string("/sub");
  c.call(kMountProgram, 3, 3, umnt);
  EXPECT_EQ(dump(), (std::set<std::string>{"", "/", "//sub/"}));
  c.call(kMountProgram, 3, 4, {});
  EXPECT_TRUE(dump().empty());
}

// Reads a directory page by page; returns the names seen and checks each reply's size.
std::vector<std::string> list_all(Client& c, const Bytes& dir, bool plus, uint32_t dircount,
                                  uint32_t maxcount, size_t* pages) {
  std::vector<std::string> names;
  uint64_t cookie = 0;
  for (*pages = 0;; ++*pages) {
    Bytes args = fh_args(dir);
    {
      XdrEncoder e(args);
      e.u64(cookie);
      e.opaque_fixed(Bytes(8, 0));
      if (plus) e.u32(dircount);
      e.u32(maxcount);
    }
    const Bytes res = c.nfs(plus ? 17 : 16, args);
    EXPECT_LE(res.size(), maxcount);
    XdrDecoder d(res);
    EXPECT_EQ(d.u32(), 0u);
    if (d.boolean()) d.opaque_fixed(kFattr3Size);
    d.opaque_fixed(8);
    while (d.boolean()) {
      const uint64_t id = d.u64();
      names.emplace_back(d.string(255));
      cookie = d.u64();
      EXPECT_EQ(cookie, id);
      if (plus) {
        EXPECT_TRUE(d.boolean());
        EXPECT_EQ(d.opaque_fixed(kFattr3Size).size(), kFattr3Size);
        EXPECT_TRUE(d.boolean());
        EXPECT_EQ(d.opaque(64).size(), 16u);
      }
    }
    const bool eof = d.boolean();
    EXPECT_TRUE(d.ok());
    if (eof || !d.ok() || *pages > 10000) break;
  }
  return names;
}

TEST_F(WireTest, DirectoryAndReadRepliesStayWithinTheirBudgets) {
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "entry-" + std::to_string(i) + std::string(i % 7, 'x');
    ASSERT_TRUE(mem().create(1, name, {}).ok());
    want.insert(name);
  }
  Client c(server_->port());
  const Bytes root = c.mount_root();
  size_t pages = 0;
  for (bool plus : {false, true}) {
    const std::vector<std::string> got = list_all(c, root, plus, 512, plus ? 4096 : 1024, &pages);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
    EXPECT_GT(pages, 5u);
  }
  // A budget too small for one entry.
  Bytes args = fh_args(root);
  {
    XdrEncoder e(args);
    e.u64(0);
    e.opaque_fixed(Bytes(8, 0));
    e.u32(64);
  }
  EXPECT_EQ(status_of(c.nfs(16, args)), static_cast<uint32_t>(NfsStat3::TooSmall));

  // READ never returns more than rtmax, however much is asked.
  const auto big = mem().create(1, "big", {});
  ASSERT_TRUE(big.ok());
  ASSERT_TRUE(mem().write(big.value().id, 0, Bytes(3 * 1024 * 1024, 7)).ok());
  Bytes lookup = c.nfs(3, dirop_args(root, "big"));
  XdrDecoder ld(lookup);
  ASSERT_EQ(ld.u32(), 0u);
  const ByteView fh = ld.opaque(64);
  Bytes rargs = fh_args(Bytes(fh.begin(), fh.end()));
  {
    XdrEncoder e(rargs);
    e.u64(1024);
    e.u32(64 * 1024 * 1024);
  }
  const Bytes res = c.nfs(6, rargs);
  XdrDecoder d(res);
  EXPECT_EQ(d.u32(), 0u);
  ASSERT_TRUE(d.boolean());
  d.opaque_fixed(kFattr3Size);
  EXPECT_EQ(d.u32(), kReadMax);
  EXPECT_FALSE(d.boolean());
  EXPECT_EQ(d.opaque(UINT32_MAX).size(), kReadMax);
  EXPECT_TRUE(d.ok());
}

// Sizes and offsets a client sends (found by the service fuzzer) must not make the in-memory
// filesystem allocate them: past its bound they are FBIG, and an empty WRITE far past the end
// leaves the file as it was.
TEST_F(WireTest, FileSizesPastTheBoundAreRefused) {
  const auto file = mem().create(1, "f", {});
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(mem().write(file.value().id, 0, Bytes(100, 'x')).ok());
  Client c(server_->port());
  const Bytes root = c.mount_root();
  Bytes fh(root.begin(), root.begin() + 8);
  for (int i = 0; i < 8; ++i)
    fh.push_back(static_cast<uint8_t>(file.value().id >> (56 - 8 * i)));
  const auto write = [&](uint64_t offset, const Bytes& data) {
    Bytes args = fh_args(fh);
    XdrEncoder e(args);
    e.u64(offset);
    e.u32(static_cast<uint32_t>(data.size()));
    e.u32(0);
    e.opaque(data);
    return c.nfs(7, args);
  };
  const uint32_t fbig = static_cast<uint32_t>(NfsStat3::FBig);
  EXPECT_EQ(status_of(write(0xff00000000, Bytes{1})), fbig);
  EXPECT_EQ(status_of(write(UINT64_MAX, Bytes{1})), fbig);
  EXPECT_EQ(status_of(write(MemoryFs::kDefaultMaxFileSize, Bytes{1})), fbig);
  EXPECT_EQ(status_of(write(0xff00000000, {})), 0u);
  EXPECT_EQ(mem().contents(file.value().id), Bytes(100, 'x'));

  Bytes setattr = fh_args(fh);
  {
    XdrEncoder e(setattr);
    for (uint32_t w : {0u, 0u, 0u, 1u})  // only the size is set
      e.u32(w);
    e.u64(0x5176c000c060);
    for (uint32_t w : {0u, 0u, 0u})  // times unchanged, no guard
      e.u32(w);
  }
  EXPECT_EQ(status_of(c.nfs(2, setattr)), fbig);
  EXPECT_EQ(mem().contents(file.value().id), Bytes(100, 'x'));

  Bytes create = dirop_args(root, "huge");
  {
    XdrEncoder e(create);
    for (uint32_t w : {0u, 0u, 0u, 0u, 1u})  // UNCHECKED, only the size set
      e.u32(w);
    e.u64(uint64_t{1} << 40);
    e.u32(0);
    e.u32(0);
  }
  EXPECT_EQ(status_of(c.nfs(8, create)), fbig);
  EXPECT_EQ(status_of(c.nfs(3, dirop_args(root, "huge"))), static_cast<uint32_t>(NfsStat3::NoEnt));
}

TEST_F(WireTest, RenameIntoAFileIsNotDir) {
  const auto file = mem().create(1, "f", {});
  ASSERT_TRUE(file.ok() && mem().create(1, "g", {}).ok());
  Client c(server_->port());
  const Bytes root = c.mount_root();
  Bytes fh(root.begin(), root.begin() + 8);
  for (int i = 0; i < 8; ++i)
    fh.push_back(static_cast<uint8_t>(file.value().id >> (56 - 8 * i)));
  Bytes args = dirop_args(root, "g");
  const Bytes to = dirop_args(fh, "inside");
  args.insert(args.end(), to.begin(), to.end());
  EXPECT_EQ(status_of(c.nfs(14, args)), static_cast<uint32_t>(NfsStat3::NotDir));
  EXPECT_EQ(status_of(c.nfs(3, dirop_args(root, "g"))), 0u);
}

// A filesystem whose GETATTR of file id 1000 waits until the test opens the gate.
class GatedFs : public MemoryFs {
 public:
  NfsResult<Fattr3> getattr(FileId id) override {
    if (id != 1000) return MemoryFs::getattr(id);
    return pass_gate();
  }
  NfsResult<Fattr3> setattr(FileId id, const Sattr3& attr) override {
    if (id != 1000) return MemoryFs::setattr(id, attr);
    return pass_gate();
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until n calls wait at the gate.
  void await_entered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }

 private:
  NfsStat3 pass_gate() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; })) {
      return NfsStat3::Jukebox;
    }
    return NfsStat3::NoEnt;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

TEST_F(WireTest, RunsCallsOfOneConnectionConcurrentlyAndRepliesOutOfOrder) {
  auto fs = std::make_shared<GatedFs>();
  start(fs);
  Client c(server_->port());
  const Bytes root = c.mount_root();
  uint64_t generation = 0;
  for (int i = 0; i < 8; ++i)
    generation = (generation << 8) | root[i];
  const auto blocked = encode_handle(generation, 1000);
  const auto other = encode_handle(generation, 1001);
  c.send_record(call_message(1, kNfsProgram, 3, 1, fh_args(Bytes(blocked.begin(), blocked.end()))));
  c.send_record(call_message(2, kNfsProgram, 3, 1, fh_args(Bytes(other.begin(), other.end()))));
  // The second call is answered while the first is still running.
  const Bytes r2 = c.reply();
  fs->open();
  const Bytes r1 = c.reply();
  // xid, REPLY, MSG_ACCEPTED, null verifier, SUCCESS, then GETATTR's status.
  const Bytes want2 = words({2, kMsgReply, 0, 0, 0, 0, static_cast<uint32_t>(NfsStat3::Stale)});
  const Bytes want1 = words({1, kMsgReply, 0, 0, 0, 0, static_cast<uint32_t>(NfsStat3::NoEnt)});
  EXPECT_EQ(r2, want2);
  EXPECT_EQ(r1, want1);
}

// Every call the server has read is answered, however many arrive at once: the server takes a
// bounded batch of records per wake-up and pauses reading at its limit of calls in flight, and
// records already in its own buffer must still be served once no further bytes come.
TEST_F(WireTest, CallsSentTogetherAreAllAnswered) {
  Client c(server_->port());
  const Bytes root = c.mount_root();
  for (const uint32_t count : {17u, 100u, 1000u}) {
    // NULL and GETATTR of the root, alternately.
    const Bytes all = records(count, [&](uint32_t i) {
      return call_message(i, kNfsProgram, 3, i % 2, i % 2 ? fh_args(root) : Bytes{});
    });
    // One send, read back by another thread, as a client with a reader of its own does (the
    // replies to 1,000 calls need not fit the socket's buffers while the send is going on).
    std::thread sender([&] { c.send_raw(all); });
    std::set<uint32_t> answered;
    for (uint32_t i = 0; i < count; ++i) {
      const Bytes r = c.reply();
      if (r.empty()) break;
      XdrDecoder d(r);
      const uint32_t xid = d.u32();
      EXPECT_EQ(d.u32(), kMsgReply);
      answered.insert(xid);
    }
    sender.join();
    EXPECT_EQ(answered.size(), count) << count << " calls sent at once";
  }
}

// The same when reading paused at the limit of calls in flight: the records read past the
// pause are answered once the calls before them complete, with no more bytes from the client.
TEST_F(WireTest, CallsReadBeforeReadingPausedAreAnsweredWhenItResumes) {
  auto fs = std::make_shared<GatedFs>();
  ServerOptions options;
  options.worker_threads = 48;  // every call read waits at the gate, none in the queue
  start(fs, options);
  Client c(server_->port());
  const Bytes blocked = handle_for(c.mount_root(), 1000);
  constexpr uint32_t kCalls = 40;  // past the default limit of 32 in flight
  c.send_raw(records(
      kCalls, [&](uint32_t i) { return call_message(i, kNfsProgram, 3, 1, fh_args(blocked)); }));
  // Reading has paused at the limit, with the last 8 records read into the server's buffer (the
  // calls came in one segment); then the calls complete and no more bytes come.
  fs->await_entered(static_cast<int>(options.max_calls_per_connection));
  fs->open();
  std::set<uint32_t> answered;
  for (uint32_t i = 0; i < kCalls; ++i) {
    const Bytes r = c.reply();
    if (r.empty()) break;
    answered.insert(XdrDecoder(r).u32());
  }
  EXPECT_EQ(answered.size(), kCalls);
}

// Calls of one connection that change one object run one at a time, the later ones held behind
// the one in flight; what is held is bounded by the connection's limit of calls in flight, and a
// client that pipelines thousands and never reads a reply ties up one worker and holds nothing
// once it is gone: the calls held behind the one in flight are dropped, not run.
TEST_F(WireTest, CallsHeldBehindOneOnTheSameObjectAreBoundedAndGoWithTheirConnection) {
  auto fs = std::make_shared<GatedFs>();
  ServerOptions options;
  options.worker_threads = 4;
  start(fs, options);
  Bytes blocked;
  {
    Client c(server_->port());
    blocked = handle_for(c.mount_root(), 1000);
    Bytes setattr = fh_args(blocked);
    XdrEncoder e(setattr);
    for (int i = 0; i < 6; ++i)
      e.u32(0);  // nothing to set
    e.u32(0);    // no guard
    constexpr uint32_t kCalls = 5000;
    const Bytes all =
        records(kCalls, [&](uint32_t i) { return call_message(i, kNfsProgram, 3, 2, setattr); });
    // Sent from a thread of its own: the server stops reading at its limit, so the send may
    // block until the connection goes.
    std::thread sender([&, fd = c.fd()] {
      size_t at = 0;
      while (at < all.size()) {
        const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    fs->await_entered(1);
    // Every other worker is free: another client is answered while the calls wait.
    Client other(server_->port());
    EXPECT_FALSE(other.call(kNfsProgram, 3, 1, fh_args(other.mount_root())).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fs->entered(), 1) << "a call ran beside the one before it on the same object";
    EXPECT_EQ(server_->calls_waiting(), 0u);
    ::shutdown(c.fd(), SHUT_RDWR);
    sender.join();
  }
  // The connection is gone (the server learns it when it answers there); the call in flight
  // ends, and the ones held behind it are dropped rather than all run.
  fs->open();
  Client after(server_->port());
  const Bytes root = after.mount_root();
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(after.call(kNfsProgram, 3, 1, fh_args(root)).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(fs->entered(), static_cast<int>(options.max_calls_per_connection) / 2);
  EXPECT_EQ(server_->calls_waiting(), 0u);
}

// A filesystem whose listings wait at a gate, and which notes the order in which calls start: 'L'
// for a listing, 'G' for a GETATTR of file id 1001.
class SlowListingsFs : public MemoryFs {
 public:
  NfsResult<ReadDirResult> readdir(FileId dir, FileId cookie, size_t max_entries) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      const bool late = open_;
      order_.push_back('L');
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      // A listing taken once the gate is open gives a GETATTR taken before it time to note its
      // start, so the order noted is the order the workers took the calls in, not the order they
      // reached the filesystem.
      if (late)
        cv_.wait_for(lock, std::chrono::seconds(2),
                     [&] { return order_.find('G') != std::string::npos; });
    }
    return MemoryFs::readdir(dir, cookie, max_entries);
  }
  NfsResult<Fattr3> getattr(FileId id) override {
    if (id == 1001) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        order_.push_back('G');
      }
      cv_.notify_all();
      return NfsStat3::NoEnt;
    }
    return MemoryFs::getattr(id);
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void await_started(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return order_.size() >= n; });
  }
  std::string order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::string order_;
};

// Waits until the server has n calls queued for a worker.
void await_waiting(const Server& server, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.calls_waiting() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server.calls_waiting() << " waiting";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One connection keeps 32 listings queued; another sends one GETATTR. The workers take calls
// from the connections in turns, so the GETATTR starts after at most the listings already running
// and one more, not after the whole queue.
TEST_F(WireTest, ACallWaitsBehindAtMostATurnOfAConnectionWithManyQueued) {
  auto fs = std::make_shared<SlowListingsFs>();
  ServerOptions options;
  options.worker_threads = 2;
  start(fs, options);
  Client flood(server_->port());
  Client honest(server_->port());
  const Bytes root = flood.mount_root();
  const Bytes honest_root = honest.mount_root();
  Bytes list = fh_args(root);
  {
    XdrEncoder e(list);
    e.u64(0);  // cookie
    const uint8_t verifier[8] = {};
    e.opaque_fixed(verifier);
    e.u32(4096);
  }
  constexpr uint32_t kListings = 32;
  flood.send_raw(
      records(kListings, [&](uint32_t i) { return call_message(i, kNfsProgram, 3, 16, list); }));
  // Both workers hold a listing and the other 30 wait (had they not all been queued, the GETATTR
  // would start early whatever the order, and this test would prove nothing).
  fs->await_started(options.worker_threads);
  await_waiting(*server_, kListings - options.worker_threads);
  honest.send_record(call_message(9, kNfsProgram, 3, 1, fh_args(handle_for(honest_root, 1001))));
  // Queued late, it would start late whatever the order.
  await_waiting(*server_, kListings - options.worker_threads + 1);
  fs->open();
  const Bytes answer = honest.reply();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(XdrDecoder(answer).u32(), 9u);
  for (uint32_t i = 0; i < kListings; ++i)
    ASSERT_FALSE(flood.reply().empty());
  const std::string order = fs->order();
  const size_t before = order.find('G');
  ASSERT_NE(before, std::string::npos) << order;
  EXPECT_LE(before, options.worker_threads + 1) << order;
  EXPECT_EQ(order.size(), kListings + 1) << order;
}

// A client keeping 128 4 KiB WRITEs in flight, as a kernel client streaming a file does, gets
// every reply, and the file every byte.
TEST_F(WireTest, ManyWritesInFlightAreAllAnswered) {
  const auto file = mem().create(1, "f", {});
  ASSERT_TRUE(file.ok());
  Client c(server_->port());
  const Bytes fh = handle_for(c.mount_root(), file.value().id);
  constexpr uint32_t kCalls = 3000;
  constexpr uint32_t kInFlight = 128;
  constexpr uint32_t kSize = 4096;
  std::mutex mu;
  std::condition_variable cv;
  uint32_t outstanding = 0;
  bool reader_done = false;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kCalls; ++i) {
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return outstanding < kInFlight || reader_done; });
        if (reader_done) return;
        ++outstanding;
      }
      Bytes args = fh_args(fh);
      XdrEncoder e(args);
      e.u64(uint64_t{i} * kSize);
      e.u32(kSize);
      e.u32(2);  // FILE_SYNC
      e.opaque(Bytes(kSize, static_cast<uint8_t>(i)));
      c.send_record(call_message(i, kNfsProgram, 3, 7, args));
    }
  });
  std::set<uint32_t> answered;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < kCalls; ++i) {
    const Bytes r = c.reply();
    if (r.empty()) break;
    XdrDecoder d(r);
    answered.insert(d.u32());
    for (int k = 0; k < 4; ++k)
      d.u32();                                   // REPLY, MSG_ACCEPTED, null verifier
    if (d.u32() != 0 || d.u32() != 0) ++failed;  // SUCCESS, NFS3_OK
    std::lock_guard<std::mutex> lock(mu);
    --outstanding;
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    reader_done = true;
    cv.notify_one();
  }
  sender.join();
  EXPECT_EQ(answered.size(), kCalls);
  EXPECT_EQ(failed, 0u);
  const std::vector<uint8_t> body = mem().contents(file.value().id);
  ASSERT_EQ(body.size(), size_t{kCalls} * kSize);
  for (uint32_t i = 0; i < kCalls; ++i)
    ASSERT_EQ(body[size_t{i} * kSize], static_cast<uint8_t>(i)) << i;
}

// LINK and MKNOD are not offered, but a handle whose object is gone is STALE for them as for every
// procedure; live handles get NOTSUPP.
TEST_F(WireTest, ProceduresNotOfferedStillAnswerStaleForAGoneHandle) {
  Client c(server_->port());
  const Bytes root = c.mount_root();
  const Bytes gone = handle_for(root, 9999);
  const uint32_t stale = static_cast<uint32_t>(NfsStat3::Stale);
  const uint32_t notsupp = static_cast<uint32_t>(NfsStat3::NotSupp);
  auto link = [&](const Bytes& file, const Bytes& dir) {
    Bytes args = fh_args(file);
    const Bytes to = dirop_args(dir, "l");
    args.insert(args.end(), to.begin(), to.end());
    return status_of(c.nfs(15, args));
  };
  EXPECT_EQ(link(gone, root), stale);
  EXPECT_EQ(link(root, gone), stale);
  EXPECT_EQ(link(root, root), notsupp);
  Bytes mknod = dirop_args(gone, "n");
  XdrEncoder(mknod).u32(6);  // NF3FIFO, and its attributes, which are not read
  EXPECT_EQ(status_of(c.nfs(11, mknod)), stale);
  Bytes live = dirop_args(root, "n");
  XdrEncoder(live).u32(6);
  EXPECT_EQ(status_of(c.nfs(11, live)), notsupp);
}

TEST_F(WireTest, ReadOnlyFilesystemRefusesChanges) {
  start(std::make_shared<MemoryFs>(Capabilities::ReadOnly));
  Client c(server_->port());
  const Bytes root = c.mount_root();
  Bytes mkdir = dirop_args(root, "d");
  XdrEncoder(mkdir).opaque_fixed(Bytes(24, 0));  // sattr3 with nothing set
  EXPECT_EQ(status_of(c.nfs(9, mkdir)), static_cast<uint32_t>(NfsStat3::RoFs));
  Bytes access = fh_args(root);
  XdrEncoder(access).u32(0x3f);
  const Bytes res = c.nfs(4, access);
  XdrDecoder d(res);
  EXPECT_EQ(d.u32(), 0u);
  ASSERT_TRUE(d.boolean());
  d.opaque_fixed(kFattr3Size);
  EXPECT_EQ(d.u32(), 0x23u);  // read, lookup, execute
}

TEST(ServerBind, ReportsAddressErrors) {
  auto fs = std::make_shared<MemoryFs>();
  struct Case {
    const char* addr;
    const char* message;
  };
  for (const Case& k : {Case{"localhost", "IP Address must be of form ip:port"},
                        Case{"", "IP Address must be of form ip:port"},
                        Case{"127.0.0.1:70000", "Port not in range 0..=65535"},
                        Case{"127.0.0.1:", "Port not in range 0..=65535"},
                        Case{"127.0.0.1:-1", "Port not in range 0..=65535"},
                        Case{"127.0.0.1:20x", "Port not in range 0..=65535"},
                        Case{"127.0.0.1:123456", "Port not in range 0..=65535"}}) {
    std::unique_ptr<Server> s;
    const Status st = Server::start(k.addr, fs, &s);
    EXPECT_FALSE(st.is_ok()) << k.addr;
    EXPECT_EQ(st.message(), k.message) << k.addr;
    EXPECT_EQ(st.sys_errno(), 0) << k.addr;
    EXPECT_EQ(s, nullptr);
  }
}

TEST(ServerBind, SecondServerOnOneAddressFailsAndTheFirstKeepsServing) {
  auto fs = std::make_shared<MemoryFs>();
  std::unique_ptr<Server> first;
  ASSERT_TRUE(Server::start("auto:0", fs, &first).is_ok());
  EXPECT_EQ(first->local_address(), "127.0.0.1:" + std::to_string(first->port()));
  std::unique_ptr<Server> second;
  const Status st = Server::start(first->local_address(), fs, &second);
  EXPECT_EQ(st.sys_errno(), EADDRINUSE);
  Client c(first->port());
  EXPECT_TRUE(c.nfs(0, {}).empty());
}

TEST(ServerLifecycle, ShutdownClosesConnectionsAndReleasesThePort) {
  auto fs = std::make_shared<MemoryFs>();
  std::unique_ptr<Server> s;
  ASSERT_TRUE(Server::start("127.0.0.1:0", fs, &s).is_ok());
  const std::string addr = s->local_address();
  auto waited = std::async(std::launch::async, [&] { return s->wait(); });
  Client idle(s->port());
  Client busy(s->port());
  EXPECT_TRUE(busy.nfs(0, {}).empty());
  // A call whose record never completes keeps its connection in a read.
  busy.send_raw(words({kLastFragment | 100, 1, 2}));
  s->shutdown();
  EXPECT_TRUE(waited.get().is_ok());
  EXPECT_TRUE(idle.reply().empty());
  EXPECT_TRUE(busy.reply().empty());
  s->shutdown();  // idempotent
  s.reset();
  std::unique_ptr<Server> again;
  const Status st = Server::start(addr, fs, &again);
  EXPECT_TRUE(st.is_ok()) << st.message();
}

TEST(ServerLifecycle, ManyClientsComeAndGo) {
  auto fs = std::make_shared<MemoryFs>();
  std::unique_ptr<Server> s;
  ASSERT_TRUE(Server::start("127.0.0.1:0", fs, &s).is_ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Client c(s->port());
        if (c.nfs(0, {}).empty()) ++ok;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 160);
}

// Threads of this process, from /proc/self/task.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Whether the server closed the connection: the socket reads end of stream, within wait_ms.
bool closed_by_server(int fd, int wait_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Idle connections cost no threads, and past the limit each new one closes the longest-idle one
// (here, with the default limit of 1024, the oldest ones).
TEST(ServerConnections, IdleConnectionsHoldNoThreadsAndAreBounded) {
  auto fs = std::make_shared<MemoryFs>();
  ServerOptions options;
  options.worker_threads = 4;
  std::unique_ptr<Server> s;
  ASSERT_TRUE(Server::start("127.0.0.1:0", fs, options, &s).is_ok());
  ASSERT_EQ(options.max_connections, 1024u);
  const size_t threads_before = thread_count();

  constexpr size_t kClients = 1100;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(s->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Answered only once the server accepted it, and with it every connection before it.
  EXPECT_TRUE(clients.back()->nfs(0, {}).empty());
  EXPECT_EQ(thread_count(), threads_before);

  // Closed in order, oldest first: once the last one expected is seen closed, so are the others.
  EXPECT_TRUE(closed_by_server(clients[kClients - 1024 - 1]->fd(), 10000));
  size_t closed = 0;
  size_t first_open = kClients;
  for (size_t i = 0; i < kClients; ++i) {
    if (closed_by_server(clients[i]->fd())) {
      ++closed;
      EXPECT_LT(i, first_open) << "an open connection older than a closed one";
    } else if (first_open == kClients) {
      first_open = i;
    }
  }
  EXPECT_EQ(closed, kClients - 1024);
  EXPECT_TRUE(clients[first_open]->nfs(0, {}).empty());
}

// The connection evicted is the one idle longest, not the oldest.
TEST(ServerConnections, NewConnectionClosesTheLongestIdle) {
  auto fs = std::make_shared<MemoryFs>();
  ServerOptions options;
  options.max_connections = 3;
  std::unique_ptr<Server> s;
  ASSERT_TRUE(Server::start("127.0.0.1:0", fs, options, &s).is_ok());
  Client a(s->port());
  Client b(s->port());
  Client c(s->port());
  EXPECT_TRUE(c.nfs(0, {}).empty());
  EXPECT_TRUE(a.nfs(0, {}).empty());  // b is now the longest idle
  Client d(s->port());
  EXPECT_TRUE(d.nfs(0, {}).empty());
  EXPECT_TRUE(closed_by_server(b.fd(), 10000));
  EXPECT_TRUE(a.nfs(0, {}).empty());
  EXPECT_TRUE(c.nfs(0, {}).empty());
}

// ---- Hostile record marking and clients that stop reading --------------------------------------

// A record may hold a few empty fragments (a sender flushing an empty buffer); one more and the
// stream is taken for a flood: the connection closes before the call is read.
TEST_F(WireTest, EmptyFragmentsPastTheLimitCloseTheConnection) {
  const Bytes null_call = call_message(7, kNfsProgram, 3, 0, {});
  for (const size_t empty :
       {RecordAssembler::kMaxEmptyFragments, RecordAssembler::kMaxEmptyFragments + 1}) {
    Client c(server_->port());
    Bytes stream;
    for (size_t i = 0; i < empty; ++i)
      stream.insert(stream.end(), 4, 0);
    const Bytes last = words({kLastFragment | static_cast<uint32_t>(null_call.size())});
    stream.insert(stream.end(), last.begin(), last.end());
    stream.insert(stream.end(), null_call.begin(), null_call.end());
    c.send_raw(stream);
    const Bytes r = c.reply();
    if (empty <= RecordAssembler::kMaxEmptyFragments) {
      EXPECT_EQ(r.size(), 24u) << empty;
    } else {
      EXPECT_TRUE(r.empty()) << empty;
    }
  }
}

// A client streaming empty fragments is disconnected, and one beside it is served throughout.
TEST_F(WireTest, AClientFloodingEmptyFragmentsIsClosedAndOthersAreServed) {
  Client flood(server_->port());
  Client honest(server_->port());
  const Bytes root = honest.mount_root();
  constexpr size_t kCap = size_t{64} << 20;  // what an unbounded reader would take before it ends
  std::atomic<size_t> sent{0};
  std::thread flooder([&] {
    const Bytes empties(64 * 1024, 0);
    while (sent < kCap) {
      const ssize_t w = ::send(flood.fd(), empties.data(), empties.size(), MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  });
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(status_of(honest.nfs(1, fh_args(root))), 0u) << i;  // GETATTR of the root
  flooder.join();
  EXPECT_LT(sent.load(), kCap);
  EXPECT_TRUE(closed_by_server(flood.fd(), 10'000));
}

// One turn of the loop reads at most its budget of fragment headers and bytes from a connection;
// the record goes on across turns whole.
TEST(RecordAssembler, OneTurnReadsABoundedNumberOfHeadersAndBytes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  struct Case {
    uint32_t fragments;  // of fragment_size bytes each, the last one marked
    uint32_t fragment_size;
    RecordAssembler::Budget turn;
    int min_turns;
  };
  for (const Case& c :
       {Case{2000, 1, {size_t{1} << 20, 256}, 8}, Case{1, 96 * 1024, {16 * 1024, 256}, 4}}) {
    Bytes stream;
    for (uint32_t i = 0; i < c.fragments; ++i) {
      const Bytes h = words({(i + 1 == c.fragments ? kLastFragment : 0u) | c.fragment_size});
      stream.insert(stream.end(), h.begin(), h.end());
      stream.insert(stream.end(), c.fragment_size, static_cast<uint8_t>(i));
    }
    ASSERT_EQ(::send(sv[1], stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
    RecordAssembler in(size_t{1} << 20);
    Bytes record;
    RecordAssembler::Result r;
    int turns = 0;
    do {
      RecordAssembler::Budget budget = c.turn;
      r = in.next(sv[0], &record, budget);
      ++turns;
      ASSERT_LT(turns, 100000);
    } while (r == RecordAssembler::Result::Spent);
    ASSERT_EQ(r, RecordAssembler::Result::Record);
    EXPECT_GE(turns, c.min_turns);
    ASSERT_EQ(record.size(), size_t{c.fragments} * c.fragment_size);
    EXPECT_EQ(record.back(), static_cast<uint8_t>(c.fragments - 1));
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

class CountingReadsFs : public MemoryFs {
 public:
  NfsResult<ReadResult> read(FileId id, uint64_t offset, uint32_t count) override {
    ++reads;
    return MemoryFs::read(id, offset, count);
  }
  std::atomic<int> reads{0};
};

// Clients that send READs and stop reading the replies make the server hold at most its reply
// budget (and one reply each), not their limit of calls each; a client that reads its replies is
// served beside them, and a flooder that starts reading gets every reply.
TEST_F(WireTest, RepliesHeldForClientsThatDoNotReadAreBoundedServerWide) {
  auto fs = std::make_shared<CountingReadsFs>();
  FileId file_id = 0;
  ASSERT_NO_FATAL_FAILURE(start_budgeted(fs, file_id));
  const Bytes body(kReadMax, 7);
  ASSERT_TRUE(mem().write(file_id, 0, body).ok());

  constexpr int kFlooders = 8;
  constexpr uint32_t kCalls = 32;  // each, the default limit of calls in flight
  std::vector<std::unique_ptr<Client>> flooders;
  Bytes fh;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<Client>(server_->port(), 4096));
    if (fh.empty()) fh = handle_for(flooders.back()->mount_root(), file_id);
    flooders.back()->send_raw(records(kCalls, [&](uint32_t k) {
      Bytes args = fh_args(fh);
      XdrEncoder e(args);
      e.u64(0);
      e.u32(kReadMax);
      return call_message(k, kNfsProgram, 3, 6, args);
    }));
  }
  Client honest(server_->port());
  const Bytes root = honest.mount_root();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(status_of(honest.nfs(1, fh_args(root))), 0u) << i;
  // Once the server has read all it will, the READs it ran fit the budget, one per flooder and
  // what the kernel's socket buffers took.
  int settled = -1;
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = fs->reads.load();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  EXPECT_LE(settled, 4 + kFlooders * 3);
  // Draining, every flooder gets all its replies.
  for (auto& f : flooders) {
    uint32_t got = 0;
    while (got < kCalls && !f->reply().empty())
      ++got;
    EXPECT_EQ(got, kCalls);
  }
  EXPECT_EQ(fs->reads.load(), kFlooders * static_cast<int>(kCalls));
}

// Writes wait at a gate until it opens, as they do behind a slow store.
class GatedWritesFs : public MemoryFs {
 public:
  NfsResult<Fattr3> write(FileId id, uint64_t offset, ByteView data) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      open_cv_.wait(lock, [&] { return open_; });
    }
    ++writes;
    return MemoryFs::write(id, offset, data);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }
  std::atomic<int> writes{0};

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// `count` clients, each on a connection of its own.
std::vector<std::unique_ptr<Client>> connect(uint16_t port, int count) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i)
    clients.push_back(std::make_unique<Client>(port));
  return clients;
}

// `count` UNSTABLE WRITEs to fh of kWriteMax bytes each, the k-th at k * kWriteMax filled with
// byte k, framed for a single send.
Bytes unstable_writes(const Bytes& fh, uint32_t count) {
  return records(count, [&](uint32_t k) {
    Bytes args = fh_args(fh);
    XdrEncoder e(args);
    e.u64(uint64_t{k} * kWriteMax);
    e.u32(kWriteMax);
    e.u32(0);  // UNSTABLE
    e.opaque(Bytes(kWriteMax, static_cast<uint8_t>(k)));
    return call_message(k, kNfsProgram, 3, 7, args);
  });
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// WRITE calls waiting for a slow store hold their megabyte records: the server's budget counts
// them, so clients streaming WRITEs at it cannot make it hold their limit of calls each; once the
// store goes on, every WRITE lands and is answered.
TEST_F(WireTest, WriteRecordsWaitingForTheStoreAreBoundedServerWide) {
  auto fs = std::make_shared<GatedWritesFs>();
  FileId file_id = 0;
  ASSERT_NO_FATAL_FAILURE(start_budgeted(fs, file_id));

  constexpr int kWriters = 8;
  constexpr uint32_t kCalls = 16;  // each
  const std::vector<std::unique_ptr<Client>> writers = connect(server_->port(), kWriters);
  const Bytes fh = handle_for(writers.front()->mount_root(), file_id);
  const Bytes stream = unstable_writes(fh, kCalls);
  const size_t before = resident_bytes();
  std::atomic<size_t> sent{0};
  std::vector<std::thread> senders;
  for (auto& w : writers) {
    senders.emplace_back([&, fd = w->fd()] {
      for (size_t at = 0; at < stream.size();) {
        const ssize_t n =
            ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          at += static_cast<size_t>(n);
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    });
  }
  // Once the server has read all it will, what it holds is its budget and a call per writer (the
  // rest waits in the sockets), not the writers' calls in full.
  size_t settled = 0;
  for (int quiet = 0; quiet < 20 && settled < kWriters * stream.size();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = sent.load();
    quiet = now == settled ? quiet + 1 : 0;
    settled = now;
  }
  const size_t held = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(held, size_t{48} << 20) << "of " << kWriters * stream.size() << " sent";
  fs->open();
  for (auto& t : senders)
    t.join();
  for (auto& w : writers) {
    uint32_t answered = 0;
    for (Bytes r; answered < kCalls && (r = w->reply()).size() > 24; ++answered)
      ASSERT_EQ(status_of(Bytes(r.begin() + 24, r.end())), 0u);  // NFS3_OK after the RPC header
    EXPECT_EQ(answered, kCalls);
  }
  EXPECT_EQ(fs->writes.load(), kWriters * static_cast<int>(kCalls));
}

size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Connections that once had many WRITEs in flight and then go quiet do not each keep their
// megabyte buffers for reuse: what the server keeps for them together stays small.
TEST_F(WireTest, BuffersKeptForReuseAreBoundedServerWide) {
  auto fs = std::make_shared<GatedWritesFs>();
  start(fs);
  const auto file = mem().create(1, "f", {});
  ASSERT_TRUE(file.ok());
  constexpr int kWriters = 20;
  constexpr uint32_t kCalls = 12;  // each, at once: more than a connection keeps for reuse
  const std::vector<std::unique_ptr<Client>> writers = connect(server_->port(), kWriters);
  const Bytes fh = handle_for(writers.front()->mount_root(), file.value().id);
  const Bytes stream = unstable_writes(fh, kCalls);
  const size_t before = heap_in_use();
  std::vector<std::thread> senders;
  for (auto& w : writers)
    senders.emplace_back([&, c = w.get()] { c->send_raw(stream); });
  for (auto& t : senders)
    t.join();
  fs->open();
  for (auto& w : writers) {
    for (uint32_t k = 0; k < kCalls; ++k)
      ASSERT_GT(w->reply().size(), 24u) << k;
  }
  // The connections stay open, idle: the file's 12 MiB, a buffer each for its next record, and
  // the spares kept, not each connection's spares (8 of up to 2 MiB).
  const size_t kept = heap_in_use() - std::min(before, heap_in_use());
  EXPECT_LT(kept, size_t{128} << 20) << kWriters << " connections";
}

// Under a memory cap the server's threads cannot all start: start fails with a status, the
// process goes on (and a smaller server starts). Run in a child, whose address space is capped.
TEST(ServerStart, ThreadThatCannotStartFailsStartNotTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long vm_kb = 0;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
    }
    const rlimit cap{(vm_kb << 10) + (64ul << 20), (vm_kb << 10) + (64ul << 20)};
    if (vm_kb == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
    auto fs = std::make_shared<MemoryFs>();
    ServerOptions options;
    options.worker_threads = 64;  // 8 MiB of stack each
    std::unique_ptr<Server> s;
    const Status st = Server::start("127.0.0.1:0", fs, options, &s);
    if (st.is_ok() || st.message().find("cannot start") == std::string::npos) ::_exit(3);
    options.worker_threads = 2;
    if (!Server::start("127.0.0.1:0", fs, options, &s).is_ok()) ::_exit(4);
    Client c(s->port());
    ::_exit(c.nfs(0, {}).empty() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vantrel::oncrpc
