// Access boundaries against a hostile actor, on SQLite and on PostgreSQL: a move or a checkout
// that would reach into a subtree the actor may not write, co-editing sidecars (which hold their
// document's text) reached through checked roads, actor ids that name nobody, and paths spelled
// with extra slashes meeting a bounded revert or the supersede pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/sidecar.h"
#include "core/host_file.h"
#include "core/log.h"
#include "identity/acl.h"
#include "maintenance/dump.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"

namespace vantrel {
namespace {

using coedit::CoeditDoc;
using engine_testing::bytes_of;
using engine_testing::EngineTest;
using engine_testing::must;
using engine_testing::StoreKind;

constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

std::string error_of(const auto& r) {
  return r.ok() ? "ok" : r.error().message();
}

template <class T>
Result<void> done(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

class Boundaries : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    admin = actor("admin");
    agent = actor("agent");
  }

  std::int64_t actor(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }

  void grant(std::int64_t who, const std::string& prefix, std::uint8_t bits) {
    ASSERT_OK(fs->grant(who, prefix, Perms{bits}, std::nullopt));
  }

  std::string text_of(const std::string& path) {
    Result<Bytes> body = fs->read(path);
    return body.ok() ? std::string(body->view()) : "<" + body.error().message() + ">";
  }

  std::string denied(std::int64_t who, std::string_view op, std::string_view path, Perms perms) {
    return acl::denied(who, op, path, perms).message();
  }

  // A branch off main's head whose one commit writes files (path, text) as admin over main's
  // tree; the workspace is back on main after.
  void branch_writing(const std::string& branch,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    ASSERT_OK(fs->create_branch(branch));
    ASSERT_OK(fs->checkout(branch));
    for (const auto& [path, text] : files)
      ASSERT_OK(fs->write_as(ctx(admin), path, bytes_of(text)));
    must(fs->commit("admin", branch));
    ASSERT_OK(fs->checkout("main"));
  }

  // A committed /priv/secret and /pub/x on main, branch "feat" changing only /pub/x, and the
  // agent granted everything at the root: the ground for a checkout that races a human.
  void checkout_race_ground() {
    ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
    ASSERT_OK(fs->set_trash_retention(3600));
    ASSERT_OK(fs->mkdir_p("/priv"));
    ASSERT_OK(fs->mkdir_p("/pub"));
    ASSERT_OK(fs->write_as(ctx(admin), "/priv/secret", bytes_of(kCommitted)));
    ASSERT_OK(fs->write_as(ctx(admin), "/pub/x", bytes_of("main\n")));
    must(fs->commit("admin", "main"));
    ASSERT_NO_FATAL_FAILURE(branch_writing("feat", {{"/pub/x", "feat\n"}}));  // only under /pub
    grant(agent, "/", R | W | P);
  }

  // A point on the checkout's road where the human acts; arm() sets the hooks.
  struct Stage {
    std::string what;
    std::function<void()> arm;
  };

  // Both optimistic attempts lose; `act` runs as the exclusive attempt begins.
  Stage beside_the_exclusive_attempt(std::function<void()> act) {
    return {"beside the exclusive attempt", [this, act = std::move(act)] {
              hooked->exclusive_begins = 0;
              hooked->txn_fault = [this](std::string_view op) -> Result<void> {
                if (op == "cas_ref" && hooked->exclusive_begins == 0)
                  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                               "lost to a writer");
                return {};
              };
              hooked->before_begin = [act](bool exclusive) {
                if (exclusive) act();
              };
            }};
  }

  // At each stage the agent's checkout of "feat" is refused over /priv/secret and leaves the
  // human's `edit`, main's /pub/x, HEAD and the trash as they were; `restore` resets between
  // stages.
  void checkout_refused_at_every_stage(const std::vector<Stage>& stages, bool& fired,
                                       const std::string& edit,
                                       const std::function<void()>& restore) {
    for (const Stage& stage : stages) {
      fired = false;
      stage.arm();
      const Result<void> r = fs->checkout_as(ctx(agent), "feat");
      hooked->on_get_ref = nullptr;
      hooked->txn_fault = nullptr;
      hooked->before_begin = nullptr;
      EXPECT_TRUE(fired) << stage.what;
      EXPECT_EQ(error_of(r), denied(agent, "check out a branch", "/priv/secret", Perms{R}))
          << stage.what;
      EXPECT_EQ(text_of("/priv/secret"), edit) << stage.what;
      EXPECT_EQ(text_of("/pub/x"), "main\n") << stage.what;
      EXPECT_EQ(must(fs->meta->get_ref("HEAD")), "ref:main") << stage.what;
      EXPECT_TRUE(must(fs->meta->list_trash()).empty()) << stage.what;
      ASSERT_OK(fs->write_as(ctx(admin), "/priv/secret", bytes_of(kCommitted)));
      ASSERT_NO_FATAL_FAILURE(restore());
    }
    EXPECT_GE(hooked->exclusive_begins, 1);
  }

  static constexpr std::string_view kCommitted = "committed\n";
  std::int64_t admin = 0;
  std::int64_t agent = 0;
};

// ---- Moves and checkouts reaching into a denied subtree -----------------------------------------

TEST_P(Boundaries, MovesAndCheckoutsNeedWriteWhereverTheyReach) {
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->mkdir_p("/a/secret/ok"));
  ASSERT_OK(fs->write_as(ctx(admin), "/a/secret/f", bytes_of("v1\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/a/secret/ok/x", bytes_of("x1\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/a/open", bytes_of("o1\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/top", bytes_of("t\n")));
  must(fs->commit("admin", "one"));
  ASSERT_OK(fs->create_branch("old"));  // /a/secret/f is v1 there
  ASSERT_OK(fs->write_as(ctx(admin), "/a/secret/f", bytes_of("v2\n")));
  must(fs->commit("admin", "two"));
  ASSERT_OK(fs->create_branch("side"));  // as main, then main moves outside the secret below
  ASSERT_OK(fs->write_as(ctx(admin), "/a/open", bytes_of("o2\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/a/secret/ok/x", bytes_of("x2\n")));
  must(fs->commit("admin", "three"));

  grant(agent, "/", R | W | P);
  grant(agent, "/a/secret", R);
  grant(agent, "/a/secret/ok", R | W);  // write again, deeper down
  grant(agent, "/d/secret", R);
  const Perms read{R};

  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"rename of an ancestor", [&] { return fs->rename_as(ctx(agent), "/a", "/b"); },
       denied(agent, "rename files from", "/a/secret", read)},
      {"rename of an ancestor spelled loosely",
       [&] { return fs->rename_as(ctx(agent), "//a//", "/b"); },
       denied(agent, "rename files from", "/a/secret", read)},
      {"rename onto an ancestor", [&] { return fs->rename_as(ctx(agent), "/top", "/d"); },
       denied(agent, "rename files to", "/d/secret", read)},
      {"checkout that rewrites a denied file", [&] { return fs->checkout_as(ctx(agent), "old"); },
       denied(agent, "check out a branch", "/a/secret/f", read)},
      {"checkout that erases an uncommitted edit",
       [&] {
         EXPECT_TRUE(fs->write_as(ctx(admin), "/a/secret/draft", bytes_of("unsaved\n")).ok());
         Result<void> r = fs->checkout_as(ctx(agent), "main");
         EXPECT_TRUE(fs->remove("/a/secret/draft").ok());
         return r;
       },
       denied(agent, "check out a branch", "/a/secret/draft", read)},
      {"checkout that changes only what the actor may write",
       [&] { return fs->checkout_as(ctx(agent), "side"); }, "ok"},
      {"rename of a file outside every denied subtree",
       [&] { return fs->rename_as(ctx(agent), "/top", "/top2"); }, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.run()), c.expected) << c.what;

  // Nothing refused moved or changed; the allowed checkout landed.
  EXPECT_EQ(text_of("/a/secret/f"), "v2\n");
  EXPECT_EQ(text_of("/a/open"), "o1\n");
  EXPECT_EQ(text_of("/a/secret/ok/x"), "x1\n");
  EXPECT_EQ(text_of("/top2"), "t\n");
  EXPECT_EQ(must(fs->meta->get_ref("HEAD")), "ref:side");
}

// A checkout replaces every hard-linked file, content equal or not (the target's paths are
// independent files): under a grant without write that is a change like any other.
TEST_P(Boundaries, ACheckoutThatReplacesAHardLinkedFileNeedsWriteThere) {
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->mkdir_p("/secret"));
  ASSERT_OK(fs->mkdir_p("/open"));
  ASSERT_OK(fs->write_as(ctx(admin), "/secret/f", bytes_of("same\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/open/alias", bytes_of("same\n")));
  must(fs->commit("admin", "two files"));
  ASSERT_OK(fs->create_branch("twin"));  // the same tree
  ASSERT_OK(fs->remove("/open/alias"));
  const Inode secret = must(fs->stat("/secret/f"));
  must(engine::vfs_link(*fs, secret.ino, must(fs->stat("/open")).ino, "alias"));
  grant(agent, "/", R | W | P);
  grant(agent, "/secret", R);

  EXPECT_EQ(error_of(fs->checkout_as(ctx(agent), "twin")),
            denied(agent, "check out a branch", "/secret/f", Perms{R}));
  EXPECT_EQ(must(fs->stat("/secret/f")).ino, secret.ino);
  EXPECT_EQ(must(fs->stat("/secret/f")).nlink, 2);
}

// A refusal never names what the actor may not read: it names the grant that hides it, as
// diff_as leaves such paths out.
TEST_P(Boundaries, ACheckoutRefusalNamesTheGrantOverAnUnreadablePath) {
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->mkdir_p("/secret/inner"));
  ASSERT_OK(fs->write_as(ctx(admin), "/secret/plan", bytes_of("p\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/secret/inner/old", bytes_of("o\n")));
  must(fs->commit("admin", "one"));
  ASSERT_NO_FATAL_FAILURE(branch_writing("merger", {{"/secret/inner/merger-acme", "m\n"}}));
  grant(agent, "/", R | W | P);
  grant(agent, "/secret", R);
  grant(agent, "/secret/inner", 0);

  // Reads not enforced: everything is readable, the path is named.
  EXPECT_EQ(error_of(fs->checkout_as(ctx(agent), "merger")),
            denied(agent, "check out a branch", "/secret/inner/merger-acme", Perms{}));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  EXPECT_TRUE(must(fs->diff_as(ctx(agent), "main", "merger")).empty());
  EXPECT_EQ(error_of(fs->checkout_as(ctx(agent), "merger")),
            denied(agent, "check out a branch", "/secret/inner", Perms{}));
  EXPECT_EQ(must(fs->meta->get_ref("HEAD")), "ref:main");
}

// A human writes a file the agent may only read while the agent's checkout runs. The checkout
// is judged by the plan each attempt applies, the exclusive one included: it is refused as when
// the write came first (the edit stays), never lands over the edit.
TEST_P(Boundaries, ACheckoutIsJudgedByThePlanItApplies) {
  ASSERT_NO_FATAL_FAILURE(checkout_race_ground());
  grant(agent, "/priv", R);

  const std::string edit = "the human's edit, not committed\n";
  bool fired = false;
  auto human_writes = [&] {
    if (fired) return;
    fired = true;
    EXPECT_TRUE(fs->write_as(ctx(admin), "/priv/secret", bytes_of(edit)).ok());
  };
  const std::vector<Stage> stages{
      // Right after an optimistic attempt reads HEAD, before it plans.
      {"beside an optimistic attempt",
       [&] {
         hooked->on_get_ref = [&](std::string_view name, const std::optional<std::string>&) {
           if (name == "HEAD") human_writes();
         };
       }},
  };
  ASSERT_NO_FATAL_FAILURE(checkout_refused_at_every_stage(stages, fired, edit, [] {}));

  // Both optimistic attempts lose; the write lands as the exclusive attempt's transaction begins,
  // after it planned over the file as committed. That plan leaves the file alone, and the edit
  // stays as a write made after the checkout: the checkout is judged by what it applies, which
  // touches nothing the agent may not write.
  fired = false;
  beside_the_exclusive_attempt(human_writes).arm();
  const Result<void> landed = fs->checkout_as(ctx(agent), "feat");
  hooked->txn_fault = nullptr;
  hooked->before_begin = nullptr;
  EXPECT_TRUE(fired);
  EXPECT_EQ(error_of(landed), "ok");
  EXPECT_EQ(text_of("/priv/secret"), edit);
  EXPECT_EQ(text_of("/pub/x"), "feat\n");
  EXPECT_TRUE(must(fs->meta->list_trash()).empty());
  ASSERT_OK(fs->checkout("main"));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/secret", bytes_of(kCommitted)));

  // With the file as committed the same checkout lands.
  ASSERT_OK(fs->checkout_as(ctx(agent), "feat"));
  EXPECT_EQ(text_of("/pub/x"), "feat\n");
  EXPECT_EQ(text_of("/priv/secret"), kCommitted);
}

// A human withdraws the agent's write at /priv (the call returns), then edits /priv/secret, both
// while the agent's checkout runs and before it lands. To discard the edit the checkout must come
// after it, hence after the withdrawal: it is refused as serially, at every point of the road,
// the exclusive attempt included, and the edit stays.
TEST_P(Boundaries, ACheckoutHonoursAWithdrawalCommittedBeforeItLands) {
  ASSERT_NO_FATAL_FAILURE(checkout_race_ground());

  // The human works through a handle of its own.
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::string edit = "the human's edit, not committed\n";
  bool fired = false;
  auto withdraw_then_edit = [&] {
    if (fired) return;
    fired = true;
    EXPECT_TRUE(human.grant(agent, "/priv", Perms{R}, admin).ok());
    EXPECT_TRUE(human.write_as(ctx(admin), "/priv/secret", bytes_of(edit)).ok());
  };
  const std::vector<Stage> stages{
      // Right after the first optimistic attempt reads HEAD, before it plans.
      {"before an optimistic attempt plans",
       [&] {
         hooked->on_get_ref = [&](std::string_view name, const std::optional<std::string>&) {
           if (name == "HEAD") withdraw_then_edit();
         };
       }},
      // After the first attempt planned (without the edit), before its transaction.
      {"before an optimistic attempt lands",
       [&] { hooked->before_begin = [&](bool) { withdraw_then_edit(); }; }},
      // Both optimistic attempts lose; both land as the exclusive attempt begins.
      beside_the_exclusive_attempt(withdraw_then_edit),
  };
  ASSERT_NO_FATAL_FAILURE(checkout_refused_at_every_stage(
      stages, fired, edit, [&] { ASSERT_TRUE(must(fs->revoke(agent, "/priv", admin))); }));
}

// The same withdrawal (write at /priv, propose kept) committed between a path call's checks and
// its transaction: the call acts as it would after the withdrawal. A routed edit is routed again
// (it proposes instead), a move, a removal or an acceptance is refused, and nothing changes at
// /priv.
TEST_P(Boundaries, PathCallsHonourAWithdrawalCommittedBeforeTheyAct) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  struct Case {
    std::string what;
    std::function<Result<std::optional<std::int64_t>>()> run;  // the suggestion made, if any
    std::string expected;                                      // "ok" or the refusal
    std::string after;                                         // /priv/f afterwards
  };
  auto routed = [](Result<RoutedEdit> r) -> Result<std::optional<std::int64_t>> {
    if (!r.ok()) return std::move(r).error();
    return r->suggestion_id;
  };
  const std::vector<Case> cases{
      {"write_or_propose",
       [&] { return routed(fs->write_or_propose(ctx(agent), "/priv/f", bytes_of("agent\n"), {})); },
       "ok", "before\n"},
      {"remove_or_propose",
       [&] { return routed(fs->remove_or_propose(ctx(agent), "/priv/f", {})); }, "ok", "before\n"},
      {"rename_as",
       [&]() -> Result<std::optional<std::int64_t>> {
         VANTREL_TRY(fs->rename_as(ctx(agent), "/priv/f", "/priv/g"));
         return std::optional<std::int64_t>();
       },
       denied(agent, "rename files from", "/priv/f", Perms{R | P}), "before\n"},
      {"remove_as",
       [&]() -> Result<std::optional<std::int64_t>> {
         VANTREL_TRY(fs->remove_as(ctx(agent), "/priv/f"));
         return std::optional<std::int64_t>();
       },
       denied(agent, "remove files", "/priv/f", Perms{R | P}), "before\n"},
      {"accept_suggestion",
       [&]() -> Result<std::optional<std::int64_t>> {
         VANTREL_TRY_ASSIGN(const std::int64_t id,
                            fs->suggest(ctx(admin), "/priv/f", bytes_of("proposed\n"), {}));
         VANTREL_TRY(fs->accept_suggestion(id, ctx(agent)));
         return std::optional<std::int64_t>();
       },
       denied(agent, "accept suggestions for", "/priv/f", Perms{R | P}), "before\n"},
  };
  ASSERT_OK(fs->mkdir_p("/priv"));
  for (const Case& c : cases) {
    ASSERT_OK(fs->write_as(ctx(admin), "/priv/f", bytes_of("before\n")));
    grant(agent, "/", R | W | P);
    bool fired = false;
    hooked->before_begin = [&](bool) {
      if (fired) return;
      fired = true;
      EXPECT_TRUE(human.grant(agent, "/priv", Perms{R | P}, admin).ok());
    };
    const Result<std::optional<std::int64_t>> r = c.run();
    hooked->before_begin = nullptr;
    EXPECT_TRUE(fired) << c.what;
    EXPECT_EQ(error_of(r), c.expected) << c.what;
    if (c.expected == "ok") {
      EXPECT_TRUE(r->has_value()) << c.what << ": proposed, not acted";
      if (r->has_value()) {
        EXPECT_EQ(must(fs->get_suggestion(**r))->path, "/priv/f") << c.what;
      }
    }
    EXPECT_EQ(text_of("/priv/f"), c.after) << c.what;
    EXPECT_EQ(fs->stat("/priv/g").error().kind(), ErrorKind::NotFound) << c.what;
    ASSERT_TRUE(must(fs->revoke(agent, "/priv", admin)));
  }
}

// Write at the root withdrawn (propose kept, or only read kept where proposing is the act) after a
// call's checks and before the transaction that acts: every call that checks grants is refused as
// if the withdrawal came first, with its own refusal, and nothing lands (no entry, ref, body, trash
// change, edit-operation row, suggestion, grant, policy, switch or live marker).
TEST_P(Boundaries, EveryCheckedCallHonoursAWithdrawalCommittedBeforeItActs) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::int64_t bot = actor("bot");
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->mkdir_p("/priv/gone-dir"));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/f", bytes_of("before\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/gone-file", bytes_of("trashed\n")));
  ASSERT_OK(fs->symlink("f", "/priv/gone-link"));
  ASSERT_OK(fs->write_as(ctx(bot, 7), "/priv/bot", bytes_of("kept\n")));
  ASSERT_OK(fs->write_as(ctx(bot, 7), "/priv/bot", bytes_of("kept\nbot line\n")));
  ASSERT_OK(fs->grant(bot, "/priv/bot", Perms{R | W | P}, admin));
  must(fs->commit("admin", "base"));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/f", bytes_of("uncommitted\n")));
  std::map<std::string, std::int64_t> trashed;
  for (const std::string name : {"gone-dir", "gone-file", "gone-link"}) {
    ASSERT_OK(fs->remove_trashing("/priv/" + name));
    for (const TrashEntry& e : must(fs->meta->list_trash()))
      if (e.path == "/priv/" + name) trashed[name] = e.id;
  }
  const std::string big_file = tmp.file("big");
  {
    std::ofstream out(big_file, std::ios::binary);
    out << std::string(3 << 20, 'x');
  }

  const Perms kept{R | P};
  const Perms read_only{R};
  auto whole = [&](std::string_view op) {
    return denied(agent, fmt("{} (it affects the whole workspace)", op), "/", kept);
  };
  auto routed = [&](std::string_view op) {
    return VantrelError::Denied(fmt("actor {} may not {} at /priv/f (effective permissions: {})",
                                    agent, op, read_only.to_string()))
        .message();
  };
  // What the calls below could change beside the tree, refs, trash and edit rows.
  auto others = [&] {
    std::string out = fmt("suggestions {}", must(fs->list_suggestions({}, {})).size());
    for (const AclGrant& g : must(fs->list_grants(bot)))
      out += fmt("; bot {} {}", g.path_prefix, g.perms.to_string());
    out += fmt("; policy {}", static_cast<int>(must(fs->write_policy_of(bot))));
    const AclSettings settings = must(fs->acl_settings());
    out += fmt("; deny {} reads {}", settings.default_deny, settings.enforce_reads);
    for (const LiveDoc& d : must(fs->live_paths()))
      out += fmt("; live {} by {}", d.path, d.actor_id);
    return out;
  };
  CoeditDoc proposal;
  ASSERT_OK(proposal.insert(ctx(agent), 0, "proposed "));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/doc.md", bytes_of("plan\n")));
  CoeditDoc flat;
  coedit::CoeditTreeDoc tree = must(coedit::CoeditTreeDoc::create("root"));
  const std::vector<coedit::TreeSpan> no_spans;
  std::int64_t proposed = 0;
  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    std::string expected;
    std::string absent;              // a path the call would have made
    std::function<void()> before{};  // runs before the grants are set up and the hook armed
    Perms held{R | W | P};           // the agent's grant at the root before the call
    Perms withdrawn{R | P};          // and the human's withdrawal
  };
  const std::vector<Case> cases{
      {"mkdir_as", [&] { return done(fs->mkdir_as(ctx(agent), "/priv/a/b")); },
       denied(agent, "create directories", "/priv/a/b", kept), "/priv/a"},
      {"symlink_as", [&] { return done(fs->symlink_as(ctx(agent), "f", "/priv/l")); },
       denied(agent, "create symlinks", "/priv/l", kept), "/priv/l"},
      {"write_reader_as",
       [&] {
         return engine::write_reader_as(*fs, ctx(agent), "/priv/big",
                                        must(HostFile::open_read(big_file)));
       },
       denied(agent, "write a file", "/priv/big", kept), "/priv/big"},
      {"restore_trash of a file",
       [&] { return done(fs->restore_trash(trashed["gone-file"], ctx(agent))); },
       denied(agent, "write a file", "/priv/gone-file", kept), "/priv/gone-file"},
      {"restore_trash of a directory",
       [&] { return done(fs->restore_trash(trashed["gone-dir"], ctx(agent))); },
       denied(agent, "create directories", "/priv/gone-dir", kept), "/priv/gone-dir"},
      {"restore_trash of a link",
       [&] { return done(fs->restore_trash(trashed["gone-link"], ctx(agent))); },
       denied(agent, "create symlinks", "/priv/gone-link", kept), "/priv/gone-link"},
      {"create_branch_as", [&] { return fs->create_branch_as(ctx(agent), "side"); },
       whole("create a branch"), ""},
      {"commit_as", [&] { return done(fs->commit_as(ctx(agent), "agent", "mine")); },
       whole("commit"), ""},
      {"revert_session_as across every path",
       [&] { return done(fs->revert_session_as(ctx(agent), bot, 7, std::nullopt)); },
       whole("revert a session across every path"), ""},
      {"revert_session_as under a prefix",
       [&] { return done(fs->revert_session_as(ctx(agent), bot, 7, "/priv")); },
       denied(agent, "revert edits under", "/priv", kept), ""},
      {"reject_suggestion", [&] { return fs->reject_suggestion(proposed, ctx(agent)); },
       denied(agent, "reject others' suggestions for", "/priv/f", kept), "",
       [&] { proposed = must(fs->suggest(ctx(admin), "/priv/f", bytes_of("p\n"), {})); }},
      {"checkpoint_coedit", [&] { return fs->checkpoint_coedit(ctx(agent), "/priv/doc.md", flat); },
       denied(agent, "check point a co-edited document to", "/priv/doc.md", kept), "",
       [&] {
         flat = must(fs->open_coedit(ctx(admin), "/priv/doc.md"));
         ASSERT_OK(flat.insert(ctx(agent), 0, "agent "));
       }},
      {"checkpoint_coedit_tree",
       [&] {
         return fs->checkpoint_coedit_tree(ctx(agent), "/priv/t.xml", tree, bytes_of("<r/>"),
                                           no_spans);
       },
       denied(agent, "check point a co-edited document to", "/priv/t.xml", kept), "/priv/t.xml"},
      {"suggest",
       [&] { return done(fs->suggest(ctx(agent), "/priv/f", bytes_of("mine\n"), {})); },
       denied(agent, "propose changes to", "/priv/f", read_only),
       "",
       {},
       Perms{R | W | P},
       read_only},
      {"suggest_delete",
       [&] { return done(fs->suggest_delete(ctx(agent), "/priv/f", {})); },
       denied(agent, "propose changes to", "/priv/f", read_only),
       "",
       {},
       Perms{R | W | P},
       read_only},
      {"suggest_coedit",
       [&] { return done(fs->suggest_coedit(ctx(agent), "/priv/doc.md", proposal, {})); },
       denied(agent, "propose changes to", "/priv/doc.md", read_only),
       "",
       {},
       Perms{R | W | P},
       read_only},
      {"write_or_propose, proposing",
       [&] { return done(fs->write_or_propose(ctx(agent), "/priv/f", bytes_of("mine\n"), {})); },
       routed("write or propose"),
       "",
       {},
       kept,
       read_only},
      {"remove_or_propose, proposing",
       [&] { return done(fs->remove_or_propose(ctx(agent), "/priv/f", {})); },
       routed("remove or propose removal"),
       "",
       {},
       kept,
       read_only},
      {"grant_as", [&] { return fs->grant_as(ctx(agent), bot, "/priv", Perms{R}); },
       denied(agent, "grant permissions at", "/priv", kept), ""},
      {"revoke_as", [&] { return done(fs->revoke_as(ctx(agent), bot, "/priv/bot")); },
       denied(agent, "revoke permissions at", "/priv/bot", kept), ""},
      {"set_write_policy_as",
       [&] { return fs->set_write_policy_as(ctx(agent), bot, WritePolicy::Propose); },
       whole("set a write policy"), ""},
      {"set_acl_default_deny_as", [&] { return fs->set_acl_default_deny_as(ctx(agent), true); },
       whole("change the ACL default"), ""},
      {"set_acl_enforce_reads_as", [&] { return fs->set_acl_enforce_reads_as(ctx(agent), true); },
       whole("change read enforcement"), ""},
      {"open_coedit", [&] { return done(fs->open_coedit(ctx(agent), "/priv/doc.md")); },
       denied(agent, "co-edit", "/priv/doc.md", kept), ""},
      {"open_coedit_tree",
       [&] { return done(fs->open_coedit_tree(ctx(agent), "/priv/u.xml", "root")); },
       denied(agent, "co-edit", "/priv/u.xml", kept), ""},
  };
  for (const Case& c : cases) {
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }
    grant(agent, "/", c.held.bits);
    const std::string beside = others();
    const auto refs = must(fs->meta->list_refs());
    const std::size_t trash = must(fs->meta->list_trash()).size();
    const std::string ops = raw().scalar("SELECT count(*) FROM edit_op");
    bool fired = false;
    hooked->before_begin = [&](bool) {
      if (fired) return;
      fired = true;
      EXPECT_TRUE(human.grant(agent, "/", c.withdrawn, admin).ok());
    };
    const Result<void> r = c.run();
    hooked->before_begin = nullptr;
    EXPECT_TRUE(fired) << c.what;
    EXPECT_EQ(error_of(r), c.expected) << c.what;
    if (!c.absent.empty()) {
      EXPECT_FALSE(fs->stat(c.absent).ok()) << c.what << ": " << c.absent << " was made";
    }
    EXPECT_EQ(must(fs->meta->list_refs()), refs) << c.what;
    EXPECT_EQ(must(fs->meta->list_trash()).size(), trash) << c.what;
    EXPECT_EQ(raw().scalar("SELECT count(*) FROM edit_op"), ops) << c.what;
    EXPECT_EQ(text_of("/priv/f"), "uncommitted\n") << c.what;
    EXPECT_EQ(text_of("/priv/bot"), "kept\nbot line\n") << c.what;
    EXPECT_EQ(text_of("/priv/doc.md"), "plan\n") << c.what;
    EXPECT_EQ(others(), beside) << c.what;
  }
  EXPECT_EQ(must(fs->get_suggestion(proposed))->status, SuggestionStatus::Pending);
}

// Checked transactions confirm the grant generation without holding its row, so they never wait
// for one another on it; a withdrawal still waits for those open and returns only once they have
// committed, so none of them lands after it on the grants it withdrew.
TEST_P(Boundaries, AWithdrawalWaitsForCheckedTransactionsWhichDoNotWaitForEachOther) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  grant(agent, "/", R | W | P);
  acl::Judged judged;
  judged.generation = must(fs->acl_generation());
  std::unique_ptr<MetaTxn> first = must(fs->meta->begin());
  ASSERT_OK(judged.confirm(*first));
  if (on_postgres()) {  // SQLite runs one transaction at a time anyway
    auto second = std::async(std::launch::async, [&]() -> Result<void> {
      VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, fs->meta->begin());
      acl::Judged same;
      same.generation = judged.generation;
      VANTREL_TRY(same.confirm(*txn));
      return txn->commit();
    });
    if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ASSERT_OK(first->rollback());
      FAIL() << "a checked transaction waited for another on the generation";
    }
    ASSERT_OK(second.get());
  }
  std::atomic<bool> committed{false};
  auto withdrawal = std::async(std::launch::async, [&] {
    EXPECT_TRUE(human.grant(agent, "/", Perms{R}, admin).ok());
    return committed.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  committed = true;
  ASSERT_OK(first->commit());
  EXPECT_TRUE(withdrawal.get()) << "the withdrawal returned before the checked transaction ended";
  EXPECT_EQ(must(fs->effective_perms(agent, "/")), Perms{R});
}

// Read withdrawn after a read's check and before the data is read (the first look-up, ref, marker
// or table read): every checked read is refused as if the withdrawal came first, and a filtered
// one answers as for an unreadable path.
TEST_P(Boundaries, EveryCheckedReadHonoursAWithdrawalCommittedBeforeItReads) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->mkdir_p("/priv"));
  ASSERT_OK(fs->write_as(ctx(admin), "/priv/f", bytes_of("secret\n")));
  ASSERT_OK(fs->symlink("f", "/priv/l"));
  must(fs->commit("admin", "base"));
  ASSERT_OK(fs->set_live_marker(ctx(admin), "/priv/f", false));
  ASSERT_OK(fs->set_acl_enforce_reads(true));

  const Perms none{};
  struct NoSink final : DumpSink {
    Result<void> write(std::string_view) override { return {}; }
    Result<void> flush() override { return {}; }
  } sink;
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"read_as", [&] { return error_of(fs->read_as(ctx(agent), "/priv/f")); },
       denied(agent, "read", "/priv/f", none)},
      {"read_range_as", [&] { return error_of(fs->read_range_as(ctx(agent), "/priv/f", 0, 3)); },
       denied(agent, "read", "/priv/f", none)},
      {"stat_as", [&] { return error_of(fs->stat_as(ctx(agent), "/priv/f")); },
       denied(agent, "stat", "/priv/f", none)},
      {"readlink_as", [&] { return error_of(fs->readlink_as(ctx(agent), "/priv/l")); },
       denied(agent, "read", "/priv/l", none)},
      {"ls_as", [&] { return error_of(fs->ls_as(ctx(agent), "/priv")); },
       denied(agent, "list", "/priv", none)},
      {"blame_as", [&] { return error_of(fs->blame_as(ctx(agent), "/priv/f")); },
       denied(agent, "read blame for", "/priv/f", none)},
      {"diff_file_as",
       [&] { return error_of(fs->diff_file_as(ctx(agent), "HEAD", "main", "/priv/f")); },
       denied(agent, "diff", "/priv/f", none)},
      {"load_coedit_as", [&] { return error_of(fs->load_coedit_as(ctx(agent), "/priv/f")); },
       denied(agent, "propose changes to", "/priv/f", none)},
      {"load_coedit_tree_as",
       [&] { return error_of(fs->load_coedit_tree_as(ctx(agent), "/priv/t.xml", "root")); },
       denied(agent, "co-edit", "/priv/t.xml", none)},
      {"load_coedit_tree_to_propose",
       [&] { return error_of(fs->load_coedit_tree_to_propose(ctx(agent), "/priv/t.xml", "root")); },
       denied(agent, "propose changes to", "/priv/t.xml", none)},
      {"dump_as", [&] { return error_of(fs->dump_as(ctx(agent), sink)); },
       denied(agent, "dump the metadata store (it affects the whole workspace)", "/", none)},
      {"live_doc_as",
       [&] {
         const auto marker = fs->live_doc_as(ctx(agent), "/priv/f");
         return marker.ok() && *marker ? "a marker" : error_of(marker);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    grant(agent, "/", R | W | P);
    bool fired = false;
    hooked->on_read = [&] {
      if (fired) return;
      fired = true;
      EXPECT_TRUE(human.grant(agent, "/", none, admin).ok());
    };
    const std::string r = c.run();
    hooked->on_read = nullptr;
    EXPECT_TRUE(fired) << c.what;
    EXPECT_EQ(r, c.expected) << c.what;
  }
}

// Grants of others keep changing while a checked read fetches a large body: the read stands on
// the grants as of its look-up, which no change interrupted, so it answers instead of deciding
// again until it gives up.
TEST_P(Boundaries, ACheckedReadOutlastsGrantChangesWhileItFetchesTheBody) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::int64_t other = actor("other");
  const Bytes body = engine_testing::pattern(4 << 20);
  ASSERT_OK(fs->mkdir_p("/pub"));
  ASSERT_OK(fs->write_as(ctx(admin), "/pub/f", body));
  grant(agent, "/", R);
  int changes = 0;
  faulty->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::Get && op != content::testing::Op::GetRange) return;
    EXPECT_TRUE(human.grant(other, "/elsewhere", Perms{changes++ % 2 == 0 ? R : W}, admin).ok());
  });
  for (const bool enforced : {false, true}) {
    ASSERT_OK(fs->set_acl_enforce_reads(enforced));
    const int before = changes;
    const Result<Bytes> whole = fs->read_as(ctx(agent), "/pub/f");
    EXPECT_EQ(error_of(whole), "ok") << enforced;
    EXPECT_TRUE(whole.ok() && *whole == body) << enforced;
    const Result<Bytes> part = fs->read_range_as(ctx(agent), "/pub/f", 1 << 20, 2 << 20);
    EXPECT_EQ(error_of(part), "ok") << enforced;
    EXPECT_EQ(part.ok() ? part->size() : 0, std::size_t{2} << 20) << enforced;
    EXPECT_GT(changes, before) << enforced;
  }
  faulty->set_hook(nullptr);
}

// Grant changes that decide nothing for the call keep landing between every check and the
// transaction (or read) that acts on it: an agent confined to /scratch grants and revokes another
// actor's write there, and the caller's own grant elsewhere changes. Every checked call lands (or
// answers) at once; it never decides again until it gives up.
TEST_P(Boundaries, EveryCheckedCallOutlastsGrantChangesItDoesNotRestOn) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::int64_t bot = actor("bot"), proposer = actor("proposer"), other = actor("other");
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  ASSERT_OK(fs->mkdir_p("/scratch"));
  ASSERT_OK(fs->mkdir_p("/work"));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/f", bytes_of("committed\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/doc.md", bytes_of("plan\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/gone", bytes_of("x\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/gone2", bytes_of("x\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/rv", bytes_of("kept\n")));
  ASSERT_OK(fs->write_as(ctx(other, 7), "/work/rv", bytes_of("kept\nreverted\n")));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/moved", bytes_of("y\n")));
  ASSERT_OK(fs->symlink("f", "/work/l"));
  must(fs->commit("admin", "base"));
  ASSERT_OK(fs->write_as(ctx(admin), "/work/f", bytes_of("now\n")));
  ASSERT_OK(fs->set_acl_default_deny(true));
  grant(agent, "/scratch", R | W | P);
  grant(bot, "/", R | W | P);
  grant(proposer, "/", R | P);
  std::int64_t proposed = 0;
  int changes = 0;
  // One change a time: the agent's grant or revoke of another actor, or bot's grant elsewhere.
  const auto change = [&] {
    Result<void> changed = ok();
    switch (changes++ % 3) {
      case 0:
        changed = human.grant_as(ctx(agent), other, "/scratch/K", Perms{W});
        break;
      case 1:
        changed = done(human.revoke_as(ctx(agent), other, "/scratch/K"));
        break;
      default:
        changed =
            human.grant(bot, "/elsewhere",
                        Perms{static_cast<std::uint8_t>(changes % 2 == 0 ? R : R | W)}, admin);
    }
    EXPECT_EQ(error_of(changed), "ok");
  };
  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    bool read = false;                // the changes land before each read, not each transaction
    std::function<void()> prepare{};  // runs before the changes start
  };
  const std::vector<Case> cases{
      {"write_as", [&] { return fs->write_as(ctx(bot), "/work/w", bytes_of("w\n")); }},
      {"write_or_propose, writing",
       [&] { return done(fs->write_or_propose(ctx(bot), "/work/deep/r", bytes_of("r\n"), {})); }},
      {"write_or_propose, proposing",
       [&] { return done(fs->write_or_propose(ctx(proposer), "/work/f", bytes_of("p\n"), {})); }},
      {"mkdir_as", [&] { return done(fs->mkdir_as(ctx(bot), "/work/a/b")); }},
      {"symlink_as", [&] { return done(fs->symlink_as(ctx(bot), "f", "/work/s")); }},
      {"rename_as", [&] { return fs->rename_as(ctx(bot), "/work/moved", "/work/moved2"); }},
      {"remove_as", [&] { return fs->remove_as(ctx(bot), "/work/gone"); }},
      {"suggest", [&] { return done(fs->suggest(ctx(proposer), "/work/f", bytes_of("s\n"), {})); }},
      {"accept_suggestion", [&] { return fs->accept_suggestion(proposed, ctx(bot)); }, false,
       [&] { proposed = must(fs->suggest(ctx(proposer), "/work/f", bytes_of("accepted\n"), {})); }},
      {"open_coedit", [&] { return done(fs->open_coedit(ctx(bot), "/work/doc.md")); }},
      {"grant_as", [&] { return fs->grant_as(ctx(bot), proposer, "/work/g", Perms{R}); }},
      {"commit_as", [&] { return done(fs->commit_as(ctx(bot), "bot", "mine")); }},
      {"create_branch_as", [&] { return fs->create_branch_as(ctx(bot), "side"); }},
      {"checkout_as", [&] { return fs->checkout_as(ctx(bot), "side"); }},
      {"remove_or_propose, removing",
       [&] { return done(fs->remove_or_propose(ctx(bot), "/work/gone2", {})); }},
      {"suggest_delete", [&] { return done(fs->suggest_delete(ctx(proposer), "/work/f", {})); }},
      {"reject_suggestion", [&] { return fs->reject_suggestion(proposed, ctx(bot)); }, false,
       [&] { proposed = must(fs->suggest(ctx(proposer), "/work/f", bytes_of("no\n"), {})); }},
      {"revert_session_as",
       [&] { return done(fs->revert_session_as(ctx(bot), other, 7, "/work")); }},
      {"set_write_policy_as",
       [&] { return fs->set_write_policy_as(ctx(bot), proposer, WritePolicy::Propose); }},
      {"read_as", [&] { return done(fs->read_as(ctx(bot), "/work/f")); }, true},
      {"stat_as", [&] { return done(fs->stat_as(ctx(bot), "/work/f")); }, true},
      {"readlink_as", [&] { return done(fs->readlink_as(ctx(bot), "/work/l")); }, true},
      {"ls_as", [&] { return done(fs->ls_as(ctx(bot), "/work")); }, true},
      {"blame_as", [&] { return done(fs->blame_as(ctx(bot), "/work/f")); }, true},
      {"diff_file_as", [&] { return done(fs->diff_file_as(ctx(bot), "HEAD", "main", "/work/f")); },
       true},
      {"load_coedit_as", [&] { return done(fs->load_coedit_as(ctx(proposer), "/work/doc.md")); },
       true},
  };
  for (const bool enforced : {false, true}) {
    ASSERT_OK(fs->set_acl_enforce_reads(enforced));
    for (const Case& c : cases) {
      if (!enforced && !c.read) continue;  // the switch decides only reads
      if (c.prepare) c.prepare();
      const int before = changes;
      if (c.read) {
        hooked->on_read = change;
      } else {
        hooked->before_begin = [&](bool) { change(); };
      }
      const Result<void> r = c.run();
      hooked->on_read = nullptr;
      hooked->before_begin = nullptr;
      EXPECT_EQ(error_of(r), "ok") << c.what << (enforced ? " (reads enforced)" : "");
      EXPECT_GT(changes, before) << c.what;
    }
  }
  EXPECT_EQ(text_of("/work/f"), "accepted\n");
  EXPECT_FALSE(fs->stat("/work/gone").ok());
  EXPECT_EQ(text_of("/work/rv"), "kept\n");
}

// A grant hands on only what its granter holds everywhere under the prefix: a granter denied a
// subtree (an empty grant) or holding less there cannot give another actor that subtree through
// a grant above it. A grant that asks only for what the granter holds below passes.
TEST_P(Boundaries, AGrantHandsOnNothingItsGranterIsDeniedBelowIt) {
  const std::int64_t granter = actor("granter");
  const std::int64_t grantee = actor("grantee");
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  must(fs->mkdir_p("/pub/locked"));
  must(fs->mkdir_p("/pub/ro"));
  ASSERT_OK(fs->write("/pub/locked/x", bytes_of("the granter's own secret\n")));
  grant(granter, "/pub", R | W);
  grant(granter, "/pub/locked", 0);
  grant(granter, "/pub/ro", R);
  const auto refusal = [&](std::string_view asked, std::string_view at, std::string_view below,
                           Perms holds) {
    return fmt(
        "denied: actor {} may not grant {} at {}: it holds only {} at {},                  "
        "and a grant cannot hand on a permission the granter does not have",
        granter, asked, at, holds.to_string(), below);
  };
  const struct {
    std::string prefix;
    std::uint8_t bits;
    std::string error;  // "ok" when the grant is stored
  } cases[] = {
      {"/pub", R | W, refusal("read+write", "/pub", "/pub/locked", Perms{})},
      {"/pub", R, refusal("read", "/pub", "/pub/locked", Perms{})},
      {"/pub/", W, refusal("write", "/pub/", "/pub/locked", Perms{})},
      {"/pub/ro", W,
       "denied: actor " + std::to_string(granter) +
           " may not grant permissions at at /pub/ro (effective permissions: read)"},
      // An empty grant hands nothing on: a granter may always deny.
      {"/pub", 0, "ok"},
      // Where the granter holds everything asked, all the way down.
      {"/pub/open", R | W, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + Perms{c.bits}.to_string());
    EXPECT_EQ(error_of(fs->grant_as(ctx(granter), grantee, c.prefix, Perms{c.bits})), c.error);
  }
  // Nothing the refusals asked for was stored: the grantee reaches neither the locked file nor
  // anything else under /pub but the open corner it was given.
  EXPECT_FALSE(fs->read_as(ctx(grantee), "/pub/locked/x").ok());
  EXPECT_FALSE(
      fs->write_or_propose(ctx(grantee), "/pub/locked/x", bytes_of("overwritten\n"), {}).ok());
  EXPECT_EQ(must(fs->read("/pub/locked/x")).view(), "the granter's own secret\n");
  ASSERT_OK(done(fs->write_or_propose(ctx(grantee), "/pub/open/y", bytes_of("y\n"), {})));
}

// The human moves the file a checked write looked up (or a directory above it) out of the
// agent's reach before the write's transaction: nothing the agent may not write changes.
TEST_P(Boundaries, ACheckedWriteNeverLandsInAFileMovedOutOfReach) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::string src = tmp.file("agent-bytes");
  std::ofstream(src) << "agent\n";
  grant(agent, "/", R);
  struct Case {
    std::string what;
    std::string moved;   // what the human moves from pub to priv right after the look-up
    std::string target;  // the file the agent writes, below pub
    std::function<Result<void>(const std::string& path)> run;
  };
  const std::vector<Case> cases{
      {"write_reader_as", "f", "f",
       [&](const std::string& path) {
         return engine::write_reader_as(*fs, ctx(agent), path, must(HostFile::open_read(src)));
       }},
      {"write_or_propose", "f", "f",
       [&](const std::string& path) {
         return done(fs->write_or_propose(ctx(agent), path, bytes_of("agent\n"), {}));
       }},
      {"write_reader_as below a moved directory", "sub", "sub/f",
       [&](const std::string& path) {
         return engine::write_reader_as(*fs, ctx(agent), path, must(HostFile::open_read(src)));
       }},
      {"write_or_propose below a moved directory", "sub", "sub/f",
       [&](const std::string& path) {
         return done(fs->write_or_propose(ctx(agent), path, bytes_of("agent\n"), {}));
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string pub = "/pub" + std::to_string(k), priv = "/priv" + std::to_string(k++);
    ASSERT_OK(fs->mkdir_p(pub + "/sub"));
    ASSERT_OK(fs->mkdir_p(priv));
    ASSERT_OK(fs->write_as(ctx(admin), pub + "/" + c.target, bytes_of("human\n")));
    grant(agent, pub, R | W | P);
    bool fired = false;
    hooked->on_lookup = [&](std::int64_t parent, std::string_view looked) {
      Result<std::optional<std::int64_t>> found = hooked->inner->lookup(parent, looked);
      if (!fired && looked == c.target.substr(c.target.rfind('/') + 1) && found.ok() && *found) {
        fired = true;
        EXPECT_TRUE(human.rename(pub + "/" + c.moved, priv + "/" + c.moved).ok());
      }
      return found;
    };
    const Result<void> r = c.run(pub + "/" + c.target);
    hooked->on_lookup = nullptr;
    EXPECT_TRUE(fired) << c.what;
    EXPECT_EQ(text_of(priv + "/" + c.target), "human\n") << c.what << ": " << error_of(r);
  }
}

// The same below a directory the human moves out of reach right after the call looks it up (or, for
// a revert, which finds the file by its inode, and an acceptance, right before the transaction that
// lands): no directory, link, reverted or accepted body or moved file lands in it, and nothing
// leaves it.
TEST_P(Boundaries, ACheckedChangeNeverLandsInADirectoryMovedOutOfReach) {
  const Fs human(hooked->inner, fs->content, fs->clock, std::make_shared<AclCache>(), kRootIno);
  const std::int64_t writer = actor("writer");
  grant(agent, "/", R);
  struct Case {
    std::string what;
    std::function<Result<void>(const std::string& pub)> run;
    std::string left;  // what stands in the moved directory afterwards
    bool at_begin = false;
    // Runs before the hook is armed (a suggestion for the reviewer to accept).
    std::function<void(const std::string& pub)> prepare{};
  };
  std::int64_t proposed = 0;
  const std::vector<Case> cases{
      {"mkdir_as",
       [&](const std::string& pub) { return done(fs->mkdir_as(ctx(agent), pub + "/sub/d")); }, "f"},
      {"symlink_as",
       [&](const std::string& pub) {
         return done(fs->symlink_as(ctx(agent), "/x", pub + "/sub/l"));
       },
       "f"},
      {"revert_session_as",
       [&](const std::string& pub) {
         return done(fs->revert_session_as(ctx(agent), writer, 7, std::string_view(pub)));
       },
       "f", true},
      {"remove_as",
       [&](const std::string& pub) { return fs->remove_as(ctx(agent), pub + "/sub/f"); }, "f"},
      {"remove_or_propose",
       [&](const std::string& pub) {
         return done(fs->remove_or_propose(ctx(agent), pub + "/sub/f", {}));
       },
       "f"},
      {"rename_as out of the moved directory",
       [&](const std::string& pub) {
         return fs->rename_as(ctx(agent), pub + "/sub/f", pub + "/g");
       },
       "f"},
      {"rename_as into the moved directory",
       [&](const std::string& pub) {
         return fs->rename_as(ctx(agent), pub + "/h", pub + "/sub/g");
       },
       "f"},
      // The reviewer may write only where the suggestion was made; the owner moves the directory
      // away right before the landing's transaction.
      {"accept_suggestion of a deletion",
       [&](const std::string&) { return fs->accept_suggestion(proposed, ctx(agent)); }, "f", true,
       [&](const std::string& pub) {
         proposed = must(fs->suggest_delete(ctx(writer), pub + "/sub/f", {}));
       }},
      {"accept_suggestion of a write",
       [&](const std::string&) { return fs->accept_suggestion(proposed, ctx(agent)); }, "f", true,
       [&](const std::string& pub) {
         proposed = must(fs->suggest(ctx(writer), pub + "/sub/f", bytes_of("proposed\n"), {}));
       }},
      {"accept_suggestion of a co-edit",
       [&](const std::string&) { return fs->accept_suggestion(proposed, ctx(agent)); }, "f", true,
       [&](const std::string& pub) {
         CoeditDoc doc = must(fs->open_coedit(ctx(writer), pub + "/sub/f"));
         ASSERT_OK(doc.insert(ctx(writer), 0, "proposed "));
         proposed = must(fs->suggest_coedit(ctx(writer), pub + "/sub/f", doc, {}));
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string pub = "/pubd" + std::to_string(k), priv = "/privd" + std::to_string(k++);
    ASSERT_OK(fs->mkdir_p(pub + "/sub"));
    ASSERT_OK(fs->mkdir_p(priv));
    ASSERT_OK(fs->write_as(ctx(writer, 7), pub + "/sub/f", bytes_of("kept\nwriter\n")));
    ASSERT_OK(fs->write_as(ctx(admin), pub + "/h", bytes_of("moved in\n")));  // a move's source
    grant(agent, pub, R | W | P);
    if (c.prepare) c.prepare(pub);
    bool fired = false;
    hooked->on_lookup = [&](std::int64_t parent, std::string_view looked) {
      Result<std::optional<std::int64_t>> found = hooked->inner->lookup(parent, looked);
      if (!fired && looked == "sub" && found.ok() && *found) {
        fired = true;
        EXPECT_TRUE(human.rename(pub + "/sub", priv + "/sub").ok());
      }
      return found;
    };
    if (c.at_begin) {
      hooked->on_lookup = nullptr;
      hooked->before_begin = [&](bool) {
        if (fired) return;
        fired = true;
        EXPECT_TRUE(human.rename(pub + "/sub", priv + "/sub").ok());
      };
    }
    const Result<void> r = c.run(pub);
    hooked->on_lookup = nullptr;
    hooked->before_begin = nullptr;
    EXPECT_TRUE(fired) << c.what;
    std::vector<std::string> names;
    for (const DirEntry& e : must(fs->ls(priv + "/sub")))
      names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{c.left}) << c.what << ": " << error_of(r);
    EXPECT_EQ(text_of(priv + "/sub/f"), "kept\nwriter\n") << c.what << ": " << error_of(r);
  }
}

// Another file takes the source's name right before the move's transaction: the move takes that
// file (it looks the name up again), and its row names the inode and body it moved.
TEST_P(Boundaries, AMoveRowNamesWhatTheMoveTook) {
  ASSERT_OK(fs->write_as(ctx(admin), "/a", bytes_of("first")));
  const Inode first = must(fs->stat("/a"));
  bool fired = false;
  hooked->before_begin = [&](bool) {
    if (fired) return;
    fired = true;
    EXPECT_TRUE(fs->remove("/a").ok());
    EXPECT_TRUE(fs->write_as(ctx(admin), "/a", bytes_of("second")).ok());
  };
  const Result<void> moved = fs->rename_as(ctx(agent), "/a", "/b");
  hooked->before_begin = nullptr;
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_TRUE(fired);
  const Inode there = must(fs->stat("/b"));
  EXPECT_NE(there.ino, first.ino);
  EXPECT_EQ(text_of("/b"), "second");
  EXPECT_EQ(raw().scalar("SELECT ino FROM edit_op WHERE op = 'rename'"), std::to_string(there.ino));
  EXPECT_EQ(raw().scalar("SELECT pre_hash FROM edit_op WHERE op = 'rename'"),
            there.content->to_hex());
}

// ---- Co-editing sidecars guarded by their documents --------------------------------------------

class Sidecars : public Boundaries {
 protected:
  void SetUp() override {
    Boundaries::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(fs->mkdir_p("/secret"));
    ASSERT_OK(fs->write_as(ctx(admin), doc, bytes_of("the plan\n")));
    CoeditDoc d = must(fs->open_coedit(ctx(admin), doc));
    ASSERT_OK(fs->checkpoint_coedit(ctx(admin), doc, d));
    grant(agent, "/", R | W | P);
    grant(agent, "/secret", 0);
  }

  // A sidecar whose digest is the file's but whose state holds other text.
  Bytes forged(std::string_view file_text, std::string_view evil) {
    CoeditDoc d;
    must(d.insert(ctx(agent), 0, evil));
    return Bytes(coedit::frame_sidecar(file_text, d.state_update()));
  }

  const std::string doc = "/secret/doc.md";
  const std::string side = coedit::coedit_sidecar_path(doc);
};

TEST_P(Sidecars, AForgedSidecarCannotBeWrittenNorLandIfPlanted) {
  const Perms none{};
  // Every checked road that writes the sidecar, or squats on its name, asks for write at the doc.
  EXPECT_EQ(error_of(fs->write_or_propose(ctx(agent), side, forged("the plan\n", "evil"), {})),
            fmt("denied: actor {} may not write or propose at {} (effective permissions: none)",
                agent, side));
  EXPECT_EQ(error_of(fs->remove_as(ctx(agent), side)), denied(agent, "remove files", doc, none));
  EXPECT_EQ(error_of(fs->mkdir_as(ctx(agent), coedit::coedit_tree_sidecar_path(doc) + "/x")),
            denied(agent, "create directories", doc, none));
  // The held file beside a sidecar (who sent what its state holds back) is the document's too.
  EXPECT_EQ(error_of(fs->mkdir_as(ctx(agent), coedit::coedit_held_path(side))),
            denied(agent, "create directories", doc, none));
  EXPECT_EQ(error_of(fs->rename_as(ctx(agent), side, "/mine")),
            denied(agent, "rename files from", doc, none));
  EXPECT_EQ(error_of(fs->rename_as(ctx(agent), "/.vantrel", "/mine")),
            denied(agent, "rename files from", doc, none));
  ASSERT_OK(fs->mkdir_p("/staged/ydoc"));
  ASSERT_OK(fs->write("/staged/ydoc/" + side.substr(side.rfind('/') + 1), bytes_of("x")));
  ASSERT_OK(fs->rename("/.vantrel", "/old"));
  EXPECT_EQ(error_of(fs->rename_as(ctx(agent), "/staged", "/.vantrel")),
            denied(agent, "rename files to", doc, none));
  ASSERT_OK(fs->rename("/old", "/.vantrel"));

  // One planted anyway (the digest matches the file, the text does not) is no sidecar: the
  // admin's next session starts from the file and lands the file's text, not the forged one.
  ASSERT_OK(fs->write(side, forged("the plan\n", "evil")));
  CoeditDoc d = must(fs->open_coedit(ctx(admin), doc));
  EXPECT_EQ(d.text(), "the plan\n");
  ASSERT_OK(fs->checkpoint_coedit(ctx(admin), doc, d));
  EXPECT_EQ(text_of(doc), "the plan\n");
}

// A branch that differs only in a document's sidecar would replace the document's co-editing
// state: checking it out needs write at the document, as writing the sidecar does.
TEST_P(Sidecars, ACheckoutThatChangesOnlyASidecarNeedsWriteAtItsDocument) {
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  must(fs->commit("admin", "doc"));
  ASSERT_OK(fs->create_branch("forged"));
  ASSERT_OK(fs->checkout("forged"));
  const Bytes evil = forged("the plan\n", "evil");
  ASSERT_OK(fs->write(side, evil));
  must(fs->commit("admin", "only the sidecar"));
  ASSERT_OK(fs->checkout("main"));
  const Bytes kept = must(fs->read(side));
  const Perms none{};

  EXPECT_EQ(error_of(fs->checkout_as(ctx(agent), "forged")),
            denied(agent, "check out a branch", doc, none));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  EXPECT_EQ(error_of(fs->checkout_as(ctx(agent), "forged")),
            denied(agent, "check out a branch", "/secret", none));
  EXPECT_EQ(must(fs->read(side)).view(), kept.view());

  grant(agent, "/secret", R | W);
  ASSERT_OK(fs->checkout_as(ctx(agent), "forged"));
  EXPECT_EQ(must(fs->read(side)).view(), evil.view());
}

// A sidecar of a document the agent may not write arrives right before the move's transaction,
// after the move's checks listed the sidecar directory: the move judges the directory it carries
// as its own transaction lists it, and is refused as when the sidecar was there first.
TEST_P(Sidecars, AMoveJudgesTheSidecarsItCarries) {
  const Bytes state = must(fs->read(side));
  const std::string name = side.substr(side.rfind('/') + 1);
  ASSERT_OK(fs->mkdir_p("/staged/ydoc"));
  const Perms none{};
  struct Case {
    std::string what;
    std::string from, to, arrives;  // arrives: where the sidecar is written meanwhile
    std::string expected;
  };
  const std::vector<Case> cases{
      {"the sidecar directory moved away", "/.vantrel", "/mine", side,
       denied(agent, "rename files from", doc, none)},
      {"a directory moved into its place", "/staged", "/.vantrel", "/staged/ydoc/" + name,
       denied(agent, "rename files to", doc, none)},
  };
  for (const Case& c : cases) {
    ASSERT_OK(fs->remove(side));
    if (c.to == "/.vantrel") ASSERT_OK(fs->rename("/.vantrel", "/parked"));
    bool fired = false;
    hooked->before_begin = [&](bool) {
      if (fired) return;
      fired = true;
      EXPECT_TRUE(fs->write(c.arrives, state).ok()) << c.what;
    };
    const Result<void> moved = fs->rename_as(ctx(agent), c.from, c.to);
    hooked->before_begin = nullptr;
    EXPECT_TRUE(fired) << c.what;
    EXPECT_EQ(error_of(moved), c.expected) << c.what;
    const Result<Bytes> kept = fs->read(c.arrives);
    ASSERT_TRUE(kept.ok()) << c.what << ": the sidecar moved";
    EXPECT_EQ(kept->view(), state.view()) << c.what;
    // Back as set up.
    if (c.to == "/.vantrel") {
      ASSERT_OK(fs->remove(c.arrives));
      ASSERT_OK(fs->rename("/parked", "/.vantrel"));
      ASSERT_OK(fs->write(side, state));
    }
  }
}

TEST_P(Sidecars, ASidecarIsReadAndListedOnlyByWhoMayReadItsDocument) {
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::string tree_side = coedit::coedit_tree_sidecar_path(doc);
  ASSERT_OK(fs->write(tree_side, bytes_of("tree state")));
  ASSERT_OK(fs->write(coedit::coedit_sidecar_path("/open.md"), bytes_of("open state")));
  const Perms none{};
  EXPECT_EQ(error_of(fs->read_as(ctx(agent), side)), denied(agent, "read", doc, none));
  EXPECT_EQ(error_of(fs->read_as(ctx(agent), "//.vantrel/ydoc//" + side.substr(15))),
            denied(agent, "read", doc, none));
  EXPECT_EQ(error_of(fs->read_as(ctx(agent), tree_side)), denied(agent, "read", doc, none));
  EXPECT_EQ(error_of(fs->stat_as(ctx(agent), side)), denied(agent, "stat", doc, none));
  EXPECT_TRUE(fs->read_as(ctx(agent), coedit::coedit_sidecar_path("/open.md")).ok());

  std::vector<std::string> listed;
  for (const DirEntry& e : must(fs->ls_as(ctx(agent), "/.vantrel/ydoc")))
    listed.push_back(e.name);
  EXPECT_EQ(listed, std::vector<std::string>{coedit::coedit_sidecar_path("/open.md").substr(15)});
  EXPECT_EQ(must(fs->ls_as(ctx(admin), "/.vantrel/ydoc")).size(), 3u);
}

// ---- No unregistered actor stored --------------------------------------------------------------

TEST_P(Boundaries, UnregisteredActorsAreRefusedBeforeAnythingIsWritten) {
  constexpr std::int64_t kNobody = 777;
  ASSERT_OK(fs->write_as(ctx(admin), "/f.md", bytes_of("kept\n")));
  const std::string ops = raw().scalar("SELECT count(*) FROM edit_op");
  CoeditDoc flat;
  coedit::CoeditTreeDoc tree = must(coedit::CoeditTreeDoc::create("root"));
  const std::vector<coedit::TreeSpan> no_spans;
  const std::vector<attribution::BlameRun> by_nobody{{kNobody, 0, 4}};
  const std::vector<attribution::BlameRun> by_admin{{admin, 0, 4}};

  struct Case {
    std::string road;
    std::function<std::string()> run;
    std::int64_t refused;
  };
  const std::vector<Case> cases{
      {"write_as", [&] { return error_of(fs->write_as(ctx(kNobody), "/f.md", bytes_of("x"))); },
       kNobody},
      {"write_as_blamed caller",
       [&] {
         return error_of(fs->write_as_blamed(ctx(kNobody), "/f.md", bytes_of("abcd"), by_admin));
       },
       kNobody},
      {"write_as_blamed span",
       [&] {
         return error_of(fs->write_as_blamed(ctx(admin), "/f.md", bytes_of("abcd"), by_nobody));
       },
       kNobody},
      {"open_coedit", [&] { return error_of(fs->open_coedit(ctx(kNobody), "/f.md")); }, kNobody},
      {"checkpoint_coedit",
       [&] { return error_of(fs->checkpoint_coedit(ctx(kNobody), "/f.md", flat)); }, kNobody},
      {"open_coedit_tree",
       [&] { return error_of(fs->open_coedit_tree(ctx(kNobody), "/t.xml", "root")); }, kNobody},
      {"checkpoint_coedit_tree",
       [&] {
         return error_of(
             fs->checkpoint_coedit_tree(ctx(kNobody), "/t.xml", tree, bytes_of("<r/>"), no_spans));
       },
       kNobody},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.run(), fmt("not found: actor {}", c.refused)) << c.road;
  EXPECT_EQ(text_of("/f.md"), "kept\n");
  EXPECT_FALSE(fs->stat("/t.xml").ok());
  EXPECT_EQ(raw().scalar("SELECT count(*) FROM edit_op"), ops);
  EXPECT_TRUE(must(fs->live_paths()).empty());

  // A document the workspace handed out takes no edit under such an actor either.
  CoeditDoc d = must(fs->open_coedit(ctx(admin), "/f.md"));
  EXPECT_EQ(error_of(d.insert(ctx(kNobody), 0, "forged ")), fmt("not found: actor {}", kNobody));
  EXPECT_EQ(d.text(), "kept\n");

  // One made in memory asks no one: at checkpoint its unknown stamps go to the checkpointing actor.
  CoeditDoc loose;
  ASSERT_OK(loose.insert(ctx(kNobody), 0, "forged\n"));
  log::ScopedCapture logs;
  ASSERT_OK(fs->checkpoint_coedit(ctx(admin), "/g.md", loose));
  EXPECT_EQ(text_of("/g.md"), "forged\n");
  for (const BlameRange& r : must(fs->blame("/g.md")))
    EXPECT_EQ(r.actor.id, admin);
  bool warned = false;
  for (const log::Event& e : logs.events())
    warned = warned ||
             (e.level == log::Level::Warn && e.message.find("not registered") != std::string::npos);
  EXPECT_TRUE(warned);
}

// ---- Spellings meeting a bounded revert and the supersede pass ---------------------------------

TEST_P(Boundaries, ABoundedRevertMatchesEverySpellingOfItsPrefix) {
  ASSERT_OK(fs->mkdir_p("/tenant-a"));
  ASSERT_OK(fs->mkdir_p("/tenant-abc"));
  std::int64_t session = 0;
  for (const std::string prefix : {"/tenant-a", "//tenant-a//"}) {
    for (const bool checked : {false, true}) {
      ++session;
      ASSERT_OK(fs->write_as(ctx(agent, session), "//tenant-a//x", bytes_of("b\n")));
      ASSERT_OK(fs->write_as(ctx(agent, session), "/tenant-a/y", bytes_of("b\n")));
      ASSERT_OK(fs->write_as(ctx(agent, session), "//tenant-abc/z", bytes_of("b\n")));
      const std::vector<std::string> changed =
          checked ? must(fs->revert_session_as(ctx(admin), agent, session, prefix))
                  : must(fs->revert_session(agent, session, prefix));
      EXPECT_EQ(changed, (std::vector<std::string>{"//tenant-a//x", "/tenant-a/y"}))
          << prefix << (checked ? " checked" : "");
      EXPECT_EQ(text_of("/tenant-a/x"), "");
      EXPECT_EQ(text_of("/tenant-abc/z"), "b\n");
    }
  }
}

TEST_P(Boundaries, TheSupersedePassMatchesEverySpellingOfThePath) {
  const std::int64_t proposer = actor("proposer");
  ASSERT_OK(fs->mkdir_p("/d"));
  for (const std::string written : {"/d/doc", "//d//doc"}) {
    ASSERT_OK(fs->write_as(ctx(admin), "/d/doc", bytes_of("base " + written)));
    ASSERT_OK(fs->write_as(ctx(admin), "/d/docx", bytes_of("base")));
    const std::int64_t plain = must(fs->suggest(ctx(proposer), "/d/doc", bytes_of("p"), {}));
    const std::int64_t loose = must(fs->suggest(ctx(proposer), "//d/doc", bytes_of("l"), {}));
    const std::int64_t other = must(fs->suggest(ctx(proposer), "/d/docx", bytes_of("o"), {}));
    ASSERT_OK(fs->write_as(ctx(admin), written, bytes_of("newer " + written)));
    EXPECT_EQ(must(fs->supersede_stale_byte_suggestions(written, std::nullopt)), 2u) << written;
    for (const std::int64_t id : {plain, loose})
      EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Superseded) << written;
    EXPECT_EQ(must(fs->get_suggestion(other))->status, SuggestionStatus::Pending) << written;
  }

  // The pass an acceptance runs does the same.
  ASSERT_OK(fs->write_as(ctx(admin), "/d/doc", bytes_of("base")));
  const std::int64_t accepted = must(fs->suggest(ctx(proposer), "/d/doc", bytes_of("a"), {}));
  const std::int64_t loose = must(fs->suggest(ctx(proposer), "//d/doc", bytes_of("l"), {}));
  ASSERT_OK(fs->accept_suggestion(accepted, ctx(admin)));
  EXPECT_EQ(must(fs->get_suggestion(loose))->status, SuggestionStatus::Superseded);
}

INSTANTIATE_TEST_SUITE_P(Stores, Boundaries,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         engine_testing::store_name);
INSTANTIATE_TEST_SUITE_P(Stores, Sidecars, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         engine_testing::store_name);

}  // namespace
}  // namespace vantrel
