// The review queue, the feed's engine writer, presence and live markers over a real SQLite file
// with two actors (an author and a reviewer) and a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/text.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"
#include "testing/review_test_util.h"

namespace vantrel {
namespace {

using sqlite::testing::must;
using sqlite::testing::TempDir;

// Single-bit masks from Perms, passed to grant() below; W alone carries no read permission, and
// several tests depend on that to hide paths from an actor who may still write them.
constexpr std::uint8_t R = Perms::kRead, W = Perms::kWrite, P = Perms::kPropose;

// Copies the view into an owned Bytes, so test literals can be handed to write and suggest.
Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// Returns the error of a result expected to fail. If the result is unexpectedly ok, it records a
// failed expectation and returns a placeholder Metadata error rather than calling error() on a
// success, so the caller's message or kind comparison fails visibly too.
template <class T>
VantrelError failure(const Result<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? VantrelError::Metadata("unexpected success") : r.error();
}

// Each test runs once per backend named in the instantiation at the end of the file.
class ReviewTest : public ::testing::TestWithParam<review_testing::Backend> {
 protected:
  void SetUp() override {
    // A backend that cannot be opened skips the test instead of failing it, so the Postgres run
    // needs its service and URL while the SQLite run always proceeds.
    if (!holder.open(GetParam(), tmp)) {
      GTEST_SKIP() << "VANTREL_TEST_PG_URL is unset (start scripts/services first)";
    }
    store = holder.store;
    // Each fixture gets a fresh AclCache and the in-memory content store. The engine must be
    // init()ed before actors are created, because human() goes through it.
    fs = std::make_unique<Fs>(store, content, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    // Sessions 11 and 22 are distinct on purpose, so assertions on session_id show whose context a
    // suggestion or event was recorded under.
    author = WriteCtx{human("author"), 11, std::nullopt};
    reviewer = WriteCtx{human("reviewer"), 22, std::nullopt};
  }

  // Registers an actor with the given display name and returns its id; presence rows report that
  // name.
  std::int64_t human(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }

  void grant(std::int64_t actor, const std::string& prefix, std::uint8_t bits) {
    // The ACL row is written straight through the metadata store. The generation is bumped
    // afterwards so that views taken through the engine pick up the new row instead of a cached
    // one.
    ASSERT_OK(fs->meta->set_acl(actor, prefix, Perms{bits}, 1, std::nullopt));
    ASSERT_OK(fs->bump_acl_generation());
  }

  // value() throws when the path has no content hash. Callers use this only on files with a body,
  // to get the expected base hash.
  std::string hex_of(const std::string& path) {
    return must(fs->current_content_hex(path)).value();
  }
  std::string text_at(const std::string& path) { return std::string(must(fs->read(path)).view()); }
  Suggestion row(std::int64_t id) { return must(fs->get_suggestion(id)).value(); }
  // Reads from seq 0 with a cap of 10000, which is well above what any test using this helper
  // appends.
  std::vector<Event> events() { return must(fs->meta->events_since(0, 10000)); }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const Event& e : events())
      out.push_back(e.kind);
    return out;
  }

  // The directory is declared before holder, because holder.open puts the SQLite file in it.
  // Members are destroyed in reverse, so the engine and store go before the directory.
  TempDir tmp;
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  // Only advance() moves this clock, so every timestamp asserted below is 1'700'000'000 plus the
  // advances made so far.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  review_testing::StoreHolder holder;
  std::shared_ptr<MetadataStore> store;
  std::unique_ptr<Fs> fs;
  WriteCtx author, reviewer;
};

// ---- Proposing and reading ---------------------------------------------------------------------

TEST_P(ReviewTest, SuggestRecordsBasesProposalsAndOneEventEach) {
  ASSERT_OK(fs->write("/doc.md", bytes("one\n")));
  ASSERT_OK(fs->write("/empty", Bytes()));
  ASSERT_OK(fs->mkdir_p("/dir"));

  const std::int64_t edit = must(fs->suggest(author, "/doc.md", bytes("two\n"), "reword"));
  // "/new.md" does not exist, so this is a creation and records no base.
  const std::int64_t create = must(fs->suggest(author, "/new.md", bytes("x"), std::nullopt));
  const std::int64_t blank = must(fs->suggest(author, "/doc.md", Bytes(), std::nullopt));
  // A directory has no content of its own, so a proposal over it records no base hash either.
  const std::int64_t on_dir = must(fs->suggest(author, "/dir", bytes("d"), std::nullopt));
  // An empty file carries no content hash, so deleting it records neither a base nor a proposal.
  const std::int64_t drop_empty = must(fs->suggest_delete(author, "/empty", std::nullopt));

  const Suggestion s = row(edit);
  // The base is the file's content hash at proposal time, taken before any later write can move
  // it.
  EXPECT_EQ(s.base_hash, hex_of("/doc.md"));
  // The proposed body is stored as content, and its hash resolves back to the exact bytes
  // suggested.
  EXPECT_EQ(std::string(must(fs->content_bytes(*Hash::from_hex(*s.proposed_hash))).view()),
            "two\n");
  EXPECT_EQ(s.actor_id, author.actor);
  EXPECT_EQ(s.session_id, author.session);
  EXPECT_EQ(s.branch, std::optional<std::string>("main"));
  EXPECT_EQ(s.summary, std::optional<std::string>("reword"));
  EXPECT_EQ(s.status, SuggestionStatus::Pending);
  // No advance has happened yet, so the creation time is the clock's starting second.
  EXPECT_EQ(s.created_ts, 1'700'000'000);
  EXPECT_EQ(s.kind, SuggestionKind::Bytes);

  EXPECT_EQ(row(create).base_hash, std::nullopt);
  EXPECT_EQ(row(on_dir).base_hash, std::nullopt);
  // An empty proposal is the empty manifest, never an absent hash (which would mean deletion).
  EXPECT_EQ(row(blank).proposed_hash, must(fs->store_empty_manifest()).to_hex());
  EXPECT_EQ(row(drop_empty).base_hash, std::nullopt);
  EXPECT_EQ(row(drop_empty).proposed_hash, std::nullopt);

  const std::vector<Event> got = events();
  // Five proposals produce exactly five events. The first event belongs to the first proposal,
  // which is the edit.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, "suggest");
  EXPECT_EQ(got[0].path, "/doc.md");
  EXPECT_EQ(got[0].detail, fmt("suggestion #{}", edit));
  EXPECT_EQ(got[0].actor_id, author.actor);
  EXPECT_EQ(got[0].session_id, author.session);
  EXPECT_EQ(got[0].branch, std::optional<std::string>("main"));
  EXPECT_EQ(got[0].ts, 1'700'000'000);
}

TEST_P(ReviewTest, RefusedOrImpossibleProposalsLeaveNoRowAndNoEvent) {
  // A missing path cannot be proposed for deletion, whatever the actor may do.
  const VantrelError missing = failure(fs->suggest_delete(author, "/nope", {}));
  EXPECT_EQ(missing.message(), "not found: /nope");
  EXPECT_EQ(fs->suggest(author, "relative", bytes("x"), {}).error().kind(), ErrorKind::InvalidPath);
  // A name no commit could record could never be accepted.
  const std::string long_name = "/" + std::string(70000, 'n');
  EXPECT_EQ(fs->suggest(author, long_name, bytes("x"), {}).error().message(),
            "too large: name is 70000 bytes, past the 65535 a commit's tree can record");
  // Deny-by-default without a grant: no write, no propose.
  ASSERT_OK(fs->set_acl_default_deny(true));
  const VantrelError denied = failure(fs->suggest(author, "/a", bytes("x"), {}));
  EXPECT_EQ(denied.message(),
            fmt("denied: actor {} may not propose changes to at /a (effective permissions: none)",
                author.actor));
  // An unregistered proposer is refused before anything is recorded.
  EXPECT_EQ(fs->suggest(WriteCtx{999, {}, {}}, "/a", bytes("x"), {}).error().message(),
            "not found: actor 999");
  // Every refusal above left the queue and the feed untouched.
  EXPECT_TRUE(must(fs->list_suggestions(std::nullopt, std::nullopt)).empty());
  EXPECT_TRUE(events().empty());

  // Propose alone suffices, and no read permission is needed: the base is still recorded.
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  ASSERT_OK(fs->write("/a", bytes("body")));
  grant(author.actor, "/", P);
  const std::int64_t id = must(fs->suggest(author, "/a", bytes("x"), {}));
  EXPECT_EQ(row(id).base_hash, hex_of("/a"));
}

TEST_P(ReviewTest, ListingFiltersByStatusAndExactPathNewestFirst) {
  ASSERT_OK(fs->write("/a", bytes("a")));
  const std::int64_t a1 = must(fs->suggest(author, "/a", bytes("1"), {}));
  const std::int64_t ab = must(fs->suggest(author, "/a/b", bytes("2"), {}));
  const std::int64_t a2 = must(fs->suggest(author, "/a", bytes("3"), {}));
  const std::int64_t doubled = must(fs->suggest(author, "/docs//x.md", bytes("4"), {}));
  // Rejecting a2 removes it from the Pending filter below but keeps it in the unfiltered listing.
  ASSERT_OK(fs->reject_suggestion(a2, author));

  auto ids = [](const std::vector<Suggestion>& rows) {
    std::vector<std::int64_t> out;
    for (const Suggestion& s : rows)
      out.push_back(s.id);
    return out;
  };
  // Newest first: the ids come back in the reverse of their creation order.
  EXPECT_EQ(ids(must(fs->list_suggestions(std::nullopt, std::nullopt))),
            (std::vector<std::int64_t>{doubled, a2, ab, a1}));
  // The path filter is exact: "/a" does not include "/a/b", and a2 is dropped as rejected.
  EXPECT_EQ(ids(must(fs->list_suggestions(SuggestionStatus::Pending, "/a"))),
            (std::vector<std::int64_t>{a1}));
  // Paths are not normalised on lookup, so a trailing slash, or a collapsed double slash, matches
  // nothing.
  EXPECT_EQ(ids(must(fs->list_suggestions(std::nullopt, "/a/"))), (std::vector<std::int64_t>{}));
  EXPECT_EQ(ids(must(fs->list_suggestions(std::nullopt, "/docs/x.md"))),
            (std::vector<std::int64_t>{}));
  // The doubled slash was stored verbatim, so only the identical spelling finds it.
  EXPECT_EQ(ids(must(fs->list_suggestions(std::nullopt, "/docs//x.md"))),
            (std::vector<std::int64_t>{doubled}));

  // Another workspace of the same store sees none of them.
  EXPECT_EQ(must(fs->get_suggestion(987654)), std::nullopt);
  const WorkspaceRoot ws2 = must(store->create_workspace("other"));
  // A second workspace over the same store sees none of the first workspace's suggestions, even by
  // exact id.
  Fs other(store->with_workspace(ws2.id), content, clock, std::make_shared<AclCache>(),
           ws2.root_ino);
  EXPECT_EQ(must(other.get_suggestion(a1)), std::nullopt);
}

TEST_P(ReviewTest, ReadFilteredTwinsHideWhatTheActorMayNotRead) {
  const std::int64_t open = must(fs->suggest(author, "/open/a", bytes("1"), {}));
  const std::int64_t secret = must(fs->suggest(author, "/secret/b", bytes("2"), {}));
  const std::int64_t outsider = human("outsider");
  const WriteCtx out{outsider, std::nullopt, std::nullopt};
  // The outsider can write under /secret but has no read bit there. Whether /open stays readable
  // depends only on default-deny, which is off in this test.
  grant(outsider, "/secret", W);  // write without read

  // Enforcement off: the twins answer as the plain operations.
  EXPECT_EQ(must(fs->list_suggestions_as(out, std::nullopt, std::nullopt)).size(), 2u);
  EXPECT_TRUE(must(fs->get_suggestion_as(out, secret)).has_value());
  EXPECT_TRUE(fs->suggestion_diff_as(out, secret).ok());

  // With enforcement on, the secret suggestion vanishes from the listing, from single lookups and
  // from diffs alike.
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::vector<Suggestion> seen =
      must(fs->list_suggestions_as(out, std::nullopt, std::nullopt));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, open);
  EXPECT_EQ(must(fs->get_suggestion_as(out, secret)), std::nullopt);
  // Hidden and missing look the same.
  EXPECT_EQ(fs->suggestion_diff_as(out, secret).error().message(),
            fmt("not found: suggestion #{}", secret));
  EXPECT_EQ(fs->suggestion_diff_as(out, 424242).error().message(), "not found: suggestion #424242");
  // The filtered listing still refuses an unregistered actor outright.
  EXPECT_EQ(
      fs->list_suggestions_as(WriteCtx{999, {}, {}}, std::nullopt, std::nullopt).error().message(),
      "not found: actor 999");
}

// ---- Texts and diffs ---------------------------------------------------------------------------

struct DiffCase {
  // Label shown by SCOPED_TRACE when a case fails.
  const char* name;
  std::optional<std::string> base;      // none: the file does not exist
  std::optional<std::string> proposed;  // none: a deletion
  std::string diff;
};

TEST_P(ReviewTest, UnifiedDiffsOfSuggestions) {
  const std::string header = "--- original\n+++ modified\n";
  // Builds numbered lines; for example lines(1, 3) is "l1\nl2\nl3\n".
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i)
      s += fmt("l{}\n", i);
    return s;
  };
  // In "gap of six", l1 and l8 change with l2..l7 between them. Three lines of context on each
  // side gives l2..l4 and l5..l7, which do not meet, so there are two hunks. With five lines
  // between, the contexts overlap into one 7-line hunk. In "context at most three", a change at l5
  // yields the hunk l2..l8.
  const std::vector<DiffCase> cases = {
      {"create", std::nullopt, "a\nb\n", header + "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"delete", "a\nb\n", std::nullopt, header + "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"equal", "same\n", "same\n", header},
      {"one line", "x\n", "y\n", header + "@@ -1 +1 @@\n-x\n+y\n"},
      {"no final newline", "a\n", "a\nb",
       header + "@@ -1 +1,2 @@\n a\n+b\n\\ No newline at end of file\n"},
      {"empty context line", "a\n\nb\n", "a\n\nc\n", header + "@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n"},
      {"carriage return stays", "a\r\nb\r\n", "a\r\nc\r\n",
       header + "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
      // Changes 6 unchanged lines apart get a hunk each; 5 apart share one.
      {"gap of six", lines(1, 8), "X\n" + lines(2, 7) + "Y\n",
       header +
           "@@ -1,4 +1,4 @@\n-l1\n+X\n l2\n l3\n l4\n@@ -5,4 +5,4 @@\n l5\n l6\n l7\n-l8\n+Y\n"},
      {"gap of five", lines(1, 7), "X\n" + lines(2, 6) + "Y\n",
       header + "@@ -1,7 +1,7 @@\n-l1\n+X\n l2\n l3\n l4\n l5\n l6\n-l7\n+Y\n"},
      {"context at most three", lines(1, 9), lines(1, 4) + "X\n" + lines(6, 9),
       header + "@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n"},
  };
  // Each case writes its own path, so earlier cases cannot leave a base behind for later ones.
  int n = 0;
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt("/case{}", n++);
    // With no base, nothing is written, and the proposal becomes a creation.
    if (c.base) ASSERT_OK(fs->write(path, bytes(*c.base)));
    // A missing proposed side is expressed as a deletion proposal rather than as an empty body.
    const std::int64_t id = c.proposed ? must(fs->suggest(author, path, bytes(*c.proposed), {}))
                                       : must(fs->suggest_delete(author, path, {}));
    EXPECT_EQ(must(fs->suggestion_diff(id)), c.diff);
    const SuggestionTexts texts = must(fs->suggestion_texts(row(id)));
    // A missing base reads as empty text, while the proposed side stays optional so that a
    // deletion stays distinguishable from an empty body.
    EXPECT_EQ(texts.base, c.base.value_or(""));
    EXPECT_EQ(texts.proposed, c.proposed);
  }
}

// A side that is not UTF-8 reads as one line naming its size and content hash, so two bodies
// that a lossy decoding would render alike still differ; a missing side opposite it reads "no
// body". Text sides keep their text.
TEST_P(ReviewTest, BinaryBodiesRenderAsSizeAndContentHash) {
  const std::string header = "--- original\n+++ modified\n";
  // The two bodies are distinct single bytes, so only their sizes and hashes can keep them apart
  // in the rendered text.
  const std::string one = "\xff", two = "\xfe";  // both decode lossily to one U+FFFD
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<std::string> proposed;
  };
  const std::vector<Case> cases = {{"binary change", one, two},
                                   {"text to binary", "ok\n", one},
                                   {"binary to text", two, "ok\n"},
                                   {"binary creation", std::nullopt, one},
                                   {"binary deletion", two, std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt("/bin{}", n++);
    if (c.base) ASSERT_OK(fs->write(path, bytes(*c.base)));
    const std::int64_t id = c.proposed ? must(fs->suggest(author, path, bytes(*c.proposed), {}))
                                       : must(fs->suggest_delete(author, path, {}));
    const Suggestion s = row(id);
    // Builds the expected text of one side: "no body" when the side is absent, the text itself
    // when it is valid UTF-8, and otherwise a line carrying the byte count and the hash stored in
    // the suggestion row.
    auto render = [](const std::optional<std::string>& body,
                     const std::optional<std::string>& hash) -> std::string {
      if (!body) return "no body\n";
      if (text::valid_utf8(*body)) return *body;
      return fmt("binary body: {} bytes, content {}\n", body->size(), *hash);
    };
    const std::string base = render(c.base, s.base_hash);
    const std::string proposed = render(c.proposed, s.proposed_hash);
    const SuggestionTexts texts = must(fs->suggestion_texts(s));
    EXPECT_EQ(texts.base, base);
    // For a deletion, the proposed text is none, even though the diff renders that side as "no
    // body".
    EXPECT_EQ(texts.proposed, c.proposed ? std::optional<std::string>(proposed) : std::nullopt);
    // Each rendered side is a single line here, so every case diffs as one one-line hunk.
    EXPECT_EQ(must(fs->suggestion_diff(id)), header + "@@ -1 +1 @@\n-" + base + "+" + proposed);
  }
}

TEST_P(ReviewTest, TextsFailClearlyOnMissingIdsBadHashesAndMissingObjects) {
  EXPECT_EQ(fs->suggestion_diff(77).error().message(), "not found: suggestion #77");
  // An absent hash renders as empty text rather than as an error.
  EXPECT_EQ(must(fs->hex_to_text(std::nullopt)), "");
  // A string that does not parse as a hash is reported as a metadata error. A well-formed hash of
  // bytes that were never stored is reported as ContentMissing instead.
  EXPECT_EQ(fs->hex_to_text(std::string(64, 'A')).error().message(),
            "metadata store error: bad content hash");
  EXPECT_EQ(fs->hex_to_text(Hash::of("never stored").to_hex()).error().kind(),
            ErrorKind::ContentMissing);
  for (SuggestionKind kind : {SuggestionKind::Crdt, SuggestionKind::CrdtTree}) {
    // Both hashes are of strings never put into the content store, so neither co-editing kind has
    // anything to preview.
    const std::int64_t id = must(fs->record_suggestion(author, "/doc", Hash::of("sv").to_hex(),
                                                       Hash::of("up").to_hex(), {}, kind));
    // A co-editing proposal whose update is gone from the store cannot be previewed.
    EXPECT_EQ(failure(fs->suggestion_diff(id)).kind(), ErrorKind::ContentMissing);
  }
  // Resolved suggestions still render.
  const std::int64_t id = must(fs->suggest(author, "/r", bytes("r\n"), {}));
  // Rejection changes the status only; the stored base and proposal still diff.
  ASSERT_OK(fs->reject_suggestion(id, author));
  EXPECT_EQ(must(fs->suggestion_diff(id)), "--- original\n+++ modified\n@@ -0,0 +1 @@\n+r\n");
}

// ---- Rejection and supersession ----------------------------------------------------------------

TEST_P(ReviewTest, RejectionByTheAuthorOrAWriterWithItsEvent) {
  // Default-deny with only a propose grant: the author cannot write /f.
  ASSERT_OK(fs->set_acl_default_deny(true));
  grant(author.actor, "/", P);
  const std::int64_t mine = must(fs->suggest(author, "/f", bytes("1"), {}));
  const std::int64_t other = must(fs->suggest(author, "/f", bytes("2"), {}));

  // The author withdraws without any write grant.
  clock->advance(5);
  ASSERT_OK(fs->reject_suggestion(mine, author));
  const Suggestion s = row(mine);
  EXPECT_EQ(s.status, SuggestionStatus::Rejected);
  EXPECT_EQ(s.resolved_by, author.actor);
  EXPECT_EQ(s.resolved_ts, 1'700'000'005);
  const Event last = events().back();
  EXPECT_EQ(last.kind, "reject");
  EXPECT_EQ(last.actor_id, author.actor);
  EXPECT_EQ(last.session_id, author.session);
  EXPECT_EQ(last.detail, fmt("suggestion #{}", mine));

  // A reviewer with no grant is refused on someone else's suggestion, and the message names the
  // verb that was attempted.
  EXPECT_EQ(fs->reject_suggestion(other, reviewer).error().message(),
            fmt("denied: actor {} may not reject others' suggestions for at /f (effective "
                "permissions: none)",
                reviewer.actor));
  // Write permission on the path is what allows rejecting others' suggestions.
  grant(reviewer.actor, "/", W);
  ASSERT_OK(fs->reject_suggestion(other, reviewer));
  EXPECT_EQ(row(other).resolved_by, reviewer.actor);

  // A resolved suggestion cannot be rejected again, whoever asks.
  EXPECT_EQ(fs->reject_suggestion(mine, reviewer).error().message(),
            fmt("invalid argument: suggestion #{} is already rejected", mine));
  EXPECT_EQ(fs->reject_suggestion(404, reviewer).error().message(), "not found: suggestion #404");
  // Only successful operations appended events: two proposals and two rejections.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"suggest", "suggest", "reject", "reject"}));
}

TEST_P(ReviewTest, SupersedePassRetiresOnlyStaleByteSuggestions) {
  ASSERT_OK(fs->write("/p", bytes("v1")));
  const std::int64_t stale = must(fs->suggest(author, "/p", bytes("a"), {}));
  const std::int64_t keep = must(fs->suggest(author, "/p", bytes("b"), {}));
  const std::int64_t crdt = must(fs->record_suggestion(
      author, "/p", Hash::of("sv").to_hex(), Hash::of("u").to_hex(), {}, SuggestionKind::Crdt));
  // Nothing has changed since the proposals were made, so no base is stale and nothing is retired.
  EXPECT_EQ(must(fs->supersede_stale_byte_suggestions("/p", std::nullopt)), 0u);

  // Writing v2 moves the file past the base that stale and keep were proposed against.
  ASSERT_OK(fs->write("/p", bytes("v2")));
  const std::int64_t fresh = must(fs->suggest(reviewer, "/p", bytes("c"), {}));
  const std::size_t before = events().size();
  // keep is exempted by id, the Crdt row is another kind and fresh already has the v2 base, so
  // only stale is retired.
  EXPECT_EQ(must(fs->supersede_stale_byte_suggestions("/p", keep)), 1u);
  EXPECT_EQ(row(stale).status, SuggestionStatus::Superseded);
  // Supersession is not a decision by anyone, so no resolver is recorded.
  EXPECT_EQ(row(stale).resolved_by, std::nullopt);
  EXPECT_EQ(row(keep).status, SuggestionStatus::Pending);
  EXPECT_EQ(row(crdt).status, SuggestionStatus::Pending);
  EXPECT_EQ(row(fresh).status, SuggestionStatus::Pending);
  const std::vector<Event> got = events();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().kind, "supersede");
  // The event is attributed to the superseded suggestion's author and session, not to the caller
  // of the pass.
  EXPECT_EQ(got.back().actor_id, author.actor);  // the author's, not a reviewer's
  EXPECT_EQ(got.back().session_id, author.session);
  // A second pass finds nothing left to retire and appends no event.
  EXPECT_EQ(must(fs->supersede_stale_byte_suggestions("/p", keep)), 0u);
  EXPECT_EQ(events().size(), before + 1);
}

TEST_P(ReviewTest, MarkSupersededAppendsItsEventOnlyWhenItRetiredTheRow) {
  ASSERT_OK(fs->write("/m", bytes("m")));
  const std::int64_t id = must(fs->suggest(author, "/m", bytes("n"), {}));
  const Suggestion s = row(id);
  const std::string expected =
      fmt("conflict: suggestion #{}: /m changed since it was proposed; marked superseded \u2014 "
          "re-diff and re-suggest",
          id);
  // The call both retires the row and returns a conflict error, so callers see a failure even
  // though the status changed.
  EXPECT_EQ(fs->mark_superseded(s).error().message(), expected);
  EXPECT_EQ(row(id).status, SuggestionStatus::Superseded);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"suggest", "supersede"}));
  // Already resolved: the same answer, no second event.
  EXPECT_EQ(fs->mark_superseded(s).error().message(), expected);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"suggest", "supersede"}));
}

// ---- Feed, presence and live markers -----------------------------------------------------------

TEST_P(ReviewTest, RecordedEventsPageInSeqOrder) {
  // 2500 events are more than two pages of 1000, so the loop below crosses two page boundaries and
  // ends on a partial page.
  for (int i = 0; i < 2500; ++i) {
    EventInit e;
    e.kind = i % 2 ? "write" : "milestone";
    e.path = fmt("/f{}", i);
    ASSERT_OK(fs->record_event(e));
  }
  std::vector<Event> all;
  std::int64_t after = 0;
  for (;;) {
    const std::vector<Event> page = must(fs->meta->events_since(after, 1000));
    if (page.empty()) break;
    EXPECT_LE(page.size(), 1000u);
    all.insert(all.end(), page.begin(), page.end());
    // Each page resumes after the last seq it returned; an empty page ends the loop.
    after = page.back().seq;
  }
  ASSERT_EQ(all.size(), 2500u);
  for (std::size_t i = 1; i < all.size(); ++i)
    ASSERT_LT(all[i - 1].seq, all[i].seq);
  EXPECT_EQ(all[1234].path, "/f1234");
  // A negative cursor reads from the start, and the limit of 1 returns only the first event.
  EXPECT_EQ(must(fs->meta->events_since(-5, 1)).front().path, "/f0");
}

TEST_P(ReviewTest, PresenceWindowsAndReaping) {
  // Session 10 at t0; the later touches come at t0+30 and t0+90.
  ASSERT_OK(fs->touch(author.actor, 10, "/a"));
  clock->advance(30);
  ASSERT_OK(fs->touch(author.actor, 10, std::nullopt));  // replaces the path
  ASSERT_OK(fs->touch(reviewer.actor, 20, "/b"));
  // The heartbeat is stored, but presence lists only rows with a matching actor. The reap below
  // still counts it.
  ASSERT_OK(fs->touch(999, 30, "/ghost"));  // no actor row: never listed
  clock->advance(60);                       // 10 and 20 now exactly 60 seconds old
  ASSERT_OK(fs->touch(reviewer.actor, 21, "/secret/c"));

  // The cutoff is now−60 = t0+30, and that bound is inclusive: sessions 10 and 20 at t0+30 are
  // listed along with 21 at t0+90, while 30 is dropped for having no actor.
  std::vector<Presence> now = must(fs->presence(60));
  ASSERT_EQ(now.size(), 3u);
  // The newest heartbeat comes first.
  EXPECT_EQ(now[0].session_id, 21);
  EXPECT_EQ(now[0].display_name, "reviewer");
  for (const Presence& p : now) {
    if (p.session_id == 10) {
      EXPECT_EQ(p.path, std::nullopt);  // the later heartbeat named none
    }
  }
  clock->advance(1);
  // At t0+91 the cutoff is t0+31, so only session 21 remains.
  EXPECT_EQ(must(fs->presence(60)).size(), 1u);
  EXPECT_EQ(must(fs->presence(120)).size(), 3u);
  // A zero window puts the cutoff at now, t0+91, which is later than every heartbeat so far.
  EXPECT_EQ(must(fs->presence(0)).size(), 0u);
  EXPECT_EQ(must(fs->presence(-5)).size(), 0u);

  // Read enforcement hides unreadable paths and every pathless row.
  EXPECT_EQ(must(fs->presence_as(author, 120)), must(fs->presence(120)));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  // The author can write /secret but not read it. That hides /secret/c, the pathless session 10 is
  // hidden regardless, and /b stays visible because default-deny is off.
  grant(author.actor, "/secret", W);
  const std::vector<Presence> seen = must(fs->presence_as(author, 120));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::optional<std::string>("/b"));

  ASSERT_OK(fs->touch(author.actor, 40, "/fresh"));
  // The cutoff is t0+91. Sessions 10, 20, 30 and 21 are all older and are reaped, while 40,
  // touched at t0+91, stays.
  EXPECT_EQ(must(fs->reap_presence(0)), 4u);  // everything before the current second
  EXPECT_EQ(must(fs->reap_presence(0)), 0u);
  ASSERT_EQ(must(fs->presence(0)).size(), 1u);
}

TEST_P(ReviewTest, LiveMarkersKeepSinceAndCheckpointTime) {
  ASSERT_OK(fs->write("/empty", Bytes()));
  // An empty file has no content hash, so its marker records none, just like the marker of a path
  // that does not exist.
  ASSERT_OK(fs->set_live_marker(author, "/empty", false));
  ASSERT_OK(fs->set_live_marker(author, "/absent", false));
  EXPECT_EQ(must(fs->live_doc("/empty"))->content_hash, std::nullopt);
  EXPECT_EQ(must(fs->live_doc("/absent"))->content_hash, std::nullopt);

  ASSERT_OK(fs->write("/doc", bytes("v1")));
  // The first marker on /doc sets since to t0. The checkpoint that follows sets checkpointed_at to
  // t0+10.
  ASSERT_OK(fs->set_live_marker(author, "/doc", false));
  clock->advance(10);
  ASSERT_OK(fs->set_live_marker(author, "/doc", true));
  clock->advance(10);
  ASSERT_OK(fs->write("/doc", bytes("v2")));
  // A later open by another actor replaces the actor, the session and the hash (now v2's), but
  // keeps since and the earlier checkpoint time, even though this call did not checkpoint.
  ASSERT_OK(fs->set_live_marker(reviewer, "/doc", false));
  const LiveDoc d = must(fs->live_doc("/doc")).value();
  EXPECT_EQ(d.actor_id, reviewer.actor);
  EXPECT_EQ(d.session_id, reviewer.session);
  EXPECT_EQ(d.content_hash, hex_of("/doc"));
  EXPECT_EQ(d.since, 1'700'000'000);
  EXPECT_EQ(d.checkpointed_at, 1'700'000'010);

  auto [body, marker] = must(fs->read_live("/doc"));
  EXPECT_EQ(std::string(body.view()), "v2");
  EXPECT_EQ(marker, d);
  // A marker without a file still fails read_live, because the bytes are read first.
  EXPECT_EQ(fs->read_live("/absent").error().kind(), ErrorKind::NotFound);

  std::vector<std::string> paths;
  for (const LiveDoc& m : must(fs->live_paths()))
    paths.push_back(m.path);
  // Markers are listed sorted by path, whatever order they were set in.
  EXPECT_EQ(paths, (std::vector<std::string>{"/absent", "/doc", "/empty"}));

  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::int64_t writer = human("writer");
  grant(writer, "/doc", W);
  grant(writer, "/empty", R);
  const WriteCtx w{writer, std::nullopt, std::nullopt};
  // Write without read hides the /doc marker. R on /empty keeps that marker visible.
  EXPECT_EQ(must(fs->live_doc_as(w, "/doc")), std::nullopt);
  EXPECT_TRUE(must(fs->live_doc_as(w, "/empty")).has_value());
  EXPECT_EQ(must(fs->live_paths_as(w)).size(), 2u);  // "/absent" falls back to read+write

  ASSERT_OK(fs->meta->clear_live_doc("/doc"));
  // Clearing an already cleared marker is not an error.
  ASSERT_OK(fs->meta->clear_live_doc("/doc"));
  EXPECT_EQ(must(fs->live_doc("/doc")), std::nullopt);
}

// Both backends run the same suite. The Postgres run is skipped in SetUp when its service cannot
// be opened.
INSTANTIATE_TEST_SUITE_P(Stores, ReviewTest,
                         ::testing::Values(review_testing::Backend::Sqlite,
                                           review_testing::Backend::Postgres),
                         review_testing::backend_name);

}  // namespace
}  // namespace vantrel
