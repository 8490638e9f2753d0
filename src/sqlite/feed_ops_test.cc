// The change feed, presence and live-document markers on a real file with two workspaces.
#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::TwoWorkspaces;

using FeedTables = TwoWorkspaces;

EventInit event(std::string path) {
  EventInit e;
  e.actor_id = 1;
  e.session_id = 2;
  e.kind = "write";
  e.path = std::move(path);
  e.detail = "d";
  e.branch = "main";
  return e;
}

std::vector<std::int64_t> seqs(const std::vector<Event>& events) {
  std::vector<std::int64_t> out;
  for (const Event& e : events)
    out.push_back(e.seq);
  return out;
}

TEST_F(FeedTables, OneSequenceAcrossWorkspaces) {
  EXPECT_EQ(must(ws1->append_event(event("/a"), 100)), 1);
  EXPECT_EQ(must(ws2->append_event(event("/b"), 101)), 2);
  EventInit bare;
  bare.kind = "mkdir";
  bare.path = "/c";
  EXPECT_EQ(must(ws1->append_event(bare, 102)), 3);

  const auto mine = must(ws1->events_since(0, 100));
  EXPECT_EQ(seqs(mine), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(mine[0], (Event{1, 1, 2, "write", "/a", "d", 100, "main"}));
  EXPECT_EQ(mine[1],
            (Event{3, std::nullopt, std::nullopt, "mkdir", "/c", std::nullopt, 102, std::nullopt}));
  EXPECT_EQ(seqs(must(ws2->events_since(0, 100))), (std::vector<std::int64_t>{2}));
}

TEST_F(FeedTables, EventsSinceCursorAndLimits) {
  for (int i = 1; i <= 5; ++i)
    must(ws1->append_event(event("/" + std::to_string(i)), i));
  struct Case {
    std::int64_t after;
    std::int64_t limit;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {0, 2, {1, 2}},     {2, 2, {3, 4}}, {3, 100, {4, 5}}, {5, 10, {}},
      {-7, 3, {1, 2, 3}}, {0, 0, {}},     {4, 1, {5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seqs(must(ws1->events_since(c.after, c.limit))), c.want)
        << "after " << c.after << " limit " << c.limit;
  }

  // A negative limit is refused before the store is touched: even the thread that holds an open
  // transaction (which any store call of its own would trip over) gets the argument error.
  auto txn = must(store->begin());
  const VantrelError e = failure(ws1->events_since(0, -1));
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(e.message(), "invalid argument: row limit must not be negative (got -1)");
  ASSERT_OK(txn->rollback());

  RawDb raw(path);
  raw.exec("UPDATE fs_event SET ts = 'late' WHERE seq = 4");
  expect_fatal_backend(failure(ws1->events_since(0, 10)));
  EXPECT_EQ(seqs(must(ws1->events_since(0, 3))), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(FeedTables, PresenceUpsertListAndReap) {
  ActorInit alice;
  alice.display_name = "alice";
  const std::int64_t a = must(ws1->create_actor(alice));
  RawDb raw(path);
  raw.exec("INSERT INTO actor(kind, display_name, created_at) VALUES ('Robot', 'odd', 0)");
  const std::int64_t odd = std::stoll(raw.scalar("SELECT max(id) FROM actor"));

  ASSERT_OK(ws1->touch_presence(10, a, "/x", 100));
  ASSERT_OK(ws1->touch_presence(10, a, std::nullopt, 105));  // second beat clears the path
  ASSERT_OK(ws1->touch_presence(11, odd, "/y", 90));
  ASSERT_OK(ws1->touch_presence(12, 999, "/z", 200));  // no such actor: stored, never listed

  auto live = must(ws1->active_presence(90));
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], (Presence{10, a, "alice", ActorKind::Human, std::nullopt, 105}));
  EXPECT_EQ(live[1], (Presence{11, odd, "odd", ActorKind::System, "/y", 90}));
  EXPECT_EQ(must(ws1->active_presence(91)).size(), 1u);  // since is inclusive
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM presence"), "3");

  // A beat through another workspace moves the session there.
  ASSERT_OK(ws2->touch_presence(10, a, "/w", 106));
  EXPECT_EQ(must(ws1->active_presence(0)).size(), 1u);
  ASSERT_EQ(must(ws2->active_presence(0)).size(), 1u);

  // before is exclusive: the row seen exactly at 90 stays; 999's row goes once stale.
  EXPECT_EQ(must(ws1->reap_presence(90)), 0u);
  EXPECT_EQ(must(ws1->reap_presence(201)), 2u);
  EXPECT_EQ(must(ws1->reap_presence(201)), 0u);
  EXPECT_EQ(must(ws2->active_presence(0)).size(), 1u);
}

TEST_F(FeedTables, LiveDocMarkers) {
  ASSERT_OK(ws1->set_live_doc("/a", 1, 7, "h1", 100, std::nullopt));
  ASSERT_OK(ws1->set_live_doc("/a", 2, 8, "h2", 200, 150));
  EXPECT_EQ(must(ws1->get_live_doc("/a")),
            (std::optional<LiveDoc>(LiveDoc{"/a", 2, 8, "h2", 100, 150})));
  // Without a checkpoint time the stored one stays; session and hash follow the call.
  ASSERT_OK(ws1->set_live_doc("/a", std::nullopt, 9, std::nullopt, 300, std::nullopt));
  EXPECT_EQ(must(ws1->get_live_doc("/a")),
            (std::optional<LiveDoc>(LiveDoc{"/a", std::nullopt, 9, std::nullopt, 100, 150})));
  ASSERT_OK(ws1->set_live_doc("/a", 3, 9, "NOT HEX", 300, 160));  // hash text passed through
  EXPECT_EQ(must(ws1->get_live_doc("/a"))->checkpointed_at, std::optional<std::int64_t>(160));
  EXPECT_EQ(must(ws1->get_live_doc("/a"))->content_hash, std::optional<std::string>("NOT HEX"));

  ASSERT_OK(ws1->set_live_doc("/B", std::nullopt, 1, std::nullopt, 5, std::nullopt));
  ASSERT_OK(ws2->set_live_doc("/only-two", std::nullopt, 1, std::nullopt, 5, std::nullopt));
  const auto docs = must(ws1->list_live_docs());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].path, "/B");  // byte order
  EXPECT_EQ(docs[1].path, "/a");
  EXPECT_EQ(must(ws1->get_live_doc("/only-two")), std::nullopt);

  ASSERT_OK(ws1->clear_live_doc("/a"));
  ASSERT_OK(ws1->clear_live_doc("/a"));
  EXPECT_EQ(must(ws1->get_live_doc("/a")), std::nullopt);
  EXPECT_EQ(must(ws2->list_live_docs()).size(), 1u);
}

}  // namespace
}  // namespace vantrel::sqlite
