// Suggestions on a real file with two workspaces; the compare-and-set of resolution between
// threads; the shared statements run inside a transaction the way SqliteTxn runs them.
#include <atomic>
#include <thread>

#include "sqlite/table_statements.h"
#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::TwoWorkspaces;

using ReviewTables = TwoWorkspaces;

// Builds a minimal suggestion by actor 4; every optional field stays unset, so its column is
// stored as NULL.
SuggestionInit proposal(std::string path, SuggestionKind kind = SuggestionKind::Bytes) {
  SuggestionInit s;
  s.actor_id = 4;
  s.path = std::move(path);
  s.kind = kind;
  return s;
}

// Reduces a list to its ids so that order and membership can be checked in one comparison.
std::vector<std::int64_t> ids(const std::vector<Suggestion>& list) {
  std::vector<std::int64_t> out;
  for (const Suggestion& s : list)
    out.push_back(s.id);
  return out;
}

TEST_F(ReviewTables, CreateGetAndList) {
  SuggestionInit full = proposal("/dir/f", SuggestionKind::CrdtTree);
  full.session_id = 2;
  full.branch = "main";
  full.base_hash = "b";
  full.proposed_hash = "p";
  full.summary = "fix";
  const std::int64_t a = must(ws1->create_suggestion(full, 100));
  const std::int64_t b = must(ws2->create_suggestion(proposal("/dir/f"), 101));
  const std::int64_t c = must(ws1->create_suggestion(proposal("/dir"), 102));
  const std::int64_t d =
      must(ws1->create_suggestion(proposal("/dir/f", SuggestionKind::Crdt), 103));
  // Ids come from one table shared by both workspaces, so they rise across workspaces in creation
  // order.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // a was created with every optional field set, so the whole row round-trips; resolved_ts and
  // resolved_by stay empty while it is pending.
  EXPECT_EQ(must(ws1->get_suggestion(a)),
            (std::optional<Suggestion>(Suggestion{a, 4, 2, "main", "/dir/f", "b", "p", "fix",
                                                  SuggestionStatus::Pending, 100, std::nullopt,
                                                  std::nullopt, SuggestionKind::CrdtTree})));
  const Suggestion bare = must(ws1->get_suggestion(c)).value();
  EXPECT_EQ(bare.session_id, std::nullopt);
  EXPECT_EQ(bare.branch, std::nullopt);
  EXPECT_EQ(bare.base_hash, std::nullopt);
  EXPECT_EQ(bare.proposed_hash, std::nullopt);
  EXPECT_EQ(bare.summary, std::nullopt);
  EXPECT_EQ(must(ws1->get_suggestion(b)), std::nullopt);  // another workspace's

  // The list is newest first, and b is missing because it belongs to workspace 2.
  EXPECT_EQ(ids(must(ws1->list_suggestions(std::nullopt, std::nullopt))),
            (std::vector<std::int64_t>{d, c, a}));
  // The path filter is exact: '/dir' does not pick up '/dir/f'.
  EXPECT_EQ(ids(must(ws1->list_suggestions(std::nullopt, "/dir"))), (std::vector<std::int64_t>{c}));
  ASSERT_TRUE(must(ws1->resolve_suggestion(d, SuggestionStatus::Rejected, 9, 200)));
  // With d rejected, the pending filter on '/dir/f' leaves only a.
  EXPECT_EQ(ids(must(ws1->list_suggestions(SuggestionStatus::Pending, "/dir/f"))),
            (std::vector<std::int64_t>{a}));
  EXPECT_EQ(ids(must(ws1->list_suggestions(SuggestionStatus::Rejected, std::nullopt))),
            (std::vector<std::int64_t>{d}));
  EXPECT_EQ(ids(must(ws2->list_suggestions(std::nullopt, std::nullopt))),
            (std::vector<std::int64_t>{b}));
}

TEST_F(ReviewTables, ResolveOnlyOnceAndOnlyHere) {
  const std::int64_t a = must(ws1->create_suggestion(proposal("/f"), 1));
  // Workspace 2 cannot resolve workspace 1's row, and an id that was never created also gives
  // false; both are refusals, not errors.
  EXPECT_FALSE(must(ws2->resolve_suggestion(a, SuggestionStatus::Accepted, 1, 5)));
  EXPECT_FALSE(must(ws1->resolve_suggestion(999, SuggestionStatus::Accepted, 1, 5)));
  EXPECT_TRUE(must(ws1->resolve_suggestion(a, SuggestionStatus::Accepted, std::nullopt, 10)));
  // The second resolution loses: the row keeps Accepted, the NULL resolver and ts 10 from the
  // first.
  EXPECT_FALSE(must(ws1->resolve_suggestion(a, SuggestionStatus::Rejected, 2, 20)));
  const Suggestion s = must(ws1->get_suggestion(a)).value();
  EXPECT_EQ(s.status, SuggestionStatus::Accepted);
  EXPECT_EQ(s.resolved_by, std::nullopt);
  EXPECT_EQ(s.resolved_ts, std::optional<std::int64_t>(10));
}

// Eight handles on workspace 1 resolve the same suggestion at once. Even threads accept and odd
// ones reject, each with its own resolver and ts, so the stored row names the single winner:
// winner 3, for example, must leave Rejected, resolved_by 103 and resolved_ts 1003.
TEST_F(ReviewTables, ResolutionRaceHasOneWinner) {
  const std::int64_t id = must(ws1->create_suggestion(proposal("/race"), 1));
  constexpr int kThreads = 8;
  std::atomic<int> winner{-1};
  std::atomic<int> wins{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread takes its own handle rather than sharing ws1.
      auto h = store->with_workspace(1);
      const auto status = i % 2 == 0 ? SuggestionStatus::Accepted : SuggestionStatus::Rejected;
      auto won = h->resolve_suggestion(id, status, 100 + i, 1000 + i);
      if (!won.ok()) ++errors;
      if (won.ok() && *won) {
        ++wins;
        winner = i;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // Losers must see false, not a busy or other error.
  EXPECT_EQ(errors.load(), 0);
  ASSERT_EQ(wins.load(), 1);
  const int w = winner.load();
  const Suggestion s = must(ws1->get_suggestion(id)).value();
  EXPECT_EQ(s.status, w % 2 == 0 ? SuggestionStatus::Accepted : SuggestionStatus::Rejected);
  EXPECT_EQ(s.resolved_by, std::optional<std::int64_t>(100 + w));
  EXPECT_EQ(s.resolved_ts, std::optional<std::int64_t>(1000 + w));
}

TEST_F(ReviewTables, DamagedSuggestionRows) {
  const std::int64_t odd_status = must(ws1->create_suggestion(proposal("/s"), 1));
  RawDb raw(path);
  // A capitalised status word is one that parse_suggestion_status does not know.
  raw.exec("UPDATE suggestion SET status = 'Accepted' WHERE id = " + std::to_string(odd_status));
  // An unknown status word is refused (a guess could queue a resolved suggestion again), and no
  // resolution moves the row.
  const VantrelError bad = failure(ws1->get_suggestion(odd_status));
  EXPECT_EQ(bad.message(),
            "metadata store error: unknown suggestion status \"Accepted\" in "
            "suggestion " +
                std::to_string(odd_status));
  // The list fails as a whole because of this one row.
  EXPECT_FALSE(ws1->list_suggestions(std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(must(ws1->resolve_suggestion(odd_status, SuggestionStatus::Accepted, 1, 2)));
  // The row is restored so that the list checks in the loop below fail only because of the row
  // each pass damages.
  raw.exec("UPDATE suggestion SET status = 'pending' WHERE id = " + std::to_string(odd_status));

  // An unknown kind is refused: read as bytes, a CRDT update would be applied as a file body.
  for (const char* kind : {"Bytes", "yjs", ""}) {
    SCOPED_TRACE(kind);
    // Each pass creates its own row, damages its kind, and deletes it at the end, so the next pass
    // starts without it.
    const std::int64_t id = must(ws1->create_suggestion(proposal("/k"), 1));
    raw.exec(std::string("UPDATE suggestion SET kind = '") + kind +
             "' WHERE id = " + std::to_string(id));
    const VantrelError e = failure(ws1->get_suggestion(id));
    EXPECT_EQ(e.kind(), ErrorKind::Metadata) << e.message();
    EXPECT_NE(e.message().find("unknown suggestion kind"), std::string::npos) << e.message();
    EXPECT_FALSE(ws1->list_suggestions(std::nullopt, std::nullopt).ok());
    raw.exec("DELETE FROM suggestion WHERE id = " + std::to_string(id));
  }
  // With no WHERE clause this rewrites the path of every remaining row, and the read of odd_status
  // must then fail as a fatal Backend error.
  raw.exec("UPDATE suggestion SET path = CAST(x'2fc3' AS TEXT)");
  expect_fatal_backend(failure(ws1->get_suggestion(odd_status)));
}

// The statements SqliteTxn shares with the store take effect with the commit of the transaction
// they run in, and not at all after a rollback.
TEST_F(ReviewTables, SharedStatementsFollowTheirTransaction) {
  const std::int64_t id = must(ws1->create_suggestion(proposal("/t"), 1));
  const Hash h = Hash::of("t");
  EditOpInit op;
  op.actor_id = 4;
  op.path = "/t";
  op.op = "write";
  EventInit ev;
  ev.kind = "accept";
  ev.path = "/t";

  // apply runs twice on the same connection, first inside a rolled-back transaction and then
  // inside a committed one. Its EXPECTs must hold on both runs, so the second run must find
  // exactly the state the first one found.
  auto apply = [&](sqlite3* db) -> Result<void> {
    VANTREL_TRY_ASSIGN(bool won,
                       stmt::resolve_suggestion(db, ws2_id, id, SuggestionStatus::Accepted, 4, 9));
    EXPECT_FALSE(won);  // another workspace's suggestion
    VANTREL_TRY_ASSIGN(won, stmt::resolve_suggestion(db, 1, id, SuggestionStatus::Accepted, 4, 9));
    EXPECT_TRUE(won);
    VANTREL_TRY(stmt::set_blob_blame(db, 1, h, "runs"));
    VANTREL_TRY_ASSIGN(std::int64_t op_id, stmt::append_edit_op(db, 1, op));
    VANTREL_TRY_ASSIGN(std::int64_t seq, stmt::append_event(db, 1, ev, 9));
    EXPECT_EQ(op_id, 1);  // the rolled-back attempt handed out nothing
    EXPECT_EQ(seq, 1);
    return ok();
  };

  // Opens the transaction by hand and rolls it back even when apply returned an error, then
  // reports apply's result.
  ASSERT_OK(store->with_db([&](sqlite3* db) -> Result<void> {
    VANTREL_TRY(exec_batch(db, "BEGIN IMMEDIATE"));
    auto done = apply(db);
    VANTREL_TRY(exec_batch(db, "ROLLBACK"));
    return done;
  }));
  // Nothing of the rolled-back run is visible: the suggestion is still pending, and there is no
  // blame, edit op or event.
  EXPECT_EQ(must(ws1->get_suggestion(id))->status, SuggestionStatus::Pending);
  EXPECT_EQ(must(ws1->get_blob_blame(h)), std::nullopt);
  EXPECT_TRUE(must(ws1->list_edit_ops(4, std::nullopt)).empty());
  EXPECT_TRUE(must(ws1->events_since(0, 10)).empty());

  // in_transaction commits, so all four writes now appear together.
  ASSERT_OK(store->with_db([&](sqlite3* db) {
    return in_transaction(db, "BEGIN IMMEDIATE", [&] { return apply(db); });
  }));
  EXPECT_EQ(must(ws1->get_suggestion(id))->status, SuggestionStatus::Accepted);
  EXPECT_EQ(must(ws1->get_blob_blame(h)), std::optional<std::string>("runs"));
  EXPECT_EQ(must(ws1->list_edit_ops(4, std::nullopt)).size(), 1u);
  EXPECT_EQ(must(ws1->events_since(0, 10)).size(), 1u);
}

}  // namespace
}  // namespace vantrel::sqlite
