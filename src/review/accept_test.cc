// Accepting suggestions and write-policy routing over a real SQLite file, with two actors and a
// content store that lets a test step in at a chosen moment of an acceptance (a concurrent write
// or a concurrent rejection), so each race is played the same way every run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/text.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"
#include "testing/review_test_util.h"

namespace vantrel {
namespace {

using content::testing::FaultStore;
using content::testing::Op;
using sqlite::testing::must;
using sqlite::testing::TempDir;

constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

std::string message_of(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// A manual clock that can run a step once, at its next reading.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::int64_t secs) : secs_(secs) {}
  std::int64_t now_secs() const override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(mu_);
      step = std::exchange(step_, nullptr);
    }
    if (step) step();
    return secs_.load();
  }
  void advance(std::int64_t secs) { secs_ += secs; }
  void arm(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mu_);
    step_ = std::move(step);
  }
  bool armed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return step_ != nullptr;
  }

 private:
  std::atomic<std::int64_t> secs_;
  mutable std::mutex mu_;
  mutable std::function<void()> step_;
};

class AcceptTest : public ::testing::TestWithParam<review_testing::Backend> {
 protected:
  void SetUp() override {
    if (!holder.open(GetParam(), tmp)) {
      GTEST_SKIP() << "VANTREL_TEST_PG_URL is unset (start scripts/services first)";
    }
    store = holder.store;
    fs = std::make_unique<Fs>(store, faulty, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    author = WriteCtx{human("author"), 11, std::nullopt};
    reviewer = WriteCtx{human("reviewer"), 22, std::nullopt};
  }
  void TearDown() override { faulty->set_hook(nullptr); }

  std::int64_t human(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }
  void grant(std::int64_t actor, const std::string& prefix, std::uint8_t bits) {
    ASSERT_OK(fs->meta->set_acl(actor, prefix, Perms{bits}, 1, std::nullopt));
    ASSERT_OK(fs->bump_acl_generation());
  }
  std::string text_at(const std::string& path) { return std::string(must(fs->read(path)).view()); }
  SuggestionStatus status_of(std::int64_t id) { return must(fs->get_suggestion(id))->status; }
  std::vector<Event> events() { return must(fs->meta->events_since(0, 10000)); }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const Event& e : events())
      out.push_back(e.kind);
    return out;
  }

  // Runs step once, at the first content-store call of op made after the proposed manifest of
  // suggestion id was read (so: inside that suggestion's acceptance, after its base check).
  void step_in(std::int64_t id, Op op, std::function<void()> step) {
    const Hash proposed = *Hash::from_hex(*must(fs->get_suggestion(id))->proposed_hash);
    auto armed = std::make_shared<std::atomic<int>>(0);
    faulty->set_hook([=](Op called, const Hash* hash) {
      if (armed->load() == 0 && called == Op::Get && hash != nullptr && *hash == proposed) {
        armed->store(1);
      }
      if (armed->load() == 1 && called == op) {
        armed->store(2);  // before the step, whose own store calls come back here
        step();
      }
    });
  }

  TempDir tmp;
  std::shared_ptr<FaultStore> faulty =
      std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
  std::shared_ptr<HookClock> clock = std::make_shared<HookClock>(1'700'000'000);
  review_testing::StoreHolder holder;
  std::shared_ptr<MetadataStore> store;
  std::unique_ptr<Fs> fs;
  WriteCtx author, reviewer;
};

TEST_P(AcceptTest, AcceptanceLandsForTheAuthorAndRetiresStaleSiblings) {
  ASSERT_OK(fs->write("/doc", bytes("one\ntwo\n")));
  const std::int64_t id = must(fs->suggest(author, "/doc", bytes("one\nTWO\n"), {}));
  const std::int64_t sibling = must(fs->suggest(reviewer, "/doc", bytes("x\n"), {}));
  const std::int64_t crdt = must(fs->record_suggestion(
      author, "/doc", Hash::of("sv").to_hex(), Hash::of("u").to_hex(), {}, SuggestionKind::Crdt));
  clock->advance(3);
  ASSERT_OK(fs->accept_suggestion(id, reviewer));

  EXPECT_EQ(text_at("/doc"), "one\nTWO\n");
  const Suggestion s = must(fs->get_suggestion(id)).value();
  EXPECT_EQ(s.status, SuggestionStatus::Accepted);
  EXPECT_EQ(s.resolved_by, reviewer.actor);
  EXPECT_EQ(s.resolved_ts, 1'700'000'003);
  // The landed line is the author's.
  bool author_wrote_line_two = false;
  for (const BlameRange& r : must(fs->blame("/doc"))) {
    if (r.line_start <= 2 && r.line_end >= 2) author_wrote_line_two = r.actor.id == author.actor;
  }
  EXPECT_TRUE(author_wrote_line_two);
  EXPECT_EQ(status_of(sibling), SuggestionStatus::Superseded);
  EXPECT_EQ(status_of(crdt), SuggestionStatus::Pending);

  const std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 5u);  // suggest x3, accept, supersede
  EXPECT_EQ(got[3].kind, "accept");
  EXPECT_EQ(got[3].actor_id, reviewer.actor);
  EXPECT_EQ(got[3].session_id, reviewer.session);
  EXPECT_EQ(got[3].detail, fmt("suggestion #{}", id));
  EXPECT_EQ(got[4].kind, "supersede");
  EXPECT_EQ(got[4].actor_id, reviewer.actor);  // the sibling's own author
  EXPECT_EQ(got[4].detail, fmt("suggestion #{}", sibling));
}

// The pending suggestions of the accepted path are found by place, however each was spelt, and
// only those: a suggestion at another place, even one a plain text match would take, stays.
TEST_P(AcceptTest, AcceptanceRetiresTheStaleSiblingsOfItsPlaceWhateverTheirSpelling) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/d/doc", bytes("one\n")));
  ASSERT_OK(fs->write("/d/doc2", bytes("two\n")));
  const std::int64_t id = must(fs->suggest(author, "/d/doc", bytes("ONE\n"), {}));
  std::vector<std::int64_t> same, other;
  for (const char* spelt : {"/d/doc", "//d/doc", "/d//doc/", "/d/doc/"})
    same.push_back(must(fs->suggest(reviewer, spelt, bytes("x\n"), {})));
  for (const char* spelt : {"/d/doc2", "//d/doc2", "/d"})
    other.push_back(must(fs->suggest(reviewer, spelt, bytes("y\n"), {})));
  ASSERT_OK(fs->accept_suggestion(id, reviewer));
  for (const std::int64_t s : same)
    EXPECT_EQ(status_of(s), SuggestionStatus::Superseded) << s;
  for (const std::int64_t s : other)
    EXPECT_EQ(status_of(s), SuggestionStatus::Pending) << s;
}

TEST_P(AcceptTest, RefusalsChangeNothing) {
  ASSERT_OK(fs->write("/f", bytes("base")));
  const std::int64_t pending = must(fs->suggest(author, "/f", bytes("p"), {}));
  const std::int64_t rejected = must(fs->suggest(author, "/f", bytes("r"), {}));
  ASSERT_OK(fs->reject_suggestion(rejected, author));
  const std::int64_t tree = must(fs->record_suggestion(
      author, "/f", Hash::of("sv").to_hex(), Hash::of("u").to_hex(), {}, SuggestionKind::CrdtTree));
  const std::int64_t crdt = must(fs->record_suggestion(
      author, "/f", Hash::of("sv").to_hex(), Hash::of("u").to_hex(), {}, SuggestionKind::Crdt));
  const std::size_t before = events().size();

  struct Case {
    std::int64_t id;
    WriteCtx who;
    std::string message;
  };
  const std::vector<Case> cases = {
      {999, reviewer, "not found: suggestion #999"},
      {rejected, reviewer, fmt("invalid argument: suggestion #{} is already rejected", rejected)},
      {pending, author,
       fmt("invalid argument: suggestion #{} cannot be accepted by its author (actor {}); "
           "acceptance requires a different reviewer",
           pending, author.actor)},
      {tree, reviewer,
       fmt("invalid argument: suggestion #{} is a tree-shaped co-edit proposal; vantrel cannot "
           "serialize a tree to bytes, so accept it with accept_coedit_tree_suggestion (which "
           "takes the host's body and spans, like checkpoint_coedit_tree does)",
           tree)},
      {pending, WriteCtx{4040, {}, {}}, "not found: actor 4040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(message_of(fs->accept_suggestion(c.id, c.who)), c.message);
  }
  // A co-editing proposal whose objects are gone fails before anything lands.
  EXPECT_EQ(fs->accept_suggestion(crdt, reviewer).error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(status_of(crdt), SuggestionStatus::Pending);

  // Without write the author meets the permission check first.
  ASSERT_OK(fs->set_acl_default_deny(true));
  grant(author.actor, "/", P);
  EXPECT_EQ(message_of(fs->accept_suggestion(pending, author)),
            fmt("denied: actor {} may not accept suggestions for at /f (effective permissions: "
                "propose); this actor is propose-only here \u2014 submit a suggestion for review "
                "instead",
                author.actor));
  EXPECT_EQ(text_at("/f"), "base");
  EXPECT_EQ(status_of(pending), SuggestionStatus::Pending);
  EXPECT_EQ(events().size(), before);
}

TEST_P(AcceptTest, ABaseThatMovedSupersedes) {
  ASSERT_OK(fs->write("/f", bytes("v1")));
  const std::int64_t id = must(fs->suggest(author, "/f", bytes("mine"), {}));
  ASSERT_OK(fs->write("/f", bytes("v2")));
  EXPECT_EQ(message_of(fs->accept_suggestion(id, reviewer)),
            fmt("conflict: suggestion #{}: /f changed since it was proposed; marked superseded "
                "\u2014 re-diff and re-suggest",
                id));
  EXPECT_EQ(text_at("/f"), "v2");
  EXPECT_EQ(status_of(id), SuggestionStatus::Superseded);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"suggest", "supersede"}));
}

TEST_P(AcceptTest, CreationsLandOnlyWhereNoContentIs) {
  const std::int64_t onto_absent = must(fs->suggest(author, "/a", bytes("A"), {}));
  ASSERT_OK(fs->accept_suggestion(onto_absent, reviewer));
  EXPECT_EQ(text_at("/a"), "A");

  const std::int64_t onto_empty = must(fs->suggest(author, "/e", bytes("E"), {}));
  ASSERT_OK(fs->write("/e", Bytes()));
  ASSERT_OK(fs->accept_suggestion(onto_empty, reviewer));
  EXPECT_EQ(text_at("/e"), "E");

  const std::int64_t overtaken = must(fs->suggest(author, "/o", bytes("O"), {}));
  ASSERT_OK(fs->write("/o", bytes("someone else")));
  EXPECT_EQ(fs->accept_suggestion(overtaken, reviewer).error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(text_at("/o"), "someone else");
}

TEST_P(AcceptTest, DeletionsRemoveAtTheirBaseOnly) {
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->write("/d", bytes("doomed")));
  const std::int64_t id = must(fs->suggest_delete(author, "/d", {}));
  ASSERT_OK(fs->accept_suggestion(id, reviewer));
  EXPECT_EQ(fs->stat("/d").error().kind(), ErrorKind::NotFound);
  const std::vector<TrashEntry> trash = must(fs->meta->list_trash());
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].actor_id, author.actor);
  EXPECT_EQ(trash[0].session_id, author.session);
  const std::vector<EditOp> ops = must(fs->meta->list_edit_ops(author.actor, std::nullopt));
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().op, "remove");

  // Gone already: superseded.
  ASSERT_OK(fs->write("/g", bytes("g")));
  const std::int64_t gone = must(fs->suggest_delete(author, "/g", {}));
  ASSERT_OK(fs->remove("/g"));
  EXPECT_EQ(fs->accept_suggestion(gone, reviewer).error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(status_of(gone), SuggestionStatus::Superseded);

  // Rewritten between the base check and the removal (the trash capture's time stamp is the
  // moment): the new body stays, the capture is dropped again, the suggestion is superseded.
  ASSERT_OK(fs->write("/r", bytes("r1")));
  const std::int64_t raced = must(fs->suggest_delete(author, "/r", {}));
  const std::size_t trashed = must(fs->meta->list_trash()).size();
  clock->arm([&] { ASSERT_OK(fs->write("/r", bytes("r2"))); });
  EXPECT_EQ(fs->accept_suggestion(raced, reviewer).error().kind(), ErrorKind::Conflict);
  EXPECT_FALSE(clock->armed());
  EXPECT_EQ(text_at("/r"), "r2");
  EXPECT_EQ(status_of(raced), SuggestionStatus::Superseded);
  EXPECT_EQ(must(fs->meta->list_trash()).size(), trashed);
}

TEST_P(AcceptTest, AcceptanceRacingAWriteSupersedesAndLosesNothing) {
  ASSERT_OK(fs->write("/f", bytes("base")));
  const std::int64_t id = must(fs->suggest(author, "/f", bytes("proposal"), {}));
  step_in(id, Op::Get, [&] { ASSERT_OK(fs->write("/f", bytes("concurrent"))); });
  EXPECT_EQ(fs->accept_suggestion(id, reviewer).error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(text_at("/f"), "concurrent");
  EXPECT_EQ(status_of(id), SuggestionStatus::Superseded);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"suggest", "supersede"}));
}

TEST_P(AcceptTest, AcceptanceRacingARejection) {
  ASSERT_OK(fs->write("/f", bytes("base")));
  const WriteCtx third{human("third"), std::nullopt, std::nullopt};

  // Rejected before the landing: nothing lands.
  const std::int64_t early = must(fs->suggest(author, "/f", bytes("early"), {}));
  step_in(early, Op::Get, [&] { ASSERT_OK(fs->reject_suggestion(early, third)); });
  EXPECT_EQ(message_of(fs->accept_suggestion(early, reviewer)),
            fmt("invalid argument: suggestion #{} is already rejected", early));
  EXPECT_EQ(text_at("/f"), "base");

  // Rejected after the status re-read, while the body is being stored: the landing's transaction
  // finds the row resolved and rolls back, so nothing lands.
  const std::int64_t late = must(fs->suggest(author, "/f", bytes("late"), {}));
  step_in(late, Op::Put, [&] { ASSERT_OK(fs->reject_suggestion(late, third)); });
  EXPECT_EQ(message_of(fs->accept_suggestion(late, reviewer)),
            fmt("invalid argument: suggestion #{} is already rejected", late));
  EXPECT_EQ(text_at("/f"), "base");
  const Suggestion s = must(fs->get_suggestion(late)).value();
  EXPECT_EQ(s.status, SuggestionStatus::Rejected);
  EXPECT_EQ(s.resolved_by, third.actor);
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"suggest", "reject", "suggest", "reject"}));  // no accept
}

// A second acceptance of the same suggestion runs to its end while the first one is storing the
// body: the first one's landing then finds the row accepted and rolls back. Played for a
// change, a creation and a deletion (whose removal the trash capture's time stamp opens).
TEST_P(AcceptTest, AcceptanceOvertakenByAnotherAcceptanceLandsOnce) {
  ASSERT_OK(fs->set_trash_retention(3600));
  const WriteCtx third{human("third"), 33, std::nullopt};
  struct Case {
    std::string path;
    std::optional<std::string> base;      // none: no file
    std::optional<std::string> proposal;  // none: a deletion
  };
  const std::vector<Case> cases = {{"/change", "base", "proposal"},
                                   {"/create", std::nullopt, "created"},
                                   {"/delete", "doomed", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.base) ASSERT_OK(fs->write(c.path, bytes(*c.base)));
    const std::int64_t id = c.proposal ? must(fs->suggest(author, c.path, bytes(*c.proposal), {}))
                                       : must(fs->suggest_delete(author, c.path, {}));
    const std::size_t trashed = must(fs->meta->list_trash()).size();
    const std::size_t seen = events().size();
    auto overtake = [&] { ASSERT_OK(fs->accept_suggestion(id, third)); };
    if (c.proposal) {
      step_in(id, Op::Put, overtake);
    } else {
      clock->arm(overtake);
    }
    EXPECT_EQ(message_of(fs->accept_suggestion(id, reviewer)),
              fmt("invalid argument: suggestion #{} is already accepted", id));
    faulty->set_hook(nullptr);
    EXPECT_FALSE(clock->armed());

    const Suggestion s = must(fs->get_suggestion(id)).value();
    EXPECT_EQ(s.status, SuggestionStatus::Accepted);
    EXPECT_EQ(s.resolved_by, third.actor);
    if (c.proposal) {
      EXPECT_EQ(text_at(c.path), *c.proposal);
    } else {
      EXPECT_EQ(fs->stat(c.path).error().kind(), ErrorKind::NotFound);
      // The winner's capture stays; the loser's is dropped again.
      EXPECT_EQ(must(fs->meta->list_trash()).size(), trashed + 1);
    }
    const std::vector<Event> got = events();
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().kind, "accept");
    EXPECT_EQ(got.back().actor_id, third.actor);
  }
}

// Two reviewers on handles of their own (separate connections, as two processes have) accept
// one suggestion at the same moment, again and again: one lands it, the other is told it is
// already accepted, and the feed holds one "accept" and no "supersede".
TEST_P(AcceptTest, ConcurrentAcceptancesHaveOneWinner) {
  const Fs other(holder.open_again(), faulty, clock, std::make_shared<AclCache>(), kRootIno);
  const WriteCtx third{human("third"), 33, std::nullopt};
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    const std::string path = fmt("/race{}", trial);
    const std::string proposal = fmt("proposal {}", trial);
    ASSERT_OK(fs->write(path, bytes("base")));
    const std::int64_t id = must(fs->suggest(author, path, bytes(proposal), {}));
    const std::size_t seen = events().size();

    std::atomic<int> ready{0};
    auto accept = [&](const Fs& handle, const WriteCtx& who) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      return handle.accept_suggestion(id, who);
    };
    Result<void> mine = ok();
    std::thread rival([&] { mine = accept(*fs, reviewer); });
    const Result<void> theirs = accept(other, third);
    rival.join();

    ASSERT_NE(mine.ok(), theirs.ok()) << message_of(mine) << " / " << message_of(theirs);
    const Result<void>& lost = mine.ok() ? theirs : mine;
    EXPECT_EQ(message_of(lost), fmt("invalid argument: suggestion #{} is already accepted", id));
    const Suggestion s = must(fs->get_suggestion(id)).value();
    EXPECT_EQ(s.status, SuggestionStatus::Accepted);
    EXPECT_EQ(s.resolved_by, mine.ok() ? reviewer.actor : third.actor);
    EXPECT_EQ(text_at(path), proposal);
    const std::vector<Event> got = events();
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().kind, "accept");
  }
}

// The backend asks twice to retry the acceptance's transaction at its commit (a busy database, a
// serialization failure): the whole acceptance runs again and lands once, for a change and for
// the deletion of every kind of entry.
TEST_P(AcceptTest, AcceptanceRetriedWhenTheBackendAsks) {
  ASSERT_OK(fs->set_trash_retention(3600));
  auto hooked = std::make_shared<engine_testing::HookedStore>(store);
  const Fs retried(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs->write("/change", bytes("base")));
  ASSERT_OK(fs->write("/file", bytes("doomed")));
  ASSERT_OK(fs->mkdir_p("/dir"));
  must(fs->symlink("/file", "/link"));
  struct Case {
    std::string path;
    std::optional<std::string> proposal;  // none: a deletion
  };
  const std::vector<Case> cases = {{"/change", "proposal"},
                                   {"/file", std::nullopt},
                                   {"/dir", std::nullopt},
                                   {"/link", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::int64_t id = c.proposal ? must(fs->suggest(author, c.path, bytes(*c.proposal), {}))
                                       : must(fs->suggest_delete(author, c.path, {}));
    const std::size_t trashed = must(fs->meta->list_trash()).size();
    const std::size_t seen = events().size();
    // Counts the commits of the transactions that resolve a suggestion: the acceptance's own.
    int failures = 0;
    bool resolving = false;
    hooked->txn_fault = [&](std::string_view op) -> Result<void> {
      if (op == "resolve_suggestion") resolving = true;
      if (op != "commit" || !std::exchange(resolving, false) || failures == 2) return {};
      ++failures;
      return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                   "database is locked");
    };
    ASSERT_OK(retried.accept_suggestion(id, reviewer));
    hooked->txn_fault = nullptr;
    EXPECT_EQ(failures, 2);

    const Suggestion s = must(fs->get_suggestion(id)).value();
    EXPECT_EQ(s.status, SuggestionStatus::Accepted);
    EXPECT_EQ(s.resolved_by, reviewer.actor);
    if (c.proposal) {
      EXPECT_EQ(text_at(c.path), *c.proposal);
    } else {
      EXPECT_EQ(fs->stat(c.path).error().kind(), ErrorKind::NotFound);
    }
    // One capture for a deletion, however many attempts it took.
    EXPECT_EQ(must(fs->meta->list_trash()).size(), trashed + (c.proposal ? 0 : 1));
    const std::vector<Event> got = events();
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().kind, "accept");
  }
}

// ---- Write-policy routing ----------------------------------------------------------------------

TEST_P(AcceptTest, RoutingWritesProposesOrRefuses) {
  ASSERT_OK(fs->set_write_policy(author.actor, WritePolicy::Propose));
  const RoutedEdit direct = must(fs->write_or_propose(reviewer, "/a/b/c.txt", bytes("w"), "s"));
  EXPECT_TRUE(direct.wrote());
  EXPECT_EQ(text_at("/a/b/c.txt"), "w");
  const RoutedEdit queued = must(fs->write_or_propose(author, "/a/b/c.txt", bytes("p"), "why"));
  ASSERT_FALSE(queued.wrote());
  const Suggestion s = must(fs->get_suggestion(*queued.suggestion_id)).value();
  EXPECT_EQ(s.summary, std::optional<std::string>("why"));
  EXPECT_EQ(s.base_hash, must(fs->current_content_hex("/a/b/c.txt")));
  EXPECT_EQ(text_at("/a/b/c.txt"), "w");

  const RoutedEdit removal = must(fs->remove_or_propose(author, "/a/b/c.txt", std::nullopt));
  EXPECT_FALSE(removal.wrote());
  EXPECT_EQ(must(fs->get_suggestion(*removal.suggestion_id))->proposed_hash, std::nullopt);
  EXPECT_EQ(fs->remove_or_propose(author, "/missing", std::nullopt).error().kind(),
            ErrorKind::NotFound);
  EXPECT_TRUE(must(fs->remove_or_propose(reviewer, "/a/b/c.txt", std::nullopt)).wrote());
  EXPECT_EQ(fs->stat("/a/b/c.txt").error().kind(), ErrorKind::NotFound);

  ASSERT_OK(fs->write("/file", bytes("f")));
  EXPECT_EQ(fs->write_or_propose(reviewer, "/file/x", bytes("x"), {}).error().kind(),
            ErrorKind::NotADirectory);

  ASSERT_OK(fs->set_acl_default_deny(true));
  EXPECT_EQ(fs->write_or_propose(reviewer, "/z", bytes("z"), {}).error().message(),
            fmt("denied: actor {} may not write or propose at /z (effective permissions: none)",
                reviewer.actor));
  EXPECT_EQ(fs->remove_or_propose(reviewer, "/z", {}).error().message(),
            fmt("denied: actor {} may not remove or propose removal at /z (effective "
                "permissions: none)",
                reviewer.actor));
  grant(reviewer.actor, "/", R | W | P);
  EXPECT_TRUE(must(fs->write_or_propose(reviewer, "/z", bytes("z"), {})).wrote());
}

// A direct write's missing parents come into being with the file or not at all: a write that
// fails, wherever it fails, leaves no directory behind, and a trailing slash is no directory.
TEST_P(AcceptTest, RoutedWriteThatFailsLeavesNoDirectory) {
  auto hooked = std::make_shared<engine_testing::HookedStore>(store);
  const Fs routed(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs->write("/file", bytes("f")));
  ASSERT_OK(fs->mkdir_p("/dir"));
  auto names = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const DirEntry& e : must(fs->ls(dir)))
      out.push_back(e.name);
    return out;
  };
  const std::vector<std::string> root_before = names("/");

  struct Case {
    std::string what;
    std::string path;
    std::function<void()> arrange;
    ErrorKind error;
  };
  const std::vector<Case> cases{
      {"refused by the quota", "/q/a/b.txt",
       [&] { ASSERT_OK(fs->meta->set_config(engine::kQuotaBytesKey, "1")); }, ErrorKind::TooLarge},
      {"failing in its transaction", "/t/a/b.txt",
       [&] {
         hooked->txn_fault = [](std::string_view op) -> Result<void> {
           if (op != "append_edit_op") return {};
           return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "disk I/O");
         };
       },
       ErrorKind::Backend},
      {"below a file", "/file/a/b.txt", [] {}, ErrorKind::NotADirectory},
      {"onto a directory", "/dir/", [] {}, ErrorKind::IsADirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const Result<RoutedEdit> r = routed.write_or_propose(reviewer, c.path, bytes("body"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.error) << r.error().message();
    hooked->txn_fault = nullptr;
    ASSERT_OK(fs->meta->set_config(engine::kQuotaBytesKey, ""));  // no limit
    EXPECT_EQ(names("/"), root_before);
    EXPECT_TRUE(names("/dir").empty());
  }

  // A trailing slash names the file as any write road reads it: /pub is made, /pub/f is the file.
  EXPECT_TRUE(must(routed.write_or_propose(reviewer, "/pub/f/", bytes("pub"), {})).wrote());
  EXPECT_EQ(text_at("/pub/f"), "pub");
  EXPECT_EQ(must(fs->stat("/pub/f")).kind, InodeKind::File);
}

// Another writer makes the parents between the routed write's look-up and its transaction: the
// write adopts them and lands in them.
TEST_P(AcceptTest, RoutedWriteAdoptsParentsMadeMeanwhile) {
  auto hooked = std::make_shared<engine_testing::HookedStore>(store);
  const Fs routed(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  std::int64_t made = 0;
  hooked->on_lookup = [&](std::int64_t parent, std::string_view name) {
    Result<std::optional<std::int64_t>> seen = store->lookup(parent, name);
    if (made == 0 && name == "p") made = must(fs->mkdir_p("/p/q"));  // after the look-up
    return seen;
  };
  EXPECT_TRUE(must(routed.write_or_propose(reviewer, "/p/q/a", bytes("a"), {})).wrote());
  hooked->on_lookup = nullptr;
  EXPECT_EQ(text_at("/p/q/a"), "a");
  EXPECT_EQ(must(fs->stat("/p/q")).ino, made);
}

INSTANTIATE_TEST_SUITE_P(Stores, AcceptTest,
                         ::testing::Values(review_testing::Backend::Sqlite,
                                           review_testing::Backend::Postgres),
                         review_testing::backend_name);

}  // namespace
}  // namespace vantrel
