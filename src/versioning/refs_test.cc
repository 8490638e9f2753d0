/*
 * Tests the ref functions of Fs against every store kind: HEAD and name resolution, the versioning
 * mode, branch creation and listing, ref-mirror snapshots, compare-and-swap of branches, and raw
 * object reads. Each test works through the fixture's workspace, writing refs and config directly
 * and reading back through Fs. A fault-injecting content store wrapper drives the mirror's retry
 * paths and counts puts per thread in the concurrency test. Mirror generations are checked as the
 * counter's value after each step.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testing/versioning_test_util.h"

namespace vantrel::versioning_testing {
namespace {

using versioning::kRefsMirrorGenKey;
using versioning::kVersioningKey;

// No members of its own; it exists to be parameterized over store kinds.
class Refs : public VersioningTest {};

// Collapses a result to one comparable string: "ok" or the error message.
std::string error_text(const auto& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

// Each case sets HEAD and the listed refs. The columns show head_commit and current_branch giving
// empty results where resolve_commit reports an error. "ref: main" keeps the leading space as part
// of the branch name, and the "ref:a" case shows a symbolic target inside a branch is not
// followed.
TEST_P(Refs, HeadBranchAndResolveOfHead) {
  const Hash c1 = commit();
  const std::string hex = c1.to_hex();
  struct Case {
    std::string head;
    std::map<std::string, std::string> refs;
    std::optional<Hash> head_commit;
    std::optional<std::string> branch;
    std::string resolved;  // resolve_commit("HEAD"): a hash's hex or the error text
  };
  const std::vector<Case> cases{
      {"ref:main", {}, std::nullopt, "main", "not found: branch main"},
      {"ref:main", {{"main", hex}}, c1, "main", hex},
      {"ref:", {}, std::nullopt, "", "not found: branch "},
      {"ref: main", {{"main", hex}}, std::nullopt, " main", "not found: branch  main"},
      {hex, {}, c1, std::nullopt, hex},
      {"not-a-hash", {}, std::nullopt, std::nullopt, "metadata store error: bad ref value"},
      {"ref:main", {{"main", "junk"}}, std::nullopt, "main", "metadata store error: bad ref value"},
      // One "ref:" step only.
      {"ref:a",
       {{"a", "ref:main"}, {"main", hex}},
       std::nullopt,
       "a",
       "metadata store error: bad ref value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // All refs, HEAD included, are removed so an earlier case leaves nothing behind.
    for (const auto& [name, _] : must(fs->meta->list_refs()))
      must_ok(fs->meta->delete_ref(name));
    set_ref("HEAD", c.head);
    for (const auto& [name, value] : c.refs)
      set_ref(name, value);
    EXPECT_EQ(must(fs->head_commit()), c.head_commit);
    EXPECT_EQ(must(fs->current_branch()), c.branch);
    auto r = fs->resolve_commit("HEAD");
    EXPECT_EQ(r.ok() ? r->to_hex() : r.error().message(), c.resolved);
  }
  must_ok(fs->meta->delete_ref("HEAD"));
  EXPECT_EQ(must(fs->head_commit()), std::nullopt);
  EXPECT_EQ(must(fs->current_branch()), std::nullopt);
}

// A hash that was never stored still resolves, since no store lookup is made. The upper-case
// spelling is expected to fail to parse and so reports NotFound. A ref named with c2's hex
// resolves to its value c1.
TEST_P(Refs, ResolveCommitNamesAndHashes) {
  const Hash c1 = commit({}, "one");
  const Hash c2 = commit({}, "two");
  const Hash unstored = Hash::of(std::string_view("never stored"));
  set_ref("main", c1.to_hex());
  EXPECT_EQ(must(fs->resolve_commit("main")), c1);
  EXPECT_EQ(must(fs->resolve_commit(unstored.to_hex())), unstored);
  std::string upper = unstored.to_hex();
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(error_text(fs->resolve_commit(upper)), "not found: ref or commit " + upper);
  EXPECT_EQ(error_text(fs->resolve_commit("nope")), "not found: ref or commit nope");
  // A ref beats a hash spelled the same way.
  set_ref(c2.to_hex(), c1.to_hex());
  EXPECT_EQ(must(fs->resolve_commit(c2.to_hex())), c1);
}

// Only the exact lower-case spellings select Off or Git; every variant here reads as Native and
// keeps commits enabled.
TEST_P(Refs, VersioningMode) {
  const std::vector<std::pair<std::string, VersioningMode>> cases{
      {"off", VersioningMode::Off},       {"git", VersioningMode::Git},
      {"native", VersioningMode::Native}, {"OFF", VersioningMode::Native},
      {"Off", VersioningMode::Native},    {" off", VersioningMode::Native},
      {"", VersioningMode::Native},       {"off\n", VersioningMode::Native},
  };
  for (const auto& [text, mode] : cases) {
    must_ok(fs->meta->set_config(kVersioningKey, text));
    EXPECT_EQ(must(fs->versioning_mode()), mode) << text;
    auto enabled = fs->ensure_commits_enabled();
    EXPECT_EQ(error_text(enabled), mode == VersioningMode::Off
                                       ? "invalid argument: versioning is disabled (off mode)"
                                       : "ok");
  }
  EXPECT_EQ(engine::parse_versioning_mode(std::nullopt), VersioningMode::Native);
  EXPECT_EQ(to_string(VersioningMode::Git), "git");
}

// The refusals follow the order in create_branch: the name check beats off mode, and "HEAD" passes
// every check but fails the create-if-absent swap. MERGE_HEAD is refused both when absent and when
// set. No refusal bumps the mirror generation.
TEST_P(Refs, CreateBranchRefusals) {
  // Before the first commit.
  EXPECT_EQ(error_text(fs->create_branch("feature")),
            "invalid argument: cannot branch before the first commit");
  // A bad name wins over the off mode.
  must_ok(fs->meta->set_config(kVersioningKey, "off"));
  EXPECT_EQ(error_text(fs->create_branch("a b")),
            "invalid argument: invalid ref name \"a b\": contains ' '");
  EXPECT_EQ(error_text(fs->create_branch("feature")),
            "invalid argument: versioning is disabled (off mode)");
  must_ok(fs->meta->set_config(kVersioningKey, "native"));

  const Hash c1 = commit();
  set_ref("main", c1.to_hex());
  EXPECT_EQ(error_text(fs->create_branch("HEAD")), "already exists: branch HEAD");
  // MERGE_HEAD is reserved whether or not a merge is open.
  const std::string reserved =
      "invalid argument: \"MERGE_HEAD\" is reserved for merges and cannot be a branch";
  EXPECT_EQ(error_text(fs->create_branch("MERGE_HEAD")), reserved);
  EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
  set_ref("MERGE_HEAD", c1.to_hex());
  EXPECT_EQ(error_text(fs->create_branch("MERGE_HEAD")), reserved);
  // A ref whose value is not a hash is no branch, but still blocks the name.
  set_ref("odd", "not a hash");
  EXPECT_EQ(error_text(fs->create_branch("odd")), "already exists: branch odd");
  EXPECT_EQ(generation(), 0u) << "no refusal mirrors";
}

// The first mirror has generation 1, with refs in ascending byte order and the workspace
// pseudo-ref last. Then HEAD is detached at c2, so the new branch starts at c2 and the second
// mirror has generation 2.
TEST_P(Refs, CreateBranchAtHeadAndMirror) {
  const Hash c1 = commit();
  set_ref("main", c1.to_hex());
  ASSERT_TRUE(fs->create_branch("feature/x").ok());
  EXPECT_EQ(ref("feature/x"), c1.to_hex());
  EXPECT_EQ(ref("HEAD"), "ref:main");
  EXPECT_EQ(error_text(fs->create_branch("feature/x")), "already exists: branch feature/x");

  const RefSnapshot snap = mirrored();
  EXPECT_EQ(snap.generation, 1u);
  const std::vector<std::pair<std::string, std::string>> want{
      {"HEAD", "ref:main"},
      {"feature/x", c1.to_hex()},
      {"main", c1.to_hex()},
      {std::string(RefSnapshot::kWorkspacePseudoRef), "default"}};
  EXPECT_EQ(snap.refs, want);

  // Detached: the branch is made at the detached commit.
  const Hash c2 = commit({c1});
  set_ref("HEAD", c2.to_hex());
  ASSERT_TRUE(fs->create_branch("topic").ok());
  EXPECT_EQ(ref("topic"), c2.to_hex());
  EXPECT_EQ(generation(), 2u);
}

// "MERGE_HEAD" sorts before "b" in byte order and is kept because it holds a hash; the symbolic
// "broken" and the detached HEAD are left out.
TEST_P(Refs, ListBranches) {
  const Hash c1 = commit({}, "1");
  const Hash c2 = commit({}, "2");
  set_ref("main", c1.to_hex());
  set_ref("b", c2.to_hex());
  set_ref("MERGE_HEAD", c2.to_hex());
  set_ref("broken", "ref:main");
  set_ref("HEAD", c1.to_hex());  // detached: still left out
  const std::vector<std::pair<std::string, Hash>> want{{"MERGE_HEAD", c2}, {"b", c2}, {"main", c1}};
  EXPECT_EQ(must(fs->list_branches()), want);
}

// With HEAD deleted the snapshot holds only the pseudo-ref. A second mirror of the same refs gets
// a new generation, so its bytes and hash differ, and the first object is still stored. The second
// workspace has its own counter, starting at 1. The stray root shares the first workspace's refs,
// which are empty by now, and matches no workspace, so the snapshot has no refs at all.
TEST_P(Refs, MirrorSnapshots) {
  // A workspace without refs still gets a snapshot, holding only its name.
  must_ok(fs->meta->delete_ref("HEAD"));
  must_ok(fs->mirror_refs());
  EXPECT_EQ(mirrored(),
            (RefSnapshot{1, {{std::string(RefSnapshot::kWorkspacePseudoRef), "default"}}}));
  const std::string first = *config(versioning::kRefsMirrorKey);
  // Unchanged refs, a new generation: a different object, and refs_mirror follows it.
  must_ok(fs->mirror_refs());
  EXPECT_NE(*config(versioning::kRefsMirrorKey), first);
  EXPECT_EQ(mirrored().generation, 2u);
  EXPECT_TRUE(must(base->has(*Hash::from_hex(first))));

  // Another workspace of the store is named by its own root.
  const WorkspaceRoot other = must(fs->meta->create_workspace("second"));
  Fs second = fs->rebind(fs->meta->with_workspace(other.id), other.root_ino);
  must_ok(second.meta->set_ref("HEAD", "ref:main"));
  must_ok(second.mirror_refs());
  const std::string hex = *must(second.meta->get_config(versioning::kRefsMirrorKey));
  const RefSnapshot s = must(RefSnapshot::decode(must(base->get(*Hash::from_hex(hex)))));
  EXPECT_EQ(
      s,
      (RefSnapshot{
          1, {{"HEAD", "ref:main"}, {std::string(RefSnapshot::kWorkspacePseudoRef), "second"}}}));

  // A root that matches no workspace: no pseudo-ref.
  Fs stray = fs->rebind(fs->meta, 987654);
  must_ok(stray.mirror_refs());
  EXPECT_EQ(mirrored().refs, (std::vector<std::pair<std::string, std::string>>{}));
}

// Every attempt bumps the generation: two failed puts and a success end at 3. With puts failing
// with Unavailable, the counter goes from 3 to 8, five attempts, and the retryable error comes
// back wrapped as Metadata. A non-retryable Content error stops after one attempt (9). A counter
// value that is not a number makes the mirror fail with InvalidArgument.
TEST_P(Refs, MirrorRetriesTransientFailures) {
  const VantrelError busy =
      VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Content, "busy");
  // Two failed attempts, then success: their generations are not reused.
  faulty->fail_nth(Op::Put, 1, busy);
  faulty->fail_nth(Op::Put, 2, busy);
  ASSERT_TRUE(fs->mirror_refs_post_commit().ok());
  EXPECT_EQ(mirrored().generation, 3u);

  // Still failing after the last attempt: reported as a metadata error, the change stands.
  faulty->fail_from(Op::Put, 1,
                    VantrelError::Backend(ErrorClass::Unavailable, BackendOrigin::Content, "down"));
  auto r = fs->mirror_refs_post_commit();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Metadata);
  EXPECT_EQ(r.error().message(),
            "metadata store error: the operation committed, but mirroring refs for disaster "
            "recovery did not: unavailable content backend error: down. The commit is durable; "
            "re-run the operation only if you intend a second one.");
  EXPECT_EQ(generation(), 8u);
  faulty->clear_faults();

  // Errors that are not transient end the loop at once and pass unchanged.
  faulty->reset_counts();
  faulty->fail_nth(Op::Put, 1, VantrelError::Content("disk on fire"));
  EXPECT_EQ(error_text(fs->mirror_refs_post_commit()), "content store error: disk on fire");
  EXPECT_EQ(generation(), 9u);
  must_ok(fs->meta->set_config(kRefsMirrorGenKey, "seven"));
  auto counter = fs->mirror_refs_post_commit();
  ASSERT_FALSE(counter.ok());
  EXPECT_EQ(counter.error().kind(), ErrorKind::InvalidArgument);
}

// Two Fs on separate connections to one database, with four threads each mirroring 15 times. The
// hook records each put's hash under the putting thread. Each thread's generations must strictly
// increase, and no generation may appear twice. The largest generation and the counter both equal
// 60, so the bump never hands out a value twice across connections.
TEST_P(Refs, MirrorGenerationsGrowAcrossConcurrentWriters) {
  // Two connections (or pools) on one database, two threads each, all mirroring at once.
  auto second_store = open_again();
  Fs second(second_store, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  std::mutex mu;
  std::map<std::thread::id, std::vector<Hash>> puts;
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Put || hash == nullptr) return;
    std::lock_guard lock(mu);
    puts[std::this_thread::get_id()].push_back(*hash);
  });
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    const Fs* handle = t % 2 ? &second : fs.get();
    threads.emplace_back([handle] {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(handle->mirror_refs_post_commit().ok());
    });
  }
  for (std::thread& t : threads)
    t.join();
  faulty->set_hook(nullptr);

  std::set<std::uint64_t> all;
  for (const auto& [_, hashes] : puts) {
    std::uint64_t last = 0;
    for (const Hash& hash : hashes) {
      const RefSnapshot s = must(RefSnapshot::decode(must(base->get(hash))));
      EXPECT_GT(s.generation, last) << "each writer's generations increase";
      last = s.generation;
      EXPECT_TRUE(all.insert(s.generation).second) << "generation " << s.generation << " twice";
    }
  }
  // Every generation taken once: 1 .. 60, with no attempt retried.
  EXPECT_EQ(all.size(), 4u * kPerThread);
  EXPECT_EQ(*all.rbegin(), 4u * kPerThread);
  EXPECT_EQ(generation(), 4u * kPerThread);
}

// cas_branch mirrors only when the swap succeeds. refs[1] is main because HEAD sorts first.
// branch_head gives an empty result for a symbolic HEAD, an invalid name and the symbolic "junk"
// ref, and a hash once HEAD holds one.
TEST_P(Refs, CasBranchAndBranchHead) {
  const Hash c1 = stored_commit({}, "1");
  const Hash c2 = stored_commit({c1}, "2");
  // No expected commit: creates only when absent.
  EXPECT_TRUE(must(fs->cas_branch("main", std::nullopt, c1)));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(mirrored().refs[1], (std::pair<std::string, std::string>{"main", c1.to_hex()}));
  EXPECT_FALSE(must(fs->cas_branch("main", std::nullopt, c2)));
  EXPECT_EQ(ref("main"), c1.to_hex());
  // Stale expectation: false, nothing written, no mirror.
  EXPECT_FALSE(must(fs->cas_branch("main", c2, c1)));
  EXPECT_EQ(generation(), 1u);
  // Matching: moved, exactly one mirror.
  EXPECT_TRUE(must(fs->cas_branch("main", c1, c2)));
  EXPECT_EQ(ref("main"), c2.to_hex());
  EXPECT_EQ(generation(), 2u);
  // HEAD on a branch holds "ref:main", which never equals a hash.
  EXPECT_FALSE(must(fs->cas_branch("HEAD", c2, c1)));
  // The name rules come first; the versioning mode is not consulted.
  EXPECT_EQ(error_text(fs->cas_branch("a b", std::nullopt, c1)),
            "invalid argument: invalid ref name \"a b\": contains ' '");
  EXPECT_EQ(ref("a b"), std::nullopt);
  must_ok(fs->meta->set_config(kVersioningKey, "off"));
  EXPECT_TRUE(must(fs->cas_branch("side", std::nullopt, c1)));

  EXPECT_EQ(must(fs->branch_head("main")), c2);
  EXPECT_EQ(must(fs->branch_head("HEAD")), std::nullopt);
  EXPECT_EQ(must(fs->branch_head("a b")), std::nullopt);
  set_ref("HEAD", c1.to_hex());
  EXPECT_EQ(must(fs->branch_head("HEAD")), c1);
  set_ref("junk", "ref:main");
  EXPECT_EQ(must(fs->branch_head("junk")), std::nullopt);
}

// The ref is written before the mirror runs, so a non-retryable put failure comes back unchanged
// while main has already moved.
TEST_P(Refs, CasBranchReportsMirrorFailureWithTheBranchMoved) {
  const Hash c1 = stored_commit();
  faulty->fail_from(Op::Put, 1, VantrelError::Content("no space"));
  EXPECT_EQ(error_text(fs->cas_branch("main", std::nullopt, c1)), "content store error: no space");
  EXPECT_EQ(ref("main"), c1.to_hex());
}

// get_object returns the stored bytes as they are, with no check of object kind; an absent hash is
// ContentMissing.
TEST_P(Refs, GetObjectGivesStoredBytesOfAnyKind) {
  const Bytes raw = bytes_of("not a history object at all");
  const Hash h = must(base->put(raw));
  EXPECT_EQ(must(fs->get_object(h)), raw);
  auto missing = fs->get_object(Hash::of(std::string_view("absent")));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ContentMissing);
}

// Every Refs test runs once per store kind.
INSTANTIATE_TEST_SUITE_P(Stores, Refs,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
