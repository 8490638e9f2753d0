// Checked calls beside grant changes of their own actor, between the check and the end of what
// it judged. A checked read returns something the actor could read at one moment: a withdrawal, a
// change the actor must not see, its undoing and the grant again leave the answers the check read
// the same as they were, yet the read ran while the grant was withdrawn. An acceptance whose
// reviewer's grants changed under it decides again, and the suggestion stays as it was meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "coedit/coedit_tree.h"
#include "core/engine.h"
#include "testing/engine_fixture.h"

namespace vantrel::engine_testing {
namespace {

class JudgedWindows : public EngineTest {
 protected:
  // Another handle on the workspace: the owner's changes go through it, unseen by the hooks.
  Fs other() const { return Fs(meta_store, faulty, clock, std::make_shared<AclCache>(), kRootIno); }

  std::int64_t human(const char* name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }
};

TEST_P(JudgedWindows, ARevokeAndGrantAgainAroundTheReadShowsNothingHiddenMeanwhile) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::int64_t reader = human("reader");
  const WriteCtx as_reader{reader, std::nullopt, std::nullopt};
  must(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/d/doc", bytes_of("public")));
  const Perms read{Perms::kRead};

  // What the owner hides while the reader's grant is withdrawn, and then undoes.
  struct Case {
    const char* name;
    const char* prefix;  // the reader's grant that is withdrawn and given again
    std::function<Result<void>(Fs&)> hide;
    std::function<Result<void>(Fs&)> undo;
    std::function<Result<std::string>()> read;  // what the reader's call shows
    std::string clean;                          // what it shows at every single moment
  } cases[] = {
      {"read_as", "/d/doc", [](Fs& f) { return f.write("/d/doc", bytes_of("secret, briefly")); },
       [](Fs& f) { return f.write("/d/doc", bytes_of("public")); },
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(const Bytes body, fs->read_as(as_reader, "/d/doc"));
         return std::string(body.view());
       },
       "public"},
      {"ls_as", "/d", [](Fs& f) { return f.write("/d/hidden-name", bytes_of("x")); },
       [](Fs& f) { return f.remove("/d/hidden-name"); },
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(std::vector<DirEntry> entries, fs->ls_as(as_reader, "/d"));
         std::string names;
         for (const DirEntry& e : entries)
           names += e.name + ";";
         return names;
       },
       "doc;"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fs->grant(reader, c.prefix, read, std::nullopt));
    ASSERT_EQ(must(c.read()), c.clean);
    Fs owner = other();
    bool hidden = false;
    bool undone = false;
    // Before the read's first look-up: the grant goes and the change lands.
    hooked->on_read = [&] {
      if (hidden) return;
      hidden = true;
      ASSERT_OK(owner.revoke(reader, c.prefix, std::nullopt));
      ASSERT_OK(c.hide(owner));
    };
    // The generation read after the look-up: the change is undone and the grant is back.
    hooked->on_get_config = [&](std::string_view key) {
      if (!hidden || undone || key != "acl.generation") return;
      undone = true;
      ASSERT_OK(c.undo(owner));
      ASSERT_OK(owner.grant(reader, c.prefix, read, std::nullopt));
    };
    const Result<std::string> shown = c.read();
    hooked->on_read = nullptr;
    hooked->on_get_config = nullptr;
    ASSERT_TRUE(hidden && undone);
    // Refused or shown as it stood while the reader could read: never what it could not see.
    if (shown.ok()) {
      EXPECT_EQ(shown.value(), c.clean);
    } else {
      EXPECT_EQ(shown.error().kind(), ErrorKind::Conflict) << shown.error().message();
    }
  }
}

TEST_P(JudgedWindows, AnAcceptanceWhoseReviewerGrantsChangeDecidesAgainAndKeepsTheSuggestion) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  const std::int64_t author = human("author");
  const std::int64_t reviewer = human("reviewer");
  must(fs->mkdir_p("/shared"));
  ASSERT_OK(fs->write("/shared/f", bytes_of("before")));
  ASSERT_OK(fs->grant(author, "/shared", Perms{Perms::kRead | Perms::kPropose}, std::nullopt));
  // Between the reviewer's check and the landing's transaction, the owner changes the reviewer's
  // grant: to other permissions that still hold write (the acceptance lands when decided again),
  // or away (it is refused); either way nothing about the suggestion itself changed.
  struct Case {
    const char* name;
    std::function<Result<void>(Fs&)> change;
    bool lands;
  } cases[] = {
      {"write kept",
       [&](Fs& f) {
         return f.grant(reviewer, "/shared", Perms{Perms::kRead | Perms::kWrite | Perms::kPropose},
                        std::nullopt);
       },
       true},
      {"write withdrawn",
       [&](Fs& f) -> Result<void> {
         VANTREL_TRY(f.revoke(reviewer, "/shared", std::nullopt));
         return {};
       },
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(fs->grant(reviewer, "/shared", Perms{Perms::kRead | Perms::kWrite}, std::nullopt));
    const std::int64_t id = must(fs->suggest(WriteCtx{author, std::nullopt, std::nullopt},
                                             "/shared/f", bytes_of(c.name), std::nullopt));
    Fs owner = other();
    bool changed = false;
    hooked->before_begin = [&](bool exclusive) {
      if (exclusive || changed) return;
      changed = true;
      ASSERT_OK(c.change(owner));
    };
    const Result<void> accepted =
        fs->accept_suggestion(id, WriteCtx{reviewer, std::nullopt, std::nullopt});
    hooked->before_begin = nullptr;
    ASSERT_TRUE(changed);
    const Suggestion now = must(fs->get_suggestion(id)).value();
    if (c.lands) {
      EXPECT_TRUE(accepted.ok()) << accepted.error().message();
      EXPECT_EQ(now.status, SuggestionStatus::Accepted);
      EXPECT_EQ(must(fs->read("/shared/f")).view(), c.name);
    } else {
      ASSERT_FALSE(accepted.ok());
      EXPECT_EQ(accepted.error().kind(), ErrorKind::Denied) << accepted.error().message();
      EXPECT_EQ(now.status, SuggestionStatus::Pending);
    }
  }
}

// A tree-shaped co-edit acceptance whose directory the owner moves out of the reviewer's reach
// right before the landing: nothing lands in the moved directory.
TEST_P(JudgedWindows, ATreeAcceptanceNeverLandsInADirectoryMovedOutOfReach) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  const std::int64_t owner_id = human("owner");
  const std::int64_t author = human("author");
  const std::int64_t reviewer = human("reviewer");
  const Perms all{Perms::kRead | Perms::kWrite | Perms::kPropose};
  ASSERT_OK(fs->grant(owner_id, "/", all, std::nullopt));
  ASSERT_OK(fs->grant(author, "/pub", all, std::nullopt));
  ASSERT_OK(fs->grant(reviewer, "/pub", all, std::nullopt));
  must(fs->mkdir_p("/pub/sub"));
  must(fs->mkdir_p("/priv"));
  const WriteCtx as_owner{owner_id, std::nullopt, std::nullopt};
  const WriteCtx as_author{author, std::nullopt, std::nullopt};
  const Bytes before(std::string("<p>a</p>"));
  ASSERT_OK(fs->write_as(as_owner, "/pub/sub/t.xml", before));
  coedit::CoeditTreeDoc live = must(fs->open_coedit_tree(as_owner, "/pub/sub/t.xml", "content"));
  const std::string a_node = live.append_text(as_owner, "p", "a").value();
  const std::vector<coedit::TreeSpan> first = {{3, 4, a_node}};
  ASSERT_OK(fs->checkpoint_coedit_tree(as_owner, "/pub/sub/t.xml", live, before, first));
  coedit::CoeditTreeDoc mine =
      must(fs->load_coedit_tree_to_propose(as_author, "/pub/sub/t.xml", "content"));
  const std::string b_node = mine.append_text(as_author, "p", "b").value();
  const std::int64_t id =
      must(fs->suggest_coedit_tree(as_author, "/pub/sub/t.xml", mine, std::nullopt));
  coedit::CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const std::string body = "<p>a</p><p>b</p>";
  const std::vector<coedit::TreeSpan> spans = {{3, 4, a_node}, {11, 12, b_node}};

  Fs owner = other();
  bool moved = false;
  hooked->before_begin = [&](bool exclusive) {
    if (exclusive || moved) return;
    moved = true;
    ASSERT_OK(owner.rename("/pub/sub", "/priv/sub"));
  };
  const Result<void> accepted = fs->accept_coedit_tree_suggestion(
      WriteCtx{reviewer, std::nullopt, std::nullopt}, id, merged, Bytes(body), spans);
  hooked->before_begin = nullptr;
  ASSERT_TRUE(moved);
  EXPECT_EQ(must(fs->read("/priv/sub/t.xml")).view(), "<p>a</p>")
      << (accepted.ok() ? std::string("accepted") : accepted.error().message());
  // The path it was judged at is gone: refused, and the suggestion stays for another look.
  EXPECT_FALSE(accepted.ok());
  EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Pending);
}

INSTANTIATE_TEST_SUITE_P(Stores, JudgedWindows,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::engine_testing
