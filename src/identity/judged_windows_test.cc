// Checked calls beside grant changes of their own actor, between the check and the end of what
// it judged. A checked read returns something the actor could read at one moment: a withdrawal, a
// change the actor must not see, its undoing and the grant again leave the answers the check read
// the same as they were, yet the read ran while the grant was withdrawn. An acceptance whose
// reviewer's grants changed under it decides again, and the suggestion stays as it was meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "core/engine.h"
#include "testing/engine_fixture.h"
#include "testing/staged_lookup.h"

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
  // Blame answers from a map the read cannot note: whose text the file holds.
  const WriteCtx as_writer{human("writer"), std::nullopt, std::nullopt};
  const WriteCtx as_insider{human("insider"), std::nullopt, std::nullopt};
  ASSERT_OK(fs->write_as(as_writer, "/d/blamed", bytes_of("public\n")));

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
       "blamed;doc;"},
      {"blame_as", "/d/blamed",
       [&](Fs& f) { return f.write_as(as_insider, "/d/blamed", bytes_of("public\nsecret\n")); },
       [&](Fs& f) { return f.write_as(as_writer, "/d/blamed", bytes_of("public\n")); },
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(const std::vector<BlameRange> ranges,
                            fs->blame_as(as_reader, "/d/blamed"));
         std::string who;
         for (const BlameRange& r : ranges)
           who += r.actor.display_name + ";";
         return who;
       },
       "writer;"},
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

// The owner moves a directory out of the reader's reach while the reader walks down through it,
// writes a secret into a file below it and a name beside that file, takes both out and moves the
// directory back before the read ends. The grants never change: only the walk tells.
TEST_P(JudgedWindows, ACheckedReadNeverShowsWhatLayOutsideItsReachWhileItWalked) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::int64_t reader = human("reader");
  const WriteCtx as_reader{reader, std::nullopt, std::nullopt};
  ASSERT_OK(fs->grant(reader, "/shared", Perms{Perms::kRead | Perms::kWrite | Perms::kPropose},
                      std::nullopt));
  must(fs->mkdir_p("/private"));
  const std::string clean = "public text";
  // Below t: a short way, and one longer than the store confirms as plain conditions.
  std::string deep;
  for (int i = 0; i < 70; ++i)
    deep += "/d" + std::to_string(i);
  for (const std::string& below : {std::string("/a/b"), deep}) {
    SCOPED_TRACE(below.size());
    must(fs->mkdir_p("/shared/t" + below));
    const std::string dir = "/shared/t" + below, file = dir + "/f";
    ASSERT_OK(fs->write(file, bytes_of(clean)));

    auto text = [](Result<Bytes> body) -> Result<std::string> {
      VANTREL_TRY_ASSIGN(const Bytes b, std::move(body));
      return std::string(b.view());
    };
    struct Case {
      const char* name;
      std::function<Result<std::string>()> read;
      std::string clean;
    } cases[] = {
        {"read_as", [&] { return text(fs->read_as(as_reader, file)); }, clean},
        {"read_range_as", [&] { return text(fs->read_range_as(as_reader, file, 0, 6)); },
         clean.substr(0, 6)},
        {"stat_as",
         [&]() -> Result<std::string> {
           VANTREL_TRY_ASSIGN(const Inode inode, fs->stat_as(as_reader, file));
           return std::to_string(inode.size);
         },
         std::to_string(clean.size())},
        {"ls_as",
         [&]() -> Result<std::string> {
           VANTREL_TRY_ASSIGN(const std::vector<DirEntry> entries, fs->ls_as(as_reader, dir));
           std::string names;
           for (const DirEntry& e : entries)
             names += e.name + ";";
           return names;
         },
         "f;"},
        {"load_coedit_as",
         [&]() -> Result<std::string> {
           VANTREL_TRY_ASSIGN(const coedit::CoeditDoc doc, fs->load_coedit_as(as_reader, file));
           return doc.text();
         },
         clean},
        {"open_coedit",
         [&]() -> Result<std::string> {
           VANTREL_TRY_ASSIGN(const coedit::CoeditDoc doc, fs->open_coedit(as_reader, file));
           return doc.text();
         },
         clean},
    };
    Fs owner = other();
    for (Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(must(c.read()), c.clean);
      bool undone = false;
      auto undo = [&] {
        if (undone) return;
        undone = true;
        ASSERT_OK(owner.write("/private/t" + below + "/f", bytes_of(clean)));
        ASSERT_OK(owner.remove("/private/t" + below + "/secret-1"));
        ASSERT_OK(owner.rename("/private/t", "/shared/t"));
      };
      // Right after the walk read /shared/t: the rest of it runs below /private.
      const std::shared_ptr<bool> hidden =
          race_after_lookup_of(*hooked, "t", [&]() -> Result<void> {
            VANTREL_TRY(owner.rename("/shared/t", "/private/t"));
            VANTREL_TRY(owner.write("/private/t" + below + "/f", bytes_of("SECRET, never shared")));
            return owner.write("/private/t" + below + "/secret-1", bytes_of("x"));
          });
      // What the read confirms its judgement with: by then all is as it was.
      hooked->on_get_config = [&](std::string_view key) {
        if (*hidden && key == "acl.generation") undo();
      };
      const Result<std::string> shown = c.read();
      hooked->on_lookup = nullptr;
      hooked->on_get_config = nullptr;
      ASSERT_TRUE(*hidden);
      undo();
      if (shown.ok()) {
        EXPECT_EQ(shown.value(), c.clean);
      } else {
        EXPECT_EQ(shown.error().kind(), ErrorKind::Conflict) << shown.error().message();
      }
    }
  }
}

// A co-editing proposal's diff renders the document as it is now. The owner denies the reader
// the document, writes a secret into it, puts the text back and lifts the deny, all around that
// rendering: the diff never shows the secret.
TEST_P(JudgedWindows, AProposalDiffNeverRendersTheDocumentWhileItsReaderIsDenied) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::int64_t reader = human("reader");
  const WriteCtx as_reader{reader, std::nullopt, std::nullopt};
  ASSERT_OK(fs->grant(reader, "/shared", Perms{Perms::kRead | Perms::kWrite | Perms::kPropose},
                      std::nullopt));
  must(fs->mkdir_p("/shared"));
  ASSERT_OK(fs->write("/shared/doc.md", bytes_of("public\n")));
  coedit::CoeditDoc mine = must(fs->load_coedit_as(as_reader, "/shared/doc.md"));
  ASSERT_OK(mine.insert(as_reader, 7, "mine\n"));
  const std::int64_t id = must(fs->suggest_coedit(as_reader, "/shared/doc.md", mine, {}));
  const std::string clean = must(fs->suggestion_diff_as(as_reader, id));

  Fs owner = other();
  bool hidden = false;
  bool undone = false;
  auto undo = [&] {
    if (undone) return;
    undone = true;
    ASSERT_OK(owner.write("/shared/doc.md", bytes_of("public\n")));
    ASSERT_OK(owner.revoke(reader, "/shared/doc.md", std::nullopt));
  };
  // After the check, at the rendering's first read.
  hooked->on_read = [&] {
    if (hidden) return;
    hidden = true;
    ASSERT_OK(owner.grant(reader, "/shared/doc.md", Perms{}, std::nullopt));
    ASSERT_OK(owner.write("/shared/doc.md", bytes_of("SECRET\n")));
  };
  hooked->on_get_config = [&](std::string_view key) {
    if (hidden && key == "acl.generation") undo();
  };
  const Result<std::string> shown = fs->suggestion_diff_as(as_reader, id);
  hooked->on_read = nullptr;
  hooked->on_get_config = nullptr;
  ASSERT_TRUE(hidden);
  undo();
  if (shown.ok()) {
    EXPECT_EQ(shown.value().find("SECRET"), std::string::npos) << shown.value();
    EXPECT_EQ(shown.value(), clean);
  } else {
    EXPECT_EQ(shown.error().kind(), ErrorKind::Conflict) << shown.error().message();
  }
}

// The reader's own grants change again and again while it reads, but never an answer its read
// rests on: its write far away is granted and revoked, or its grant over everything is made again
// with the same rights. Every read answers, and answers what it would have answered in a quiet
// workspace.
TEST_P(JudgedWindows, ACheckedReadOutlastsChangesToItsOwnGrantsThatItDoesNotRestOn) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  ASSERT_OK(fs->set_versioning_mode(VersioningMode::Native));
  const std::int64_t reader = human("reader");
  const WriteCtx as_reader{reader, std::nullopt, std::nullopt};
  const Perms all{Perms::kRead | Perms::kWrite | Perms::kPropose};
  ASSERT_OK(fs->grant(reader, "/", all, std::nullopt));
  must(fs->mkdir_p("/d"));
  must(fs->mkdir_p("/elsewhere"));
  ASSERT_OK(fs->write("/d/f", bytes_of("one\n")));
  const std::string first = must(fs->commit("owner", "first")).to_hex();
  ASSERT_OK(fs->write("/d/f", bytes_of("one\ntwo\n")));
  must(fs->commit("owner", "second"));

  auto text = [](Result<Bytes> body) -> Result<std::string> {
    VANTREL_TRY_ASSIGN(const Bytes b, std::move(body));
    return std::string(b.view());
  };
  const std::pair<const char*, std::function<Result<std::string>()>> reads[] = {
      {"read_as", [&] { return text(fs->read_as(as_reader, "/d/f")); }},
      {"stat_as",
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(const Inode inode, fs->stat_as(as_reader, "/d/f"));
         return std::to_string(inode.size);
       }},
      {"ls_as",
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(const std::vector<DirEntry> entries, fs->ls_as(as_reader, "/d"));
         return entries.empty() ? std::string() : entries.front().name;
       }},
      {"diff_file_as", [&] { return fs->diff_file_as(as_reader, first, "HEAD", "/d/f"); }},
      {"load_coedit_as",
       [&]() -> Result<std::string> {
         VANTREL_TRY_ASSIGN(const coedit::CoeditDoc doc, fs->load_coedit_as(as_reader, "/d/f"));
         return doc.text();
       }},
  };
  Fs owner = other();
  const std::pair<const char*, std::function<Result<void>()>> churns[] = {
      {"write elsewhere granted and revoked",
       [&]() -> Result<void> {
         VANTREL_TRY(owner.grant(reader, "/elsewhere/K", Perms{Perms::kWrite}, std::nullopt));
         VANTREL_TRY_ASSIGN(const bool gone, owner.revoke(reader, "/elsewhere/K", std::nullopt));
         if (!gone) return VantrelError::NotFound("the grant just made");
         return {};
       }},
      {"own root granted again with the same rights",
       [&] { return owner.grant(reader, "/", all, std::nullopt); }},
  };
  for (const auto& [read_name, read] : reads) {
    const std::string quiet = must(read());
    for (const auto& [churn_name, churn] : churns) {
      SCOPED_TRACE(std::string(read_name) + ", " + churn_name);
      int changes = 0;
      // At every read of the tree or a ref the read makes, on every round.
      hooked->on_read = [&, &churn = churn] {
        ++changes;
        ASSERT_OK(churn());
      };
      const Result<std::string> shown = read();
      hooked->on_read = nullptr;
      EXPECT_GE(changes, 2);
      ASSERT_TRUE(shown.ok()) << shown.error().message();
      EXPECT_EQ(shown.value(), quiet);
    }
  }
}

// Other actors create and remove names in a directory while it is listed, as busy shared
// directories see all day: the listing answers what the directory held at one moment while the
// path led there, and is never sent round again for names that only came and went beside it.
TEST_P(JudgedWindows, AListingOutlastsOthersCreatingAndRemovingNamesInIt) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  const std::int64_t reader = human("reader");
  const WriteCtx as_reader{reader, std::nullopt, std::nullopt};
  ASSERT_OK(fs->grant(reader, "/shared", Perms{Perms::kRead}, std::nullopt));
  must(fs->mkdir_p("/shared/busy"));
  ASSERT_OK(fs->write("/shared/busy/kept", bytes_of("x")));
  Fs writer = other();
  int changes = 0;
  // Between the listing and its confirmation, every round: a name comes or goes.
  hooked->on_get_config = [&](std::string_view key) {
    if (key != "acl.generation") return;
    const std::string name = "/shared/busy/new" + std::to_string(changes / 2);
    ASSERT_OK(changes % 2 == 0 ? writer.write(name, bytes_of("y")) : writer.remove(name));
    ++changes;
  };
  const Result<std::vector<DirEntry>> listed = fs->ls_as(as_reader, "/shared/busy");
  hooked->on_get_config = nullptr;
  ASSERT_GE(changes, 1);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> names;
  for (const DirEntry& e : listed.value())
    names.push_back(e.name);
  EXPECT_EQ(names.front(), "kept");
  EXPECT_LE(names.size(), 2u);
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
