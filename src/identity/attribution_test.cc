// Attribution over a real SQLite file and an in-memory object store: attributed writes and their
// blame and edit-operation rows, explicit spans, session revert (also racing a write), grants and
// their limits, the attributed tree operations, trash restore, and every checked operation's
// refusal of an actor without the permission it needs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "identity/acl.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using attribution::BlameMap;
using attribution::BlameRun;
using engine_testing::bytes_of;
using engine_testing::FaultStore;
using engine_testing::must;
using engine_testing::Op;
using engine_testing::RawDb;
using engine_testing::TempDir;

// The same permission masks as in the ACL tests.
constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

// Each test gets a fresh SQLite file, an in-memory object store wrapped in a FaultStore (so tests
// can inject failures or run hooks on store operations), a clock that only moves when set, and an
// empty AclCache.
class AttributionTest : public ::testing::Test {
 protected:
  // init must succeed before actors are created. alice and bob are created here, before each test
  // body runs.
  void SetUp() override {
    auto store = must(sqlite::SqliteMetadataStore::open(db));
    faulty = std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
    fs = std::make_unique<Fs>(store, faulty, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    alice = actor("alice");
    bob = actor("bob");
  }

  // Creates an actor with only a display name and returns its id. must stops the test if creation
  // fails.
  std::int64_t actor(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }

  // The third WriteCtx field is always left empty in these tests.
  static WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
    return WriteCtx{actor, session, std::nullopt};
  }

  std::string runs_of(const std::string& path) {
    const Inode inode = must(fs->stat(path));
    if (!inode.content) return "<no content>";
    return must(fs->meta->get_file_blame(*inode.content, inode.ino)).value_or("<none>");
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  // Edit-op rows for one actor, narrowed to one session when a session is given.
  std::vector<EditOp> ops_of(std::int64_t actor,
                             std::optional<std::int64_t> session = std::nullopt) {
    return must(fs->edit_ops(actor, session));
  }

  // Counts all rows in a table with raw SQL. The table name is joined into the query text.
  std::string count(const std::string& table) {
    return RawDb(db).scalar("SELECT count(*) FROM " + table);
  }

  // Returns "ok" or the error message, so that success and each refusal can be checked with a
  // single string comparison.
  static std::string error_of(const auto& r) { return r.ok() ? "ok" : r.error().message(); }

  // tmp must be declared before db, because db is initialised from tmp.file and members are
  // initialised in declaration order.
  TempDir tmp;
  std::string db = tmp.file("meta.db");
  std::shared_ptr<FaultStore> faulty;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0;
  std::int64_t bob = 0;
};

// ---- Attributed writes -------------------------------------------------------------------------

TEST_F(AttributionTest, AuthorshipFollowsLinesThroughWritesOfTwoActors) {
  // Alice's first write, in session 1, makes a single run over all 4 bytes.
  ASSERT_OK(fs->write_as(ctx(alice, 1), "/f", bytes_of("a\nb\n")));
  EXPECT_EQ(runs_of("/f"), fmt("{},1,4", alice));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/f", bytes_of("a\nx\nb\n")));
  // Bob's inserted line splits Alice's run: 2 bytes of Alice's, 2 of Bob's, then 2 of Alice's
  // again.
  EXPECT_EQ(runs_of("/f"), fmt("{},1,2;{},2,2;{},1,2", alice, bob, alice));
  // Alice moves her first line to the end and adds one: moved lines keep their author.
  ASSERT_OK(fs->write_as(ctx(alice, 3), "/f", bytes_of("x\nb\na\nyy\n")));
  // In "x\nb\na\nyy\n", Bob keeps "x\n" (2 bytes). Alice's session-1 lines "b\na\n" stay together
  // as one 4-byte run even though "a" moved. The new "yy\n" is 3 bytes from session 3.
  EXPECT_EQ(runs_of("/f"), fmt("{},2,2;{},1,4;{},3,3", bob, alice, alice));

  const std::vector<BlameRange> blame = must(fs->blame("/f"));
  ASSERT_EQ(blame.size(), 3u);
  const auto range = [](const BlameRange& r) {
    return fmt("{}:{}-{}@{}-{}:{}", r.actor.id, r.byte_start, r.byte_end, r.line_start, r.line_end,
               r.session.value_or(0));
  };
  EXPECT_EQ(range(blame[0]), fmt("{}:0-2@1-1:2", bob));
  EXPECT_EQ(range(blame[1]), fmt("{}:2-6@2-3:1", alice));
  EXPECT_EQ(range(blame[2]), fmt("{}:6-9@4-4:3", alice));

  // One "write" row per write, each naming the content it replaced.
  const std::vector<EditOp> mine = ops_of(alice);
  // The first write has no pre_hash because the file was new, and its byte_len is the 4-byte body
  // length.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].op, "write");
  EXPECT_EQ(mine[0].pre_hash, std::nullopt);
  EXPECT_EQ(mine[0].byte_len, 4);
  const std::vector<EditOp> bobs = ops_of(bob, 2);
  ASSERT_EQ(bobs.size(), 1u);
  // The hashes form a chain across actors: each write's pre_hash is the previous write's
  // post_hash, and the last post_hash is the file's current content.
  EXPECT_EQ(bobs[0].pre_hash, mine[0].post_hash);
  EXPECT_EQ(mine[1].pre_hash, bobs[0].post_hash);
  EXPECT_EQ(mine[1].post_hash, must(fs->stat("/f")).content->to_hex());
}

// The "\xff" byte makes Bob's body non-UTF-8, so the whole body becomes a single run for him, with
// session 0 because there is none.
TEST_F(AttributionTest, BinaryAndEmptyBodiesCarryNothing) {
  ASSERT_OK(fs->write_as(ctx(alice), "/f", bytes_of("one\ntwo\n")));
  ASSERT_OK(fs->write_as(ctx(bob), "/f", bytes_of("one\n\xff\n")));
  EXPECT_EQ(runs_of("/f"), fmt("{},0,6", bob));
  ASSERT_OK(fs->write_as(ctx(alice), "/f", bytes_of("one\n")));
  // After the binary body, Alice's "one\n" carries no line over from Bob, so all 4 bytes are hers.
  EXPECT_EQ(runs_of("/f"), fmt("{},0,4", alice));

  // An empty body stores no content. The write still gets an op row, with length 0 and no post
  // hash, and blame is empty.
  ASSERT_OK(fs->write_as(ctx(alice), "/f", Bytes()));
  EXPECT_EQ(must(fs->stat("/f")).content, std::nullopt);
  const EditOp last = ops_of(alice).back();
  EXPECT_EQ(last.byte_len, 0);
  EXPECT_EQ(last.post_hash, std::nullopt);
  EXPECT_TRUE(must(fs->blame("/f")).empty());
}

// A missing parent, a directory and a symlink are each refused with their own error kind or
// message.
TEST_F(AttributionTest, WriteRefusalsLeaveNothing) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->symlink("/d", "/l"));
  EXPECT_EQ(fs->write_as(ctx(alice), "/missing/f", bytes_of("x")).error().kind(),
            ErrorKind::NotFound);
  EXPECT_EQ(fs->write_as(ctx(alice), "/d", bytes_of("x")).error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(error_of(fs->write_as(ctx(alice), "/l", bytes_of("x"))),
            "invalid argument: /l is a symlink");
  // None of the refused writes left an edit-op row or a blame row.
  EXPECT_EQ(count("edit_op"), "0");
  EXPECT_EQ(count("blob_blame"), "0");
}

// The hook runs on the first Get, which is Alice reading the old body. It does Bob's write there
// and disarms itself first, so the Get inside Bob's write does not run the hook again.
TEST_F(AttributionTest, AWriteThatLostTheRaceLeavesNoMapAndNoRow) {
  ASSERT_OK(fs->write_as(ctx(alice), "/f", bytes_of("base\n")));
  bool armed = true;
  faulty->set_hook([&](Op op, const Hash*) {
    // Bob's write lands after Alice read the old body and before her transaction.
    if (op != Op::Get || !armed) return;
    armed = false;
    ASSERT_OK(fs->write_as(ctx(bob), "/f", bytes_of("base\nbob\n")));
  });
  EXPECT_EQ(error_of(fs->write_as(ctx(alice), "/f", bytes_of("base\nalice\n"))),
            "conflict: /f was written concurrently; re-read it and write again");
  faulty->set_hook(nullptr);
  // Bob's body stands. Alice has only the op row of her first write, and the two blame rows belong
  // to the two writes that succeeded.
  EXPECT_EQ(text_of("/f"), "base\nbob\n");
  EXPECT_EQ(ops_of(alice).size(), 1u);
  EXPECT_EQ(count("blob_blame"), "2");
}

TEST_F(AttributionTest, AnUnreadableOldBodyNoLongerBlocksAWrite) {
  ASSERT_OK(fs->write_as(ctx(alice), "/f", bytes_of("old\n")));
  // Gets from the store now fail with ContentMissing for the old body's hash, so the previous text
  // cannot be read.
  faulty->fail_from(Op::Get, 1,
                    VantrelError::ContentMissing(must(fs->stat("/f")).content->to_hex()));
  log::ScopedCapture logs;
  // The write still succeeds instead of failing.
  ASSERT_OK(fs->write_as(ctx(bob), "/f", bytes_of("old\nnew\n")));
  faulty->clear_faults();
  // Nothing can be carried over from the unreadable body, so all 8 bytes go to Bob as one run, and
  // a warning naming "/f" is logged.
  EXPECT_EQ(runs_of("/f"), fmt("{},0,8", bob));
  bool warned = false;
  for (const log::Event& e : logs.events()) {
    warned |= e.level == log::Level::Warn && e.field("path") && e.field("path")->text() == "/f";
  }
  EXPECT_TRUE(warned);
}

// ---- Explicit spans ----------------------------------------------------------------------------

TEST_F(AttributionTest, ExplicitSpansAreStoredAndLoggedPerContributor) {
  // The two adjacent runs by the same actor and session merge into a single 5-byte run, and Bob's
  // zero-length span leaves no trace in the runs.
  const std::vector<BlameRun> spans{{alice, 0, 3}, {alice, 0, 2}, {bob, 7, 0}};
  ASSERT_OK(fs->write_as_blamed(ctx(bob, 9), "/h", bytes_of("hello"), spans));
  EXPECT_EQ(runs_of("/h"), fmt("{},0,5", alice));
  // Alice gets a single "coedit" row covering bytes 0-5, with no session.
  const std::vector<EditOp> coedit = ops_of(alice);
  ASSERT_EQ(coedit.size(), 1u);
  EXPECT_EQ(coedit[0].op, "coedit");
  EXPECT_EQ(coedit[0].session_id, std::nullopt);
  EXPECT_EQ(coedit[0].byte_start, 0);
  EXPECT_EQ(coedit[0].byte_len, 5);
  EXPECT_EQ(ops_of(bob, 9).size(), 1u);  // the "write" row goes to the context

  // The same spans again change no run: only the "write" row is appended.
  ASSERT_OK(fs->write_as_blamed(ctx(bob, 9), "/h", bytes_of("hello"), spans));
  // Writing the same spans again adds no coedit row for Alice.
  EXPECT_EQ(ops_of(alice).size(), 1u);
  EXPECT_EQ(ops_of(bob, 9).size(), 2u);
}

TEST_F(AttributionTest, CoeditRowsAreCappedButEveryContributorKeepsOne) {
  // 300 one-byte runs: the first set alternates between two contributors, and in the second set
  // every run has its own session.
  const std::string body(300, 'x');
  std::vector<BlameRun> alternating;
  std::vector<BlameRun> distinct;
  for (std::int64_t i = 0; i < 300; ++i) {
    alternating.push_back(i % 2 == 0 ? BlameRun{alice, 1, 1} : BlameRun{bob, 2, 1});
    distinct.push_back(BlameRun{alice, 1000 + i, 1});
  }
  log::ScopedCapture logs;
  const auto cap_warnings = [&] {
    std::vector<log::Event> found;
    for (const log::Event& e : logs.events()) {
      if (e.message ==
          "coedit checkpoint: op-log rows capped; every contributor is still recorded, but some "
          "of their individual runs are not") {
        found.push_back(e);
      }
    }
    return found;
  };
  ASSERT_OK(fs->write_as_blamed(ctx(alice), "/a", bytes_of(body), alternating));
  // The 300 alternating runs are cut down to 256 rows, so 44 are dropped. A single warning reports
  // the 2 contributors, the count dropped, the cap and the path.
  EXPECT_EQ(RawDb(db).scalar("SELECT count(*) FROM edit_op WHERE op = 'coedit'"), "256");
  ASSERT_EQ(cap_warnings().size(), 1u);
  const log::Event warning = cap_warnings()[0];
  EXPECT_EQ(warning.level, log::Level::Warn);
  EXPECT_EQ(warning.field("contributors")->text(), "2");
  EXPECT_EQ(warning.field("dropped")->text(), "44");
  EXPECT_EQ(warning.field("cap")->text(), "256");
  EXPECT_EQ(warning.field("path")->text(), "/a");

  // With 300 distinct sessions, every run is the first row for its contributor, so all 300 are
  // written and no further warning is logged.
  ASSERT_OK(fs->write_as_blamed(ctx(alice), "/b", bytes_of(body), distinct));
  EXPECT_EQ(RawDb(db).scalar("SELECT count(*) FROM edit_op WHERE op = 'coedit' AND path = '/b'"),
            "300");
  EXPECT_EQ(cap_warnings().size(), 1u);
}

TEST_F(AttributionTest, ExplicitSpansMustCoverTheTextExactly) {
  // Spans must add up to exactly the body length.
  const std::vector<BlameRun> four{{alice, 0, 4}};
  EXPECT_EQ(error_of(fs->write_as_blamed(ctx(alice), "/f", bytes_of("hello"), four)),
            "invalid argument: write_as_blamed: spans cover 4 bytes for 5-byte content");
  const std::vector<BlameRun> five{{alice, 0, 5}};
  // The body must also be valid UTF-8.
  EXPECT_EQ(error_of(fs->write_as_blamed(ctx(alice), "/f", bytes_of("hell\xff"), five)),
            "invalid argument: write_as_blamed requires UTF-8 text");
  // Lengths whose sum wraps round to the body's length are refused, not wrapped.
  const std::vector<BlameRun> wrapping{{alice, 0, ~std::uint64_t{0}}, {alice, 0, 6}};
  // 2^64-1 plus 6 would wrap round to exactly 5, but the error reports the maximum value instead
  // of a wrapped sum.
  EXPECT_EQ(error_of(fs->write_as_blamed(ctx(alice), "/f", bytes_of("hello"), wrapping)),
            "invalid argument: write_as_blamed: spans cover 18446744073709551615 bytes for "
            "5-byte content");
  // None of the refused calls created the file.
  EXPECT_EQ(fs->stat("/f").error().kind(), ErrorKind::NotFound);
}

// ---- Session revert ----------------------------------------------------------------------------

TEST_F(AttributionTest, RevertRemovesOneSessionsLinesAndKeepsTheOthers) {
  // Four writes build the file: Alice adds "one" and "five" (session 1), Bob adds "two" (session
  // 2), Alice adds "three" (session 3), and Bob adds "four" (session 2).
  ASSERT_OK(fs->write_as(ctx(alice, 1), "/f", bytes_of("one\nfive\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/f", bytes_of("one\ntwo\nfive\n")));
  ASSERT_OK(fs->write_as(ctx(alice, 3), "/f", bytes_of("one\ntwo\nthree\nfive\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/f", bytes_of("one\ntwo\nthree\nfour\nfive\n")));
  // Alice edits one byte of Bob's line "four": the mixed line stays whole.
  ASSERT_OK(fs->write_as_blamed(ctx(alice, 3), "/f", bytes_of("one\ntwo\nthree\nfour!\nfive\n"),
                                std::vector<BlameRun>{{alice, 1, 4},
                                                      {bob, 2, 4},
                                                      {alice, 3, 6},
                                                      {bob, 2, 4},
                                                      {alice, 3, 1},
                                                      {bob, 2, 1},
                                                      {alice, 1, 5}}));
  // Remembers how many rows session 2 has, to show later that the revert adds none under that
  // session.
  const std::size_t session_rows = ops_of(bob, 2).size();

  // Bob's whole line "two\n" is removed. "four!\n" stays because Alice wrote part of it, and Bob's
  // bytes inside it keep their runs, as the next check shows.
  EXPECT_EQ(must(fs->revert_session(bob, 2, std::nullopt)), std::vector<std::string>{"/f"});
  EXPECT_EQ(text_of("/f"), "one\nthree\nfour!\nfive\n");
  EXPECT_EQ(runs_of("/f"),
            fmt("{},1,4;{},3,6;{},2,4;{},3,1;{},2,1;{},1,5", alice, alice, bob, alice, bob, alice));
  // The revert row belongs to Bob, has no pre_hash, and its byte_len of 21 is the length of the
  // new body.
  const EditOp revert = ops_of(bob).back();
  EXPECT_EQ(revert.op, "revert");
  EXPECT_EQ(revert.session_id, std::nullopt);
  EXPECT_EQ(revert.pre_hash, std::nullopt);
  EXPECT_EQ(revert.byte_len, 21);
  EXPECT_EQ(ops_of(bob, 2).size(), session_rows);  // the revert row carries no session

  // A second revert finds nothing left, and Alice never wrote in session 2.
  EXPECT_TRUE(must(fs->revert_session(bob, 2, std::nullopt)).empty());
  EXPECT_TRUE(must(fs->revert_session(alice, 2, std::nullopt)).empty());
}

TEST_F(AttributionTest, RevertIsBoundedByThePrefixOnDirectoryBoundaries) {
  ASSERT_OK(fs->mkdir_p("/tenant-a"));
  ASSERT_OK(fs->mkdir_p("/tenant-abc"));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/tenant-a/n", bytes_of("b\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/tenant-abc/n", bytes_of("b\n")));
  // The prefix "/tenant-a" matches only that directory, not "/tenant-abc". The reverted file is
  // emptied to size 0 because all of it was Bob's.
  EXPECT_EQ(must(fs->revert_session(bob, 2, std::string_view("/tenant-a"))),
            std::vector<std::string>{"/tenant-a/n"});
  EXPECT_EQ(must(fs->stat("/tenant-a/n")).size, 0u);
  EXPECT_EQ(text_of("/tenant-abc/n"), "b\n");
  // Reverting under "/" then reaches the file that is left.
  EXPECT_EQ(must(fs->revert_session(bob, 2, std::string_view("/"))),
            std::vector<std::string>{"/tenant-abc/n"});
}

TEST_F(AttributionTest, ARevertRacingAWriteKeepsTheWrite) {
  ASSERT_OK(fs->write_as(ctx(alice, 1), "/f", bytes_of("keep\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/f", bytes_of("keep\ndrop\n")));
  bool armed = true;
  // The hook runs on Flush, while the revert stores the reverted body. Alice's new write lands
  // there, and the hook disarms itself first.
  faulty->set_hook([&](Op op, const Hash*) {
    // Alice writes after the revert read the body, while it stores the reverted one.
    if (op != Op::Flush || !armed) return;
    armed = false;
    ASSERT_OK(fs->write_as(ctx(alice, 1), "/f", bytes_of("keep\ndrop\nmore\n")));
  });
  log::ScopedCapture logs;
  // The revert skips the file and reports nothing, logs a warning, keeps Alice's body, and adds no
  // revert row for Bob.
  EXPECT_TRUE(must(fs->revert_session(bob, 2, std::nullopt)).empty());
  faulty->set_hook(nullptr);
  EXPECT_EQ(text_of("/f"), "keep\ndrop\nmore\n");
  EXPECT_EQ(ops_of(bob).size(), 1u);
  ASSERT_FALSE(logs.events().empty());
  EXPECT_EQ(logs.events().back().level, log::Level::Warn);
  // Run again, the revert finishes the job over the newer body.
  EXPECT_EQ(must(fs->revert_session(bob, 2, std::nullopt)), std::vector<std::string>{"/f"});
  // Only Bob's "drop\n" is removed, and Alice's newer "more\n" survives.
  EXPECT_EQ(text_of("/f"), "keep\nmore\n");
}

TEST_F(AttributionTest, ACheckedRevertTouchesOnlyWhatTheReviewerMayWrite) {
  const std::int64_t reviewer = actor("reviewer");
  ASSERT_OK(fs->mkdir_p("/t/a"));
  ASSERT_OK(fs->mkdir_p("/t/b"));
  ASSERT_OK(fs->mkdir_p("/out"));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/t/a/x", bytes_of("b\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/t/b/y", bytes_of("b\n")));
  ASSERT_OK(fs->write_as(ctx(bob, 2), "/t/a/w", bytes_of("b\n")));
  ASSERT_OK(fs->rename("/t/a/w", "/out/w"));  // recorded inside the prefix, now outside it
  // The reviewer may write under /t and /out, may only read /t/b, and may only read at the root.
  ASSERT_OK(fs->grant(reviewer, "/t", Perms{R | W}, std::nullopt));
  ASSERT_OK(fs->grant(reviewer, "/t/b", Perms{R}, std::nullopt));
  ASSERT_OK(fs->grant(reviewer, "/out", Perms{R | W}, std::nullopt));
  ASSERT_OK(fs->grant(reviewer, "/", Perms{R}, std::nullopt));

  // Reverting with no prefix needs write at "/", and the reviewer has only read there.
  EXPECT_EQ(error_of(fs->revert_session_as(ctx(reviewer), bob, 2, std::nullopt)),
            fmt("denied: actor {} may not revert a session across every path (it affects the "
                "whole workspace) at / (effective permissions: read)",
                reviewer));
  // /t/b/y is left because the reviewer only reads /t/b. /out/w was recorded under /t, is no
  // longer there, and is left alone even though the reviewer may write at /out.
  EXPECT_EQ(must(fs->revert_session_as(ctx(reviewer), bob, 2, std::string_view("/t"))),
            std::vector<std::string>{"/t/a/x"});
  EXPECT_EQ(text_of("/t/b/y"), "b\n");
  EXPECT_EQ(text_of("/out/w"), "b\n");
  // Moved within reach, a file is reverted where it now is and reported as the session saw it.
  ASSERT_OK(fs->rename("/t/b/y", "/t/a/y"));
  // The file is reported as /t/b/y, the path the session recorded, and is emptied at /t/a/y, where
  // it now is.
  EXPECT_EQ(must(fs->revert_session_as(ctx(reviewer), bob, 2, std::string_view("/t"))),
            std::vector<std::string>{"/t/b/y"});
  EXPECT_EQ(must(fs->stat("/t/a/y")).size, 0u);
  // The unchecked revert follows the recorded path only.
  EXPECT_EQ(must(fs->revert_session(bob, 2, std::string_view("/t"))),
            std::vector<std::string>{"/t/a/w"});
}

// ---- Grants ------------------------------------------------------------------------------------

TEST_F(AttributionTest, AGranterHandsOnOnlyWhatItHolds) {
  const std::int64_t carol = actor("carol");
  // Alice holds write+propose at /docs but not read, so she cannot grant read.
  ASSERT_OK(fs->grant(alice, "/docs", Perms{W | P}, std::nullopt));
  EXPECT_EQ(error_of(fs->grant_as(ctx(alice), carol, "/docs/a", Perms{R})),
            fmt("denied: actor {} may not grant read at /docs/a: it holds only write+propose "
                "there,                  and a grant cannot hand on a permission the granter "
                "does not have",
                alice));
  // " /docs/a/ " is stored as "/docs/a", and Alice is recorded as the granter.
  ASSERT_OK(fs->grant_as(ctx(alice), carol, " /docs/a/ ", Perms{W | P}));
  const std::vector<AclGrant> carols = must(fs->list_grants(carol));
  ASSERT_EQ(carols.size(), 1u);
  EXPECT_EQ(carols[0].path_prefix, "/docs/a");
  EXPECT_EQ(carols[0].granted_by, alice);

  // With default deny on, Alice has no permissions at /other or at the root, so those grants are
  // refused. The expected texts are fixed word for word.
  ASSERT_OK(fs->set_acl_default_deny(true));
  EXPECT_EQ(error_of(fs->grant_as(ctx(alice), carol, "/other", Perms{R})),
            fmt("denied: actor {} may not grant permissions at at /other (effective "
                "permissions: none)",
                alice));
  EXPECT_EQ(error_of(fs->grant_as(ctx(alice), carol, "/", Perms{R})),
            fmt("denied: actor {} may not grant permissions at at  (effective permissions: none)",
                alice));
  ASSERT_OK(fs->grant(alice, "/", Perms{R | W}, std::nullopt));
  // Once Alice can write at the root, granting to an actor that does not exist fails as not found.
  EXPECT_EQ(error_of(fs->grant_as(ctx(alice), 4242, "/x", Perms{R})), "not found: actor 4242");
  // revoke_as reports whether it removed a grant: true the first time, false when nothing is left.
  EXPECT_TRUE(must(fs->revoke_as(ctx(alice), carol, "/docs/a")));
  EXPECT_FALSE(must(fs->revoke_as(ctx(alice), carol, "/docs/a")));
}

TEST_F(AttributionTest, GrantChangesMoveTheCounterAndLandInTheFeed) {
  // A missing acl.generation counts as '0'.
  const std::string before = RawDb(db).scalar(
      "SELECT coalesce((SELECT value FROM config WHERE key = 'acl.generation'), '0')");
  ASSERT_OK(fs->grant(12, "/", Perms{R | W}, alice));
  EXPECT_TRUE(must(fs->revoke(12, "/", bob)));
  EXPECT_FALSE(must(fs->revoke(12, "/", bob)));
  // The grant and the first revoke each raise the counter by one. The revoke that finds nothing
  // does not, so the rise is 2, not 3.
  EXPECT_EQ(RawDb(db).scalar("SELECT value FROM config WHERE key = 'acl.generation'"),
            std::to_string(std::stoll(before) + 2));
  // Each change also adds an fs_event row with the kind, the prefix, a detail naming the actor and
  // the new permissions, the granter and the branch.
  EXPECT_EQ(RawDb(db).scalar("SELECT group_concat(e, '|') FROM (SELECT kind || ' ' || path || ' ' "
                             "|| detail || ' ' || actor_id || ' ' || branch AS e FROM fs_event "
                             "ORDER BY seq)"),
            fmt("acl_grant / actor 12 -> read+write {} main|acl_revoke / actor 12 -> none {} main",
                alice, bob));
  // A relative prefix is an invalid argument, while a prefix with a dot segment fails as an
  // invalid path.
  EXPECT_EQ(fs->grant(12, "docs", Perms{R}, std::nullopt).error().kind(),
            ErrorKind::InvalidArgument);
  EXPECT_EQ(fs->grant(12, "/a/../b", Perms{R}, std::nullopt).error().kind(),
            ErrorKind::InvalidPath);
}

TEST_F(AttributionTest, GrantsAreStoredWhereTheChecksLook) {
  // A denying grant written with a doubled slash must still deny: the checks decide on
  // "/secret/x", so the grant is stored at "/secret".
  ASSERT_OK(fs->grant(alice, "//secret/", Perms{}, std::nullopt));
  // The grant is stored at its normalised prefix.
  EXPECT_EQ(must(fs->list_grants(alice))[0].path_prefix, "/secret");
  EXPECT_EQ(error_of(fs->mkdir_as(ctx(alice), "/secret/x")),
            acl::denied(alice, "create directories", "/secret/x", Perms{}).message());
  // The revoke is normalised the same way, so "//secret" finds the grant.
  EXPECT_TRUE(must(fs->revoke(alice, "//secret", std::nullopt)));
  EXPECT_EQ(fs->grant(alice, "/a/./b", Perms{R}, std::nullopt).error().kind(),
            ErrorKind::InvalidPath);
}

// ---- Attributed tree operations and trash restore ----------------------------------------------

TEST_F(AttributionTest, TreeOperationsAppendOneRowEach) {
  ASSERT_OK(fs->mkdir_p("/a"));
  // mkdir_as returns the inode. Repeating it on an existing path returns the same inode and still
  // adds a row.
  const std::int64_t c = must(fs->mkdir_as(ctx(alice, 5), "/a/b/c"));
  EXPECT_EQ(must(fs->mkdir_as(ctx(alice, 5), "/a/b/c")), c);
  ASSERT_OK(fs->write_as(ctx(alice, 5), "/a/f", bytes_of("x")));
  const std::string body = must(fs->stat("/a/f")).content->to_hex();
  ASSERT_OK(fs->rename_as(ctx(alice, 5), "/a/f", "/a/g"));
  const std::int64_t link = must(fs->symlink_as(ctx(alice, 5), "/a/g", "/a/l"));
  ASSERT_OK(fs->remove_as(ctx(alice, 5), "/a/g"));
  // A failed removal adds no row, so there are six rows in all.
  EXPECT_EQ(fs->remove_as_unchecked(ctx(alice, 5), "/a/g").error().kind(), ErrorKind::NotFound);

  std::vector<std::string> rows;
  std::vector<std::int64_t> inos;
  for (const EditOp& op : ops_of(alice, 5)) {
    rows.push_back(fmt("{} {} {} {} {}:{}", op.op, op.path, op.pre_hash.value_or("-"),
                       op.post_hash.value_or("-"), op.byte_start, op.byte_len));
    inos.push_back(op.ino);
  }
  // The rename row uses the destination path and has the body hash as both its pre and post hash.
  // The remove row has only a pre hash.
  const std::vector<std::string> want{
      "mkdir /a/b/c - - 0:0",           "mkdir /a/b/c - - 0:0",
      fmt("write /a/f - {} 0:1", body), fmt("rename /a/g {} {} 0:0", body, body),
      "symlink /a/l - - 0:0",           fmt("remove /a/g {} - 0:0", body)};
  EXPECT_EQ(rows, want);
  ASSERT_EQ(inos.size(), 6u);
  EXPECT_EQ(inos[0], c);
  // The rename and remove rows carry the inode of the file created by the write.
  EXPECT_EQ(inos[3], inos[2]);  // the moved file
  EXPECT_EQ(inos[4], link);
  EXPECT_EQ(inos[5], inos[2]);
}

TEST_F(AttributionTest, AttributedRemovalTrashesForItsActorAndForgetsAFailedOne) {
  // A nonzero retention makes removals go to the trash.
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->mkdir_p("/d/sub"));
  ASSERT_OK(fs->write_as(ctx(alice), "/d/f", bytes_of("body")));
  ASSERT_OK(fs->remove_as_unchecked(ctx(bob, 4), "/d/f"));
  // The failed removal of a non-empty directory adds no trash entry, so Bob's file is the only
  // entry.
  EXPECT_EQ(fs->remove_as_unchecked(ctx(bob, 4), "/d").error().kind(), ErrorKind::NotEmpty);
  const std::vector<TrashEntry> kept = must(fs->meta->list_trash());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, "/d/f");
  EXPECT_EQ(kept[0].actor_id, bob);
  EXPECT_EQ(kept[0].session_id, 4);
}

TEST_F(AttributionTest, RestorePutsAnEntryBackOnlyWhereNothingStands) {
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->mkdir_p("/d/e"));
  ASSERT_OK(fs->write("/d/e/f", bytes_of("kept bytes")));
  const Inode before = must(fs->stat("/d/e/f"));
  ASSERT_OK(fs->meta->set_mode(before.ino, 0600));
  ASSERT_OK(fs->meta->set_owner(before.ino, 7, 8));
  ASSERT_OK(fs->symlink("/d/e/f", "/d/l"));
  ASSERT_OK(fs->remove_trashing("/d/e/f"));
  ASSERT_OK(fs->remove_trashing("/d/e"));
  ASSERT_OK(fs->remove_trashing("/d/l"));
  // kept[0] is /d/l, kept[1] is /d/e, and kept[2] is /d/e/f.
  const std::vector<TrashEntry> kept = must(fs->meta->list_trash());  // newest first
  ASSERT_EQ(kept.size(), 3u);

  // A file's parent must be there: nothing is made and the entry stays.
  EXPECT_EQ(fs->restore_trash(kept[2].id, ctx(alice, 6)).error().kind(), ErrorKind::NotFound);
  // Once the directory is restored, the file can follow.
  EXPECT_EQ(must(fs->restore_trash(kept[1].id, ctx(alice, 6))), "/d/e");
  EXPECT_EQ(must(fs->restore_trash(kept[2].id, ctx(alice, 6))), "/d/e/f");
  const Inode after = must(fs->stat("/d/e/f"));
  EXPECT_EQ(text_of("/d/e/f"), "kept bytes");
  // The restored file keeps its mode (shown with the regular-file type bits) and its owner. Blame
  // gives all 10 bytes to the restoring actor and session.
  EXPECT_EQ(after.mode, 0100600u);
  EXPECT_EQ(after.uid, 7u);
  EXPECT_EQ(after.gid, 8u);
  EXPECT_EQ(runs_of("/d/e/f"), fmt("{},6,10", alice));

  // An occupied path refuses, whatever stands there, and keeps the entry.
  ASSERT_OK(fs->write("/d/l", bytes_of("new")));
  // The occupied path refuses the restore, and the entry stays in the trash.
  EXPECT_EQ(error_of(fs->restore_trash(kept[0].id, ctx(alice))),
            "already exists: /d/l already exists; restoring would overwrite it");
  ASSERT_OK(fs->remove("/d/l"));
  EXPECT_EQ(must(fs->restore_trash(kept[0].id, ctx(alice))), "/d/l");
  EXPECT_EQ(must(fs->readlink("/d/l")), "/d/e/f");
  EXPECT_TRUE(must(fs->meta->list_trash()).empty());
  // A successful restore uses up the entry, so restoring it again fails as not found.
  EXPECT_EQ(error_of(fs->restore_trash(kept[0].id, ctx(alice))),
            fmt("not found: trash entry #{}", kept[0].id));
}

// ---- Every checked operation refuses before it touches anything -------------------------------

TEST_F(AttributionTest, CheckedOperationsRefuseWithTheirPhraseAndChangeNothing) {
  const std::int64_t reader = actor("reader");
  ASSERT_OK(fs->mkdir_p("/p"));
  ASSERT_OK(fs->write_as(ctx(alice, 1), "/p/f", bytes_of("x\n")));
  ASSERT_OK(fs->set_trash_retention(60));
  ASSERT_OK(fs->write("/p/gone", bytes_of("g")));
  ASSERT_OK(fs->remove_trashing("/p/gone"));
  const std::int64_t entry = must(fs->meta->list_trash())[0].id;
  // The reader can read everywhere except under /p, where an empty grant denies everything.
  // Enforcing reads makes the read-side calls checked as well.
  ASSERT_OK(fs->grant(reader, "/", Perms{R}, std::nullopt));
  ASSERT_OK(fs->grant(reader, "/p", Perms{}, std::nullopt));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const WriteCtx who = ctx(reader);

  struct Case {
    std::string phrase;
    std::string path;
    std::function<std::string()> run;
  };
  // Each refusal quotes the checked path: the source for a rename, "/p" for the "/p/" grant, the
  // trash entry's path for a restore, and even a missing path for stat.
  const std::vector<Case> cases{
      {"create directories", "/p/new", [&] { return error_of(fs->mkdir_as(who, "/p/new")); }},
      {"create symlinks", "/p/l", [&] { return error_of(fs->symlink_as(who, "/x", "/p/l")); }},
      {"rename files from", "/p/f", [&] { return error_of(fs->rename_as(who, "/p/f", "/q")); }},
      {"remove files", "/p/f", [&] { return error_of(fs->remove_as(who, "/p/f")); }},
      {"grant permissions at", "/p", [&] { return error_of(fs->grant_as(who, alice, "/p/", {})); }},
      {"revoke permissions at", "/p", [&] { return error_of(fs->revoke_as(who, alice, "/p")); }},
      {"revert edits under", "/p",
       [&] { return error_of(fs->revert_session_as(who, alice, 1, std::string_view("/p"))); }},
      {"write a file", "/p/gone", [&] { return error_of(fs->restore_trash(entry, who)); }},
      {"read", "/p/f", [&] { return error_of(fs->read_as(who, "/p/f")); }},
      {"read", "/p/f", [&] { return error_of(fs->read_range_as(who, "/p/f", 0, 1)); }},
      {"read", "/p/f", [&] { return error_of(fs->readlink_as(who, "/p/f")); }},
      {"stat", "/p/missing", [&] { return error_of(fs->stat_as(who, "/p/missing")); }},
      {"list", "/p", [&] { return error_of(fs->ls_as(who, "/p")); }},
      {"read blame for", "/p/f", [&] { return error_of(fs->blame_as(who, "/p/f")); }},
  };
  // Records the event count first, so the check below can show that no refusal added an event.
  const std::string events = count("fs_event");
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), acl::denied(reader, c.phrase, c.path, Perms{}).message()) << c.phrase;
  }
  // Nothing changed: /p still holds only f, Alice has no grants, the trash entry remains, and the
  // only edit-op row is Alice's first write.
  EXPECT_EQ(must(fs->ls("/p")).size(), 1u);
  EXPECT_EQ(must(fs->list_grants(alice)).size(), 0u);
  EXPECT_EQ(must(fs->meta->list_trash()).size(), 1u);
  EXPECT_EQ(count("edit_op"), "1");
  EXPECT_EQ(count("fs_event"), events);

  // An actor the store does not know is refused before any check.
  EXPECT_EQ(error_of(fs->mkdir_as(ctx(999), "/z")), "not found: actor 999");
  // The listing drops what the actor may not read.
  ASSERT_OK(fs->grant(reader, "/p", Perms{R}, std::nullopt));
  ASSERT_OK(fs->grant(reader, "/p/f", Perms{}, std::nullopt));
  EXPECT_TRUE(must(fs->ls_as(who, "/p")).empty());
}

}  // namespace
}  // namespace vantrel
