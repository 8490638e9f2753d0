// The inode quota on every road that makes an inode, through the engine, the attributed forms and
// the NFS adapter, on both metadata stores; NFS answers a quota refusal (bytes or inodes) DQUOT.
#include <gtest/gtest.h>

#include <functional>

#include "nfs/vantrel_nfs.h"
#include "testing/engine_fixture.h"

namespace vantrel::nfs {
namespace {

using namespace engine_testing;
using oncrpc::FileId;
using oncrpc::NfsStat3;

enum class Outcome { Made, Refused, Other };

template <class T>
Outcome outcome_of(const Result<T>& r) {
  if (r.ok()) return Outcome::Made;
  if (engine::is_quota_refusal(r.error())) return Outcome::Refused;
  ADD_FAILURE() << r.error().message();
  return Outcome::Other;
}

Outcome outcome_of(NfsStat3 st) {
  if (st == NfsStat3::Ok) return Outcome::Made;
  if (st == NfsStat3::DQuot) return Outcome::Refused;
  ADD_FAILURE() << "NFS status " << static_cast<int>(st);
  return Outcome::Other;
}

class QuotaRoads : public EngineTest {};

// Each road is refused one inode short of what it makes and succeeds at exactly that, changing
// nothing when refused; a hard link makes no inode and passes at the limit.
TEST_P(QuotaRoads, EveryRoadThatMakesAnInodeIsHeldByTheInodeLimit) {
  const std::int64_t who = must(fs->create_actor(ActorInit{
      ActorKind::Human, "maker", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  const WriteCtx ctx{who, std::nullopt, std::nullopt};
  ASSERT_OK(fs->write("/f", bytes_of("body")));
  VantrelNfs nfs(*fs);
  const FileId root = nfs.root_dir();
  const Bytes one = bytes_of("x");
  struct Road {
    const char* name;
    std::uint64_t inodes;  // what it makes
    std::function<Outcome(int)> make;
  };
  auto at = [](const char* stem, int n) { return "/" + std::string(stem) + std::to_string(n); };
  auto name = [](const char* stem, int n) { return std::string(stem) + std::to_string(n); };
  const Road roads[] = {
      {"write", 1, [&](int n) { return outcome_of(fs->write(at("w", n), one)); }},
      {"write_as", 1, [&](int n) { return outcome_of(fs->write_as(ctx, at("wa", n), one)); }},
      {"write_as making parents", 3,
       [&](int n) {
         return outcome_of(fs->write_as_inner(ctx, at("p", n) + "/q/f", one, std::nullopt,
                                              WriteBase::overwrite().making_parents()));
       }},
      {"mkdir_p", 1, [&](int n) { return outcome_of(fs->mkdir_p(at("m", n))); }},
      {"mkdir_as", 1, [&](int n) { return outcome_of(fs->mkdir_as(ctx, at("ma", n))); }},
      {"symlink", 1, [&](int n) { return outcome_of(fs->symlink("f", at("s", n))); }},
      {"symlink_as", 1, [&](int n) { return outcome_of(fs->symlink_as(ctx, "f", at("sa", n))); }},
      {"vfs_create", 1,
       [&](int n) { return outcome_of(fs->vfs_create(fs->root, name("c", n), 0644, 0, 0)); }},
      {"vfs_mkdir", 1, [&](int n) { return outcome_of(fs->vfs_mkdir(fs->root, name("d", n))); }},
      {"vfs_symlink", 1,
       [&](int n) { return outcome_of(fs->vfs_symlink(fs->root, name("l", n), "f")); }},
      {"NFS CREATE", 1,
       [&](int n) { return outcome_of(nfs.create(root, name("nc", n), {}).status()); }},
      {"NFS CREATE exclusive", 1,
       [&](int n) { return outcome_of(nfs.create_exclusive(root, name("ne", n)).status()); }},
      {"NFS MKDIR", 1, [&](int n) { return outcome_of(nfs.mkdir(root, name("nd", n)).status()); }},
      {"NFS SYMLINK", 1,
       [&](int n) { return outcome_of(nfs.symlink(root, name("ns", n), "f", {}).status()); }},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const Usage before = must(fs->usage());
    ASSERT_OK(fs->set_quota(std::nullopt, before.inodes + road.inodes - 1));
    EXPECT_EQ(road.make(++n), Outcome::Refused);
    EXPECT_EQ(must(fs->usage()).inodes, before.inodes);
    ASSERT_OK(fs->set_quota(std::nullopt, before.inodes + road.inodes));
    EXPECT_EQ(road.make(++n), Outcome::Made);
    EXPECT_EQ(must(fs->usage()).inodes, before.inodes + road.inodes);
  }
  // At the limit a hard link still lands: it makes no inode.
  ASSERT_OK(engine::link(*fs, "/f", "/", "hard"));
  EXPECT_EQ(must(fs->stat("/hard")).ino, must(fs->stat("/f")).ino);

  // Bytes: a WRITE past the byte limit, held or stable, and a SETATTR growing a file are DQUOT.
  ASSERT_OK(fs->set_quota(must(fs->usage()).bytes, std::nullopt));
  const auto f = static_cast<FileId>(must(fs->stat("/f")).ino);
  const oncrpc::ByteView byte(one.data(), one.size());
  EXPECT_EQ(nfs.write(f, 4, byte).status(), NfsStat3::DQuot);
  EXPECT_EQ(nfs.write_as(f, 4, byte, true).status(), NfsStat3::DQuot);
  oncrpc::Sattr3 grow;
  grow.size = 100;
  EXPECT_EQ(nfs.setattr(f, grow).status(), NfsStat3::DQuot);
  EXPECT_EQ(must(fs->read("/f")).view(), "body");
}

INSTANTIATE_TEST_SUITE_P(Stores, QuotaRoads,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::nfs
