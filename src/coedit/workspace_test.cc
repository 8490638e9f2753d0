// Flat and tree co-editing in the workspace over each metadata store (a SQLite file, a PostgreSQL
// database) and an in-memory object store: sidecar formats, blame to author spans, loading and
// rebuilding, checkpoints edited by reference clients (yjs on node), merges of writes made outside
// the session, failed checkpoints and every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/live_hooks.h"
#include "coedit/peer_room.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::Op;
using engine_testing::TempDir;
using Room = testing::Room<CoeditDoc>;

std::vector<std::uint8_t> u8(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// ---- Sidecar formats ---------------------------------------------------------------------------

TEST(SidecarFormat, PathsAreHexOfThePathBytes) {
  EXPECT_EQ(coedit_sidecar_path("/a.md"), "/.vantrel/ydoc/2f612e6d64");
  EXPECT_EQ(coedit_tree_sidecar_path("/a.md"), "/.vantrel/ydoc/t2f612e6d64");
  EXPECT_EQ(coedit_sidecar_path("/\xC3\xA9"), "/.vantrel/ydoc/2fc3a9");
}

TEST(SidecarFormat, FlatParsing) {
  std::string s(33, '\0');
  s[0] = 1;
  s[1] = 7;
  // The parsed record points into the bytes it was given: keep them alive while it is read.
  const std::vector<std::uint8_t> bytes = u8(s);
  auto p = parse_sidecar(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->digest.bytes()[0], 7);
  EXPECT_TRUE(p->update.empty());
  EXPECT_FALSE(parse_sidecar(u8(s.substr(0, 32))));
  s[0] = 2;
  EXPECT_FALSE(parse_sidecar(u8(s)));

  const std::vector<std::uint8_t> framed = u8(frame_sidecar("body", u8("xyz")));
  p = parse_sidecar(framed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->digest, Hash::of(std::string_view("body")));
  EXPECT_EQ(std::string(p->update.begin(), p->update.end()), "xyz");
}

TEST(SidecarFormat, TreeParsingAndFraming) {
  std::string empty_root(34, '\0');
  empty_root[0] = 2;
  const std::vector<std::uint8_t> empty_bytes = u8(empty_root);
  auto t = parse_tree_sidecar(empty_bytes);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root, "");
  EXPECT_TRUE(t->update.empty());

  struct Case {
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> bad = {
      {std::string("\x02"), "too short"},
      {std::string("\x01\x00", 2) + std::string(32, 'd'), "flat version byte"},
      {std::string("\x02\x05"
                   "ab",
                   4),
       "length byte claims more than follows"},
      {std::string("\x02\x02\xff\xfe", 4) + std::string(32, 'd'), "root not UTF-8"},
      {std::string("\x02\x01r", 3) + std::string(31, 'd'), "digest cut short"},
  };
  for (const Case& c : bad)
    EXPECT_FALSE(parse_tree_sidecar(u8(c.bytes))) << c.why;

  auto framed = frame_tree_sidecar(std::string(255, 'r'), "body", u8("u"));
  ASSERT_TRUE(framed.ok());
  const std::vector<std::uint8_t> framed_bytes = u8(*framed);
  t = parse_tree_sidecar(framed_bytes);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root.size(), 255u);
  EXPECT_EQ(t->digest, Hash::of(std::string_view("body")));
  EXPECT_EQ(std::string(t->update.begin(), t->update.end()), "u");
  auto refused = frame_tree_sidecar(std::string(256, 'r'), "body", u8("u"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid argument: co-edit tree root name must be at most 255 bytes");
}

// Who sent what a state holds back lies in a held file beside the sidecar, which counts only
// beside the very sidecar bytes it was written with; sidecars of versions 3 and 4 (held senders
// between digest and update) still parse, their senders left encoded until they are wanted.
// How a reader that takes held deletion groups as exact ranges reads a held section: stamps,
// ranges, then the groups, which end it. Whether it reads the section whole.
bool groups_end_it(std::span<const std::uint8_t> section) {
  crdt::Decoder dec(section);
  for (std::uint64_t n = dec.read_var_uint(); n > 0 && dec.ok(); --n)
    (void)dec.read_var_bytes_view();
  for (std::uint64_t n = 4 * dec.read_var_uint(); n > 0 && dec.ok(); --n)
    (void)dec.read_var_uint();
  if (dec.ok() && !dec.at_end()) {
    const std::uint64_t groups = dec.read_var_uint();
    if (groups == 0) return false;
    for (std::uint64_t g = 0; g < groups && dec.ok(); ++g) {
      (void)dec.read_var_uint();
      (void)dec.read_var_uint();
      for (std::uint64_t n = 2 * dec.read_var_uint(); n > 0 && dec.ok(); --n)
        (void)dec.read_var_uint();
    }
  }
  return dec.ok() && dec.at_end();
}

TEST(SidecarFormat, HeldSendersLieBesideTheSidecar) {
  const HeldSenders senders{
      {"7,0", "9,3"}, {{100, 4, 12, 0}, {100, 20, 1, 1}, {300, 0, 2, 0}}, {}, {}};
  const std::vector<std::uint8_t> side = u8(frame_sidecar("body", u8("xyz")));
  const std::vector<std::uint8_t> held = u8(frame_held(side, senders));
  EXPECT_EQ(held[0], kHeldFileVersion);
  const auto section = parse_held(held, side);
  ASSERT_TRUE(section);
  EXPECT_EQ(decode_held(*section), senders);
  EXPECT_FALSE(parse_held(held, u8(frame_sidecar("other", u8("xyz")))));
  // Held deletions that may still give way follow the ranges, naming their actors' stamps.
  const HeldSenders deleting{
      {"7,0", "12,0"}, {{100, 4, 12, 0}}, {{500, 3, 2, 1}, {500, 9, 1, 1}, {501, 0, 1, 0}}, {}};
  const std::vector<std::uint8_t> held_deleting = u8(frame_held(side, deleting));
  EXPECT_EQ(decode_held(*parse_held(held_deleting, side)), deleting);
  // What was owed to the relay follows, with held deletions or without.
  for (HeldSenders owing : {senders, deleting, HeldSenders{}}) {
    owing.owed = {{{5, 2}, {9, 0}}, {{5, {{0, 1}, {4, 2}}}}, {{20, 30}, {40, 40}}};
    EXPECT_EQ(decode_held(*parse_held(u8(frame_held(side, owing)), side)), owing);
    owing.owed.from.clear();
    EXPECT_EQ(decode_held(*parse_held(u8(frame_held(side, owing)), side)), owing);
  }
  // A reader that takes the groups as exact ranges (one that ends the section with them) must not
  // read spans: against a joined state a span would claim another's deletion, and lose it when
  // its actor gives way. Held senders without held deletions read there as they always did.
  for (HeldSenders written : {senders, deleting}) {
    for (const bool owing : {false, true}) {
      if (owing) written.owed = {{{5, 2}}, {}, {}};
      const std::string bytes = encode_held(written);
      EXPECT_EQ(groups_end_it(u8(bytes)), written.deletions.empty() && !owing)
          << written.deletions.size() << " held deletions, owing " << owing;
      EXPECT_EQ(decode_held(u8(bytes)), written);
    }
  }
  // What such a reader wrote (groups of exact ranges, ending the section) reads as before.
  EXPECT_EQ(decode_held(u8(std::string("\x02\x03\x37\x2c\x30\x04\x31\x32\x2c\x30\x01\x64"
                                       "\x04\x0c\x00\x02\x01\xf4\x03\x02\x03\x02\x09\x01"
                                       "\x00\xf5\x03\x01\x00\x01",
                                       30))),
            deleting);
  EXPECT_EQ(coedit_held_path(coedit_sidecar_path("/a.md")), "/.vantrel/ydoc/h2f612e6d64");
  EXPECT_EQ(coedit_held_path(coedit_tree_sidecar_path("/a.md")), "/.vantrel/ydoc/ht2f612e6d64");

  const std::string digest(32, 'd');
  const std::vector<std::uint8_t> flat = u8("\x03" + digest + encode_held(senders) + "xyz");
  auto p = parse_sidecar(flat);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->update.begin(), p->update.end()), "xyz");
  EXPECT_EQ(decode_held(p->held), senders);
  const std::vector<std::uint8_t> tree =
      u8(std::string("\x04\x01r", 3) + digest + encode_held(senders) + "u");
  auto t = parse_tree_sidecar(tree);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->root, "r");
  EXPECT_EQ(std::string(t->update.begin(), t->update.end()), "u");
  EXPECT_EQ(decode_held(t->held), senders);
  EXPECT_FALSE(parse_sidecar(tree));
  EXPECT_FALSE(parse_tree_sidecar(flat));

  // A version 3 sidecar whose senders do not read whole has no update to find: no sidecar.
  const std::string head = "\x03" + digest;
  struct Case {
    std::string senders;
    const char* why;
  };
  const std::vector<Case> no_sidecar = {
      {"", "nothing after the digest"},
      {"\x05", "more stamps than bytes follow"},
      {std::string("\x01\x01\x61\x01\x01\x00\x00\x00", 8), "range of no clocks"},
      {std::string("\x01\x01\x61\x01\x01\x00\x01\x01", 8), "stamp index past the stamps"},
      {std::string("\x01\x01\x61\x02\x01\x00\x01\x00", 8), "fewer ranges than counted"},
      {std::string("\x00\x01\x80", 3), "range cut inside a number"},
  };
  for (const Case& c : no_sidecar)
    EXPECT_FALSE(parse_sidecar(u8(head + c.senders))) << c.why;
  const std::vector<std::uint8_t> no_senders_at_all = u8(head + std::string("\x00\x00", 2));
  p = parse_sidecar(no_senders_at_all);
  ASSERT_TRUE(p);
  EXPECT_EQ(decode_held(p->held), HeldSenders{});
  EXPECT_TRUE(p->update.empty());

  // Senders that read but are not what the writer makes are no senders: every stamp is named by
  // a range, in order of first use, so none stands for memory its bytes do not pay for.
  const std::vector<Case> no_senders = {
      {std::string("\x01\x02\xff\xfe\x01\x01\x00\x01\x00", 9), "stamp not UTF-8"},
      {std::string("\x02\x01\x61\x01\x62\x01\x01\x00\x01\x00", 10), "a stamp no range names"},
      {std::string("\x02\x01\x61\x01\x62\x01\x01\x00\x01\x01", 10), "a stamp named before"},
      {std::string("\x00\x00\x00", 3), "no groups of held deletions"},
      {std::string("\x01\x01\x61\x00\x01\x00\x05\x00", 8), "an empty group"},
      {std::string("\x01\x01\x61\x00\x02\x00\x05\x01\x00\x01", 10), "fewer groups than counted"},
      {std::string("\x01\x01\x61\x00\x01\x00\x05\x01\x00\x00", 10), "a held deletion of no clocks"},
      {std::string("\x01\x01\x61\x00\x01\x01\x05\x01\x00\x01", 10), "a group naming no stamp"},
      {std::string("\x01\x01\x61\x00\x01\x00\x05\x02\x00\x01", 10),
       "fewer held deletions than counted"},
      {std::string("\x00\x00\x00\x00\x00\x00", 6), "nothing owed after no held deletions"},
      {std::string("\x00\x00\x00\x00\x00\x01\x05", 7), "an owed span of clients cut short"},
      {std::string("\x00\x00\x00\x01\x05", 5), "an owed client without its clock"},
      {std::string("\x00\x00\x00\x00\x01\x05\x00", 7), "an owed list of no deletions"},
      {std::string("\x00\x00\x00\x00\x01\x05\x01\x03\x00", 9), "an owed deletion of no clocks"},
  };
  for (const Case& c : no_senders)
    EXPECT_FALSE(decode_held(u8(c.senders))) << c.why;
  // A million empty stamps (a byte each) named by one range: 32 bytes in memory per byte.
  crdt::Encoder crafted;
  crafted.write_var_uint(1'000'000);
  for (int i = 0; i < 1'000'000; ++i)
    crafted.write_var_string("");
  crafted.write_var_uint(1);
  for (const std::uint64_t v : {1, 0, 1, 0})
    crafted.write_var_uint(v);
  EXPECT_FALSE(decode_held(crafted.bytes()));
}

// ---- Blame to author spans ---------------------------------------------------------------------

BlameRange range(std::int64_t actor, std::uint64_t start, std::uint64_t end,
                 std::optional<std::int64_t> session = std::nullopt) {
  BlameRange r;
  r.actor.id = actor;
  r.session = session;
  r.byte_start = start;
  r.byte_end = end;
  return r;
}

TEST(BlameToSpans, CharactersGoToTheRangeCoveringTheirFirstByte) {
  struct Case {
    std::string text;
    std::vector<BlameRange> ranges;
    std::vector<AuthorSpan> want;
  };
  const std::vector<Case> cases = {
      // The range ends inside the é: the whole é goes with it.
      {"h\xC3\xA9llo", {range(7, 0, 2, 3)}, {{7, 3, 3}, {1, 0, 3}}},
      // A nested range is never used.
      {"0123456789", {range(7, 0, 10), range(8, 2, 5)}, {{7, 0, 10}}},
      // Overlap: the later range takes over where the first ends; given out of order.
      {"0123456789", {range(8, 3, 10), range(7, 0, 5)}, {{7, 0, 5}, {8, 0, 5}}},
      // Gaps, empty ranges and ranges past the end.
      {"abcdef",
       {range(7, 2, 2), range(7, 2, 3), range(8, 5, 40)},
       {{1, 0, 2}, {7, 0, 1}, {1, 0, 2}, {8, 0, 1}}},
      {"", {range(7, 0, 3)}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(blame_to_spans(c.text, c.ranges, 1, std::nullopt), c.want) << c.text;
  EXPECT_EQ(blame_to_spans("ab", {}, 4, 9), (std::vector<AuthorSpan>{{4, 9, 2}}));
}

// ---- The workspace -----------------------------------------------------------------------------

class CoeditWorkspaceTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    const std::shared_ptr<MetadataStore>& store = meta_db->store();
    faulty = std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
    fs = std::make_unique<Fs>(store, faulty, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    alice = actor("alice");
    bob = actor("bob");
    carol = actor("carol");
  }

  std::int64_t actor(const std::string& name) {
    ActorInit init;
    init.display_name = name;
    return must(fs->create_actor(init));
  }

  static WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
    return WriteCtx{actor, session, std::nullopt};
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  // The file's blame as author spans, to compare with a document's runs.
  std::vector<AuthorSpan> blame_of(const std::string& path) {
    std::vector<AuthorSpan> out;
    for (const BlameRange& r : must(fs->blame(path))) {
      const AuthorSpan s{r.actor.id, r.session.value_or(0), r.byte_end - r.byte_start};
      if (!out.empty() && out.back().actor == s.actor && out.back().session == s.session) {
        out.back().len += s.len;
      } else {
        out.push_back(s);
      }
    }
    return out;
  }

  // File, blame, sidecar and marker all describe the document as it stands.
  void expect_agree(const std::string& path, const CoeditDoc& doc, const WriteCtx& by) {
    const Snapshot snap = doc.snapshot();
    EXPECT_EQ(text_of(path), snap.text);
    std::vector<AuthorSpan> runs;
    for (AuthorSpan r : snap.runs) {
      if (r.actor == 0) r = {by.actor, by.session.value_or(0), r.len};
      if (!runs.empty() && runs.back().actor == r.actor && runs.back().session == r.session) {
        runs.back().len += r.len;
      } else {
        runs.push_back(r);
      }
    }
    EXPECT_EQ(blame_of(path), runs);
    const Bytes side = must(fs->read(coedit_sidecar_path(path)));
    auto parsed = parse_sidecar(side.span());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->digest, Hash::of(std::string_view(snap.text)));
    auto loaded = CoeditDoc::load(parsed->update);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->state_update(), doc.state_update());
    // The base the document remembers is the file's content, as the engine addressed it.
    const std::optional<Hash> current = must(live::current_content(*fs, path));
    ASSERT_TRUE(doc.base());
    EXPECT_EQ(doc.base()->content, current);
  }

  // The senders the held file beside the sidecar names for exactly these sidecar bytes.
  HeldSenders held_beside(const std::string& sidecar_path, const Bytes& side) {
    Result<Bytes> held = fs->read(coedit_held_path(sidecar_path));
    if (!held.ok()) return {};
    const auto section = parse_held(held->span(), side.span());
    if (!section) return {};
    return decode_held(*section).value_or(HeldSenders{});
  }

  // Where the senders of a stored state are: in the held file as written, inside a sidecar of
  // the version an earlier build wrote (the held file gone), or nowhere. `head` is the sidecar's
  // length before its update.
  enum class Kept { HeldFile, InSidecar, Nowhere };
  static const char* kept_text(Kept kept) {
    return kept == Kept::HeldFile ? "file" : kept == Kept::InSidecar ? "inside" : "nowhere";
  }
  void keep_senders(Kept kept, const std::string& sidecar_path, const Bytes& side, std::size_t head,
                    const HeldSenders& senders) {
    if (kept == Kept::HeldFile) return;
    ASSERT_OK(fs->remove(coedit_held_path(sidecar_path)));
    if (kept == Kept::Nowhere) return;
    std::string older(side.view());
    older[0] =
        static_cast<char>(older[0] == 1 ? kFlatSendersSidecarVersion : kTreeSendersSidecarVersion);
    older.insert(head, encode_held(senders));
    ASSERT_OK(fs->write(sidecar_path, Bytes(std::move(older))));
  }

  std::string conflict_of(const Result<void>& r) {
    if (r.ok()) return "ok";
    EXPECT_EQ(r.error().kind(), ErrorKind::Conflict) << r.error().message();
    return r.error().message();
  }

  static std::string reason_text(const std::string& path, std::string_view reason) {
    return "conflict: " + path +
           " was written outside the co-editing session since its last checkpoint, and the two "
           "versions cannot be merged (" +
           std::string(reason) +
           ") \u2014 re-open the document to pick up the current file, then checkpoint again";
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<FaultStore> faulty;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

TEST_P(CoeditWorkspaceTest, RebuildKeepsBlameAndTwoRebuildsAreIdentical) {
  ASSERT_OK(fs->write_as(ctx(alice, 4), "/a.md", Bytes(std::string("one\ntwo\n"))));
  ASSERT_OK(fs->write_as(ctx(bob), "/a.md", Bytes(std::string("one\ntwo\nthree\n"))));
  CoeditDoc d1 = must(fs->load_coedit(ctx(carol), "/a.md"));
  CoeditDoc d2 = must(fs->load_coedit(ctx(carol), "/a.md"));
  EXPECT_EQ(d1.snapshot().runs, (std::vector<AuthorSpan>{{alice, 4, 8}, {bob, 0, 6}}));
  EXPECT_EQ(d1.state_update(), d2.state_update());
  // Each goes on under an id of its own, so their later edits never clash.
  EXPECT_NE(d1.doc().client_id(), d2.doc().client_id());
  ASSERT_OK(d1.insert(ctx(alice), 0, "A"));
  ASSERT_OK(d2.insert(ctx(bob), 0, "B"));
  ASSERT_OK(d1.apply_update(d2.state_update()));
  ASSERT_OK(d2.apply_update(d1.state_update()));
  EXPECT_EQ(d1.text(), d2.text());
  EXPECT_EQ(d1.text().size(), 16u);

  // A file whose blame fails (its map no longer covers the body) is no one's in the document,
  // whoever loads it, until a checkpoint credits it.
  ASSERT_OK(fs->write_as(ctx(bob), "/b.md", Bytes(std::string("one\ntwo\nthree\n"))));
  const Inode inode = must(fs->stat("/b.md"));
  {
    // Its own map: the bytes already carry /a.md's.
    auto txn = must(fs->meta->begin());
    ASSERT_OK(txn->set_file_blame(*inode.content, inode.ino, "5,0,3"));
    ASSERT_OK(txn->commit());
  }
  CoeditDoc d3 = must(fs->load_coedit(ctx(carol, 2), "/b.md"));
  EXPECT_EQ(d3.snapshot().runs, (std::vector<AuthorSpan>{{0, 0, 14}}));
  EXPECT_EQ(must(fs->rebuild_coedit(ctx(alice), "/b.md")).state_update(), d3.state_update());
}

TEST_P(CoeditWorkspaceTest, ReferenceClientsEditAndCheckpointsLandFileBlameAndSidecar) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  ASSERT_OK(fs->write_as(ctx(alice), "/doc.md", Bytes(std::string("hello world\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice, 1), "/doc.md"));
  std::optional<LiveDoc> marker = must(live::marker(*fs, "/doc.md"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->content_hash, must(fs->stat("/doc.md")).content->to_hex());
  EXPECT_FALSE(marker->checkpointed_at);

  Room room(peer, doc);
  const Room::Member b{"b", ctx(bob, 7)};
  const Room::Member c{"c", ctx(carol)};
  room.join(b);
  room.join(c);
  room.flush_replies();
  room.call(
      {{"op", "insert"}, {"id", "b"}, {"name", "content"}, {"index", 5}, {"text", ",\xC3\xA9"}});
  room.push(b);
  room.call({{"op", "insert"}, {"id", "c"}, {"name", "content"}, {"index", 0}, {"text", "# "}});
  room.push(c);

  clock->set(1'700'000'100);
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), "/doc.md", doc));
  EXPECT_EQ(text_of("/doc.md"), "# hello,\xC3\xA9 world\n");
  expect_agree("/doc.md", doc, ctx(alice, 1));
  EXPECT_EQ(blame_of("/doc.md"),
            (std::vector<AuthorSpan>{{carol, 0, 2}, {alice, 0, 5}, {bob, 7, 3}, {alice, 0, 7}}));
  marker = must(live::marker(*fs, "/doc.md"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->checkpointed_at, 1'700'000'100);
  EXPECT_EQ(marker->content_hash, must(fs->stat("/doc.md")).content->to_hex());

  // Reopening resumes the sidecar's state exactly.
  CoeditDoc again = must(fs->open_coedit(ctx(bob), "/doc.md"));
  EXPECT_EQ(again.state_update(), doc.state_update());

  // A second checkpoint after more typing lands only what the session holds.
  room.call({{"op", "insert"}, {"id", "b"}, {"name", "content"}, {"index", 15}, {"text", "!"}});
  room.push(b);
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), "/doc.md", doc));
  EXPECT_EQ(text_of("/doc.md"), "# hello,\xC3\xA9 world!\n");
  expect_agree("/doc.md", doc, ctx(alice, 1));
}

// A state the workspace stored opens again, however densely it encodes: a list of 60,000 small
// numbers a yjs client pushed beside the text in 61 updates (flat), and the same list beside a
// tree.
TEST_P(CoeditWorkspaceTest, StoredStatesOfSmallValuesOpenAgain) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  testing::json values = testing::json::array();
  for (int i = 0; i < 60'000; ++i)
    values.push_back(i % 64);
  ASSERT_OK(fs->write_as(ctx(alice), "/v.md", Bytes(std::string("hello\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice, 1), "/v.md"));
  Room room(peer, doc);
  const Room::Member b{"vb", ctx(bob, 7)};
  room.join(b);
  room.flush_replies();
  for (std::size_t from = 0; from < values.size(); from += 1000) {
    room.call(
        {{"op", "array_push"},
         {"id", "vb"},
         {"name", "arr"},
         {"values", testing::json(values.begin() + long(from),
                                  values.begin() + long(std::min(values.size(), from + 1000)))}});
    ASSERT_OK(doc.handle_sync(b.ctx, testing::local_payload(peer, "vb")));
  }
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), "/v.md", doc));
  CoeditDoc again = must(fs->open_coedit(ctx(bob), "/v.md"));
  EXPECT_EQ(again.state_update(), doc.state_update());
  EXPECT_EQ(crdt::to_json(again.doc().get_array("arr").to_json()), values.dump());

  ASSERT_OK(fs->write("/v.xml", Bytes(std::string("<p>a</p>"))));
  CoeditTreeDoc tree = must(fs->open_coedit_tree(ctx(alice), "/v.xml", "content"));
  peer.call({{"op", "new"}, {"id", "vt"}});
  peer.call(
      {{"op", "array_push"}, {"id", "vt"}, {"name", "arr"}, {"values", values}, {"per", 1000}});
  ASSERT_OK(tree.handle_sync(ctx(bob, 7), testing::local_payload(peer, "vt")));
  ASSERT_OK(fs->persist_coedit_tree("/v.xml", tree));
  CoeditTreeDoc reopened = must(fs->open_coedit_tree(ctx(bob), "/v.xml", "content"));
  EXPECT_TRUE(reopened.resumed());
  EXPECT_EQ(reopened.state_update(), tree.state_update());
  EXPECT_EQ(crdt::to_json(reopened.doc().get_array("arr").to_json()), values.dump());
}

TEST_P(CoeditWorkspaceTest, AWriteOutsideTheSessionIsMergedNeverOverwritten) {
  ASSERT_OK(fs->write_as(ctx(alice), "/n.txt", Bytes(std::string("alpha\nbeta\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/n.txt"));
  ASSERT_OK(doc.insert(ctx(carol), 6, "middle\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/n.txt", doc));

  // Bob writes the file directly while the session goes on.
  ASSERT_OK(
      fs->write_as(ctx(bob, 3), "/n.txt", Bytes(std::string("alpha\nmiddle\nbeta\ngamma\n"))));
  ASSERT_OK(doc.insert(ctx(carol), 0, "title\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/n.txt", doc));
  EXPECT_EQ(text_of("/n.txt"), "title\nalpha\nmiddle\nbeta\ngamma\n");
  expect_agree("/n.txt", doc, ctx(alice));
  EXPECT_EQ(blame_of("/n.txt"),
            (std::vector<AuthorSpan>{
                {carol, 0, 6}, {alice, 0, 6}, {carol, 0, 7}, {alice, 0, 5}, {bob, 3, 6}}));

  // A second document on the same path, rebuilt before the first one landed again, merges the
  // first one's checkpoint instead of landing over it.
  CoeditDoc other = must(fs->load_coedit_as(ctx(bob), "/n.txt"));
  ASSERT_OK(doc.insert(ctx(carol), 0, ">"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/n.txt", doc));
  const std::size_t end = other.text().size();
  ASSERT_OK(other.insert(ctx(bob), static_cast<std::uint32_t>(end), "delta\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(bob), "/n.txt", other));
  EXPECT_EQ(text_of("/n.txt"), ">title\nalpha\nmiddle\nbeta\ngamma\ndelta\n");
}

TEST_P(CoeditWorkspaceTest, AFailedCheckpointRetriedDuplicatesNothing) {
  ASSERT_OK(fs->write_as(ctx(alice), "/r.txt", Bytes(std::string("base\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/r.txt"));
  ASSERT_OK(doc.insert(ctx(bob), 5, "one\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/r.txt", doc));
  const Bytes first_sidecar = must(fs->read(coedit_sidecar_path("/r.txt")));

  const auto fatal = VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "down");
  for (const bool outside_write : {false, true}) {
    SCOPED_TRACE(outside_write ? "with an outside write before the retry" : "plain retry");
    ASSERT_OK(doc.insert(ctx(bob), static_cast<std::uint32_t>(doc.text().size()), "two\n"));
    // One of the checkpoint's puts fails: nothing lands.
    const std::string before = text_of("/r.txt");
    faulty->reset_counts();
    faulty->fail_nth(Op::Put, 3, fatal);
    const Result<void> failed = fs->checkpoint_coedit(ctx(alice), "/r.txt", doc);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(text_of("/r.txt"), before);
    faulty->clear_faults();
    std::string want = doc.text();
    if (outside_write) {
      ASSERT_OK(fs->write_as(ctx(carol), "/r.txt", Bytes("zero\n" + before)));
      want = "zero\n" + want;
    }
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/r.txt", doc));
    EXPECT_EQ(text_of("/r.txt"), want);
    EXPECT_EQ(doc.text(), want);
    expect_agree("/r.txt", doc, ctx(alice));
  }
  EXPECT_NE(must(fs->read(coedit_sidecar_path("/r.txt"))), first_sidecar);
}

TEST_P(CoeditWorkspaceTest, ABinaryFileIsRefusedAtOpenAndNeverReplaced) {
  const Bytes binary(std::string("\x89PNG\r\n\x1a\n\xff\x00", 10));
  ASSERT_OK(fs->write_as(ctx(alice), "/img.png", binary));
  const Result<CoeditDoc> opened = fs->open_coedit(ctx(alice), "/img.png");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "invalid argument: co-edit: /img.png is not UTF-8 text, and only text can be "
            "co-edited (nothing was opened)");
  EXPECT_EQ(must(fs->read("/img.png")), binary);
  EXPECT_FALSE(fs->read(coedit_sidecar_path("/img.png")).ok());
  EXPECT_FALSE(must(live::marker(*fs, "/img.png")));

  // A document made in memory is refused over a binary body.
  CoeditDoc bare;
  EXPECT_EQ(conflict_of(fs->checkpoint_coedit_unchecked(ctx(alice), "/img.png", bare)),
            reason_text("/img.png", kReasonNotText));
}

TEST_P(CoeditWorkspaceTest, EveryConflictReasonLeavesEverythingAsItWas) {
  struct Case {
    std::string path;
    std::function<void(const std::string&)> outside;
    std::string_view reason;
  };
  const Bytes side_bad_version(std::string("\x07", 1) + std::string(40, 'x'));
  const std::vector<Case> cases = {
      {"/removed.txt", [&](const std::string& p) { ASSERT_OK(fs->remove(p)); }, kReasonRemoved},
      {"/binary.txt",
       [&](const std::string& p) { ASSERT_OK(fs->write(p, Bytes(std::string("\xff\xfe", 2)))); },
       kReasonNotText},
      {"/gone.txt",
       [&](const std::string& p) {
         ASSERT_OK(fs->remove(coedit_sidecar_path(p)));
         ASSERT_OK(fs->write(p, Bytes(std::string("outside\n"))));
       },
       kReasonSidecarGone},
      {"/unreadable.txt",
       [&](const std::string& p) {
         ASSERT_OK(fs->write(coedit_sidecar_path(p), side_bad_version));
         ASSERT_OK(fs->write(p, Bytes(std::string("outside\n"))));
       },
       kReasonSidecarUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_OK(fs->write_as(ctx(alice), c.path, Bytes(std::string("start\n"))));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), c.path));
    ASSERT_OK(doc.insert(ctx(bob), 0, "session\n"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), c.path, doc));
    ASSERT_OK(doc.insert(ctx(bob), 0, "more\n"));
    c.outside(c.path);
    const Result<Bytes> body_before = fs->read(c.path);
    const Result<Bytes> side_before = fs->read(coedit_sidecar_path(c.path));
    const std::optional<LiveDoc> marker_before = must(live::marker(*fs, c.path));
    const crdt::Bytes state_before = doc.state_update();

    EXPECT_EQ(conflict_of(fs->checkpoint_coedit(ctx(alice), c.path, doc)),
              reason_text(c.path, c.reason));
    const Result<Bytes> body_after = fs->read(c.path);
    EXPECT_EQ(body_after.ok(), body_before.ok());
    if (body_after.ok() && body_before.ok()) {
      EXPECT_EQ(*body_after, *body_before);
    }
    const Result<Bytes> side_after = fs->read(coedit_sidecar_path(c.path));
    EXPECT_EQ(side_after.ok(), side_before.ok());
    if (side_after.ok() && side_before.ok()) {
      EXPECT_EQ(*side_after, *side_before);
    }
    EXPECT_EQ(must(live::marker(*fs, c.path)), marker_before);
    EXPECT_EQ(doc.state_update(), state_before);
  }
}

TEST_P(CoeditWorkspaceTest, LoadingEdgeCases) {
  // A missing path opens empty and is marked live without a content hash.
  CoeditDoc fresh = must(fs->open_coedit(ctx(alice, 2), "/new.md"));
  EXPECT_EQ(fresh.text(), "");
  std::optional<LiveDoc> marker = must(live::marker(*fs, "/new.md"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->session_id, 2);
  EXPECT_FALSE(marker->content_hash);

  // An empty document checkpointed and its file removed: the sidecar (of the empty body) still
  // matches the missing file and resumes.
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/new.md", fresh));
  ASSERT_OK(fs->remove("/new.md"));
  CoeditDoc resumed = must(fs->load_coedit(ctx(alice), "/new.md"));
  EXPECT_EQ(resumed.state_update(), fresh.state_update());

  // A sidecar that parses but whose update does not load fails the load; no rebuild.
  ASSERT_OK(fs->write("/x.md", Bytes(std::string("x"))));
  ASSERT_OK(fs->write(coedit_sidecar_path("/x.md"),
                      Bytes(frame_sidecar("x", std::vector<std::uint8_t>{0xff, 0xff, 0xff}))));
  auto broken = fs->load_coedit(ctx(alice), "/x.md");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(broken.error().message().find("bad co-edit update"), std::string::npos);

  // A checkpoint without a marker leaves none behind.
  ASSERT_OK(fs->write("/y.md", Bytes(std::string("y"))));
  CoeditDoc y = must(fs->load_coedit_as(ctx(alice), "/y.md"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/y.md", y));
  EXPECT_FALSE(must(live::marker(*fs, "/y.md")));
  EXPECT_EQ(text_of("/y.md"), "y");
}

TEST_P(CoeditWorkspaceTest, RefusalsComeBeforeAnything) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->grant(bob, "/", Perms{static_cast<std::uint8_t>(Perms::kRead | Perms::kPropose)},
                      std::nullopt));
  ASSERT_OK(fs->write("/p.md", Bytes(std::string("p"))));
  auto opened = fs->open_coedit(ctx(bob), "/p.md");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Denied);
  EXPECT_NE(opened.error().message().find("may not co-edit at /p.md"), std::string::npos);
  EXPECT_FALSE(must(live::marker(*fs, "/p.md")));

  CoeditDoc doc = must(fs->load_coedit_as(ctx(bob), "/p.md"));
  auto checkpointed = fs->checkpoint_coedit(ctx(bob), "/p.md", doc);
  ASSERT_FALSE(checkpointed.ok());
  EXPECT_NE(checkpointed.error().message().find("may not check point a co-edited document to"),
            std::string::npos);
  auto loaded = fs->load_coedit_as(ctx(carol), "/p.md");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find("may not propose changes to at /p.md"),
            std::string::npos);
}

// ---- Tree documents ----------------------------------------------------------------------------

std::string tree_conflict_text(const std::string& path) {
  return "conflict: " + path +
         " was written outside the co-editing session since its last checkpoint; a tree document "
         "cannot be reconciled with a foreign write (vantrel cannot parse bytes back into nodes) "
         "\u2014 re-read the file, reseed the document, and checkpoint again";
}

TEST_P(CoeditWorkspaceTest, TreeCheckpointsLandBlameAndResume) {
  ASSERT_OK(fs->write("/t.xml", Bytes(std::string("<p>old</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(alice), "/t.xml", "content"));
  EXPECT_FALSE(doc.resumed());
  const std::string hello = doc.append_text(ctx(bob, 5), "p", "hello").value();
  const std::string body = "<p>hello</p>";
  const std::vector<TreeSpan> spans = {{3, 8, hello}};
  clock->set(1'700'000'050);
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), "/t.xml", doc, Bytes(body), spans));
  EXPECT_EQ(text_of("/t.xml"), body);
  EXPECT_EQ(blame_of("/t.xml"),
            (std::vector<AuthorSpan>{{alice, 0, 3}, {bob, 5, 5}, {alice, 0, 4}}));
  const std::optional<LiveDoc> marker = must(live::marker(*fs, "/t.xml"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->checkpointed_at, 1'700'000'050);
  EXPECT_EQ(must(fs->coedit_tree_root("/t.xml")), "content");

  CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(bob), "/t.xml", "content"));
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(again.state_update(), doc.state_update());
  // Another root does not resume the sidecar.
  EXPECT_FALSE(must(fs->load_coedit_tree("/t.xml", "doc")).resumed());
  EXPECT_FALSE(must(fs->coedit_tree_root("/none.xml")));

  // Persisting an unchanged file keeps the sidecar coherent and touches nothing else.
  doc.append_text(ctx(carol), "p", "more").value();
  const std::optional<LiveDoc> marker_before = must(live::marker(*fs, "/t.xml"));
  ASSERT_OK(fs->persist_coedit_tree("/t.xml", doc));
  EXPECT_EQ(text_of("/t.xml"), body);
  CoeditTreeDoc persisted = must(fs->load_coedit_tree("/t.xml", "content"));
  EXPECT_TRUE(persisted.resumed());
  EXPECT_EQ(persisted.state_update(), doc.state_update());
  EXPECT_EQ(must(live::marker(*fs, "/t.xml")), marker_before);
}

TEST_P(CoeditWorkspaceTest, TreeCheckpointsRefuseWritesMadeElsewhere) {
  ASSERT_OK(fs->write("/t.xml", Bytes(std::string("<p>a</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(alice), "/t.xml", "content"));
  // A second document saved with no editor attached lands first.
  CoeditTreeDoc saver = must(fs->load_coedit_tree_as(ctx(bob), "/t.xml", "content"));
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(bob), "/t.xml", saver, Bytes(std::string("<p>b</p>")), {}));
  // Its checkpoint refreshed the marker, so only the body the open session's document remembers
  // tells that the file moved on; a document on a path without a marker is refused the same way.
  EXPECT_TRUE(must(live::marker(*fs, "/t.xml"))->checkpointed_at);

  const Bytes side_before = must(fs->read(coedit_tree_sidecar_path("/t.xml")));
  auto refused =
      fs->checkpoint_coedit_tree(ctx(alice), "/t.xml", doc, Bytes(std::string("<p>c</p>")), {});
  EXPECT_EQ(conflict_of(refused), tree_conflict_text("/t.xml"));
  ASSERT_OK(fs->write("/u.xml", Bytes(std::string("<p>a</p>"))));
  CoeditTreeDoc late = must(fs->load_coedit_tree_as(ctx(bob), "/u.xml", "content"));
  ASSERT_OK(fs->write("/u.xml", Bytes(std::string("<p>outside</p>"))));
  EXPECT_EQ(conflict_of(fs->checkpoint_coedit_tree(ctx(bob), "/u.xml", late,
                                                   Bytes(std::string("<p>x</p>")), {})),
            tree_conflict_text("/u.xml"));
  EXPECT_EQ(text_of("/t.xml"), "<p>b</p>");
  EXPECT_EQ(text_of("/u.xml"), "<p>outside</p>");
  EXPECT_EQ(must(fs->read(coedit_tree_sidecar_path("/t.xml"))), side_before);

  // Persisting after a write elsewhere is refused as its checkpoint is, and does not make the
  // stale tree resumable.
  EXPECT_EQ(conflict_of(fs->persist_coedit_tree("/u.xml", late)), tree_conflict_text("/u.xml"));
  EXPECT_FALSE(must(fs->load_coedit_tree("/u.xml", "content")).resumed());

  // A body that is not text is refused, and so is replacing a binary file.
  auto bad =
      fs->checkpoint_coedit_tree(ctx(alice), "/v.xml", doc, Bytes(std::string("\xff", 1)), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid argument: co-edit tree checkpoint requires UTF-8 text");
  ASSERT_OK(fs->write("/bin", Bytes(std::string("\xff\xfe", 2))));
  EXPECT_EQ(fs->open_coedit_tree(ctx(alice), "/bin", "content").error().kind(),
            ErrorKind::InvalidArgument);
  CoeditTreeDoc bin = must(CoeditTreeDoc::create("content"));
  EXPECT_EQ(conflict_of(fs->checkpoint_coedit_tree(ctx(alice), "/bin", bin,
                                                   Bytes(std::string("text")), {})),
            reason_text("/bin", kReasonNotText));
}

// A client's update that waits for another client's item is held, and the document is
// checkpointed and opened again before that item arrives. When the other client's keystroke
// releases it, the held text is still its sender's; loaded from a sidecar that does not name
// senders (as those written before they were stored do not), it is nobody's, never the
// releaser's, and a checkpoint gives it to the checkpointing actor like any unstamped text.
TEST_P(CoeditWorkspaceTest, HeldTextKeepsItsSenderAcrossACheckpointAndReopen) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  auto call = [&](const testing::json& cmd) { return testing::peer_call(peer, cmd); };
  auto type = [&](const std::string& id, std::size_t index, const char* text) {
    call({{"op", "insert"}, {"id", id}, {"name", "content"}, {"index", index}, {"text", text}});
  };
  const WriteCtx a_ctx = ctx(bob, 3), y_ctx = ctx(carol);
  for (const Kept kept : {Kept::HeldFile, Kept::InSidecar, Kept::Nowhere}) {
    SCOPED_TRACE(kept_text(kept));
    const bool stored = kept != Kept::Nowhere;
    const std::string path = "/held-" + std::string(kept_text(kept)) + ".md";
    const std::string a = path + "a", y = path + "y";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("Hi"))));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
    for (const auto& [id, client] : {std::pair{a, 100}, std::pair{y, 200}}) {
      call({{"op", "new"}, {"id", id}, {"client", client}});
      call({{"op", "apply"}, {"id", id}, {"update", testing::hex(doc.state_update())}});
    }
    // A gets Y's keystroke peer to peer and types after it; A's update reaches the server first.
    type(y, 1, "x");
    testing::share(peer, y, a);
    type(a, 2, "AAAA");
    ASSERT_OK(doc.handle_sync(a_ctx, testing::local_payload(peer, a)));
    EXPECT_EQ(doc.text(), "Hi");
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
    // The sidecar is the stated layout byte for byte; the senders lie beside it.
    const Bytes side = must(fs->read(coedit_sidecar_path(path)));
    EXPECT_EQ(side, Bytes(frame_sidecar("Hi", doc.state_update())));
    const HeldSenders senders = held_beside(coedit_sidecar_path(path), side);
    EXPECT_EQ(senders.stamps, std::vector<std::string>{stamp_text(a_ctx)});
    keep_senders(kept, coedit_sidecar_path(path), side, 1 + 32, senders);

    CoeditDoc again = must(fs->open_coedit(ctx(alice), path));
    type(y, 2, "y");
    ASSERT_OK(again.handle_sync(y_ctx, testing::local_payload(peer, y)));
    const std::string text = again.text();
    ASSERT_EQ(text.size(), 8u) << text;
    std::vector<AuthorSpan> want, blamed;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const AuthorSpan who = text[i] == 'A' ? stored ? AuthorSpan{bob, 3, 1} : AuthorSpan{0, 0, 1}
                             : text[i] == 'x' || text[i] == 'y' ? AuthorSpan{carol, 0, 1}
                                                                : AuthorSpan{alice, 0, 1};
      for (auto* list : {&want, &blamed}) {
        const AuthorSpan as = list == &blamed && who.actor == 0 ? AuthorSpan{alice, 0, 1} : who;
        if (!list->empty() && list->back().actor == as.actor && list->back().session == as.session)
          ++list->back().len;
        else
          list->push_back(as);
      }
    }
    EXPECT_EQ(again.snapshot().runs, want) << text;
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, again));
    EXPECT_EQ(blame_of(path), blamed) << text;
    // Nothing waits any more: the held file goes with the state it named.
    EXPECT_EQ(must(fs->read(coedit_sidecar_path(path))),
              Bytes(frame_sidecar(text, again.state_update())));
    EXPECT_FALSE(fs->stat(coedit_held_path(coedit_sidecar_path(path))).ok());
  }
}

// The same for a tree document persisted and opened again: the held element and its text are
// their sender's, or nobody's from a sidecar that does not name senders.
TEST_P(CoeditWorkspaceTest, HeldTreeContentKeepsItsSenderAcrossAPersistAndReopen) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  auto call = [&](const testing::json& cmd) { return testing::peer_call(peer, cmd); };
  const WriteCtx a_ctx = ctx(bob, 3), y_ctx = ctx(carol);
  for (const Kept kept : {Kept::HeldFile, Kept::InSidecar, Kept::Nowhere}) {
    SCOPED_TRACE(kept_text(kept));
    const bool stored = kept != Kept::Nowhere;
    const std::string path = "/held-" + std::string(kept_text(kept)) + ".xml";
    const std::string a = path + "a", y = path + "y";
    ASSERT_OK(fs->write(path, Bytes(std::string("<p>hello</p>"))));
    CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    const std::string hello = doc.append_text(ctx(alice), "p", "hello").value();
    for (const auto& [id, client] : {std::pair{a, 100}, std::pair{y, 200}}) {
      call({{"op", "new"}, {"id", id}, {"client", client}});
      call({{"op", "apply"}, {"id", id}, {"update", testing::hex(doc.state_update())}});
    }
    testing::add_element(peer, y, "q", 1, "Yo");
    testing::share(peer, y, a);
    testing::add_element(peer, a, "r", 2, "I resign");
    ASSERT_OK(doc.handle_sync(a_ctx, testing::local_payload(peer, a)));
    EXPECT_EQ(doc.plain_text(), "hello");
    ASSERT_OK(fs->persist_coedit_tree(path, doc));
    const Bytes side = must(fs->read(coedit_tree_sidecar_path(path)));
    EXPECT_EQ(side, Bytes(must(frame_tree_sidecar("content", "<p>hello</p>", doc.state_update()))));
    const HeldSenders senders = held_beside(coedit_tree_sidecar_path(path), side);
    EXPECT_EQ(senders.stamps, std::vector<std::string>{stamp_text(a_ctx)});
    keep_senders(kept, coedit_tree_sidecar_path(path), side, 2 + 7 + 32, senders);

    CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    ASSERT_TRUE(again.resumed());
    ASSERT_OK(again.handle_sync(y_ctx, testing::local_payload(peer, y)));
    EXPECT_EQ(again.plain_text(), "helloYoI resign");
    const std::vector<TreeRun> runs = again.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (TreeRun{"hello", hello, alice, 0}));
    EXPECT_EQ((std::tuple{runs[1].text, runs[1].actor}), (std::tuple{std::string("Yo"), carol}));
    EXPECT_EQ((std::tuple{runs[2].text, runs[2].actor, runs[2].session}),
              (std::tuple{std::string("I resign"), stored ? bob : std::int64_t{0},
                          stored ? std::int64_t{3} : std::int64_t{0}}));
    crdt::XmlContainer top = again.doc().get_xml_fragment("content");
    const crdt::XmlElement r(top.children().at(2).raw());
    EXPECT_EQ(r.get_attribute("a"),
              stored ? std::optional(crdt::Any::string(stamp_text(a_ctx))) : std::nullopt);
    ASSERT_OK(fs->persist_coedit_tree(path, again));
    EXPECT_FALSE(fs->stat(coedit_held_path(coedit_tree_sidecar_path(path))).ok());
  }
}

// Two rooms of one file, a client in each typing at the same place, checkpoint in turn: each
// takes in the other's landing, and every character is blamed on its typist.
TEST_P(CoeditWorkspaceTest, TextTypedAtOnePlaceInTwoRoomsIsBlamedOnItsTypists) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string path = fmt("/a{}.txt", round);
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    const std::int64_t typists[] = {bob, carol};
    std::vector<CoeditDoc> rooms;
    for (int i = 0; i < 2; ++i) {
      rooms.push_back(must(fs->open_coedit(ctx(typists[i]), path)));
      crdt::Doc client(crdt::DocOptions{
          .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf8, .gc = true});
      ASSERT_TRUE(client.apply_update(rooms[i].state_update()).ok());
      const crdt::StateVector sv = client.state_vector();
      {
        crdt::Transaction t(client);
        ASSERT_TRUE(client.get_text(kContentName).insert(t, 3, i == 0 ? "bbb" : "ccc").ok());
      }
      ASSERT_OK(rooms[i].apply_update_as(ctx(typists[i]), client.encode_state_as_update(sv)));
    }
    for (int turn : {0, 1, 0})
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, rooms[turn]));
    const std::string text = text_of(path);
    std::string want, got;
    for (char c : text)
      want += c == 'b' || c == 'c' ? c : 'w';
    for (const AuthorSpan& r : blame_of(path))
      got += std::string(r.len, r.actor == alice   ? 'w'
                                : r.actor == bob   ? 'b'
                                : r.actor == carol ? 'c'
                                                   : '?');
    EXPECT_EQ(got, want) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CoeditWorkspaceTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
