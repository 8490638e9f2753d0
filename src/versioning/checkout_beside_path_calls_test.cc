// A checkout beside the file API's path calls: a hard link made into a directory the checkout
// rewrites takes no deadlock (PostgreSQL), a checkout puts the target's file where an entry
// names no inode (left so by a fault), a rename onto a name the checkout makes replaces it, and a
// co-editing checkpoint whose sidecar directory the checkout takes writes its sidecar again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "coedit/coedit.h"
#include "coedit/sidecar.h"
#include "core/engine.h"
#include "core/log.h"
#include "testing/staged_lookup.h"
#include "testing/versioning_test_util.h"

namespace vantrel::versioning_testing {
namespace {

class CheckoutBesidePathCalls : public VersioningTest {
 protected:
  // main holds /d/f = "a"; other holds /d/f = "b" and /d/n = "new". The workspace is on main.
  void two_branches() {
    must(fs->mkdir_p("/d"));
    must_ok(fs->write("/d/f", bytes_of("a")));
    must(fs->commit("t", "main"));
    must_ok(fs->create_branch("other"));
    must_ok(fs->checkout("other"));
    must_ok(fs->write("/d/f", bytes_of("b")));
    must_ok(fs->write("/d/n", bytes_of("new")));
    must(fs->commit("t", "other"));
    must_ok(fs->checkout("main"));
  }

  // Another handle on the workspace, whose calls the hooks do not see.
  Fs other() const { return Fs(meta_store, faulty, clock, std::make_shared<AclCache>(), kRootIno); }
};

TEST_P(CheckoutBesidePathCalls, ALinkIntoADirectoryTheCheckoutRewritesTakesNoDeadlock) {
  if (!on_postgres()) GTEST_SKIP() << "row locks and deadlocks are PostgreSQL's";
  two_branches();
  log::ScopedCapture logs;
  const std::thread::id checkout_thread = std::this_thread::get_id();
  std::atomic<bool> unlinked{false};
  std::atomic<bool> fired{false};
  Result<Inode> linked = VantrelError::Conflict("not run");
  std::thread linker;
  RawSql watch = raw();
  // The checkout has taken the replaced file's inode (and, in the order every writer keeps, the
  // directory before it); as it goes on to create in the directory, a linker of that file into
  // the same directory starts, and the checkout waits until the linker waits for a lock.
  hooked->txn_fault = [&](std::string_view op) -> Result<void> {
    if (std::this_thread::get_id() != checkout_thread) return {};
    if (op == "delete_inode_if_unnamed") unlinked = true;
    if (op != "add_dentry" || !unlinked || fired.exchange(true)) return {};
    linker = std::thread([&] { linked = engine::link(*fs, "/d/f", "/d", "g"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This database's backends only: the server is shared with tests running beside this one.
    while (watch.scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock'") == "0") {
      EXPECT_LT(std::chrono::steady_clock::now(), until) << "the linker never waited";
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
  Result<void> switched = fs->checkout("other");
  if (linker.joinable()) linker.join();
  hooked->txn_fault = nullptr;
  ASSERT_TRUE(fired);
  ASSERT_TRUE(switched.ok()) << switched.error().message();
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  for (const log::Event& e : logs.events()) {
    const log::Field* error = e.field("error");
    EXPECT_TRUE(error == nullptr || error->text().find("deadlock") == std::string::npos)
        << error->text();
  }
  // The linker found the file the checkout put there.
  EXPECT_EQ(must(fs->resolve("/d/g")), must(fs->resolve("/d/f")));
  EXPECT_EQ(must(fs->read("/d/g")).view(), "b");
}

TEST_P(CheckoutBesidePathCalls, ACheckoutReplacesAnEntryThatNamesNoInode) {
  two_branches();
  // Left by a fault: /d/n names an inode that is gone.
  const std::int64_t d = must(fs->resolve("/d"));
  const std::int64_t lost = must(meta_store->create_inode(InodeKind::File, kFileMode, 0, 0));
  must_ok(meta_store->add_dentry(d, "n", lost));
  must_ok(meta_store->delete_inode(lost));
  Result<void> switched = fs->checkout("other");
  ASSERT_TRUE(switched.ok()) << switched.error().message();
  EXPECT_EQ(must(fs->read("/d/n")).view(), "new");
  EXPECT_EQ(must(fs->read("/d/f")).view(), "b");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM dentry d LEFT JOIN inode i ON i.ino = d.ino "
                         "WHERE i.ino IS NULL"),
            "0");
}

TEST_P(CheckoutBesidePathCalls, ARenameOntoANameTheCheckoutMakesReplacesIt) {
  // /s is in both branches' trees (a checkout takes what its tree does not hold); /d/n in other's.
  must(fs->mkdir_p("/d"));
  must_ok(fs->write("/s", bytes_of("moved")));
  must(fs->commit("t", "main"));
  must_ok(fs->create_branch("other"));
  must_ok(fs->checkout("other"));
  must_ok(fs->write("/d/n", bytes_of("new")));
  must(fs->commit("t", "other"));
  must_ok(fs->checkout("main"));
  // The rename finds no /d/n; the checkout to other makes it before the rename's transaction.
  const std::shared_ptr<bool> staged =
      race_after_lookup_of(*hooked, "n", [&] { return other().checkout("other"); });
  const Result<void> r = fs->rename("/s", "/d/n");
  hooked->on_lookup = nullptr;
  ASSERT_TRUE(*staged);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(must(fs->read("/d/n")).view(), "moved");
  EXPECT_FALSE(fs->stat("/s").ok());
  EXPECT_EQ(must(fs->ls("/d")).size(), 1u);
}

TEST_P(CheckoutBesidePathCalls, ACheckpointWhoseSidecarDirectoryTheCheckoutTookWritesItAgain) {
  ActorInit init;
  init.display_name = "alice";
  const WriteCtx alice{must(fs->create_actor(init)), std::nullopt, std::nullopt};
  must_ok(fs->write_as(alice, "/doc.txt", bytes_of("hello\n")));
  must(fs->commit("t", "main"));
  must_ok(fs->create_branch("other"));
  coedit::CoeditDoc doc = must(fs->open_coedit(alice, "/doc.txt"));
  must_ok(doc.insert(alice, 0, "# "));
  // The sidecar directory is made; as the checkpoint looks its sidecar up in it, a checkout to
  // other (whose tree has no sidecars) takes the directory before the body lands.
  const std::string sidecar = coedit::coedit_sidecar_path("/doc.txt");
  const std::string leaf = sidecar.substr(sidecar.rfind('/') + 1);
  bool staged = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name == leaf && !staged) {
      staged = true;
      VANTREL_TRY(other().checkout("other"));
      if (other().stat(coedit::kSidecarDir).ok()) {
        return VantrelError::Conflict("the checkout left the sidecar directory");
      }
    }
    return meta_store->lookup(parent, name);
  };
  const Result<void> r = fs->checkpoint_coedit(alice, "/doc.txt", doc);
  hooked->on_lookup = nullptr;
  ASSERT_TRUE(staged);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(must(fs->read("/doc.txt")).view(), "# hello\n");
  // The sidecar holds the document's state, stored with the body that landed.
  const Bytes side = must(fs->read(sidecar));
  const std::optional<coedit::FlatSidecar> parsed = coedit::parse_sidecar(side.span());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->digest, Hash::of(std::string_view("# hello\n")));
  EXPECT_EQ(std::string(must(coedit::CoeditDoc::load(parsed->update)).text()), "# hello\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, CheckoutBesidePathCalls,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
