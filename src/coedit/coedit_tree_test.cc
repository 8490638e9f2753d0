// The element-tree co-editing document: node ids, authors and runs, the attribution of client
// updates, deep trees, and the tiling of a serialised body's span map.
#include "coedit/coedit_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <tuple>

#include "core/log.h"
#include "platform/crdt/sync.h"

namespace vantrel::coedit {
namespace {

const WriteCtx kAlice{3, std::nullopt, std::nullopt};
const WriteCtx kBob{5, 8, std::nullopt};
const WriteCtx kCarol{7, 2, std::nullopt};

using Who = std::pair<std::int64_t, std::int64_t>;

CoeditTreeDoc make(std::string root = "content") {
  return CoeditTreeDoc::create(std::move(root)).value();
}

std::string id(const CoeditTreeDoc& d, std::uint64_t counter) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llx.%llx", static_cast<unsigned long long>(d.doc().client_id()),
                static_cast<unsigned long long>(counter));
  return buf;
}

crdt::Attrs attrs(std::initializer_list<std::pair<const char*, const char*>> kv) {
  crdt::Attrs out;
  for (auto [k, v] : kv)
    out.emplace_back(k, v ? crdt::Any::string(v) : crdt::Any::null());
  return out;
}

// A client of a tree document: a CRDT document of its own that starts from the server's state
// and sends what it edits since.
struct TreeClient {
  explicit TreeClient(const CoeditTreeDoc& server)
      : doc(crdt::DocOptions{
            .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf8, .gc = true}),
        root_name(server.root_name()) {
    EXPECT_TRUE(doc.apply_update(server.state_update()).ok());
    mark();
  }
  crdt::XmlFragment root() { return doc.get_xml_fragment(root_name); }
  crdt::XmlElement element(std::size_t i) {
    return crdt::XmlElement(root().children().at(i).raw());
  }
  crdt::XmlText text_of(std::size_t i) { return crdt::XmlText(element(i).children().at(0).raw()); }
  void mark() { sv = doc.state_vector(); }
  crdt::Bytes update() {
    crdt::Bytes u = doc.encode_state_as_update(sv);
    mark();
    return u;
  }
  // Appends <tag attrs>text</tag>, the text formatted with text_attrs.
  void append(const char* tag, const crdt::Attrs& el_attrs, std::string_view text,
              const crdt::Attrs& text_attrs = {}) {
    crdt::Transaction t(doc);
    crdt::XmlElement el = root().push_element(t, tag);
    for (const auto& [k, v] : el_attrs)
      el.set_attribute(t, k, v);
    crdt::XmlText x = el.push_text(t);
    ASSERT_TRUE(x.insert(t, 0, text, text_attrs).ok());
  }
  void receive(const crdt::Bytes& u) {
    ASSERT_TRUE(doc.apply_update(u).ok());
    mark();
  }

  crdt::Doc doc;
  std::string root_name;
  crdt::StateVector sv;
};

TEST(CoeditTreeDocTest, NewDocumentAndAppendedText) {
  CoeditTreeDoc d = make();
  EXPECT_TRUE(d.is_empty());
  EXPECT_TRUE(d.runs().empty());
  EXPECT_EQ(d.plain_text(), "");
  EXPECT_TRUE(d.authors().empty());
  EXPECT_FALSE(d.resumed());
  EXPECT_EQ(d.root_name(), "content");

  // The text run takes the first id, its element the next; multi-byte text is covered whole.
  const std::string first = d.append_text(kAlice, "p", "h\xC3\xA9llo").value();
  EXPECT_EQ(first, id(d, 0));
  EXPECT_FALSE(d.is_empty());
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"h\xC3\xA9llo", id(d, 0), 3, 0}}));
  EXPECT_EQ(d.authors(), (AuthorMap{{id(d, 0), Who{3, 0}}, {id(d, 1), Who{3, 0}}}));
  crdt::XmlElement el(d.doc().get_xml_fragment("content").children()[0].raw());
  EXPECT_EQ(el.tag(), "p");
  EXPECT_EQ(el.get_attribute("a"), crdt::Any::string("3,0"));
  EXPECT_EQ(el.get_attribute("n"), crdt::Any::string(id(d, 1)));

  // Empty text: the returned id is carried nowhere, the element still has its own.
  const std::string empty = d.append_text(kBob, "br", "").value();
  EXPECT_EQ(empty, id(d, 2));
  EXPECT_FALSE(d.authors().contains(empty));
  EXPECT_EQ(d.authors().at(id(d, 3)), (Who{5, 8}));

  EXPECT_EQ(d.append_text(kBob, "p", "cd").value(), id(d, 4));
  EXPECT_EQ(d.plain_text(), "h\xC3\xA9llocd");
  EXPECT_EQ(d.runs().size(), 2u);
  EXPECT_EQ(d.runs()[1], (TreeRun{"cd", id(d, 4), 5, 8}));

  // A load resumes the state under a new identity whose counter starts again.
  auto e = CoeditTreeDoc::load("content", d.state_update());
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->resumed());
  EXPECT_EQ(e->runs(), d.runs());
  EXPECT_EQ(e->authors(), d.authors());
  EXPECT_NE(e->doc().client_id(), d.doc().client_id());
  EXPECT_EQ(e->next_node_id(), id(*e, 0));
  // Under another root the same state shows nothing.
  auto other = CoeditTreeDoc::load("doc", d.state_update());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->is_empty());
}

TEST(CoeditTreeDocTest, RootNamesAndBadUpdates) {
  EXPECT_TRUE(CoeditTreeDoc::create(std::string(255, 'r')).ok());
  auto too_long = [](const Result<CoeditTreeDoc>& r) {
    return !r.ok() && r.error().kind() == ErrorKind::InvalidArgument &&
           r.error().text() == "co-edit tree root name must be at most 255 bytes";
  };
  EXPECT_TRUE(too_long(CoeditTreeDoc::create(std::string(256, 'r'))));
  EXPECT_TRUE(too_long(CoeditTreeDoc::load(std::string(256, 'r'), make().state_update())));
  CoeditTreeDoc d = make();
  d.append_text(kAlice, "p", "x").value();
  const crdt::Bytes before = d.state_update();
  const crdt::Bytes junk{0xff, 0x01, 0x02};
  auto bad = [](const auto& r) {
    return !r.ok() && r.error().text().starts_with("bad co-edit update: ");
  };
  EXPECT_TRUE(bad(d.apply_update(junk)));
  EXPECT_TRUE(bad(d.apply_update_as(kBob, junk)));
  EXPECT_TRUE(bad(CoeditTreeDoc::load("content", junk)));
  EXPECT_EQ(d.state_update(), before);
}

TEST(CoeditTreeDocTest, RunsAndAuthorsReadOnlyConsistentStamps) {
  CoeditTreeDoc d = make();
  TreeClient c(d);
  // Applied without attribution: text with no attributes, with "n" only, and a node id that an
  // element and a text run carry under different authors.
  c.append("p", {}, "plain");
  c.append("p", {}, "half", attrs({{"n", "x.1"}}));
  c.append("p", {{"a", crdt::Any::string("5,0")}, {"n", crdt::Any::string("x.2")}}, "clash",
           attrs({{"a", "6,0"}, {"n", "x.2"}}));
  c.append("p", {{"a", crdt::Any::string("5,1")}, {"n", crdt::Any::string("x.3")}}, "ok",
           attrs({{"a", "5,1"}, {"n", "x.3"}}));
  ASSERT_TRUE(d.apply_update(c.update()).ok());
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"plain", std::nullopt, 0, 0},
                                            {"half", "x.1", 0, 0},
                                            {"clash", "x.2", 6, 0},
                                            {"ok", "x.3", 5, 1}}));
  EXPECT_EQ(d.authors(), (AuthorMap{{"x.3", Who{5, 1}}}));
  EXPECT_EQ(d.plain_text(), "plainhalfclashok");
}

class TreeAttributionTest : public ::testing::Test {
 protected:
  // The server's document holds <p>hello</p> by Alice; the client starts from it.
  void SetUp() override {
    hello_id = d.append_text(kAlice, "p", "hello").value();
    el_id = id(d, 1);
  }
  crdt::Bytes send(TreeClient& c, const WriteCtx& ctx = kBob) {
    auto r = d.apply_update_as(ctx, c.update());
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    c.receive(*r);
    return *r;
  }
  crdt::XmlElement element(std::size_t i) {
    return crdt::XmlElement(d.doc().get_xml_fragment("content").children().at(i).raw());
  }

  CoeditTreeDoc d = make();
  std::string hello_id, el_id;
};

TEST_F(TreeAttributionTest, CreatedElementsAndTextAreStampedWithFreshIds) {
  TreeClient c(d);
  c.append("h1", {{"a", crdt::Any::string("5,8")}, {"n", crdt::Any::string(id(d, 7))}}, "hi",
           attrs({{"a", "3,0"}, {"n", hello_id.c_str()}, {"bold", "yes"}}));
  const crdt::Bytes u = c.doc.encode_state_as_update(c.sv);
  const crdt::Bytes delta = send(c);
  EXPECT_FALSE(delta.empty());
  crdt::XmlElement h1 = element(1);
  EXPECT_EQ(h1.get_attribute("a"), crdt::Any::string("5,8"));
  EXPECT_EQ(h1.get_attribute("n"), crdt::Any::string(id(d, 2)));
  const std::vector<TreeRun> runs = d.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], (TreeRun{"hi", id(d, 3), 5, 8}));
  // Other formatting passes through.
  crdt::XmlText t(h1.children()[0].raw());
  EXPECT_EQ(t.delta()[0].attributes.size(), 3u);
  // The client sees what the server holds; the same update again changes nothing.
  EXPECT_EQ(c.doc.get_xml_fragment("content").to_xml_string(),
            d.doc().get_xml_fragment("content").to_xml_string());
  auto again = d.apply_update_as(kBob, u);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(d.next_node_id(), id(d, 4));
}

TEST_F(TreeAttributionTest, ForgedStampsOnExistingContentArePutBack) {
  const std::vector<TreeRun> before = d.runs();
  TreeClient c(d);
  struct Case {
    const char* what;
    std::function<void(TreeClient&)> edit;
  } cases[] = {
      {"restamp text",
       [](TreeClient& k) {
         crdt::Transaction t(k.doc);
         (void)k.text_of(0).format(t, 0, 3, attrs({{"a", "5,8"}, {"n", "zz.0"}}));
       }},
      {"strip text stamps",
       [](TreeClient& k) {
         crdt::Transaction t(k.doc);
         (void)k.text_of(0).format(t, 1, 4, attrs({{"a", nullptr}, {"n", nullptr}}));
       }},
      {"element id",
       [](TreeClient& k) {
         crdt::Transaction t(k.doc);
         k.element(0).set_attribute(t, "n", crdt::Any::string("zz.9"));
       }},
      {"element stamp removed, a number for its id",
       [](TreeClient& k) {
         crdt::Transaction t(k.doc);
         k.element(0).remove_attribute(t, "a");
         k.element(0).set_attribute(t, "n", crdt::Any::number(4));
       }},
  };
  for (const Case& one : cases) {
    one.edit(c);
    EXPECT_FALSE(send(c).empty()) << one.what;
    EXPECT_EQ(d.runs(), before) << one.what;
    EXPECT_EQ(element(0).get_attribute("a"), crdt::Any::string("3,0")) << one.what;
    EXPECT_EQ(element(0).get_attribute("n"), crdt::Any::string(el_id)) << one.what;
    EXPECT_EQ(c.doc.get_xml_fragment("content").to_xml_string(),
              d.doc().get_xml_fragment("content").to_xml_string())
        << one.what;
  }

  // An element that had no stamp gets none from a client either.
  TreeClient raw(d);
  raw.append("div", {}, "");
  ASSERT_TRUE(d.apply_update(raw.update()).ok());
  raw.mark();
  {
    crdt::Transaction t(raw.doc);
    raw.element(1).set_attribute(t, "a", crdt::Any::string("5,8"));
    raw.element(1).set_attribute(t, "data-x", crdt::Any::string("1"));
  }
  send(raw);
  EXPECT_EQ(element(1).get_attribute("a"), std::nullopt);
  EXPECT_EQ(element(1).get_attribute("data-x"), crdt::Any::string("1"));
}

TEST_F(TreeAttributionTest, EachInsertedStretchDrawsItsOwnId) {
  TreeClient c(d);
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(0).insert(t, 5, " world").ok());  // hello world
    ASSERT_TRUE(c.text_of(0).insert(t, 2, "XY").ok());      // heXYllo world
  }
  send(c);
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"he", hello_id, 3, 0},
                                            {"XY", id(d, 2), 5, 8},
                                            {"llo", hello_id, 3, 0},
                                            {" world", id(d, 3), 5, 8}}));

  // Replacing a character stamps the new one; a deletion alone stamps nothing but is sent on.
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(0).remove_range(t, 0, 1).ok());
    ASSERT_TRUE(c.text_of(0).insert(t, 0, "H").ok());
  }
  send(c, kCarol);
  EXPECT_EQ(d.runs().front(), (TreeRun{"H", id(d, 4), 7, 2}));
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(0).remove_range(t, 1, 3).ok());
  }
  EXPECT_FALSE(send(c, kCarol).empty());
  EXPECT_EQ(d.plain_text(), "Hllo world");
  EXPECT_EQ(d.runs(),
            (std::vector<TreeRun>{
                {"H", id(d, 4), 7, 2}, {"llo", hello_id, 3, 0}, {" world", id(d, 3), 5, 8}}));
  EXPECT_EQ(d.next_node_id(), id(d, 5));
}

TEST_F(TreeAttributionTest, MovedTextIsNewAndTheTextItPassedKeepsItsStamp) {
  TreeClient c(d);
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(0).insert(t, 5, "hello").ok());
  }
  send(c);
  const std::string bobs = id(d, 2);
  ASSERT_EQ(d.runs(), (std::vector<TreeRun>{{"hello", hello_id, 3, 0}, {"hello", bobs, 5, 8}}));
  // Bob moves his half to the front in one update: the text reads as it did, but only the moved
  // half is new.
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(0).remove_range(t, 5, 5).ok());
    ASSERT_TRUE(c.text_of(0).insert(t, 0, "hello").ok());
  }
  send(c);
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"hello", id(d, 3), 5, 8}, {"hello", hello_id, 3, 0}}));
}

// A client counting UTF-16 units types between the halves of Bob's emoji (each half becomes
// U+FFFD) and, in the same update, pastes a copy of Alice's text before it: the copy is the
// sender's and every character the update kept keeps its author.
TEST_F(TreeAttributionTest, SplittingACharacterKeepsTheAuthorsOfKeptText) {
  TreeClient bob(d);
  {
    crdt::Transaction t(bob.doc);
    ASSERT_TRUE(bob.text_of(0).insert(t, 5, "\xF0\x9F\x98\x80").ok());
  }
  send(bob);
  crdt::Doc carol(crdt::DocOptions{
      .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  ASSERT_TRUE(carol.apply_update(d.state_update()).ok());
  const crdt::StateVector sv = carol.state_vector();
  {
    crdt::Transaction t(carol);
    crdt::XmlText text(crdt::XmlElement(carol.get_xml_fragment("content").children().at(0).raw())
                           .children()
                           .at(0)
                           .raw());
    ASSERT_TRUE(text.insert(t, 0, "hello").ok());
    ASSERT_TRUE(text.insert(t, 11, "M").ok());
  }
  ASSERT_TRUE(d.apply_update_as(kCarol, carol.encode_state_as_update(sv)).ok());
  const std::string half = "\xEF\xBF\xBD";
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
  for (const TreeRun& r : d.runs())
    got.emplace_back(r.text, r.actor, r.session);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                     {"hello", 7, 2}, {"hello", 3, 0}, {half, 5, 8}, {"M", 7, 2}, {half, 5, 8}}));
}

TEST_F(TreeAttributionTest, ChangesMadeBetweenUpdatesAreTheNextUpdatesStartingPoint) {
  const std::string bye = d.append_text(kAlice, "p", "bye").value();
  TreeClient c(d);
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(1).insert(t, 3, "!").ok());
  }
  send(c);
  // Another worker restamps part of the first paragraph (deleting no stamp, as workers format)
  // and relays it; then the client types into the second paragraph only.
  TreeClient worker(d);
  {
    crdt::Transaction t(worker.doc);
    crdt::Text::Cursor from;
    ASSERT_TRUE(worker.text_of(0)
                    .format_from(t, from, 0, 2, attrs({{"a", "9,9"}, {"n", "w.2"}}), kStampOnly)
                    .ok());
  }
  ASSERT_TRUE(
      d.apply_relayed(crdt::encode_sync_message(crdt::SyncMessage::update(worker.update()))).ok());
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text_of(1).insert(t, 0, "<").ok());
  }
  send(c);
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"he", "w.2", 9, 9},
                                            {"llo", hello_id, 3, 0},
                                            {"<", id(d, 5), 5, 8},
                                            {"bye", bye, 3, 0},
                                            {"!", id(d, 4), 5, 8}}));
}

// A value put into a text (content a text listing leaves out but its length counts) is counted as
// an embedded value: it does not stop the server reconciling the text around it, so it puts no
// author in (the client's own text) and takes none away (Alice's).
TEST_F(TreeAttributionTest, AValueInATextLeavesItsAuthorsToTheServer) {
  TreeClient c(d);
  c.append("p", {}, "ab", attrs({{"a", "9,9"}, {"n", "forged"}}));
  {
    crdt::Transaction t(c.doc);
    crdt::Array odd(c.text_of(1).raw());
    ASSERT_TRUE(odd.insert(t, 1, {crdt::Any::number(1)}).ok());
  }
  c.append("p", {}, "cd", attrs({{"a", "9,9"}}));
  log::ScopedCapture logs;
  send(c);
  std::vector<TreeRun> runs = d.runs();
  // The value splits the client's text in two runs of one node.
  ASSERT_EQ(runs.size(), 4u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[1].text + runs[2].text, "ab");
  EXPECT_EQ(runs[1].node, runs[2].node);
  EXPECT_NE(runs[1].node, "forged");
  EXPECT_EQ(std::pair(runs[1].actor, runs[1].session), (Who{5, 8}));
  EXPECT_EQ(std::pair(runs[2].actor, runs[2].session), (Who{5, 8}));
  EXPECT_EQ(runs[3], (TreeRun{"cd", id(d, 5), 5, 8}));
  EXPECT_FALSE(d.authors().contains("forged"));
  EXPECT_EQ(d.authors().at(*runs[1].node), (Who{5, 8}));
  for (const log::Event& e : logs.events())
    EXPECT_NE(e.level, log::Level::Warn) << e.message;

  // Into Alice's text, with her text restamped as the client's own.
  {
    crdt::Transaction t(c.doc);
    crdt::Array in_hello(c.text_of(0).raw());
    ASSERT_TRUE(in_hello.insert(t, 2, {crdt::Any::number(2)}).ok());
    ASSERT_TRUE(c.text_of(0).format(t, 0, 6, attrs({{"a", "5,8"}, {"n", "mine"}})).ok());
  }
  send(c);
  runs = d.runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0], (TreeRun{"he", hello_id, 3, 0}));
  EXPECT_EQ(runs[1], (TreeRun{"llo", hello_id, 3, 0}));
  EXPECT_EQ(d.authors().at(hello_id), (Who{3, 0}));
  EXPECT_FALSE(d.authors().contains("mine"));
}

TEST_F(TreeAttributionTest, EmbedsCountOneUnitEach) {
  // Embeds counted one unit each are indexable: text around them is reconciled.
  TreeClient e(d);
  {
    crdt::Transaction t(e.doc);
    ASSERT_TRUE(e.text_of(0).insert_embed(t, 2, crdt::Any::string("img")).ok());
    ASSERT_TRUE(e.text_of(0).insert(t, 6, "!", attrs({{"a", "1,1"}})).ok());
  }
  send(e);
  EXPECT_EQ(d.plain_text().substr(0, 6), "hello!");
  const TreeRun bang = d.runs()[2];
  EXPECT_EQ(bang.text, "!");
  EXPECT_NE(bang.node, hello_id);
  EXPECT_EQ(std::pair(bang.actor, bang.session), (Who{5, 8}));
}

TEST(CoeditTreeDocDeepTest, TenThousandNestedElements) {
  constexpr int kDepth = 10000;
  CoeditTreeDoc d = make();
  TreeClient c(d);
  {
    crdt::Transaction t(c.doc);
    crdt::XmlContainer at = c.root();
    for (int i = 0; i < kDepth; ++i)
      at = at.push_element(t, "div");
    crdt::XmlText x = at.push_text(t);
    ASSERT_TRUE(x.insert(t, 0, "deep").ok());
  }
  auto reply =
      d.handle_sync(kBob, crdt::encode_sync_message(crdt::SyncMessage::update(c.update())));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->content_changed);
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"deep", id(d, kDepth), 5, 8}}));
  EXPECT_EQ(d.authors().size(), std::size_t(kDepth + 1));
  EXPECT_EQ(d.next_node_id(), id(d, kDepth + 1));
  auto copy = CoeditTreeDoc::load("content", d.state_update());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->authors(), d.authors());
  // The client takes the fixes; a deletion of the whole chain goes through as well.
  Unsent unsent;
  ASSERT_TRUE(apply_relayed(c.doc, reply->reply, unsent).ok());
  c.mark();
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.root().remove_range(t, 0, 1).ok());
  }
  ASSERT_TRUE(d.apply_update_as(kBob, c.update()).ok());
  EXPECT_TRUE(d.is_empty());
}

TEST(TileSpansTest, RunsCoverTheBody) {
  const AuthorMap authors{{"A", Who{5, 1}}, {"B", Who{5, 1}}, {"M", Who{3, 0}}, {"C", Who{9, 0}}};
  using Runs = std::vector<attribution::BlameRun>;
  struct Case {
    std::string body;
    std::vector<TreeSpan> spans;
    Runs want;
  } cases[] = {
      {"hello", {}, {{7, 2, 5}}},
      {"", {}, {}},
      {"hello", {{0, 5, "C"}}, {{9, 0, 5}}},
      {"hello", {{0, 5, "unknown"}}, {{7, 2, 5}}},
      {"abcdefghij", {{0, 5, "A"}, {5, 9, "B"}}, {{5, 1, 9}, {7, 2, 1}}},
      {"abcdefghij",
       {{1, 3, "M"}, {5, 5, "nobody"}, {6, 9, "C"}},
       {{7, 2, 1}, {3, 0, 2}, {7, 2, 3}, {9, 0, 3}, {7, 2, 1}}},
      {"abcdefghi", {{0, 7, "A"}, {7, 7, "x"}, {7, 9, "M"}}, {{5, 1, 7}, {3, 0, 2}}},
      {"h\xC3\xA9llo", {{0, 3, "M"}, {3, 6, "C"}}, {{3, 0, 3}, {9, 0, 3}}},
  };
  const WriteCtx ctx{7, 2, std::nullopt};
  for (const Case& c : cases) {
    auto r = tile_spans(c.body, c.spans, authors, ctx);
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(*r, c.want) << c.body;
  }
  // A gap under the caller's own stamp joins the spans around it; so does an empty author map.
  const AuthorMap mine{{"a", Who{7, 2}}, {"b", Who{7, 2}}};
  EXPECT_EQ(
      tile_spans("abcdef", std::vector<TreeSpan>{{0, 2, "a"}, {4, 6, "b"}}, mine, ctx).value(),
      (Runs{{7, 2, 6}}));
  EXPECT_EQ(tile_spans("abc", std::vector<TreeSpan>{{0, 3, "a"}}, {}, ctx).value(),
            (Runs{{7, 2, 3}}));
}

TEST(TileSpansTest, BadSpanMapsAreRefused) {
  struct Case {
    std::string body;
    std::vector<TreeSpan> spans;
    std::string message;
  } cases[] = {
      {"ab", {{4, 2, "n"}}, "co-edit tree span 4..2 ends before it starts"},
      {"abcdefghij",
       {{0, 7, "a"}, {6, 9, "b"}},
       "co-edit tree spans must be ordered and non-overlapping: 6..9 starts before the previous "
       "span ended at 7"},
      {"abcde", {{0, 6, "n"}}, "co-edit tree span 0..6 runs past the 5-byte body"},
      {"h\xC3\xA9llo",
       {{0, 2, "n"}},
       "co-edit tree span boundary 2 is not a character boundary (byte offsets, not UTF-16 code "
       "units)"},
      {"h\xC3\xA9llo",
       {{2, 3, "n"}},
       "co-edit tree span boundary 2 is not a character boundary (byte offsets, not UTF-16 code "
       "units)"},
      {"h\xC3\xA9llo", {{2, 1, "n"}}, "co-edit tree span 2..1 ends before it starts"},
  };
  for (const Case& c : cases) {
    auto r = tile_spans(c.body, c.spans, {}, kAlice);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text(), c.message);
  }
  EXPECT_TRUE(tile_spans("abcde", std::vector<TreeSpan>{{0, 5, "n"}}, {}, kAlice).ok());
}

}  // namespace
}  // namespace vantrel::coedit
