// Trash: the retention switch, what a capture records and in which order entries list, the age
// purge by the engine's clock, trashing removals whose removal fails, and what a removal keeps
// when a write lands beside it.
#include <gtest/gtest.h>

#include "platform/runtime/cancel.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

std::string error_of(const auto& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(TrashRetention, ParsesOnlyPositiveDecimalNumbers) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"86400", 86400},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(engine::parse_retention(text), want) << text;
  }
}

class FsTrash : public EngineTest {
 protected:
  std::optional<std::string> stored_retention() {
    return must(meta_store->get_config(engine::kTrashRetentionKey));
  }
};

TEST_P(FsTrash, RetentionSwitch) {
  EXPECT_EQ(must(fs->trash_retention()), std::nullopt);
  for (const char* off : {"0", "-5", "abc"}) {
    ASSERT_OK(meta_store->set_config(engine::kTrashRetentionKey, off));
    EXPECT_EQ(must(fs->trash_retention()), std::nullopt) << off;
  }
  ASSERT_OK(meta_store->set_config(engine::kTrashRetentionKey, "+30"));
  EXPECT_EQ(must(fs->trash_retention()), 30);

  ASSERT_OK(fs->set_trash_retention(std::nullopt));
  EXPECT_EQ(stored_retention(), "0");
  ASSERT_OK(fs->set_trash_retention(-1));
  EXPECT_EQ(stored_retention(), "0");
  ASSERT_OK(fs->set_trash_retention(86400));
  EXPECT_EQ(stored_retention(), "86400");
  EXPECT_EQ(must(fs->trash_retention()), 86400);
}

TEST_P(FsTrash, OffCapturesNothingAndLooksNothingUp) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  EXPECT_EQ(must(fs->trash_capture("/missing", std::nullopt)), std::nullopt);
  ASSERT_OK(fs->remove_trashing("/f"));
  EXPECT_EQ(error_of(fs->stat("/f")), "not found: /f");
  EXPECT_TRUE(must(meta_store->list_trash()).empty());
}

TEST_P(FsTrash, CaptureRecordsWhatGoesAndListsNewestFirst) {
  ASSERT_OK(fs->set_trash_retention(3600));
  const Bytes body = pattern(100000);
  ASSERT_OK(fs->write("/f", body));
  ASSERT_OK(meta_store->set_owner(must(fs->resolve("/f")), 7, 8));
  ASSERT_OK(meta_store->set_mode(must(fs->resolve("/f")), 0600));
  ASSERT_OK(fs->write("/empty", Bytes()));
  ASSERT_OK(fs->symlink("../t", "/l"));
  ASSERT_OK(fs->mkdir_p("/d"));
  const Inode f = must(fs->stat("/f"));

  clock->set(1000);
  const WriteCtx ctx{42, 9, std::nullopt};
  const std::int64_t id_f = must(fs->trash_capture("/f", ctx)).value();
  clock->set(2000);
  const std::int64_t id_l = must(fs->trash_capture("//l", std::nullopt)).value();
  const std::int64_t id_d = must(fs->trash_capture("/d", WriteCtx{42, std::nullopt, 3}))
                                .value();  // same second as the link: the later id lists first
  clock->set(1500);
  const std::int64_t id_e = must(fs->trash_capture("/empty", std::nullopt)).value();
  EXPECT_EQ(error_of(fs->trash_capture("/missing", std::nullopt)), "not found: /missing");

  const std::vector<TrashEntry> list = must(meta_store->list_trash());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, id_d);
  EXPECT_EQ(list[1].id, id_l);
  EXPECT_EQ(list[2].id, id_e);
  EXPECT_EQ(list[3].id, id_f);

  // The file: its body by hash, its mode and owner, and who removed it.
  EXPECT_EQ(list[3], (TrashEntry{id_f, "/f", InodeKind::File, 0100600, body.size(), f.content,
                                 std::nullopt, 7, 8, 42, 9, 1000}));
  // The link: its target as given, no content; the path exactly as the caller gave it.
  EXPECT_EQ(list[1], (TrashEntry{id_l, "//l", InodeKind::Symlink, 0120777, 0, std::nullopt, "../t",
                                 0, 0, std::nullopt, std::nullopt, 2000}));
  EXPECT_EQ(list[0].kind, InodeKind::Dir);
  EXPECT_EQ(list[0].content_hash, std::nullopt);
  EXPECT_EQ(list[0].symlink_target, std::nullopt);
  EXPECT_EQ(list[0].actor_id, 42);
  EXPECT_EQ(list[0].session_id, std::nullopt);
  EXPECT_EQ(list[2].content_hash, std::nullopt);
  EXPECT_EQ(list[2].size, 0u);
  // Capturing removes nothing.
  EXPECT_EQ(must(fs->read("/f")), body);
}

TEST_P(FsTrash, AgePurgeByTheEngineClock) {
  ASSERT_OK(fs->set_trash_retention(100));
  for (int t : {1000, 1050, 1150}) {
    clock->set(t);
    ASSERT_OK(fs->write(fmt("/f{}", t), bytes_of("x")));
    ASSERT_OK(fs->remove_trashing(fmt("/f{}", t)));
  }
  clock->set(1120);
  // Entries older than the retention go: those removed before now - retention (1020).
  const std::int64_t cutoff = clock->now_secs() - must(fs->trash_retention()).value();
  EXPECT_EQ(must(meta_store->purge_trash_before(cutoff)), 1u);
  std::vector<TrashEntry> left = must(meta_store->list_trash());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, "/f1150");
  EXPECT_EQ(left[1].path, "/f1050");
  EXPECT_EQ(left[1].deleted_at, 1050);

  EXPECT_EQ(must(fs->empty_trash()), 2u);
  EXPECT_EQ(must(fs->empty_trash()), 0u);
}

TEST_P(FsTrash, ACaptureWhoseRemovalFailsIsDeletedAgain) {
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->write("/f", bytes_of("stays")));
  ASSERT_OK(fs->mkdir_p("/d/sub"));

  // A refusal of the removal itself.
  EXPECT_EQ(error_of(fs->remove_trashing("/d")), "directory not empty: /d");
  EXPECT_TRUE(must(meta_store->list_trash()).empty());

  // The metadata store fails before the removal's transaction (fatal, so not retried).
  const VantrelError broken =
      VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "disk gone");
  hooked->on_lookup = [&](std::int64_t, std::string_view) -> Result<std::optional<std::int64_t>> {
    return broken;
  };
  EXPECT_EQ(error_of(fs->remove_trashing("/f")), broken.message());
  hooked->on_lookup = nullptr;
  EXPECT_TRUE(must(meta_store->list_trash()).empty());

  // Cancelled inside the removal's transaction, which rolls back.
  {
    rt::CancelToken token;
    rt::CancelScope scope(token);
    hooked->after_begin = [&] { token.cancel(); };
    const Result<void> r = fs->remove_trashing("/f");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    hooked->after_begin = nullptr;
  }
  EXPECT_TRUE(must(meta_store->list_trash()).empty());
  EXPECT_EQ(must(fs->read("/f")).view(), "stays");

  // The same removal succeeding keeps its capture.
  ASSERT_OK(fs->remove_trashing("/f"));
  EXPECT_EQ(must(meta_store->list_trash()).size(), 1u);
}

TEST_P(FsTrash, InodeAddressedUnlinkCapturesByRebuiltPath) {
  ASSERT_OK(fs->mkdir_p("/a/b"));
  ASSERT_OK(fs->write("/a/b/f", bytes_of("deep")));
  ASSERT_OK(fs->write("/top", bytes_of("top")));
  ASSERT_OK(fs->symlink("/x", "/a/l"));
  const std::int64_t a = must(fs->resolve("/a"));
  const std::int64_t b = must(fs->resolve("/a/b"));
  EXPECT_EQ(must(fs->vfs_path_of(b)), "/a/b");
  EXPECT_EQ(must(fs->vfs_path_of(kRootIno)), "/");

  // Off: nothing recorded.
  ASSERT_OK(fs->vfs_unlink(kRootIno, "top"));
  EXPECT_TRUE(must(meta_store->list_trash()).empty());

  ASSERT_OK(fs->set_trash_retention(60));
  const Inode f = must(fs->stat("/a/b/f"));
  ASSERT_OK(fs->vfs_unlink(b, "f"));
  ASSERT_OK(fs->vfs_unlink(a, "l"));
  std::vector<TrashEntry> list = must(meta_store->list_trash());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/a/l");
  EXPECT_EQ(list[0].symlink_target, "/x");
  EXPECT_EQ(list[1].path, "/a/b/f");
  EXPECT_EQ(list[1].content_hash, f.content);
  EXPECT_EQ(list[1].size, 4u);
  EXPECT_EQ(list[1].actor_id, std::nullopt);

  // Directories are never trashed; a directory without a path skips the capture.
  ASSERT_OK(fs->vfs_rmdir(a, "b"));
  const std::int64_t orphan = must(meta_store->create_inode(InodeKind::Dir, kDirMode, 0, 0));
  const std::int64_t lost = must(meta_store->create_inode(InodeKind::File, kFileMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(orphan, "lost", lost));
  EXPECT_EQ(must(fs->vfs_path_of(orphan)), std::nullopt);
  ASSERT_OK(fs->vfs_unlink(orphan, "lost"));
  EXPECT_EQ(must(meta_store->list_trash()).size(), 2u);

  // A removal that fails after the capture leaves no capture behind.
  ASSERT_OK(fs->write("/g", bytes_of("g")));
  {
    rt::CancelToken token;
    rt::CancelScope scope(token);
    hooked->after_begin = [&] { token.cancel(); };
    EXPECT_TRUE(fs->vfs_unlink(kRootIno, "g").error().is_cancelled());
    hooked->after_begin = nullptr;
  }
  EXPECT_EQ(must(meta_store->list_trash()).size(), 2u);
  EXPECT_EQ(must(fs->read("/g")).view(), "g");
}

// A write lands right before the removal's transaction begins, after every look-up of the removal
// made so far: on each road that keeps removals in the trash, the removal takes the written file
// and its trash entry (and the edit row of an attributed removal) holds the written body, as in
// the serial order where the write comes first.
TEST_P(FsTrash, ARemovalKeepsTheBodyOfAWriteLandingBesideIt) {
  ASSERT_OK(fs->set_trash_retention(3600));
  ActorInit init;
  init.display_name = "agent";
  const std::int64_t agent = must(fs->create_actor(init));
  const WriteCtx ctx{agent, std::nullopt, std::nullopt};
  struct Road {
    std::string name;
    std::function<Result<void>()> remove;
    bool attributed;
  };
  const std::vector<Road> roads{
      {"remove_trashing", [&] { return fs->remove_trashing("/f"); }, false},
      {"remove_as", [&] { return fs->remove_as(ctx, "/f"); }, true},
      {"remove_or_propose",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const RoutedEdit routed, fs->remove_or_propose(ctx, "/f", {}));
         if (routed.suggestion_id) return VantrelError::InvalidArgument("proposed");
         return {};
       },
       true},
      {"vfs_unlink", [&] { return fs->vfs_unlink(kRootIno, "f"); }, false},
  };
  const Bytes written = bytes_of("the body written beside a removal");
  for (const Road& road : roads) {
    ASSERT_OK(fs->write("/f", bytes_of("old")));
    std::optional<Hash> landed;
    hooked->before_begin = [&](bool) {
      if (landed) return;
      landed = Hash();  // the write's own transaction passes through here too
      EXPECT_TRUE(fs->write("/f", written).ok()) << road.name;
      landed = must(fs->stat("/f")).content;
    };
    const Result<void> removed = road.remove();
    hooked->before_begin = nullptr;
    ASSERT_TRUE(removed.ok()) << road.name << ": " << removed.error().message();
    EXPECT_EQ(fs->stat("/f").error().kind(), ErrorKind::NotFound) << road.name;
    const std::vector<TrashEntry> trash = must(meta_store->list_trash());
    ASSERT_FALSE(trash.empty()) << road.name;
    EXPECT_EQ(trash.front().path, "/f") << road.name;
    EXPECT_EQ(trash.front().content_hash, landed) << road.name;
    EXPECT_EQ(trash.front().size, written.size()) << road.name;
    EXPECT_EQ(must(fs->read_body(*trash.front().content_hash)).view(), written.view()) << road.name;
    if (road.attributed) {
      EXPECT_EQ(raw().scalar("SELECT pre_hash FROM edit_op WHERE op = 'remove' ORDER BY id DESC "
                             "LIMIT 1"),
                landed->to_hex())
          << road.name;
    }
    ASSERT_OK(fs->empty_trash());
  }
}

// A restore lands whole or not at all. Cut where it gives the entry its mode, its owner or drops
// the trash entry (in its transaction or as a store write beside it), it leaves nothing at the
// path and the entry in the trash; the restore that succeeds afterwards brings back the mode and
// owner (a private file stays private) and takes the entry, so no second restore makes it again.
TEST_P(FsTrash, ARestoreCutShortLeavesTheEntryInTheTrashAndNothingAtItsPath) {
  ASSERT_OK(fs->set_trash_retention(3600));
  const std::int64_t who = must(fs->create_actor(ActorInit{
      ActorKind::Human, "restorer", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  const WriteCtx ctx{who, std::nullopt, std::nullopt};
  ASSERT_OK(fs->write("/f", bytes_of("private")));
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->symlink("f", "/l"));
  struct Kept {
    const char* path;
    std::uint32_t mode;
    std::int64_t id = 0;
  };
  std::vector<Kept> kept = {{"/f", 0100600}, {"/d", 040700}, {"/l", 0120777}};
  for (Kept& k : kept) {
    const std::int64_t ino = must(fs->stat(k.path)).ino;
    ASSERT_OK(meta_store->set_mode(ino, k.mode));
    ASSERT_OK(meta_store->set_owner(ino, 1234, 99));
    ASSERT_OK(fs->remove_trashing(k.path));
    k.id = must(meta_store->list_trash()).front().id;
  }

  const VantrelError cut =
      VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "cut here");
  for (const char* step : {"set_mode", "set_owner", "delete_trash"}) {
    const TxnFault fail_at = [&](std::string_view op) -> Result<void> {
      if (op == step) return cut;
      return ok();
    };
    hooked->txn_fault = fail_at;
    hooked->write_fault = fail_at;
    for (const Kept& k : kept) {
      SCOPED_TRACE(std::string(step) + " " + k.path);
      EXPECT_EQ(error_of(fs->restore_trash(k.id, ctx)), cut.message());
      const Result<Inode> at = fs->stat(k.path);
      EXPECT_TRUE(!at.ok() && at.error().kind() == ErrorKind::NotFound) << "restored in part";
      EXPECT_TRUE(must(meta_store->get_trash(k.id)).has_value());
    }
    hooked->txn_fault = nullptr;
    hooked->write_fault = nullptr;
  }

  for (const Kept& k : kept) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(must(fs->restore_trash(k.id, ctx)), k.path);
    const Inode back = must(fs->stat(k.path));
    if (std::string_view(k.path) != "/l") {
      EXPECT_EQ(back.mode, k.mode);
    }
    EXPECT_EQ(back.uid, 1234u);
    EXPECT_EQ(back.gid, 99u);
    EXPECT_FALSE(must(meta_store->get_trash(k.id)).has_value());
    EXPECT_EQ(fs->restore_trash(k.id, ctx).error().kind(), ErrorKind::NotFound);
  }
  EXPECT_EQ(must(fs->read("/f")).view(), "private");
  EXPECT_EQ(must(fs->readlink("/l")), "f");
}

// A file or link whose directory went (renamed or removed) is not restored; the refusal names the
// directory and says to make it again, and the entry stays for the restore that follows.
TEST_P(FsTrash, ARestoreBelowAGoneDirectoryNamesTheDirectory) {
  ASSERT_OK(fs->set_trash_retention(3600));
  const std::int64_t who = must(fs->create_actor(ActorInit{
      ActorKind::Human, "restorer", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  const WriteCtx ctx{who, std::nullopt, std::nullopt};
  ASSERT_OK(fs->mkdir_p("/d/e"));
  ASSERT_OK(fs->write("/d/e/x.txt", bytes_of("kept")));
  ASSERT_OK(fs->symlink("x.txt", "/d/e/l"));
  ASSERT_OK(fs->remove_trashing("/d/e/x.txt"));
  ASSERT_OK(fs->remove_trashing("/d/e/l"));
  std::vector<std::int64_t> ids;
  for (const TrashEntry& e : must(meta_store->list_trash()))
    ids.push_back(e.id);
  ASSERT_OK(fs->rename("/d", "/moved"));

  for (const std::int64_t id : ids) {
    const Result<std::string> refused = fs->restore_trash(id, ctx);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
    EXPECT_NE(refused.error().message().find("directory /d/e no longer exists"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("make /d/e again"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(must(meta_store->get_trash(id)).has_value());
  }
  ASSERT_OK(fs->mkdir_p("/d/e"));
  for (const std::int64_t id : ids)
    ASSERT_OK(fs->restore_trash(id, ctx));
  EXPECT_EQ(must(fs->read("/d/e/x.txt")).view(), "kept");
  EXPECT_EQ(must(fs->readlink("/d/e/l")), "x.txt");
}

INSTANTIATE_TEST_SUITE_P(Stores, FsTrash, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
