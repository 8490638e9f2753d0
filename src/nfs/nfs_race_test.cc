// NFS procedures beside writers that replace the names they act on (a checkout, a rename over the
// name): each answers as some serial order of the two would, on both metadata stores. The races
// are staged at the metadata store's look-ups, through a real server and raw NFSv3 calls.
#include <functional>
#include <set>
#include <string>

#include "testing/nfs_fixture.h"
#include "testing/staged_lookup.h"

namespace vantrel::nfs::testing {
namespace {

using engine_testing::bytes_of;
using engine_testing::EngineTest;
using engine_testing::StoreKind;

// A reply read for its status alone.
template <class Res>
RawReply status_only(const Res& r) {
  RawReply out;
  out.status = static_cast<int>(r.status);
  return out;
}

void with_name(RawHandle& dir, std::string& name, diropargs3* args) {
  args->dir = dir.fh3();
  args->name = name.data();
}

int raw_rmdir(nfs_context* nfs, RawHandle& dir, std::string name) {
  RMDIR3args args{};
  with_name(dir, name, &args.object);
  return raw_call<RMDIR3res>(
             nfs,
             [&](rpc_context* rpc, rpc_cb cb, void* p) {
               return rpc_nfs3_rmdir_async(rpc, cb, &args, p);
             },
             status_only<RMDIR3res>)
      .status;
}

int raw_remove(nfs_context* nfs, RawHandle& dir, std::string name) {
  REMOVE3args args{};
  with_name(dir, name, &args.object);
  return raw_call<REMOVE3res>(
             nfs,
             [&](rpc_context* rpc, rpc_cb cb, void* p) {
               return rpc_nfs3_remove_async(rpc, cb, &args, p);
             },
             status_only<REMOVE3res>)
      .status;
}

int raw_lookup(nfs_context* nfs, RawHandle& dir, std::string name) {
  LOOKUP3args args{};
  with_name(dir, name, &args.what);
  return raw_call<LOOKUP3res>(
             nfs,
             [&](rpc_context* rpc, rpc_cb cb, void* p) {
               return rpc_nfs3_lookup_async(rpc, cb, &args, p);
             },
             status_only<LOOKUP3res>)
      .status;
}

int raw_rename(nfs_context* nfs, RawHandle& dir, std::string from, std::string to) {
  RENAME3args args{};
  with_name(dir, from, &args.from);
  with_name(dir, to, &args.to);
  return raw_call<RENAME3res>(
             nfs,
             [&](rpc_context* rpc, rpc_cb cb, void* p) {
               return rpc_nfs3_rename_async(rpc, cb, &args, p);
             },
             status_only<RENAME3res>)
      .status;
}

class NfsRace : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adapter_ = std::make_shared<VantrelNfs>(*fs);
    const oncrpc::Status st = oncrpc::Server::start("127.0.0.1:0", adapter_, &server_);
    ASSERT_TRUE(st.is_ok()) << st.message();
    nfs_ = mount_client(server_->port());
    root_ = handle_of(nfs_, "/");
  }
  void TearDown() override {
    if (nfs_ != nullptr) nfs_destroy_context(nfs_);
    server_.reset();
    adapter_.reset();
  }

  // race runs once, just before the nth look-up of name reads the store (counted from 1).
  std::shared_ptr<bool> race_before_lookup(std::string name, int nth, std::function<void()> race) {
    auto fired = std::make_shared<bool>(false);
    auto seen = std::make_shared<int>(0);
    hooked->on_lookup = [this, name = std::move(name), nth, race = std::move(race), fired, seen](
                            std::int64_t parent, std::string_view looked) {
      if (looked == name && !*fired && ++*seen == nth) {
        *fired = true;
        race();
      }
      return hooked->inner->lookup(parent, looked);
    };
    return fired;
  }

  // Puts a new inode of the same kind (a file holding body) at path, in one step: the name is
  // there throughout.
  void replace_file(const std::string& path, std::string_view body) {
    ASSERT_OK(fs->write(path + ".new", bytes_of(body)));
    ASSERT_OK(fs->rename(path + ".new", path));
  }

  std::shared_ptr<VantrelNfs> adapter_;
  std::unique_ptr<oncrpc::Server> server_;
  nfs_context* nfs_ = nullptr;
  RawHandle root_;
};

// RMDIR and REMOVE judge the kind on the inode they remove: a name whose kind changes between a
// look-up and the removal is never removed as the kind it no longer is. The change is staged
// right after the first look-up of the name read it, and right before a second one.
TEST_P(NfsRace, RemovalsJudgeTheKindOnTheInodeTheyRemove) {
  struct Case {
    const char* what;
    bool rmdir;
    std::function<void()> before;  // what /k is at first
    std::function<void()> after;   // what a writer makes it meanwhile
    std::set<int> answers;         // serial answers: before the change or after it
  };
  auto full_dir = [&] {
    ASSERT_OK(fs->mkdir_p("/k"));
    ASSERT_OK(fs->write("/k/x", bytes_of("x")));
  };
  auto file = [&] { ASSERT_OK(fs->write("/k", bytes_of("file"))); };
  auto empty_dir = [&] { ASSERT_OK(fs->mkdir_p("/k")); };
  auto dir_to_file = [&] {
    ASSERT_OK(fs->remove("/k/x"));
    ASSERT_OK(fs->rmdir("/k"));
    file();
  };
  auto file_to_dir = [&] {
    ASSERT_OK(fs->remove("/k"));
    empty_dir();
  };
  const std::vector<Case> cases = {
      {"RMDIR of a full directory that becomes a file",
       true,
       full_dir,
       dir_to_file,
       {NFS3ERR_NOTEMPTY, NFS3ERR_NOTDIR}},
      {"REMOVE of a file that becomes an empty directory",
       false,
       file,
       file_to_dir,
       {NFS3ERR_ISDIR}},
  };
  for (const Case& c : cases) {
    for (int nth : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) +
                   (nth == 1 ? ", after the first look-up" : ", before the second"));
      c.before();
      std::shared_ptr<bool> fired;
      if (nth == 1) {
        fired = engine_testing::race_after_lookup_of(*hooked, "k", [&]() -> Result<void> {
          c.after();
          return {};
        });
      } else {
        fired = race_before_lookup("k", 2, c.after);
      }
      const int st = c.rmdir ? raw_rmdir(nfs_, root_, "k") : raw_remove(nfs_, root_, "k");
      hooked->on_lookup = nullptr;
      if (!*fired) c.after();  // the call looked once: its answer is of the state before
      EXPECT_TRUE(c.answers.contains(st)) << st;
      // What the writer left is there still.
      const Inode k = must(fs->stat("/k"));
      EXPECT_EQ(k.kind, c.rmdir ? InodeKind::File : InodeKind::Dir);
      ASSERT_OK(c.rmdir ? fs->remove("/k") : fs->rmdir("/k"));
    }
  }
}

// A name replaced by another inode of its kind while a procedure acts on it is there throughout:
// no procedure answers NOENT or STALE for it. The replacement lands right after the procedure's
// first look-up of the name read it.
TEST_P(NfsRace, NamesReplacedMidCallAreThereThroughout) {
  struct Case {
    const char* procedure;
    std::function<int()> call;
    int answer;
    std::function<void()> check;  // of the tree afterwards
  };
  auto body_of = [&](const char* path) {
    const Bytes b = must(fs->read(path));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::vector<Case> cases = {
      {"LOOKUP", [&] { return raw_lookup(nfs_, root_, "k"); }, NFS3_OK,
       [&] { EXPECT_EQ(body_of("/k"), "new"); }},
      {"RMDIR", [&] { return raw_rmdir(nfs_, root_, "k"); }, NFS3ERR_NOTDIR,
       [&] { EXPECT_EQ(body_of("/k"), "new"); }},
      {"REMOVE", [&] { return raw_remove(nfs_, root_, "k"); }, NFS3_OK,
       [&] { EXPECT_FALSE(fs->stat("/k").ok()); }},
      {"RENAME onto it", [&] { return raw_rename(nfs_, root_, "a", "k"); }, NFS3_OK,
       [&] { EXPECT_EQ(body_of("/k"), "a"); }},
      {"CREATE unchecked", [&] { return raw_create_unchecked(nfs_, root_, "k", 0600).status; },
       NFS3_OK,
       [&] {
         EXPECT_EQ(body_of("/k"), "new");
         EXPECT_EQ(must(fs->stat("/k")).mode & 07777u, 0600u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.procedure);
    ASSERT_OK(fs->write("/k", bytes_of("old")));
    ASSERT_OK(fs->write("/a", bytes_of("a")));
    std::shared_ptr<bool> fired =
        engine_testing::race_after_lookup_of(*hooked, "k", [&]() -> Result<void> {
          replace_file("/k", "new");
          return {};
        });
    EXPECT_EQ(c.call(), c.answer);
    hooked->on_lookup = nullptr;
    EXPECT_TRUE(*fired);
    c.check();
    for (const char* p : {"/k", "/a"})
      if (fs->stat(p).ok()) ASSERT_OK(fs->remove(p));
  }
}

// LOOKUP's attributes are of the inode as the look-up found it under the name. A writer moves the
// name to another inode right after the look-up read it: the answer is the old inode with the
// links it had then (two), or the new one, never the old one with the link count it has once the
// name left it.
TEST_P(NfsRace, LookupAnswersTheAttributesItsNameHadWhenItWasRead) {
  ASSERT_OK(fs->write("/x", bytes_of("two links")));
  ASSERT_OK(engine::vfs_link(*fs, must(fs->resolve("/x")), kRootIno, "x2"));
  ASSERT_OK(fs->write("/y", bytes_of("y")));
  const std::int64_t old_ino = must(fs->resolve("/x"));
  const std::int64_t new_ino = must(fs->resolve("/y"));
  bool moved = false;
  hooked->on_get_inode = [&](std::int64_t ino) {
    if (ino != old_ino || std::exchange(moved, true)) return;
    ASSERT_OK(fs->rename("/y", "/x"));
  };
  std::uint64_t id = 0;
  std::uint32_t nlink = 0;
  LOOKUP3args args{};
  std::string name = "x";
  with_name(root_, name, &args.what);
  const RawReply r = raw_call<LOOKUP3res>(
      nfs_,
      [&](rpc_context* rpc, rpc_cb cb, void* p) {
        return rpc_nfs3_lookup_async(rpc, cb, &args, p);
      },
      [&](const LOOKUP3res& res) {
        RawReply out = status_only(res);
        if (res.status == NFS3_OK) {
          const post_op_attr& a = res.LOOKUP3res_u.resok.obj_attributes;
          EXPECT_TRUE(a.attributes_follow);
          id = a.post_op_attr_u.attributes.fileid;
          nlink = a.post_op_attr_u.attributes.nlink;
        }
        return out;
      });
  hooked->on_get_inode = nullptr;
  ASSERT_EQ(r.status, NFS3_OK);
  if (id == static_cast<std::uint64_t>(old_ino)) {
    EXPECT_EQ(nlink, 2u) << (moved ? "the name moved after the look-up" : "nothing moved");
  } else {
    EXPECT_EQ(id, static_cast<std::uint64_t>(new_ino));
    EXPECT_EQ(nlink, 1u);
  }
}

// A listing lists a name whose inode was replaced between reading the page and reading the
// entries' inodes, with the new inode's attributes.
TEST_P(NfsRace, ListingsShowNamesReplacedWhileTheyAreRead) {
  ASSERT_OK(fs->write("/k", bytes_of("old")));
  bool fired = false;
  hooked->after_list_dir_page = [&](std::int64_t) {
    if (std::exchange(fired, true)) return;
    replace_file("/k", "newer");
  };
  oncrpc::NfsResult<oncrpc::ReadDirResult> listed = adapter_->readdir(adapter_->root_dir(), 0, 10);
  hooked->after_list_dir_page = nullptr;
  ASSERT_TRUE(fired);
  ASSERT_TRUE(listed.ok()) << static_cast<int>(listed.status());
  ASSERT_EQ(listed.value().entries.size(), 1u);
  const oncrpc::DirEntry& e = listed.value().entries[0];
  EXPECT_EQ(e.name, "k");
  EXPECT_EQ(e.id, static_cast<FileId>(must(fs->stat("/k")).ino));
  EXPECT_EQ(e.attr.size, 5u);
}

INSTANTIATE_TEST_SUITE_P(Stores, NfsRace, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         engine_testing::store_name);

}  // namespace
}  // namespace vantrel::nfs::testing
