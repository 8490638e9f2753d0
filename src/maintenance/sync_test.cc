// Object transfer, blame carry, publishing and resync between two real workspaces: the local one
// on the parameter's metadata store, the remote one on a SQLite file and a content store of its
// own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "core/log.h"
#include "maintenance/sync.h"
#include "sqlite/sqlite_store.h"
#include "testing/versioning_test_util.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

using content::testing::Op;
using maintenance::IdentityMap;
using maintenance::ResyncOutcome;
using maintenance::ResyncReport;
using BlameRun = maintenance::Run;
using maintenance::TransferStats;

std::string err(const auto& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

class Sync : public VersioningTest {
 protected:
  void SetUp() override {
    VersioningTest::SetUp();
    if (IsSkipped()) return;
    remote_meta = must(sqlite::SqliteMetadataStore::open(tmp.file("remote.db")));
    remote_hooked = std::make_shared<HookedStore>(remote_meta);
    remote_base = must(content::LocalCasStore::open(tmp.path() / "remote-content"));
    remote_faulty = std::make_shared<FaultStore>(remote_base);
    remote = std::make_unique<Fs>(remote_hooked, remote_faulty, clock, std::make_shared<AclCache>(),
                                  kRootIno);
    must_ok(remote->init());
  }
  // SetUp may have skipped before making the remote.
  void TearDown() override {
    if (remote_faulty) remote_faulty->set_hook(nullptr);
  }

  void write(const Fs& side, std::string_view path, std::string_view body) {
    must_ok(side.write(path, bytes_of(body)));
  }
  std::string read(const Fs& side, std::string_view path) {
    return std::string(must(side.read(path)).view());
  }
  Hash manifest_of(const Fs& side, std::string_view path) { return *must(side.stat(path)).content; }
  // Every object of the closure is present on the remote: a checkout there reads every file.
  void expect_remote_reads(const Hash& head,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    EXPECT_TRUE(must(remote->cas_branch("seen", std::nullopt, head)));
    must_ok(remote->checkout("seen"));
    for (const auto& [path, body] : files)
      EXPECT_EQ(read(*remote, path), body) << path;
  }

  std::shared_ptr<MetadataStore> remote_meta;
  std::shared_ptr<HookedStore> remote_hooked;
  std::shared_ptr<content::LocalCasStore> remote_base;
  std::shared_ptr<FaultStore> remote_faulty;
  std::unique_ptr<Fs> remote;
};

TEST_P(Sync, TransferCopiesTheClosureOnceAndStopsAtWhatABranchThereReaches) {
  write(*fs, "/a", "alpha");
  write(*fs, "/twin", "alpha");  // the same body: one manifest, one chunk
  must(fs->mkdir_p("/d"));
  write(*fs, "/d/b", "beta");
  write(*fs, "/empty", "");
  must(fs->symlink("not an object format", "/ln"));
  const Hash c1 = must(fs->commit("tester", "one"));

  remote_faulty->reset_counts();
  const TransferStats first = must(maintenance::transfer(*fs, *remote, c1));
  // commit, root tree, subtree /d, manifests alpha/beta/empty, chunks alpha/beta, link target
  EXPECT_EQ(first.objects, 9u);
  EXPECT_EQ(first.skipped, 0u);
  EXPECT_GT(first.bytes, 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Put), 9u);
  EXPECT_EQ(remote_faulty->calls(Op::Flush), 1u);

  // Again, while no branch of the remote reaches it: nothing written, but every object taken
  // back into use, what each names read from the remote, which holds it (commit, trees,
  // manifests), and nothing from the source; flush still called.
  remote_faulty->reset_counts();
  faulty->reset_counts();
  EXPECT_EQ(must(maintenance::transfer(*fs, *remote, c1)), (TransferStats{0, 0, 1}));
  EXPECT_EQ(faulty->calls(Op::Get), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Reuse), 9u);
  EXPECT_EQ(remote_faulty->calls(Op::Get), 6u);
  EXPECT_EQ(remote_faulty->calls(Op::Has), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Put), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Flush), 1u);

  // Once a branch there holds it: nothing asked, read or written.
  EXPECT_TRUE(must(remote->cas_branch("held", std::nullopt, c1)));
  remote_faulty->reset_counts();
  faulty->reset_counts();
  EXPECT_EQ(must(maintenance::transfer(*fs, *remote, c1)), (TransferStats{0, 0, 1}));
  EXPECT_EQ(faulty->calls(Op::Get), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Reuse) + remote_faulty->calls(Op::Has), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Put), 0u);
  EXPECT_EQ(remote_faulty->calls(Op::Flush), 1u);

  // A newer commit: only the changed file, its tree and the commit move; the parent is skipped
  // and its closure not visited.
  clock->advance(1);
  write(*fs, "/a", "alpha two");
  const Hash c2 = must(fs->commit("tester", "two"));
  remote_faulty->reset_counts();
  const TransferStats second = must(maintenance::transfer(*fs, *remote, c2));
  EXPECT_EQ(second.objects, 4u);  // commit, root tree, manifest, chunk
  // the parent commit, subtree /d, and the manifests of /twin, /empty and the link target
  EXPECT_EQ(second.skipped, 5u);
  // Only the new objects are asked about: what the branch's tree holds at the same place passes.
  EXPECT_EQ(remote_faulty->calls(Op::Reuse), 4u);
  expect_remote_reads(c2,
                      {{"/a", "alpha two"}, {"/twin", "alpha"}, {"/d/b", "beta"}, {"/empty", ""}});
  EXPECT_EQ(must(remote->readlink("/ln")), "not an object format");

  // The same handle on both sides holds everything already.
  EXPECT_EQ(must(maintenance::transfer(*fs, *fs, c2)), (TransferStats{0, 0, 1}));
}

TEST_P(Sync, TransferRefusesWhatItCannotCopyWhole) {
  write(*fs, "/a", "alpha");
  const Hash c1 = must(fs->commit("tester", "one"));
  remote_faulty->reset_counts();

  // A head that is no commit, and a commit the source lacks: nothing written.
  auto not_commit = maintenance::transfer(*fs, *remote, manifest_of(*fs, "/a"));
  EXPECT_EQ(err(not_commit), "content store error: malformed commit object");
  auto missing = maintenance::transfer(*fs, *remote, Hash::of(std::string_view("nowhere")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(remote_faulty->calls(Op::Put), 0u);

  // A source object whose bytes no longer match its address.
  if (GetParam() == StoreKind::Memory) return;
  const Hash chunk = Hash::of(std::string_view("alpha"));
  const auto path = std::dynamic_pointer_cast<content::LocalCasStore>(base)->path_for(chunk);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "ALPHA";
  auto corrupt = maintenance::transfer(*fs, *remote, c1);
  EXPECT_EQ(err(corrupt), "corrupt object: transfer wrote " +
                              Hash::of(std::string_view("ALPHA")).to_hex() +
                              " but the source addressed it as " + chunk.to_hex());
  EXPECT_FALSE(must(remote_base->has(c1)));
}

TEST_P(Sync, PushCreatesOrMovesTheRemoteBranchOnlyFromWhatTheCallerSaw) {
  write(*fs, "/a", "alpha");
  const Hash c1 = must(fs->commit("tester", "one"));
  ResyncReport report = ResyncReport::new_("main");
  IdentityMap ids;
  EXPECT_TRUE(must(maintenance::push(*fs, *remote, report, ids, "main", c1, std::nullopt, true)));
  EXPECT_EQ(must(remote->branch_head("main")), c1);
  EXPECT_EQ(read(*remote, "/a"), "alpha");
  EXPECT_TRUE(report.remote_tree_updated);
  EXPECT_EQ(report.outcome, ResyncOutcome::Pushed);
  EXPECT_EQ(report.head, c1);

  // A lost compare-and-set: objects copied and counted, nothing else changes.
  clock->advance(1);
  write(*fs, "/a", "alpha two");
  const Hash c2 = must(fs->commit("tester", "two"));
  ResyncReport lost = ResyncReport::new_("main");
  EXPECT_FALSE(must(maintenance::push(*fs, *remote, lost, ids, "main", c2, std::nullopt, true)));
  EXPECT_FALSE(must(maintenance::push(*fs, *remote, lost, ids, "main", c2, c2, true)));
  EXPECT_EQ(must(remote->branch_head("main")), c1);
  EXPECT_EQ(read(*remote, "/a"), "alpha");
  EXPECT_EQ(lost.outcome, ResyncOutcome::UpToDate);
  EXPECT_FALSE(lost.head.has_value());
  EXPECT_FALSE(lost.remote_tree_updated);
  EXPECT_EQ(lost.pushed.objects, 4u);
  EXPECT_EQ(lost.pushed.skipped, 2u);  // the second try finds the head present
  EXPECT_TRUE(must(remote_base->has(c2)));

  // Without the tree update only the ref moves.
  ResyncReport quiet = ResyncReport::new_("main");
  EXPECT_TRUE(must(maintenance::push(*fs, *remote, quiet, ids, "main", c2, c1, false)));
  EXPECT_EQ(must(remote->branch_head("main")), c2);
  EXPECT_EQ(read(*remote, "/a"), "alpha");
  EXPECT_FALSE(quiet.remote_tree_updated);

  ResyncReport bad = ResyncReport::new_("no..good");
  auto refused = maintenance::push(*fs, *remote, bad, ids, "no..good", c2, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
}

TEST(BlameText, ParsesAndEncodes) {
  using maintenance::encode_blame;
  using maintenance::parse_blame;
  EXPECT_EQ(parse_blame(""), std::vector<BlameRun>{});
  EXPECT_EQ(parse_blame(";1,2,3;;-4,+0,5;"), (std::vector<BlameRun>{{1, 2, 3}, {-4, 0, 5}}));
  EXPECT_EQ(parse_blame("1,2,3,9"), (std::vector<BlameRun>{{1, 2, 3}}));
  for (const char* bad : {"1,2", "1,2,x", " 1,2,3", "1,,3", "1,2,-3", "1,2,3;4,5",
                          "99999999999999999999,0,1", "1,2,+-3"}) {
    EXPECT_FALSE(parse_blame(bad).has_value()) << bad;
  }
  EXPECT_EQ(encode_blame({{3, 0, 4}, {3, 0, 2}, {5, 7, 0}, {-1, 7, 1}}), "3,0,6;-1,7,1");
  EXPECT_EQ(encode_blame({}), "");
}

TEST_P(Sync, BlameCrossesWithActorsMappedBySubject) {
  const std::int64_t alice = must(fs->create_actor(
      ActorInit{ActorKind::Human, "Alice", "alice@x", std::nullopt, std::nullopt, std::nullopt}));
  const std::int64_t bot = must(fs->create_actor(
      ActorInit{ActorKind::Agent, "Bot", std::nullopt, "m1", std::nullopt, alice}));
  const std::int64_t s1 = must(fs->create_session(alice, "cli"));
  const std::int64_t s2 = must(fs->create_session(alice, "cli"));
  // Alice already exists on the remote under her subject: she is reused, not created.
  const std::int64_t remote_alice = must(remote->create_actor(
      ActorInit{ActorKind::Human, "Alice R", "alice@x", std::nullopt, std::nullopt, std::nullopt}));

  write(*fs, "/a", "0123456789");
  write(*fs, "/b", "bbbb");
  write(*fs, "/c", "cc");
  write(*fs, "/short", "xyz");
  write(*fs, "/kept", "kk");
  const Hash ha = manifest_of(*fs, "/a"), hb = manifest_of(*fs, "/b"), hc = manifest_of(*fs, "/c");
  const Hash hs = manifest_of(*fs, "/short"), hk = manifest_of(*fs, "/kept");
  must_ok(fs->meta->set_blob_blame(ha, std::to_string(alice) + ",0,4;" + std::to_string(alice) +
                                           "," + std::to_string(s1) + ",3;" + std::to_string(bot) +
                                           ",0,1;" + std::to_string(alice) + "," +
                                           std::to_string(s2) + ",2"));
  must_ok(fs->meta->set_blob_blame(hb, "424242,0,4"));                    // no such actor
  must_ok(fs->meta->set_blob_blame(hc, "1,x,2"));                         // unreadable
  must_ok(fs->meta->set_blob_blame(hs, std::to_string(alice) + ",0,2"));  // short of the body
  must_ok(fs->meta->set_blob_blame(hk, std::to_string(alice) + ",0,2"));
  must_ok(remote->meta->set_blob_blame(hk, "424242,0,2"));  // the remote's own blame stays
  const Hash c1 = must(fs->commit("tester", "one"));
  must(maintenance::transfer(*fs, *remote, c1));

  auto sink = std::make_shared<log::CaptureSink>();
  log::set_sink(sink);
  IdentityMap ids;
  auto carried = maintenance::carry_blame(*fs, *remote, ids, c1);
  log::set_sink(nullptr);
  EXPECT_EQ(must(std::move(carried)), 1u);

  const Actor rbot = *must(remote->get_actor(must(ids.actor(*fs, *remote, bot)).value()));
  EXPECT_EQ(rbot.auth_subject, "vantrel-resync:agent:Bot");
  EXPECT_EQ(rbot.controller_actor_id, remote_alice);
  EXPECT_EQ(rbot.agent_model, "m1");
  const std::string ra = *must(remote->meta->get_blob_blame(ha));
  const auto runs = *maintenance::parse_blame(ra);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (BlameRun{remote_alice, 0, 4}));
  EXPECT_EQ(runs[1].actor, remote_alice);
  EXPECT_NE(runs[1].session, 0);
  EXPECT_EQ(runs[2], (BlameRun{rbot.id, 0, 1}));
  EXPECT_NE(runs[3].session, runs[1].session);  // two source sessions, two remote sessions
  EXPECT_FALSE(must(remote->meta->get_blob_blame(hb)).has_value());
  EXPECT_FALSE(must(remote->meta->get_blob_blame(hc)).has_value());
  EXPECT_FALSE(must(remote->meta->get_blob_blame(hs)).has_value());
  EXPECT_EQ(must(remote->meta->get_blob_blame(hk)), "424242,0,2");
  std::vector<std::string> warned;
  for (const auto& e : sink->events())
    warned.push_back(e.message);
  EXPECT_EQ(std::count(warned.begin(), warned.end(),
                       "resync: skipping blame for a blob whose author is not in the source "
                       "registry"),
            1);

  // On to a third workspace: the runs keep their authors, found there by subject.
  auto third_meta = must(sqlite::SqliteMetadataStore::open(tmp.file("third.db")));
  content::ContentStoreRef third_content = content::ObjectContentStore::in_memory();
  Fs third(third_meta, third_content, clock, std::make_shared<AclCache>(), kRootIno);
  must_ok(third.init());
  must(maintenance::transfer(*remote, third, c1));
  IdentityMap onward;
  EXPECT_EQ(must(maintenance::carry_blame(*remote, third, onward, c1)), 1u);
  const auto third_runs = *maintenance::parse_blame(*must(third.meta->get_blob_blame(ha)));
  ASSERT_EQ(third_runs.size(), 4u);
  std::vector<std::optional<std::string>> subjects;
  for (const BlameRun& r : third_runs)
    subjects.push_back(must(third.get_actor(r.actor))->auth_subject);
  EXPECT_EQ(subjects, (std::vector<std::optional<std::string>>{
                          "alice@x", "alice@x", "vantrel-resync:agent:Bot", "alice@x"}));
  EXPECT_EQ(third_runs[0].len + third_runs[1].len + third_runs[2].len + third_runs[3].len, 10u);
}

TEST_P(Sync, CarriedBlameIsCreatedOnlyWhereNoneIs) {
  const Hash h = Hash::of(std::string_view("body"));
  EXPECT_TRUE(must(remote->meta->create_blob_blame(h, "1,0,4")));
  EXPECT_FALSE(must(remote->meta->create_blob_blame(h, "2,0,4")));
  EXPECT_EQ(must(remote->meta->get_blob_blame(h)), "1,0,4");
  EXPECT_TRUE(must(fs->meta->create_blob_blame(h, "")));
  EXPECT_FALSE(must(fs->meta->create_blob_blame(h, "3,0,4")));
  EXPECT_EQ(must(fs->meta->get_blob_blame(h)), "");
}

TEST_P(Sync, ResyncRefusesWithoutHistoryOnBothSidesOrOffTheBranch) {
  must_ok(remote->set_versioning_mode(VersioningMode::Off));
  EXPECT_EQ(err(maintenance::resync(*fs, *remote, "main", "a", "m")),
            "invalid argument: resync needs a commit DAG on both sides; this workspace has "
            "versioning = off (there is nothing to reconcile \u2014 set `native` or `git` first)");
  must_ok(remote->set_versioning_mode(VersioningMode::Native));
  EXPECT_EQ(err(maintenance::resync(*fs, *remote, "dev", "a", "m")),
            "invalid argument: resync merges into the current branch; check out dev locally first");
  write(*fs, "/dirty", "x");
  EXPECT_EQ(err(maintenance::resync(*fs, *remote, "main", "a", "m")),
            "invalid argument: resync rewrites the local working tree; commit or discard your "
            "changes first");
}

TEST_P(Sync, ResyncReachesEveryOutcome) {
  // Neither side has the branch.
  ResyncReport r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::UpToDate);
  EXPECT_FALSE(r.head.has_value());

  // Local ahead of a remote without the branch: pushed, the remote tree rewritten.
  write(*fs, "/a", "one");
  const Hash c1 = must(fs->commit("tester", "one"));
  r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::Pushed);
  EXPECT_EQ(r.head, c1);
  EXPECT_TRUE(r.remote_tree_updated);
  EXPECT_EQ(read(*remote, "/a"), "one");
  EXPECT_EQ(must(maintenance::resync(*fs, *remote, "main", "a", "m")).outcome,
            ResyncOutcome::UpToDate);

  // Remote dirty on the branch: refused.
  write(*remote, "/r", "two");
  EXPECT_EQ(err(maintenance::resync(*fs, *remote, "main", "a", "m")),
            "invalid argument: the remote workspace has uncommitted changes on main; commit them "
            "there before resyncing");

  // Remote ahead: the local side fast-forwards through the merge.
  clock->advance(1);
  const Hash c2 = must(remote->commit("tester", "two"));
  r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::FastForward);
  EXPECT_EQ(r.head, c2);
  EXPECT_EQ(read(*fs, "/r"), "two");
  EXPECT_EQ(r.pushed, TransferStats{});
  EXPECT_GT(r.fetched.objects, 0u);

  // Local ahead of the remote's commit: pushed; the fetch finds the remote head present.
  clock->advance(1);
  write(*fs, "/a", "three");
  const Hash c3 = must(fs->commit("tester", "three"));
  r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::Pushed);
  EXPECT_EQ(r.head, c3);
  EXPECT_EQ(r.fetched, (TransferStats{0, 0, 1}));
  EXPECT_EQ(read(*remote, "/a"), "three");

  // Diverged on different files: merged here and published there.
  clock->advance(1);
  write(*fs, "/l", "local");
  must(fs->commit("tester", "local"));
  write(*remote, "/rr", "remote");
  must(remote->commit("tester", "remote"));
  r = must(maintenance::resync(*fs, *remote, "main", "merger", "merge it"));
  EXPECT_EQ(r.outcome, ResyncOutcome::Merged);
  ASSERT_TRUE(r.head.has_value());
  EXPECT_EQ(must(remote->branch_head("main")), r.head);
  EXPECT_EQ(must(fs->branch_head("main")), r.head);
  EXPECT_EQ(read(*remote, "/l"), "local");
  EXPECT_EQ(read(*fs, "/rr"), "remote");

  // Diverged on one file: conflicted here, the remote untouched, and the next call refused.
  clock->advance(1);
  write(*fs, "/a", "mine");
  must(fs->commit("tester", "mine"));
  write(*remote, "/a", "theirs");
  const Hash theirs = must(remote->commit("tester", "theirs"));
  r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::Conflicted);
  EXPECT_FALSE(r.head.has_value());
  ASSERT_EQ(r.conflicts.size(), 1u);
  EXPECT_EQ(r.conflicts[0].path, "/a");
  EXPECT_EQ(must(remote->branch_head("main")), theirs);
  EXPECT_FALSE(maintenance::resync(*fs, *remote, "main", "a", "m").ok());
}

TEST_P(Sync, ResyncLocalBranchMissingFastForwards) {
  write(*remote, "/a", "remote");
  const Hash c = must(remote->commit("tester", "one"));
  ResyncReport r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::FastForward);
  EXPECT_EQ(r.head, c);
  EXPECT_EQ(read(*fs, "/a"), "remote");
  EXPECT_EQ(r.cas_retries, 0u);
}

// A history made where a link target may hold a NUL byte reaches a workspace whose store cannot
// keep one: the resync stops with the refusal a new such link gets, never a backend failure, and
// the working tree stays as it was.
TEST_P(Sync, ResyncOfALinkTargetWithANulByteFailsAsAnInvalidArgument) {
  const Hash target = must(remote->put_object(Bytes(std::string("a\0b", 3))));
  const Hash tree = must(remote->put_object(
      must(Tree{{TreeEntry{"l", target, 0120777, TreeEntry::kSymlink}}}.encode())));
  const Hash c = must(remote->put_object(must(Commit{tree, {}, 1'700'000'000, "t", "m"}.encode())));
  ASSERT_TRUE(must(remote->cas_branch("topic", std::nullopt, c)));
  set_ref("HEAD", "ref:topic");
  const auto r = maintenance::resync(*fs, *remote, "topic", "a", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(), "invalid argument: symlink target must not contain a NUL byte");
  EXPECT_TRUE(must(fs->ls("/")).empty());
}

// A failure inside the transaction that moves a branch, at the points where the branch used to
// have moved already while its working tree had not: the branch and the tree stay together, and
// the next resync finishes the job.
const char* const kBranchTreeFaults[] = {"create_inode", "add_dentry", "set_times", "commit"};

TxnFault fail_at(std::string op) {
  return [op = std::move(op)](std::string_view at) -> Result<void> {
    if (at != op) return {};
    return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "injected");
  };
}

TEST_P(Sync, PushMovesTheRemoteBranchAndTreeInOneTransaction) {
  write(*fs, "/a", "one");
  const Hash c1 = must(fs->commit("tester", "one"));
  ASSERT_EQ(must(maintenance::resync(*fs, *remote, "main", "a", "m")).outcome,
            ResyncOutcome::Pushed);
  Hash head = c1;
  int n = 0;
  for (const char* op : kBranchTreeFaults) {
    SCOPED_TRACE(op);
    clock->advance(1);
    const std::string path = "/added" + std::to_string(++n);
    write(*fs, path, "new");
    const Hash next = must(fs->commit("tester", "add"));

    remote_hooked->txn_fault = fail_at(op);
    EXPECT_FALSE(maintenance::resync(*fs, *remote, "main", "a", "m").ok());
    remote_hooked->txn_fault = nullptr;
    EXPECT_EQ(must(remote->branch_head("main")), head);
    EXPECT_FALSE(remote->stat(path).ok());
    EXPECT_TRUE(must(remote->status()).empty());

    const ResyncReport r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
    EXPECT_EQ(r.outcome, ResyncOutcome::Pushed);
    EXPECT_TRUE(r.remote_tree_updated);
    EXPECT_EQ(must(remote->branch_head("main")), next);
    EXPECT_EQ(read(*remote, path), "new");
    EXPECT_TRUE(must(remote->status()).empty());
    head = next;
  }
}

TEST_P(Sync, LocalFastForwardMovesTheBranchAndTreeInOneTransaction) {
  write(*remote, "/a", "remote");
  const Hash c = must(remote->commit("tester", "one"));
  for (const char* op : kBranchTreeFaults) {
    SCOPED_TRACE(op);
    hooked->txn_fault = fail_at(op);
    EXPECT_FALSE(maintenance::resync(*fs, *remote, "main", "a", "m").ok());
    hooked->txn_fault = nullptr;
    EXPECT_FALSE(must(fs->branch_head("main")).has_value());
    EXPECT_FALSE(fs->stat("/a").ok());
    EXPECT_TRUE(must(fs->status()).empty());
  }
  const ResyncReport r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.outcome, ResyncOutcome::FastForward);
  EXPECT_EQ(must(fs->branch_head("main")), c);
  EXPECT_EQ(read(*fs, "/a"), "remote");
}

TEST_P(Sync, ResyncRetriesWhileTheRemoteMovesAndGivesUpAfterFive) {
  write(*fs, "/a", "base");
  const Hash base_commit = must(fs->commit("tester", "base"));
  must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  clock->advance(1);
  write(*fs, "/b", "local");
  must(fs->commit("tester", "local"));

  // Every flush on the remote store (the end of each publishing copy) moves its branch first.
  int moves_left = 0;
  int moved = 0;
  const Commit base_c = must(fs->commit_at(base_commit));
  remote_faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Flush || moves_left == 0) return;
    --moves_left;
    ++moved;
    Commit next{base_c.tree,
                {base_commit},
                1'700'000'100 + moved,
                "mover",
                "move " + std::to_string(moved)};
    const Hash h = must(remote_base->put(must(next.encode())));
    must_ok(remote->meta->set_ref("main", h.to_hex()));
  });

  moves_left = 100;
  EXPECT_EQ(err(maintenance::resync(*fs, *remote, "main", "a", "m")),
            "conflict: remote branch main kept moving; gave up after 5 resync attempts");

  moves_left = 2;
  ResyncReport r = must(maintenance::resync(*fs, *remote, "main", "a", "m"));
  EXPECT_EQ(r.cas_retries, 2u);
  EXPECT_EQ(r.outcome, ResyncOutcome::Merged);
  EXPECT_EQ(must(remote->branch_head("main")), r.head);
  EXPECT_EQ(read(*remote, "/b"), "local");
}

INSTANTIATE_TEST_SUITE_P(Stores, Sync, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
