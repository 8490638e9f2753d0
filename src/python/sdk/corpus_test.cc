// Passages: the path rules, each segmentation's cut, blame clipping, the walk and the whole run
// against a real engine.
#include "python/sdk/corpus.h"

#include <gtest/gtest.h>

#include "testing/engine_fixture.h"

namespace vantrel::corpus {
namespace {

using namespace engine_testing;
using Span = std::pair<std::uint64_t, std::uint64_t>;
using Spans = std::vector<Span>;

// The text is copied into a temporary Bytes that lives until the spans call returns. The result
// holds plain offset pairs, not views into that buffer.
Spans cut(const Segmentation& s, std::string_view body) {
  return s.spans(Bytes::copy_of(body).span());
}

// Trimming and trailing slashes are handled, but nothing else is normalised. "a//b/" keeps its
// inner double slash and becomes "/a//b", and "/./x" is left as it is.
TEST(Corpus, NormalizeAndJoin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"   ", "/"},         {"/", "/"},         {"///", "/"},
      {"docs", "/docs"}, {" /a/b// ", "/a/b"}, {"a//b/", "/a//b"}, {"/./x", "/./x"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(normalize_dir(in), want) << in;
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("/d", "a"), "/d/a");
}

// Only the text after the last '.' counts, and it must not contain a '/'. In "/a.b/Makefile" that
// text is "b/Makefile", so there is no match. An entry's leading dots are stripped: "..MD" becomes
// "MD", and "." becomes empty, which matches the empty extension of "/x.".
TEST(Corpus, ExtensionMatching) {
  const std::vector<std::string> md = {"md"};
  const std::vector<std::string> dotted = {"..MD"};
  const std::vector<std::string> empty_entry = {"."};
  const std::vector<std::string> none;
  const std::vector<std::string> bashrc = {"BASHRC"};
  struct Case {
    std::string_view path;
    const std::vector<std::string>& exts;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/notes.Md", md, true},     {"/notes.Md", dotted, true}, {"/a.b/Makefile", md, false},
      {"/a.md/readme", md, false}, {"/Makefile", md, false},    {"/.bashrc", bashrc, true},
      {"/x.", empty_entry, true},  {"/x.", md, false},          {"/x.md", none, false},
      {"/x.tar.md", md, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ext_matches(c.path, c.exts), c.want) << c.path;
}

TEST(Corpus, FixedAndWholeSpans) {
  // Here step = 4 - min(1, 3) = 3. Windows start at 0, 3 and 6; the last starts where 4 >= 10 - 6,
  // so it ends at byte 10.
  EXPECT_EQ(cut(Segmentation::fixed(4, 1), "0123456789"), (Spans{{0, 4}, {3, 7}, {6, 10}}));
  // The overlap is capped at size - 1 = 3, which gives a step of 1. An overlap of 9 therefore cuts
  // exactly as an overlap of 3 does.
  EXPECT_EQ(cut(Segmentation::fixed(4, 9), "0123456789"),
            cut(Segmentation::fixed(4, 3), "0123456789"));
  // A size of 0 is raised to 1, so each byte becomes its own passage.
  EXPECT_EQ(cut(Segmentation::fixed(0, 0), "abc"), (Spans{{0, 1}, {1, 2}, {2, 3}}));
  // Since UINT64_MAX >= count - first, the first window already reaches the end, and the sum first
  // + size is never computed.
  EXPECT_EQ(cut(Segmentation::fixed(UINT64_MAX, 0), "abc"), (Spans{{0, 3}}));
  EXPECT_EQ(cut(Segmentation::whole_file(), "0123456789"), (Spans{{0, 10}}));
  // An empty body returns before the switch, even with content-defined bounds that would clamp.
  for (const Segmentation& s : {Segmentation::whole_file(), Segmentation::fixed(4, 0),
                                Segmentation::lines(1, 0), Segmentation::content_defined(0, 0, 0)})
    EXPECT_TRUE(cut(s, "").empty());
}

TEST(Corpus, LineSpans) {
  // The line ends are [2, 4], and 5 is appended because the body has no final '\n'. Windows of two
  // lines then give (0, ends[1]) = (0, 4) and (ends[1], ends[2]) = (4, 5).
  EXPECT_EQ(cut(Segmentation::lines(2, 0), "a\nb\nc"), (Spans{{0, 4}, {4, 5}}));
  EXPECT_EQ(cut(Segmentation::lines(2, 1), "a\nb\nc"), (Spans{{0, 4}, {2, 5}}));
  // Here ends = [2, 4, 6, 8] with nothing appended. The windows (0,1), (1,2) and (2,3) map to
  // (0,4), (2,6) and (4,8).
  EXPECT_EQ(cut(Segmentation::lines(2, 1), "a\nb\nc\nd\n"), (Spans{{0, 4}, {2, 6}, {4, 8}}));
  // A '\r' is not a line end, so the whole 11-byte body is a single line.
  EXPECT_EQ(cut(Segmentation::lines(5, 0), "no newline\r"), (Spans{{0, 11}}));
  // A size of 0 counts as one line per passage, and each '\n' closes a line of its own.
  EXPECT_EQ(cut(Segmentation::lines(0, 0), "\n\n"), (Spans{{0, 1}, {1, 2}}));
}

// The 200-byte body is shorter than the minimum of 256, so it comes back as one chunk.
TEST(Corpus, ContentDefinedSpansClampAndCover) {
  EXPECT_EQ(cut(Segmentation::content_defined(256, 1024, 4096), std::string(200, 'x')),
            (Spans{{0, 200}}));
  // Any size up to the limit gives bounds the chunker takes; beyond, they are refused up front.
  for (std::uint64_t size :
       {std::uint64_t(0), std::uint64_t(100), std::uint64_t(1024), kMaxContentDefinedSize}) {
    // At the limit the bounds are (0x100000, 0x400000, 0x1000000). The minimum is under the 64 MiB
    // clamp and the maximum is under 1 GiB, so clamping changes nothing.
    EXPECT_EQ(Segmentation::content_defined(size / 4, size, size * 4).check(), "") << size;
  }
  const Bytes body = pattern(100000);
  const Spans spans = Segmentation::content_defined(256, 1024, 4096).spans(body.span());
  ASSERT_GT(spans.size(), 10u);
  // Each span must start where the last one ended, and none may exceed the maximum of 4096.
  // Together these prove the chunks cover the body without gaps and within the bound.
  std::uint64_t at = 0;
  for (const auto& [a, b] : spans) {
    EXPECT_EQ(a, at);
    EXPECT_LE(b - a, 4096u);
    at = b;
  }
  EXPECT_EQ(at, body.size());
  // Size 0 and 100 both clamp to (64, 256, 1024).
  EXPECT_EQ(Segmentation::content_defined(0, 0, 0).spans(body.span()),
            Segmentation::content_defined(25, 100, 400).spans(body.span()));
  EXPECT_EQ(Segmentation::content_defined(0, 0, 0).spans(body.span()),
            Segmentation::content_defined(64, 256, 1024).spans(body.span()));
}

// The first range is [0,100) and the second is [100,128). Clipping to [64,128) cuts the first to
// [64,100) and leaves the second whole. Line fields are copied, not clipped, so line_end stays 7.
TEST(Corpus, ClipBlameKeepsFileOffsetsAndLines) {
  BlameRange whole;
  whole.byte_start = 0;
  whole.byte_end = 100;
  whole.line_start = 1;
  whole.line_end = 7;
  BlameRange tail = whole;
  tail.byte_start = 100;
  tail.byte_end = 128;
  const std::vector<BlameRange> ranges = {whole, tail};
  std::vector<BlameRange> first = clip_blame(ranges, 0, 64);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::make_pair(first[0].byte_start, first[0].byte_end), Span(0, 64));
  std::vector<BlameRange> second = clip_blame(ranges, 64, 128);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(std::make_pair(second[0].byte_start, second[0].byte_end), Span(64, 100));
  EXPECT_EQ(second[0].line_end, 7u);
  EXPECT_TRUE(clip_blame(ranges, 100, 100).empty());  // touching only
}

// Each test runs against every store kind listed at the end of the file.
class CorpusWalk : public EngineTest {};

// This is byte order of the paths: '.' < 'B' < 'a', and "/a-b/y" comes before "/a/x" because '-'
// sorts below '/'. The symlink /link appears neither as an entry nor as a way into /a.
TEST_P(CorpusWalk, FilesInByteOrderWithoutLinks) {
  for (const char* d : {"/a", "/a-b", "/.hidden", "/B"})
    ASSERT_OK(fs->mkdir_p(d));
  for (const char* f : {"/a/x", "/a-b/y", "/.hidden/z", "/B/w", "/top"})
    ASSERT_OK(fs->write(f, bytes_of("1")));
  ASSERT_OK(fs->symlink("/a", "/link"));
  EXPECT_EQ(must(corpus_files(*fs, "/")),
            (std::vector<std::string>{"/.hidden/z", "/B/w", "/a-b/y", "/a/x", "/top"}));
  EXPECT_EQ(must(corpus_files(*fs, "/a")), (std::vector<std::string>{"/a/x"}));
  EXPECT_EQ(must(corpus_files(*fs, "/top")), (std::vector<std::string>{"/top"}));
  // The root is passed to the engine unchanged. The link is rejected when it is listed by path, a
  // missing root fails at stat, and "/a/../a" is refused rather than resolved.
  EXPECT_EQ(corpus_files(*fs, "/link").error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(corpus_files(*fs, "/nope").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(corpus_files(*fs, "/a/../a").error().kind(), ErrorKind::InvalidPath);
}

// These tests build their fixtures through the engine and the metadata store, then read them back
// through passages.
TEST_P(CorpusWalk, PassagesCarryHashesTextAndClippedBlame) {
  ActorInit ann;
  ann.display_name = "ann";
  const std::int64_t a = must(meta_store->create_actor(ann));
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/d/one.txt", bytes_of("0123456789")));
  ASSERT_OK(fs->write("/d/empty.txt", Bytes()));
  ASSERT_OK(fs->write("/d/bad.txt", bytes_of("abc")));
  ASSERT_OK(meta_store->set_blob_blame(*must(fs->stat("/d/one.txt")).content, fmt("{},4,10", a)));
  // A map that does not fit its body: the file is cut all the same, without blame.
  ASSERT_OK(meta_store->set_blob_blame(*must(fs->stat("/d/bad.txt")).content, fmt("{},0,9", a)));

  PassageOptions opts;
  // normalize_dir turns " d/ " into "/d".
  opts.root = " d/ ";
  opts.segmentation = Segmentation::fixed(4, 0);
  std::vector<Passage> got = must(passages(*fs, opts));
  // The byte order is bad.txt, empty.txt, one.txt. empty.txt has no content and is skipped,
  // bad.txt's 3 bytes give [0,3), and one.txt gives [0,4), [4,8) and [8,10).
  ASSERT_EQ(got.size(), 4u);  // bad.txt: 1, one.txt: 3, empty.txt: none
  EXPECT_EQ(got[0].path, "/d/bad.txt");
  // bad.txt's blame cannot be read, so its passage is kept without blame and the call still
  // succeeds.
  EXPECT_TRUE(got[0].blame.empty());
  EXPECT_EQ(got[1].path, "/d/one.txt");
  // got[3] is one.txt's last span, [8,10).
  EXPECT_EQ(got[3].hash, Hash::of(std::string_view("89")));
  EXPECT_EQ(std::string(got[3].text->view()), "89");
  // got[2] is [4,8), and its blame is clipped to that span.
  ASSERT_EQ(got[2].blame.size(), 1u);
  EXPECT_EQ(got[2].blame[0].byte_start, 4u);
  EXPECT_EQ(got[2].blame[0].byte_end, 8u);
  EXPECT_EQ(got[2].blame[0].session, std::optional<std::int64_t>(4));
  EXPECT_EQ(got[2].blame[0].actor.display_name, "ann");

  opts.with_text = false;
  opts.with_blame = false;
  // one.txt's inode size is 10, which is over 9, so it is dropped before read_body. The entry
  // "TXT" matches ".txt" regardless of case.
  opts.max_file_bytes = 9;
  opts.exts = std::vector<std::string>{"TXT"};
  // The baseline is the number of store calls needed to read bad.txt alone. If passages makes no
  // more calls than that, one.txt's body was never fetched.
  faulty->reset_counts();
  ASSERT_OK(fs->read("/d/bad.txt"));
  const std::uint64_t fetches_of_bad = faulty->total_calls();
  faulty->reset_counts();
  got = must(passages(*fs, opts));
  ASSERT_EQ(got.size(), 1u);                         // one.txt is one byte over the limit
  EXPECT_EQ(faulty->total_calls(), fetches_of_bad);  // and is skipped without being read
  EXPECT_EQ(got[0].text, std::nullopt);
  EXPECT_TRUE(got[0].blame.empty());
  // A file exactly at the limit is kept, because only a size greater than the limit is skipped.
  opts.max_file_bytes = 10;
  EXPECT_EQ(must(passages(*fs, opts)).size(), 4u);

  // A read that fails ends the whole call.
  faulty->fail_from(Op::Get, 1,
                    VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "down"));
  // read_body's error passes through VANTREL_TRY_ASSIGN, so no partial list is returned.
  EXPECT_FALSE(passages(*fs, opts).ok());
}

// A deep file is reached through one listing per directory and read by its inode: no path is
// resolved from the root again per directory or per file (which made the walk quadratic in the
// depth). Counted in look-ups of a name, not in time.
TEST_P(CorpusWalk, DeepTreesAreWalkedWithoutResolvingPathsAgain) {
  // The chain of 200 nested "d" directories is built directly in one metadata transaction, so no
  // path is resolved while it is set up.
  constexpr int kDepth = 200;
  const StoredBody body = must(fs->store_body(bytes_of("deep\n")));
  std::string path;
  {
    auto txn = must(fs->meta->begin());
    std::int64_t parent = fs->root;
    for (int i = 0; i < kDepth; ++i) {
      const std::int64_t ino = must(txn->create_inode(InodeKind::Dir, 040755, 0, 0));
      ASSERT_OK(txn->add_dentry(parent, "d", ino));
      parent = ino;
      path += "/d";
    }
    const std::int64_t file = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
    ASSERT_OK(txn->set_content(file, body.content, body.size));
    ASSERT_OK(txn->add_dentry(parent, "f.txt", file));
    ASSERT_OK(txn->commit());
  }
  path += "/f.txt";
  std::uint64_t lookups = 0;
  // Every name look-up is counted and then forwarded to the real store.
  hooked->on_lookup = [&](std::int64_t parent, std::string_view name) {
    ++lookups;
    return meta_store->lookup(parent, name);
  };
  PassageOptions opts;
  opts.segmentation = Segmentation::whole_file();
  opts.exts = std::vector<std::string>{"txt"};
  const std::vector<Passage> got = must(passages(*fs, opts));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, path);
  EXPECT_EQ(std::string(got[0].text->view()), "deep\n");
  // From "/", the root is handled by stat and ls, and every level below is listed by inode. The
  // file is read through get_inode, so the walk needs no look-up by name.
  EXPECT_EQ(lookups, 0u);
  // A root below the top is resolved once.
  opts.root = "/d/d";
  EXPECT_EQ(must(passages(*fs, opts)).size(), 1u);
  // walk_files resolves the root by path twice, once in stat and once in ls. Two components each
  // time allow at most 4 look-ups, and none are needed for the 198 levels below.
  EXPECT_LE(lookups, 4u);
}

// The suite runs on the local, in-memory and Postgres stores, and store_name gives each instance
// its name.
INSTANTIATE_TEST_SUITE_P(Stores, CorpusWalk,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel::corpus
