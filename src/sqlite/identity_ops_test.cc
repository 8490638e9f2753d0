// Actors, sessions, tool calls, edit operations and blame runs on a real file with two workspaces,
// including rows damaged by other writers.
#include "core/clock.h"
#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::TwoWorkspaces;

using IdentityTables = TwoWorkspaces;

// Fills every optional field, with the controller fixed at 77, so a read can show that each one
// comes back. The subject defaults to none, which lets callers create actors without one.
ActorInit agent(std::string name, std::optional<std::string> subject = std::nullopt) {
  ActorInit a;
  a.kind = ActorKind::Agent;
  a.display_name = std::move(name);
  a.auth_subject = std::move(subject);
  a.agent_model = "model-x";
  a.agent_vendor = "vendor-y";
  a.controller_actor_id = 77;
  return a;
}

// The two workspaces share one file. Ids 1 then 2 come from creates made through different
// workspaces, so actors are numbered and stored outside any single workspace.
TEST_F(IdentityTables, ActorsAreGlobalAndReadBackWhole) {
  // created_at is only bounded by clock readings taken before and after the creates, because a
  // second can tick between them.
  const std::int64_t before = util::now_secs();
  const std::int64_t a = must(ws1->create_actor(agent("one", "sub-1")));
  ActorInit human;
  // Only the name is set, so the read of b shows the defaults: kind Human, no subject and no
  // controller.
  human.display_name = "two";
  const std::int64_t b = must(ws2->create_actor(human));
  const std::int64_t after = util::now_secs();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  const Actor got = must(ws2->get_actor(a)).value();  // found through the other workspace
  EXPECT_EQ(got.kind, ActorKind::Agent);
  EXPECT_EQ(got.display_name, "one");
  EXPECT_EQ(got.auth_subject, std::optional<std::string>("sub-1"));
  EXPECT_EQ(got.agent_model, std::optional<std::string>("model-x"));
  EXPECT_EQ(got.agent_vendor, std::optional<std::string>("vendor-y"));
  EXPECT_EQ(got.controller_actor_id, std::optional<std::int64_t>(77));
  // The helper never sets write_policy, so Direct is the default the store applies.
  EXPECT_EQ(got.write_policy, WritePolicy::Direct);
  EXPECT_GE(got.created_at, before);
  EXPECT_LE(got.created_at, after);

  const Actor second = must(ws1->get_actor(b)).value();
  EXPECT_EQ(second.kind, ActorKind::Human);
  EXPECT_EQ(second.auth_subject, std::nullopt);
  EXPECT_EQ(second.controller_actor_id, std::nullopt);

  const auto all = must(ws2->list_actors());
  ASSERT_EQ(all.size(), 2u);
  // list_actors returns rows in id order, each equal to what get_actor gives for it.
  EXPECT_EQ(all[0], got);
  EXPECT_EQ(all[1], second);
  // An unknown id is an empty optional, not an error.
  EXPECT_EQ(must(ws1->get_actor(99)), std::nullopt);
}

TEST_F(IdentityTables, AuthSubjectIsUniqueAndMatchedExactly) {
  ActorInit plain;
  plain.display_name = "anon";
  must(ws1->create_actor(plain));
  must(ws1->create_actor(plain));  // any number without a subject
  const std::int64_t id = must(ws1->create_actor(agent("a", "alice@example")));
  // The empty string counts as a stored subject, unlike a missing one.
  must(ws1->create_actor(agent("empty", "")));

  // Subjects are unique across workspaces. The collision surfaces as a fatal backend error, not as
  // AlreadyExists.
  expect_fatal_backend(failure(ws2->create_actor(agent("dup", "alice@example"))));
  expect_fatal_backend(failure(ws1->create_actor(agent("empty again", ""))));  // "" is a value
  // Four rows: the two anonymous actors, "a" and "empty". Neither failed create left a row behind.
  EXPECT_EQ(must(ws1->list_actors()).size(), 4u);

  EXPECT_EQ(must(ws2->actor_by_subject("alice@example")), must(ws1->get_actor(id)));
  // Subject lookup is case-sensitive.
  EXPECT_EQ(must(ws1->actor_by_subject("Alice@example")), std::nullopt);
  EXPECT_EQ(must(ws1->actor_by_subject("nobody")), std::nullopt);
}

TEST_F(IdentityTables, WritePolicy) {
  const std::int64_t id = must(ws1->create_actor(agent("a")));
  ASSERT_OK(ws2->set_write_policy(id, WritePolicy::Propose));
  // A repeat that changes no value must still succeed, so success cannot depend on a row's value
  // changing.
  ASSERT_OK(ws2->set_write_policy(id, WritePolicy::Propose));  // unchanged still counts
  EXPECT_EQ(must(ws1->get_actor(id))->write_policy, WritePolicy::Propose);
  ASSERT_OK(ws1->set_write_policy(id, WritePolicy::Direct));
  EXPECT_EQ(must(ws1->get_actor(id))->write_policy, WritePolicy::Direct);

  // An unknown actor gives NotFound, and its message carries the id.
  const VantrelError e = failure(ws1->set_write_policy(42, WritePolicy::Propose));
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.message(), "not found: actor #42");
}

TEST_F(IdentityTables, DamagedActorRows) {
  // RawDb writes into the file directly, past the store's own checks, to plant rows the store
  // would never write.
  RawDb raw(path);
  raw.exec(
      "INSERT INTO actor(id, kind, display_name, created_at, write_policy) VALUES "
      "(1, 'agent', 'ok', 5, 2), (2, 'Human', 'capital', 5, 0), (3, 'robot', 'other', 5, 0), "
      "(4, 'human', CAST(x'66ff6f' AS TEXT), 5, 0), (5, 'human', 'typed', 'soon', 0)");
  // Giving the mis-cased row a subject lets the test show that lookup by subject fails on it too.
  raw.exec("UPDATE actor SET auth_subject = 'cap' WHERE id = 2");

  // Row 1 holds write_policy 2. The reader maps any non-zero value to Propose instead of rejecting
  // it.
  EXPECT_EQ(must(ws1->get_actor(1))->write_policy, WritePolicy::Propose);  // any non-zero

  struct Case {
    std::int64_t id;
    ErrorKind kind;
    std::string message;
  };
  // Kind matching is exact, so "Human" fails just like an unknown word. Backend cases are checked
  // only for kind and fatality, and their empty message skips the text comparison.
  const Case cases[] = {
      {2, ErrorKind::Metadata, "metadata store error: bad actor kind \"Human\""},
      {3, ErrorKind::Metadata, "metadata store error: bad actor kind \"robot\""},
      {4, ErrorKind::Backend, ""},  // invalid UTF-8
      {5, ErrorKind::Backend, ""},  // text where an integer belongs
  };
  for (const Case& c : cases) {
    const VantrelError e = failure(ws1->get_actor(c.id));
    EXPECT_EQ(e.kind(), c.kind) << c.id << ": " << e.message();
    if (c.kind == ErrorKind::Backend) expect_fatal_backend(e);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A subject lookup that lands on a damaged row reports that row's error rather than none.
  EXPECT_EQ(failure(ws1->actor_by_subject("cap")).kind(), ErrorKind::Metadata);
  // One damaged row fails the whole listing.
  EXPECT_FALSE(ws1->list_actors().ok());  // no partial list
}

TEST_F(IdentityTables, SessionsAndToolCallsStoreWhatTheyAreGiven) {
  // The actor id is not checked against the actor table, and 999 is stored as given.
  const std::int64_t s1 = must(ws1->create_session(999, std::nullopt, 100));  // no such actor
  const std::int64_t s2 = must(ws2->create_session(1, "cli", 200));
  EXPECT_LT(s1, s2);

  ToolCallInit call;
  call.session_id = s2;
  call.name = "grep";
  call.parameters = "{\"q\":1}";
  call.error = "boom";
  call.started_at = 10;
  call.completed_at = 12;
  call.duration_ms = 2000;
  // Tool call ids start at 1 in a fresh file.
  const std::int64_t t = must(ws1->record_tool_call(call));
  EXPECT_EQ(t, 1);

  RawDb raw(path);
  // A session created without a client stores NULL, and ended_at starts out NULL.
  EXPECT_EQ(
      raw.rows("SELECT id, actor_id, client, started_at, ended_at FROM session ORDER BY id"),
      (std::vector<std::vector<std::string>>{{std::to_string(s1), "999", "NULL", "100", "NULL"},
                                             {std::to_string(s2), "1", "cli", "200", "NULL"}}));
  // Fields left unset in ToolCallInit, here actor_id and result, are stored as NULL.
  EXPECT_EQ(raw.rows("SELECT session_id, actor_id, name, parameters, result, error, started_at, "
                     "completed_at, duration_ms FROM tool_calls"),
            (std::vector<std::vector<std::string>>{{std::to_string(s2), "NULL", "grep", "{\"q\":1}",
                                                    "NULL", "boom", "10", "12", "2000"}}));
}

// Fixed values that no code validates: inode 5, a negative length and a pre_hash that is not a
// hash. Tests can then show they come back unchanged.
EditOpInit op(std::int64_t actor, std::optional<std::int64_t> session, std::string path) {
  EditOpInit e;
  e.actor_id = actor;
  e.session_id = session;
  e.ino = 5;
  e.path = std::move(path);
  e.op = "write";
  e.byte_start = 3;
  e.byte_len = -1;  // not checked
  e.pre_hash = "not-a-hash";
  e.ts = 1234;
  return e;
}

// b comes from ws2 yet falls between a and c. Ids therefore come from one sequence shared by both
// workspaces, while listings filter by workspace.
TEST_F(IdentityTables, EditOpsPerWorkspaceInAppendOrder) {
  const std::int64_t a = must(ws1->append_edit_op(op(7, 1, "/a")));
  const std::int64_t b = must(ws2->append_edit_op(op(7, 1, "/other")));
  const std::int64_t c = must(ws1->append_edit_op(op(7, std::nullopt, "/b")));
  EditOpInit with_call = op(7, 2, "/c");
  with_call.tool_call_id = 9;
  with_call.post_hash = "abc";
  const std::int64_t d = must(ws1->append_edit_op(with_call));
  // Actor 8's row must not appear in actor 7's listing.
  must(ws1->append_edit_op(op(8, 1, "/someone-else")));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  const auto all = must(ws1->list_edit_ops(7, std::nullopt));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_EQ(all[1].id, c);
  EXPECT_EQ(all[1].session_id, std::nullopt);
  // The whole stored op is compared, so the tool call, post_hash, negative length and non-hash
  // pre_hash all round-trip.
  EXPECT_EQ(all[2], (EditOp{d, 2, 7, 9, 5, "/c", "write", 3, -1, "not-a-hash", "abc", 1234}));

  // Filtering on session 1 drops c, which has no session, and d, which is in session 2.
  const auto session1 = must(ws1->list_edit_ops(7, 1));
  ASSERT_EQ(session1.size(), 1u);
  EXPECT_EQ(session1[0].id, a);
  const auto other = must(ws2->list_edit_ops(7, std::nullopt));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].path, "/other");
  EXPECT_TRUE(must(ws1->list_edit_ops(55, std::nullopt)).empty());
}

TEST_F(IdentityTables, BlobBlamePerWorkspace) {
  const Hash h = Hash::of("body");
  ASSERT_OK(ws1->set_blob_blame(h, "runs-1"));
  // A second set for the same hash replaces the first rather than adding a row.
  ASSERT_OK(ws1->set_blob_blame(h, "runs-2"));
  // ws2's entry for the same hash is kept apart from ws1's.
  ASSERT_OK(ws2->set_blob_blame(h, ""));
  EXPECT_EQ(must(ws1->get_blob_blame(h)), std::optional<std::string>("runs-2"));
  EXPECT_EQ(must(ws2->get_blob_blame(h)), std::optional<std::string>(""));  // empty, not none
  EXPECT_EQ(must(ws1->get_blob_blame(Hash::of("other"))), std::nullopt);

  RawDb raw(path);
  // The key column holds the hash as the text that to_hex gives.
  EXPECT_EQ(raw.scalar("SELECT content_hash FROM blob_blame WHERE workspace_id = 1"), h.to_hex());
  // A row keyed by upper-case hex (written by other means) is never found.
  const Hash g = Hash::of("upper");
  std::string upper = g.to_hex();
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  raw.exec("INSERT INTO blob_blame(workspace_id, content_hash, runs) VALUES (1, '" + upper +
           "', 'x')");
  // Lookup compares that text exactly, so a row whose hex case differs is invisible.
  EXPECT_EQ(must(ws1->get_blob_blame(g)), std::nullopt);
}

}  // namespace
}  // namespace vantrel::sqlite
