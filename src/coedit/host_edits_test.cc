// Edits the host makes on the server's documents: byte offsets into the text as text() spells it
// (an embed or values a yjs client put into the text count no bytes), and the stored-state budget
// that host edits and the merges of checkpoints meet as client updates do, over each metadata
// store (a SQLite file, a PostgreSQL database).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"
#include "coedit/stamps.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using Room = testing::Room<CoeditDoc>;

const WriteCtx kAlice{3, std::nullopt, std::nullopt};
const WriteCtx kBob{5, 8, std::nullopt};

// The text with "[*]" where an embed or a run of values sits.
std::string shown(CoeditDoc& d) {
  std::string out;
  for (const crdt::DeltaOp& op : d.doc().get_text(kContentName).delta(true))
    out += op.kind == crdt::DeltaOp::Kind::Text ? op.text : "[*]";
  return out;
}

std::string refusal(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().text();
}

class HostEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  crdt::testing::NodePeer peer_;
};

// The host's insert walks from the last character before its place with the attributes in force
// there: the document it leaves must be the one the text's own insert at that index leaves, over
// texts of formats (several keys, forged and null stamps), embeds, deletions and multi-byte
// letters.
TEST(HostInsertTest, LeavesTheStateTheTextsOwnInsertLeaves) {
  const char* const pieces[] = {"a", "é", "😀", "xy", "\n"};
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    crdt::Doc editor(crdt::DocOptions{.client_id = 50, .offset_kind = crdt::OffsetKind::Utf8});
    crdt::Text et = editor.get_text(kContentName);
    for (int i = 0; i < 300; ++i) {
      crdt::Transaction txn(editor);
      const std::uint64_t len = et.length();
      const std::uint64_t at = len == 0 ? 0 : rng() % (len + 1);
      const std::uint32_t r = rng() % 100;
      const std::string piece = pieces[rng() % std::size(pieces)];
      if (r < 40) {
        (void)et.insert(txn, at, piece);
      } else if (r < 55) {
        const crdt::Any v = r < 48   ? crdt::Any::string("9,9")
                            : r < 51 ? crdt::Any::null()
                                     : crdt::Any::number(4);
        (void)et.insert(txn, at, piece, {{std::string(kAuthorKey), v}});
      } else if (r < 70) {
        (void)et.remove_range(txn, at, std::min<std::uint64_t>(1 + rng() % 3, len - at));
      } else if (r < 90) {
        const std::string key = r < 80 ? "bold" : r < 85 ? "i" : std::string(kAuthorKey);
        const crdt::Any v = r % 3 == 0 ? crdt::Any::null() : crdt::Any::boolean(true);
        (void)et.format(txn, at, std::min<std::uint64_t>(1 + rng() % 8, len - at), {{key, v}});
      } else {
        (void)et.insert_embed(txn, at, crdt::Any::string("img"));
      }
    }
    const crdt::Bytes state = editor.encode_state_as_update();
    CoeditDoc host = CoeditDoc::load(state).value();
    host.doc().set_client_id(77);
    crdt::Doc plain(crdt::DocOptions{.client_id = 77, .offset_kind = crdt::OffsetKind::Utf8});
    ASSERT_TRUE(plain.apply_update(state).ok());
    crdt::Text pt = plain.get_text(kContentName);
    for (int i = 0; i < 40; ++i) {
      // A byte offset on a character boundary, and the index the text's chunks map it to.
      const std::string text = host.text();
      std::uint64_t pos = rng() % (text.size() + 1);
      while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
      std::uint64_t bytes = 0, units = 0;
      std::optional<std::uint64_t> index;
      for (const crdt::DeltaOp& op : pt.delta(true)) {
        if (op.kind != crdt::DeltaOp::Kind::Text) {
          units += op.units;
          continue;
        }
        if (pos < bytes + op.text.size()) {
          index = units + (pos - bytes);
          break;
        }
        bytes += op.text.size();
        units += op.text.size();
      }
      const WriteCtx& ctx = i % 2 ? kAlice : kBob;
      ASSERT_TRUE(host.insert(ctx, std::uint32_t(pos), pieces[i % std::size(pieces)]).ok());
      {
        crdt::Transaction txn(plain);
        ASSERT_TRUE(
            pt.insert(txn, index.value_or(units), pieces[i % std::size(pieces)], author_attrs(ctx))
                .ok());
      }
      ASSERT_EQ(host.state_update(), plain.encode_state_as_update()) << "insert " << i;
    }
  }
}

TEST_F(HostEditsTest, OffsetsAreBytesOfTheTextWithEmbedsAndValuesCountingNone) {
  // "abc", an embed a client put after it, then "éf" (é is two bytes).
  CoeditDoc embed;
  ASSERT_TRUE(embed
                  .insert(kAlice, 0,
                          "abc\xC3\xA9"
                          "f")
                  .ok());
  {
    Room room(peer_, embed);
    const Room::Member c{"embedder", kBob};
    room.join(c);
    room.flush_replies();
    room.call({{"op", "insert_embed"},
               {"id", c.id},
               {"name", "content"},
               {"index", 3},
               {"value", {{"img", "x"}}}});
    ASSERT_TRUE(room.push(c).content_changed);
  }
  ASSERT_EQ(shown(embed),
            "abc[*]\xC3\xA9"
            "f");
  // "abc", two values a client pushed onto "content" as a list, then "def" another typed.
  CoeditDoc values;
  ASSERT_TRUE(values.insert(kAlice, 0, "abc").ok());
  {
    Room room(peer_, values);
    const Room::Member v{"pusher", kBob};
    const Room::Member t{"typist", kBob};
    room.join_all({v, t});
    room.call({{"op", "array_push"}, {"id", v.id}, {"name", "content"}, {"values", {1, 2}}});
    room.push(v);
    room.call({{"op", "insert"}, {"id", t.id}, {"name", "content"}, {"index", 5}, {"text", "def"}});
    room.push(t);
  }
  ASSERT_EQ(shown(values), "abc[*]def");
  ASSERT_EQ(values.text(), "abcdef");

  struct Case {
    CoeditDoc* doc;
    std::function<Result<void>(CoeditDoc&)> edit;
    std::string want;  // what the document shows after, or the refusal
  };
  auto ins = [](std::uint32_t at, std::string s) {
    return [=](CoeditDoc& d) { return d.insert(kAlice, at, s); };
  };
  auto del = [](std::uint32_t at, std::uint32_t n) {
    return [=](CoeditDoc& d) { return d.remove(at, n); };
  };
  const std::string e = "\xC3\xA9";
  const std::vector<Case> cases = {
      {&embed, ins(6, "!"), "abc[*]" + e + "f!"},  // the end, as len(text().encode())
      {&embed, ins(5, "!"), "abc[*]" + e + "!f"},
      {&embed, ins(3, "!"), "abc[*]!" + e + "f"},  // where the embed sits: past it
      {&embed, ins(0, "!"), "!abc[*]" + e + "f"},
      {&embed, del(3, 2), "abc[*]f"},
      {&embed, del(2, 3), "ab[*]f"},  // across the embed, which stays
      {&embed, ins(4, "!"), "co-edit insert at 4: index is inside a UTF-8 character"},
      {&embed, ins(7, "!"), "co-edit insert at 7: index out of range"},
      {&embed, del(4, 2), "co-edit remove of 2 bytes at 4: index is inside a UTF-8 character"},
      {&embed, del(5, 2), "co-edit remove of 2 bytes at 5: range out of bounds"},
      {&embed, del(7, 0), "co-edit remove of 0 bytes at 7: index out of range"},
      {&values, ins(4, "X"), "abc[*]dXef"},
      {&values, ins(6, "!"), "abc[*]def!"},
      {&values, del(4, 2), "abc[*]d"},
      {&values, del(0, 6), "[*]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CoeditDoc d = CoeditDoc::load(c.doc->state_update()).value();
    const crdt::Bytes before = d.state_update();
    const Result<void> r = c.edit(d);
    if (r.ok()) {
      EXPECT_EQ(shown(d), c.want);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(d.state_update(), before);
    }
  }
}

// The stored-state limit, lowered so that a test reaches it with a few kilobytes.
constexpr std::size_t kLimit = 64 * 1024;
const std::string kNear(60'000, 'x');
const std::string kMore(8 * 1024, 'y');

bool over_the_limit(const Result<void>& r, std::string_view what) {
  const std::string text = refusal(r);
  return text.starts_with("co-edit " + std::string(what) + " would make the document's state ") &&
         text.ends_with(" bytes, over the " + std::to_string(kLimit) +
                        "-byte limit of a stored state");
}

class HostEditBudgetTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    fs = std::make_unique<Fs>(
        meta_db->store(),
        std::make_shared<engine_testing::FaultStore>(content::ObjectContentStore::in_memory()),
        std::make_shared<ManualClock>(1'700'000'000), std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    ActorInit init;
    init.display_name = "actor";
    alice = must(fs->create_actor(init));
  }

  WriteCtx ctx() const { return WriteCtx{alice, std::nullopt, std::nullopt}; }
  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  crdt::testing::NodePeer peer_;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0;
  testing::StateLimit limit{kLimit};
};

// A document near the limit checkpoints and opens again; what would take it past the limit (a
// host's insert, a client's update, the merge of a write made outside the session) is refused
// before it applies, the document unchanged, and the next checkpoint lands.
TEST_P(HostEditBudgetTest, FlatEditsAndMergesAreJudgedBeforeTheyApply) {
  ASSERT_OK(fs->write_as(ctx(), "/f.txt", Bytes(std::string("seed\n"))));
  {
    CoeditDoc doc = must(fs->open_coedit(ctx(), "/f.txt"));
    ASSERT_OK(doc.insert(ctx(), 5, kNear));
    ASSERT_OK(fs->checkpoint_coedit(ctx(), "/f.txt", doc));
  }
  CoeditDoc doc = must(fs->open_coedit(ctx(), "/f.txt"));
  ASSERT_EQ(doc.text(), "seed\n" + kNear);
  const crdt::Bytes before = doc.state_update();

  EXPECT_TRUE(over_the_limit(doc.insert(ctx(), 5, kMore), "insert"));
  EXPECT_EQ(doc.state_update(), before);

  Room room(peer_, doc);
  const Room::Member typist{"typist", kBob};
  room.join(typist);
  room.flush_replies();
  room.call(
      {{"op", "insert"}, {"id", typist.id}, {"name", "content"}, {"index", 0}, {"text", kMore}});
  const auto typed = doc.handle_sync(typist.ctx, testing::local_payload(peer_, typist.id));
  EXPECT_TRUE(over_the_limit(typed.ok() ? ok() : Result<void>(typed.error()), "update"));
  EXPECT_EQ(doc.state_update(), before);

  ASSERT_OK(fs->checkpoint_coedit(ctx(), "/f.txt", doc));

  // A write outside the session whose merge would take the state past the limit.
  const std::string written = "seed\n" + kNear + kMore;
  ASSERT_OK(fs->write_as(ctx(), "/f.txt", Bytes(written)));
  EXPECT_TRUE(over_the_limit(fs->checkpoint_coedit(ctx(), "/f.txt", doc), "merge"));
  EXPECT_EQ(doc.state_update(), before);
  EXPECT_EQ(text_of("/f.txt"), written);
  // Taking a long stretch out near the limit is taken: its text leaves the state.
  ASSERT_OK(doc.remove(5, 50'000));
}

TEST_P(HostEditBudgetTest, TreeAppendsAreJudgedBeforeTheyApply) {
  ASSERT_OK(fs->write_as(ctx(), "/t.xml", Bytes(std::string("<p>a</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(), "/t.xml", "content"));
  ASSERT_TRUE(doc.append_text(ctx(), "p", kNear).ok());
  ASSERT_OK(fs->persist_coedit_tree("/t.xml", doc));
  const crdt::Bytes before = doc.state_update();
  const Result<std::string> more = doc.append_text(ctx(), "p", kMore);
  EXPECT_TRUE(over_the_limit(more.ok() ? ok() : Result<void>(more.error()), "append"));
  EXPECT_EQ(doc.state_update(), before);
  ASSERT_OK(fs->persist_coedit_tree("/t.xml", doc));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(), "/t.xml", doc, Bytes("<p>" + kNear + "</p>"), {}));
  EXPECT_EQ(must(fs->load_coedit_tree("/t.xml", "content")).state_update(), before);
}

// A state past the limit (the limit lowered after it was made) is refused by name before anything
// lands: the file keeps its body and no sidecar resumes.
TEST_P(HostEditBudgetTest, AStateOverTheLimitLandsNothing) {
  ASSERT_OK(fs->write_as(ctx(), "/t.xml", Bytes(std::string("<p>old</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(), "/t.xml", "content"));
  ASSERT_TRUE(doc.append_text(ctx(), "p", kNear).ok());
  const testing::StateLimit lower(kLimit / 2);
  const std::size_t state = doc.state_update().size();
  auto r = fs->checkpoint_coedit_tree(ctx(), "/t.xml", doc, Bytes(std::string("<p>a</p>")), {});
  EXPECT_EQ(refusal(r), "co-edit state of " + std::to_string(state) + " bytes is over the " +
                            std::to_string(kLimit / 2) + "-byte limit of a stored state");
  EXPECT_EQ(text_of("/t.xml"), "<p>old</p>");
  EXPECT_FALSE(must(fs->load_coedit_tree("/t.xml", "content")).resumed());
}

INSTANTIATE_TEST_SUITE_P(Stores, HostEditBudgetTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
