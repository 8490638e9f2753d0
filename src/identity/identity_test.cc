// The identity engine over a real SQLite file: the actor registry, write policies and attribution,
// permission decisions with their cache across handles, the checks and the read filters.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "identity/acl.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

namespace vantrel {
namespace {

using sqlite::testing::must;
using sqlite::testing::RawDb;
using sqlite::testing::TempDir;

// Short aliases for the three permission bits, so grants and expected sets read as R | W | P;
// Perms::to_string joins the set bits as "read+write+propose".
constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

// Builds a write context that names only the actor and leaves both optional fields empty, which is
// all the checks below need.
WriteCtx ctx_of(std::int64_t actor) {
  return WriteCtx{actor, std::nullopt, std::nullopt};
}

// Each test gets its own temporary database file, an in-memory content store and a manual clock.
// The clock starts at 1'700'000'000, so stored times are exact: after advance(5), a session starts
// at 1700000005.
class IdentityTest : public ::testing::Test {
 protected:
  // Opens the first handle and initialises the workspace before any test body runs. Handles opened
  // later share the file but not this one's permission cache.
  void SetUp() override {
    fs = std::make_unique<Fs>(open_handle());
    ASSERT_OK(fs->init());
  }

  // A handle of its own: its own connection on the file and its own permission cache, as another
  // process would have.
  Fs open_handle() {
    // Each call opens a new store on the same file path. Handles therefore see each other's
    // changes only through the database, never through shared memory.
    auto store = must(sqlite::SqliteMetadataStore::open(db));
    // The content store and clock are shared across handles, but each handle gets a fresh
    // AclCache. That is why a second handle can serve stale answers until the counter moves.
    return Fs(store, content, clock, std::make_shared<AclCache>(), kRootIno);
  }

  // A default ActorInit with only a name yields a Human actor, as the find-or-create test shows
  // for an init built the same way.
  std::int64_t human(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }

  // Writes the grant row and then moves acl.generation. Every handle's cached decisions belong to
  // one counter value, so without the bump a warm handle would keep answering from its old grants.
  void grant(std::int64_t actor, const std::string& prefix, std::uint8_t bits) {
    ASSERT_OK(fs->meta->set_acl(actor, prefix, Perms{bits}, 1, std::nullopt));
    ASSERT_OK(fs->bump_acl_generation());
  }

  // Reads a workspace-1 config value straight from the table. It yields "<absent>" when no row
  // exists, so a test can tell a missing key from a stored empty value. Keys are spliced into the
  // SQL text, so only literal keys are passed here.
  std::string config(const std::string& key) {
    return raw().scalar(
        "SELECT coalesce((SELECT value FROM config WHERE workspace_id = 1 AND key = '" + key +
        "'), '<absent>')");
  }

  // A direct connection that bypasses the engine and its caches. It is used to plant counter
  // values, delete grants behind the counter's back and install triggers.
  RawDb raw() { return RawDb(db); }

  // Collapses a result to "ok" or its full message, so each expectation compares whole strings.
  static std::string error_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().message(); }

  // tmp is declared before db because members initialise in declaration order, and db is built
  // from tmp.file.
  TempDir tmp;
  std::string db = tmp.file("meta.db");
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  // Held by pointer because it can only be built in SetUp, after the fixture's members exist.
  std::unique_ptr<Fs> fs;
};

// ---- Actors and sessions ---------------------------------------------------------------------

TEST_F(IdentityTest, FindOrCreateMapsOneSubjectToOneActor) {
  // The auth subject is the key, matched exactly. A second init with the same subject returns the
  // first actor and ignores its kind and name, while "USER-1" differs only by case yet gets a new
  // actor.
  ActorInit first;
  first.display_name = "Ada";
  first.auth_subject = "user-1";
  const std::int64_t id = must(fs->find_or_create_actor(first));
  ActorInit again = ActorInit::agent("Bot", "m1", std::nullopt);
  again.auth_subject = "user-1";
  EXPECT_EQ(must(fs->find_or_create_actor(again)), id);  // nothing of the second init is used
  const Actor stored = *must(fs->get_actor(id));
  EXPECT_EQ(stored.kind, ActorKind::Human);
  EXPECT_EQ(stored.display_name, "Ada");
  ActorInit other_case = first;
  other_case.auth_subject = "USER-1";
  EXPECT_NE(must(fs->find_or_create_actor(other_case)), id);

  // An init without an auth subject is refused outright rather than creating an unlinked actor.
  ActorInit anonymous;
  Result<std::int64_t> refused = fs->find_or_create_actor(anonymous);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid argument: find_or_create_actor requires auth_subject");
  // Two actors exist, one for "user-1" and one for "USER-1": neither the repeat call nor the
  // refused call created a row.
  EXPECT_EQ(must(fs->list_actors()).size(), 2u);
}

// Eight handles, each with its own connection and cache, race to create the same subject. All must
// return one id, and the table must hold one actor.
TEST_F(IdentityTest, ConcurrentFindOrCreateAcrossHandlesAgrees) {
  constexpr int kThreads = 8;
  std::vector<Fs> handles;
  for (int i = 0; i < kThreads; ++i)
    handles.push_back(open_handle());
  // The -1 entries stay if a call fails. A single failure then breaks the equality with ids[0]; if
  // every call failed, the actor count check still catches it.
  std::vector<std::int64_t> ids(kThreads, -1);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread spins until go is set, so all eight calls start as close together as possible.
      while (!go.load())
        std::this_thread::yield();
      ActorInit init;
      init.display_name = "n" + std::to_string(i);
      init.auth_subject = "shared";
      Result<std::int64_t> r = handles[i].find_or_create_actor(init);
      if (r.ok()) ids[i] = r.value();
    });
  }
  go = true;
  for (std::thread& t : threads)
    t.join();
  for (std::int64_t id : ids)
    EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(must(fs->list_actors()).size(), 1u);
}

TEST_F(IdentityTest, AgentShapeSessionsAndPolicyOfUnknownActors) {
  // An agent keeps an empty model string as given, not as absent, and stores controller 999
  // without checking that such an actor exists.
  const std::int64_t agent = must(fs->create_actor(ActorInit::agent("bot", "", 999)));
  const Actor a = *must(fs->get_actor(agent));
  EXPECT_EQ(a.kind, ActorKind::Agent);
  EXPECT_EQ(a.agent_model, "");
  EXPECT_EQ(a.controller_actor_id, 999);
  EXPECT_FALSE(a.auth_subject);
  EXPECT_FALSE(a.agent_vendor);

  const std::int64_t s1 = must(fs->create_session(agent, "cli"));
  clock->advance(5);
  // Sessions accept an actor id that names no actor. Ids still rise, and the start time comes from
  // the manual clock: 1'700'000'000 + 5.
  const std::int64_t s2 = must(fs->create_session(12345, std::nullopt));  // actor unchecked
  EXPECT_GT(s2, s1);
  EXPECT_EQ(raw().scalar("SELECT started_at || ',' || coalesce(ended_at, '-') || ',' || "
                         "coalesce(client, '-') FROM session WHERE id = " +
                         std::to_string(s2)),
            "1700000005,-,-");
  // An actor with no row falls back to the Direct policy.
  EXPECT_EQ(must(fs->write_policy_of(12345)), WritePolicy::Direct);
}

// ---- Write policies and attribution -----------------------------------------------------------

TEST_F(IdentityTest, WritePolicyGateAndMessages) {
  const std::int64_t a = human("a");
  const WriteCtx ctx = ctx_of(a);
  // ensure_may_write looks only at the write policy. An unknown actor passes as Direct, and the
  // grant below does not rescue a propose-only actor.
  EXPECT_EQ(error_of(fs->ensure_may_write(ctx, "register actors")), "ok");
  EXPECT_EQ(error_of(fs->ensure_may_write(ctx_of(777), "x")), "ok");  // unknown: direct
  ASSERT_OK(fs->set_write_policy(a, WritePolicy::Propose));
  grant(a, "", R | W | P);  // a grant does not matter to this gate
  EXPECT_EQ(error_of(fs->ensure_may_write(ctx, "register actors")),
            "denied: actor " + std::to_string(a) +
                " is propose-only and may not register actors directly; submit a suggestion for "
                "review instead");
  ASSERT_OK(fs->set_write_policy(a, WritePolicy::Direct));
  EXPECT_EQ(error_of(fs->ensure_may_write(ctx, "register actors")), "ok");

  // Changing the policy of an actor that does not exist fails with "not found: actor #4242".
  Result<void> unknown = fs->set_write_policy(4242, WritePolicy::Propose);
  const std::string before = config("acl.generation");
  EXPECT_EQ(error_of(unknown), "not found: actor #4242");
  EXPECT_EQ(config("acl.generation"), before);
}

// A second workspace on the same store. Warming its cache first proves a policy change in
// workspace 1 invalidates decisions there too.
TEST_F(IdentityTest, PolicyChangeMovesEveryWorkspaceOnceAndReachesOtherWorkspaces) {
  const std::int64_t a = human("a");
  const WorkspaceRoot ws2 = must(fs->meta->create_workspace("two"));
  Fs other = fs->rebind(fs->meta->with_workspace(ws2.id), ws2.root_ino);
  // With no grants, the Direct policy and default allow, the actor holds all three bits.
  EXPECT_EQ(must(other.effective_perms(a, "/x")), Perms{R | W | P});  // warm
  // Plants a counter of 4, so each policy change must show up as exactly one step: 4 to 5 to 6.
  raw().exec("INSERT INTO config(workspace_id, key, value) VALUES (1, 'acl.generation', '4')");
  ASSERT_OK(fs->set_write_policy(a, WritePolicy::Direct));  // the same policy still moves it
  EXPECT_EQ(config("acl.generation"), "5");
  ASSERT_OK(fs->set_write_policy(a, WritePolicy::Propose));
  EXPECT_EQ(config("acl.generation"), "6");
  // The other workspace's counter was unset, read as 0, and moved once per policy change, hence 2.
  EXPECT_EQ(must(other.acl_generation()), 2u);
  // With no grant, a propose-only actor falls back to read+propose.
  EXPECT_EQ(must(other.effective_perms(a, "/x")), Perms{R | P});
}

TEST_F(IdentityTest, AttributionRequirement) {
  // Attribution is off until set. set_require_attribution stores "1" or "0", and a stored "true"
  // still reads as off, so only "1" turns it on.
  EXPECT_FALSE(must(fs->require_attribution()));
  EXPECT_EQ(error_of(fs->ensure_attributed("write")), "ok");
  ASSERT_OK(fs->set_require_attribution(true));
  EXPECT_EQ(config("write.require_attribution"), "1");
  EXPECT_EQ(error_of(fs->ensure_attributed("write")),
            "denied: write requires an actor: this workspace has write.require_attribution set, "
            "so every mutation must record who made it");
  ASSERT_OK(fs->set_require_attribution(false));
  EXPECT_EQ(config("write.require_attribution"), "0");
  EXPECT_FALSE(must(fs->require_attribution()));
  ASSERT_OK(fs->meta->set_config("write.require_attribution", "true"));
  EXPECT_FALSE(must(fs->require_attribution()));
  // Toggling attribution never touched the permission counter, because attribution plays no part
  // in permission decisions.
  EXPECT_EQ(config("acl.generation"), "<absent>");  // not part of any decision
}

// ---- Generation counter -----------------------------------------------------------------------

TEST_F(IdentityTest, GenerationCounterTexts) {
  // With no stored counter the generation reads as 0.
  EXPECT_EQ(must(fs->acl_generation()), 0u);
  // Each stored text is read back, then bumped. A bump writes the value read plus one, so any text
  // read as 0 is replaced by "1".
  struct Case {
    const char* stored;
    std::uint64_t reads;
    const char* after_bump;
  } cases[] = {{"abc", 0, "1"},
               {"-1", 0, "1"},
               {"-5", 0, "1"},
               {"0", 0, "1"},
               {" 7", 0, "1"},
               {"+7", 7, "8"},
               {"18446744073709551616", 0, "1"},
               {"9223372036854775808", 9223372036854775808ull, "9223372036854775809"},
               {"41", 41, "42"}};
  // The cases show that only plain digits, optionally led by '+', that fit in 64 bits are taken
  // as-is. A leading space, a minus sign, letters, or 18446744073709551616 (one past the unsigned
  // 64-bit maximum) all read as 0. 2^63 reads exactly and bumps to 2^63 + 1.
  for (const Case& c : cases) {
    ASSERT_OK(fs->meta->set_config("acl.generation", c.stored));
    EXPECT_EQ(must(fs->acl_generation()), c.reads) << c.stored;
    ASSERT_OK(fs->bump_acl_generation());
    EXPECT_EQ(config("acl.generation"), c.after_bump) << c.stored;
  }
}

// ---- Effective permissions -------------------------------------------------------------------

TEST_F(IdentityTest, PermissionTable) {
  // Grants for direct: "" read+write, /docs read, /secret the empty set, /secret/open read.
  // proposer holds only /team read+write. ghost holds nothing and has no actor row.
  const std::int64_t direct = human("direct");
  const std::int64_t proposer = human("proposer");
  const std::int64_t ghost = 9999;  // names no actor
  ASSERT_OK(fs->set_write_policy(proposer, WritePolicy::Propose));
  grant(direct, "", R | W);
  grant(direct, "/docs", R);
  grant(direct, "/secret", 0);
  grant(direct, "/secret/open", R);
  grant(proposer, "/team", R | W);

  struct Case {
    bool deny;
    std::int64_t actor;
    const char* path;
    const char* want;
  } cases[] = {
      {false, direct, "/docs/a", "read"},       // longest prefix wins
      {false, direct, "/docs2", "read+write"},  // matching follows '/' boundaries
      {false, direct, "/", "read+write"},
      {false, direct, "/secret/x", "none"},  // the empty set denies below it
      {false, direct, "/secret/open/y", "read"},
      {false, proposer, "/x", "read+propose"},  // the policy is the fallback
      {false, proposer, "/team/x", "read+write"},
      {false, ghost, "/x", "read+write+propose"},
      {true, direct, "/docs/a", "read"},  // a grant still decides under deny
      {true, direct, "/secret/x", "none"},
      {true, proposer, "/x", "none"},
      {true, proposer, "/team/x", "read+write"},
      {true, ghost, "/x", "none"},
  };
  // The deny setting is set on every row, so the rows do not depend on each other's order. An
  // explicit grant always decides; the policy fallback (or full rights for an unknown actor)
  // applies only under default allow, and under deny an ungranted path yields none.
  for (const Case& c : cases) {
    ASSERT_OK(fs->set_acl_default_deny(c.deny));
    EXPECT_EQ(must(fs->effective_perms(c.actor, c.path)).to_string(), c.want)
        << c.actor << " " << c.path << " deny=" << c.deny;
  }
}

// While read enforcement is off, every read check passes, even under an empty grant. Enforcement
// changes only reads; nothing here touches writes.
TEST_F(IdentityTest, ReadEnforcementOnlyGatesReads) {
  const std::int64_t a = human("a");
  grant(a, "/hidden", 0);
  grant(a, "/ro", R);
  const WriteCtx ctx = ctx_of(a);
  for (const char* path : {"/hidden/x", "/ro/x", "/missing"})
    EXPECT_EQ(error_of(fs->ensure_may_read_at(ctx, "read", path)), "ok") << path;
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  EXPECT_TRUE(must(fs->acl_settings()).enforce_reads);
  EXPECT_EQ(error_of(fs->ensure_may_read_at(ctx, "read", "/hidden/x")),
            "denied: actor " + std::to_string(a) +
                " may not read at /hidden/x (effective permissions: none)");
  EXPECT_EQ(error_of(fs->ensure_may_read_at(ctx, "read", "/ro/x")), "ok");
  // /elsewhere has no grant and default allow is in force, so it stays readable with enforcement
  // on.
  EXPECT_EQ(error_of(fs->ensure_may_read_at(ctx, "read", "/elsewhere")), "ok");

  // With enforcement on, "relative" is dropped, and "//hidden//3" is judged as under /hidden and
  // dropped too. With enforcement off, the list comes back unchanged, relative entry included.
  const std::vector<std::string> items{"/a", "/hidden/1", "/ro/2", "relative", "//hidden//3", "/b"};
  // The lambda extracts each item's path; here the items are their own paths.
  auto kept = must(fs->retain_readable(ctx, items, [](const std::string& s) { return s; }));
  EXPECT_EQ(kept, (std::vector<std::string>{"/a", "/ro/2", "/b"}));
  ASSERT_OK(fs->set_acl_enforce_reads(false));
  EXPECT_EQ(must(fs->retain_readable(ctx, items, [](const std::string& s) { return s; })), items);
}

TEST_F(IdentityTest, SuggestionLookupHidesUnreadablePaths) {
  const std::int64_t a = human("a");
  grant(a, "/hidden", 0);
  SuggestionInit init;
  init.actor_id = a;
  init.path = "/hidden/s";
  const std::int64_t hidden = must(fs->meta->create_suggestion(init, 1));
  init.path = "/open/s";
  const std::int64_t open = must(fs->meta->create_suggestion(init, 1));
  const WriteCtx ctx = ctx_of(a);
  // With enforcement on, a suggestion at an unreadable path and an id that does not exist both
  // return an empty result, so a caller cannot tell them apart.
  EXPECT_TRUE(must(fs->get_suggestion_as(ctx, hidden)));  // enforcement off
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  EXPECT_FALSE(must(fs->get_suggestion_as(ctx, hidden)));
  EXPECT_FALSE(must(fs->get_suggestion_as(ctx, 12345)));
  EXPECT_EQ(must(fs->get_suggestion_as(ctx, open))->path, "/open/s");
}

// ---- Checks and their messages -----------------------------------------------------------------

TEST_F(IdentityTest, CheckMessages) {
  const std::int64_t proposer = human("p");
  const std::int64_t reader = human("r");
  ASSERT_OK(fs->set_write_policy(proposer, WritePolicy::Propose));
  grant(reader, "/x", R);
  const std::string p = std::to_string(proposer), r = std::to_string(reader);
  // The propose-only hint is added only when the denied actor's policy is Propose; the read-only
  // reader's refusal lacks it.
  const std::string hint =
      "; this actor is propose-only here \u2014 submit a suggestion for review instead";

  EXPECT_EQ(error_of(fs->ensure_may_write_at(ctx_of(proposer), "create directories", "/x")),
            "denied: actor " + p +
                " may not create directories at /x (effective permissions: read+propose)" + hint);
  EXPECT_EQ(
      error_of(fs->ensure_may_write_at(ctx_of(reader), "create directories", "/x")),
      "denied: actor " + r + " may not create directories at /x (effective permissions: read)");
  // The workspace-wide check is judged at "/", and its message names the operation with "(it
  // affects the whole workspace)".
  EXPECT_EQ(error_of(fs->ensure_may_write_workspace(ctx_of(proposer), "commit")),
            "denied: actor " + p +
                " may not commit (it affects the whole workspace) at / (effective permissions: "
                "read+propose)" +
                hint);
  // A rename needs write at both ends. The source is checked first as "rename files from", and the
  // destination as "rename files to", only after the source passes.
  EXPECT_EQ(
      error_of(fs->ensure_may_rename(ctx_of(reader), "/x/a", "/y")),
      "denied: actor " + r + " may not rename files from at /x/a (effective permissions: read)");
  grant(reader, "/y", R | W);
  EXPECT_EQ(
      error_of(fs->ensure_may_rename(ctx_of(reader), "/y/a", "/x/b")),
      "denied: actor " + r + " may not rename files to at /x/b (effective permissions: read)");
  EXPECT_EQ(error_of(fs->ensure_may_rename(ctx_of(reader), "/y/a", "/y/b")), "ok");

  // Propose: a direct writer and a proposer pass; a read-only grant does not.
  EXPECT_EQ(error_of(fs->ensure_may_propose_at(ctx_of(proposer), "propose", "/q")), "ok");
  // A fresh human is Direct with no grants and default allow, so it may propose. The reader holds
  // only read at /x and may not.
  EXPECT_EQ(error_of(fs->ensure_may_propose_at(ctx_of(human("d")), "propose", "/q")), "ok");
  EXPECT_FALSE(fs->ensure_may_propose_at(ctx_of(reader), "propose", "/x/q").ok());

  EXPECT_EQ(error_of(fs->ensure_registered(ctx_of(proposer))), "ok");
  // This not-found message reads "actor 4040", without the '#' that set_write_policy uses.
  EXPECT_EQ(error_of(fs->ensure_registered(ctx_of(4040))), "not found: actor 4040");
}

TEST_F(IdentityTest, RefusalDoesNotTellWhetherThePathExists) {
  const std::int64_t a = human("a");
  grant(a, "/a", R);
  ASSERT_OK(fs->mkdir_p("/a"));
  ASSERT_OK(fs->write("/a/x", Bytes(std::string("body"))));
  // Replaces the first occurrence of the path with a placeholder, so messages for an existing file
  // and a missing one compare equal if nothing else differs.
  auto message = [&](const char* path) {
    std::string m = error_of(fs->ensure_may_write_at(ctx_of(a), "write files", path));
    return m.replace(m.find(path), std::string_view(path).size(), "<path>");
  };
  EXPECT_EQ(message("/a/x"), message("/a/y"));
}

TEST_F(IdentityTest, UnnormalisedPathsCannotSlipPastAGrant) {
  const std::int64_t a = human("a");
  grant(a, "/secret", 0);
  const WriteCtx ctx = ctx_of(a);
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  // Doubled, leading or trailing slashes are still judged under /secret and denied, both for
  // writes and for enforced reads. The message quotes the path as the caller gave it.
  for (const char* path : {"//secret/x", "/secret//x", "/secret/x/", "/secret/", "///secret"}) {
    Result<void> w = fs->ensure_may_write_at(ctx, "write files", path);
    ASSERT_FALSE(w.ok()) << path;
    EXPECT_EQ(w.error().message(), "denied: actor " + std::to_string(a) +
                                       " may not write files at " + path +
                                       " (effective permissions: none)");
    EXPECT_FALSE(fs->ensure_may_read_at(ctx, "read", path).ok()) << path;
  }
  // Paths with "..", "." or no leading slash are not judged at all: they fail as InvalidPath
  // before any grant is consulted.
  for (const char* path : {"/x/../secret/y", "secret/x", "/./secret"}) {
    Result<void> w = fs->ensure_may_write_at(ctx, "write files", path);
    ASSERT_FALSE(w.ok()) << path;
    EXPECT_EQ(w.error().kind(), ErrorKind::InvalidPath) << path;
  }
}

// The workspace check consults the root only. Under default deny, a grant on /docs does not help;
// only a grant on "" does.
TEST_F(IdentityTest, WorkspaceCheckCountsOnlyTheRoot) {
  const std::int64_t a = human("a");
  EXPECT_EQ(error_of(fs->ensure_may_write_workspace(ctx_of(a), "dump")), "ok");
  grant(a, "/docs", R | W);
  ASSERT_OK(fs->set_acl_default_deny(true));
  EXPECT_FALSE(fs->ensure_may_write_workspace(ctx_of(a), "dump").ok());
  grant(a, "", R | W);
  EXPECT_EQ(error_of(fs->ensure_may_write_workspace(ctx_of(a), "dump")), "ok");
}

// ---- The cache across handles ------------------------------------------------------------------

TEST_F(IdentityTest, CacheServesOneGenerationAndNoLonger) {
  const std::int64_t a = human("a");
  grant(a, "/d", R);
  // This decision caches the actor's grants under the current counter value.
  EXPECT_EQ(must(fs->effective_perms(a, "/d/x")), Perms{R});
  // Behind the counter's back the cached answer stands: a decision under the same counter value
  // does not read the grants again.
  raw().exec("DELETE FROM acl");
  // Another path for the same actor is still answered from the cache, which holds one entry per
  // actor, not per path.
  EXPECT_EQ(must(fs->effective_perms(a, "/d/y")), Perms{R});
  EXPECT_EQ(fs->acl->actor_count(), 1u);
  ASSERT_OK(fs->bump_acl_generation());
  // Once the counter moves, the grants are read again. None are left, so default allow gives all
  // three bits.
  EXPECT_EQ(must(fs->effective_perms(a, "/d/y")), Perms{R | W | P});
}

TEST_F(IdentityTest, RevokeIsSeenByAWarmSecondHandle) {
  const std::int64_t a = human("a");
  grant(a, "", R);
  grant(a, "/d", R | W);
  Fs second = open_handle();
  const WriteCtx ctx = ctx_of(a);
  // The second call is served from the second handle's cache. Only the counter bump by the first
  // handle makes it read again, after which just the "" read grant remains.
  ASSERT_OK(second.ensure_may_write_at(ctx, "write files", "/d/x"));
  ASSERT_OK(second.ensure_may_write_at(ctx, "write files", "/d/x"));  // from its cache
  ASSERT_TRUE(must(fs->meta->remove_acl(a, "/d")));
  ASSERT_OK(fs->bump_acl_generation());
  EXPECT_EQ(error_of(second.ensure_may_write_at(ctx, "write files", "/d/x")),
            "denied: actor " + std::to_string(a) +
                " may not write files at /d/x (effective permissions: read)");
}

TEST_F(IdentityTest, ConcurrentGrantChangesNeverLeaveAStaleCache) {
  const std::int64_t a = human("a");
  Fs first = open_handle();
  Fs second = open_handle();
  // pa and pb come from neighbouring entries of a four-way cycle, so in every round the two grants
  // differ and each changes from the previous round.
  const std::uint8_t choices[] = {0, R, R | W, W | P};
  for (int round = 0; round < 200; ++round) {
    const Perms pa{choices[round % 4]}, pb{choices[(round + 1) % 4]};
    // Each handle changes one grant and then decides on the other's path, so each caches under
    // whatever counter value it read while the other change is in flight.
    auto change = [&](Fs& h, const char* mine, Perms perms, const char* theirs) {
      ASSERT_OK(h.meta->set_acl(a, mine, perms, round, std::nullopt));
      ASSERT_OK(h.bump_acl_generation());
      ASSERT_OK(h.effective_perms(a, theirs));
    };
    std::thread t1([&] { change(first, "/a", pa, "/b/x"); });
    std::thread t2([&] { change(second, "/b", pb, "/a/x"); });
    t1.join();
    t2.join();
    // After both threads finish, each handle must answer both grants as just written. A decision
    // cached under a counter read mid-change would surface here as a stale value.
    for (Fs* h : {&first, &second}) {
      ASSERT_EQ(must(h->effective_perms(a, "/a/x")), pa) << "round " << round;
      ASSERT_EQ(must(h->effective_perms(a, "/b/x")), pb) << "round " << round;
    }
  }
}

TEST_F(IdentityTest, FailedBumpDropsThisHandlesCache) {
  const std::int64_t a = human("a");
  grant(a, "/d", R | W);
  EXPECT_EQ(must(fs->effective_perms(a, "/x")), Perms{R | W | P});
  // After a decision, the cache holds a generation.
  EXPECT_TRUE(fs->acl->generation());
  // The grant above already stored the counter, so moving it is an UPDATE, and this trigger aborts
  // it.
  raw().exec(
      "CREATE TRIGGER stuck BEFORE UPDATE ON config WHEN NEW.key = 'acl.generation' "
      "BEGIN SELECT RAISE(ABORT, 'counter is stuck'); END");
  // The setting and the counter move share one transaction, so the abort also rolls back the
  // default-deny change.
  Result<void> failed = fs->set_acl_default_deny(true);
  ASSERT_FALSE(failed.ok());
  // The change and the counter's move are one transaction: neither landed.
  EXPECT_EQ(config("acl.default_deny"), "<absent>");
  // On the failed bump the handle drops its cache rather than keep answers whose freshness it can
  // no longer tell; the next decision reads the grants again.
  EXPECT_FALSE(fs->acl->generation());
  EXPECT_EQ(must(fs->effective_perms(a, "/x")), Perms{R | W | P});
}

}  // namespace
}  // namespace vantrel
