// Reads: whole bodies and ranges at chunk edges, the zero-length cases, streams, the refusals by
// kind, and missing or damaged chunks that fail the read instead of returning partial data.
#include <gtest/gtest.h>

#include <limits>

#include "testing/engine_fixture.h"
#include "platform/runtime/cancel.h"

namespace vantrel {
namespace {

using namespace engine_testing;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class FsRead : public EngineTest {
 protected:
  // /big: a multi-chunk body, with its manifest and the offsets where its chunks start.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    body = pattern((2 << 20) + 4321, 42);
    ASSERT_OK(fs->write("/big", body));
    manifest = must(fs->open_for_stream("/big")).value();
    std::uint64_t at = 0;
    for (const ChunkRef& c : manifest.chunks) {
      starts.push_back(at);
      at += c.len;
    }
    ASSERT_GE(starts.size(), 4u);
    faulty->reset_counts();
  }

  std::vector<Bytes> drain(BodyStream s) {
    std::vector<Bytes> out;
    while (auto item = s.next())
      out.push_back(must(std::move(*item)));
    return out;
  }

  Bytes body;
  Manifest manifest;
  std::vector<std::uint64_t> starts;
};

TEST_P(FsRead, RangesAtChunkEdges) {
  const std::uint64_t size = body.size();
  const std::uint64_t b1 = starts[1], b2 = starts[2];
  struct Case {
    std::uint64_t offset, length;
    std::uint64_t pieces;  // covering chunks fetched
  };
  const std::vector<Case> cases = {
      {0, size, manifest.chunks.size()},
      {0, b1, 1},           // ends exactly where chunk 1 begins
      {b1, b2 - b1, 1},     // exactly chunk 1
      {b1 - 1, 2, 2},       // straddles one edge
      {b1 + 10, 100, 1},    // inside one chunk
      {size - 5, 100, 1},   // runs past the end
      {size - 5, kMax, 1},  // offset + length overflows
      {b2, kMax - b2 + 1, manifest.chunks.size() - 2},
      {0, 0, 0},  // empty ranges fetch the manifest only
      {b1 + 3, 0, 0},
      {size, 10, 0},
      {size + 10, 10, 0},
      {kMax, kMax, 0},
  };
  bool first = true;
  for (const Case& c : cases) {
    faulty->reset_counts();
    const Bytes got = must(fs->read_range("/big", c.offset, c.length));
    EXPECT_EQ(got, body.slice(c.offset, c.length)) << c.offset << "+" << c.length;
    // The manifest is fetched by the first read only: later ones find it decoded in the cache.
    const std::uint64_t manifest_gets = first ? 1 : 0;
    first = false;
    EXPECT_EQ(faulty->calls(Op::Get) + faulty->calls(Op::GetRange), c.pieces + manifest_gets)
        << c.offset << "+" << c.length;
  }
  // A range that begins where a chunk ends never touches that chunk.
  std::vector<Hash> asked;
  faulty->set_hook([&](Op op, const Hash* h) {
    if (op == Op::GetRange) asked.push_back(*h);
  });
  ASSERT_OK(fs->read_range("/big", b2, 10));
  EXPECT_EQ(asked, std::vector<Hash>{manifest.chunks[2].hash});
}

TEST_P(FsRead, WholeChunksAreFetchedWholeAndManifestsCachedByHash) {
  const std::uint64_t b1 = starts[1], b3 = starts[3];
  // From inside chunk 0 to inside chunk 3: chunks 1 and 2 whole, the two ends as ranges.
  ASSERT_EQ(must(fs->read_range("/big", b1 - 5, b3 - b1 + 10)), body.slice(b1 - 5, b3 - b1 + 10));
  EXPECT_EQ(faulty->calls(Op::Get), 1u + 2u) << "the manifest and chunks 1 and 2";
  EXPECT_EQ(faulty->calls(Op::GetRange), 2u);

  // Copies and rebound handles share the cache; a handle of its own fetches the manifest again.
  faulty->reset_counts();
  Fs copy = *fs;
  EXPECT_EQ(must(copy.read_range("/big", b1, 0)), Bytes());
  EXPECT_EQ(must(fs->rebind(fs->meta, fs->root).read("/big")), body);
  EXPECT_EQ(faulty->calls(Op::Get), manifest.chunks.size()) << "no manifest fetch";
  faulty->reset_counts();
  Fs fresh(fs->meta, fs->content, fs->clock, fs->acl, fs->root);
  EXPECT_EQ(must(fresh.read_range("/big", 0, 0)), Bytes());
  EXPECT_EQ(faulty->calls(Op::Get), 1u);

  // The cache keeps at most its budget, least recently used out first.
  engine::ManifestCache small(3000);
  auto entry = [](std::size_t n) {
    Manifest m;
    m.chunks.assign(n, ChunkRef{Hash::of("c"), 1});
    m.total = n;
    return std::make_shared<const engine::CachedManifest>(std::move(m));
  };
  small.insert(Hash::of("a"), entry(20));
  small.insert(Hash::of("b"), entry(20));
  ASSERT_NE(small.find(Hash::of("a")), nullptr);  // a is now the most recent
  small.insert(Hash::of("c"), entry(20));
  EXPECT_NE(small.find(Hash::of("a")), nullptr);
  EXPECT_EQ(small.find(Hash::of("b")), nullptr);
  small.insert(Hash::of("huge"), entry(1000));
  EXPECT_EQ(small.find(Hash::of("huge")), nullptr) << "larger than the whole budget";
  EXPECT_EQ(entry(3)->chunk_at(0), 0u);
  EXPECT_EQ(entry(3)->chunk_at(2), 2u);
}

TEST_P(FsRead, RangeStreamsYieldOnePiecePerCoveringEntry) {
  const std::uint64_t b1 = starts[1];
  EXPECT_EQ(drain(fs->read_range_stream(manifest, b1 + 7, 0)).size(), 1u);
  EXPECT_EQ(drain(fs->read_range_stream(manifest, b1 + 7, 0))[0].size(), 0u);
  EXPECT_TRUE(drain(fs->read_range_stream(manifest, b1, 0)).empty());
  EXPECT_TRUE(drain(fs->read_range_stream(manifest, body.size() + 1, 5)).empty());
  const auto pieces = drain(fs->read_range_stream(manifest, b1 - 3, 6));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], body.slice(b1 - 3, 3));
  EXPECT_EQ(pieces[1], body.slice(b1, 3));

  // The whole-chunk stream keeps manifest order even when the first chunk is the slowest.
  faulty->set_latency(manifest.chunks[0].hash, std::chrono::milliseconds(50));
  BytesBuilder joined;
  const auto chunks = drain(fs->content_stream(manifest));
  ASSERT_EQ(chunks.size(), manifest.chunks.size());
  for (const Bytes& c : chunks)
    joined.append(c);
  EXPECT_EQ(std::move(joined).freeze(), body);
}

TEST_P(FsRead, EmptyBodies) {
  ASSERT_OK(fs->write("/empty", Bytes()));
  faulty->reset_counts();
  EXPECT_TRUE(must(fs->read("/empty")).empty());
  EXPECT_TRUE(must(fs->read_range("/empty", 0, 10)).empty());
  EXPECT_EQ(must(fs->open_for_stream("/empty")), std::nullopt);
  const RangeSource src = must(fs->open_for_range("/empty"));
  EXPECT_EQ(src.manifest, std::nullopt);
  EXPECT_EQ(src.size, 0u);
  EXPECT_EQ(faulty->total_calls(), 0u);

  // A file naming the manifest without entries reads empty after one manifest fetch.
  const Hash empty_manifest = must(fs->store_empty_manifest());
  const std::int64_t ino = must(fs->resolve("/empty"));
  ASSERT_OK(meta_store->set_content(ino, empty_manifest, 0));
  faulty->reset_counts();
  EXPECT_TRUE(must(fs->read("/empty")).empty());
  EXPECT_EQ(faulty->total_calls(), 1u);
  EXPECT_TRUE(must(fs->read_body(empty_manifest)).empty());
  EXPECT_EQ(must(fs->open_for_range("/empty")).size, 0u);
  EXPECT_EQ(must(fs->open_for_range("/big")).size, body.size());
}

TEST_P(FsRead, RefusalsByKind) {
  const std::int64_t d = must(meta_store->create_inode(InodeKind::Dir, kDirMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(1, "d", d));
  const std::int64_t l = must(meta_store->create_inode(InodeKind::Symlink, kSymlinkMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(1, "l", l));
  ASSERT_OK(meta_store->set_symlink(l, "/big"));
  auto msg = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(msg(fs->read("/d")), "is a directory: /d");
  EXPECT_EQ(msg(fs->open_for_stream("/d")), "is a directory: /d");
  EXPECT_EQ(msg(fs->open_for_range("/d")), "is a directory: /d");
  EXPECT_EQ(msg(fs->read_range("/d", 0, 1)), "invalid argument: /d is not a regular file");
  EXPECT_EQ(msg(fs->read("/l")), "invalid argument: /l is a symlink");
  EXPECT_EQ(msg(fs->open_for_stream("/l")), "invalid argument: /l is a symlink");
  EXPECT_EQ(msg(fs->read_range("/l", 0, 1)), "invalid argument: /l is not a regular file");
  EXPECT_EQ(msg(fs->read("/nope")), "not found: /nope");
  ASSERT_OK(meta_store->add_dentry(1, "ghost", 99999));
  EXPECT_EQ(msg(fs->read("/ghost")), "not found: /ghost");
  EXPECT_EQ(msg(fs->read_range("/ghost", 0, 1)), "not found: /ghost");
}

TEST_P(FsRead, MissingOrDamagedObjectsFailWholeReads) {
  const Hash inode_content = *must(fs->stat("/big")).content;
  // A chunk whose stored bytes are shorter than its manifest entry says.
  const ChunkRef victim = manifest.chunks[2];
  const Bytes original = must(base->get(victim.hash));
  ASSERT_OK(base->replace_keyed(victim.hash, original.slice(0, original.size() - 1)));
  auto short_read = fs->read("/big");
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(),
            fmt("corrupt object: chunk {} has {} bytes but its manifest entry says {}", victim.hash,
                victim.len - 1, victim.len));
  EXPECT_EQ(fs->read_range("/big", starts[2], victim.len).error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(fs->read_body(inode_content).error().kind(), ErrorKind::Corrupt);
  // Untouched ranges still read.
  EXPECT_EQ(must(fs->read_range("/big", 0, 10)), body.slice(0, 10));

  // A missing chunk.
  ASSERT_OK(base->replace_keyed(victim.hash, original));
  ASSERT_EQ(must(base->delete_(manifest.chunks[3].hash)), manifest.chunks[3].len);
  auto missing = fs->read("/big");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(missing.error().message(), fmt("content missing for hash {}", manifest.chunks[3].hash));

  // A missing manifest, and an object that is not a manifest.
  ASSERT_OK(base->put_keyed(Hash::of("not a manifest"), bytes_of("VNTCxxxx")));
  for (const Hash& h : {Hash::of("absent"), Hash::of("not a manifest")}) {
    ASSERT_OK(meta_store->set_content(must(fs->resolve("/big")), h, 10));
    auto r = fs->read("/big");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(),
              h == Hash::of("absent") ? ErrorKind::ContentMissing : ErrorKind::Content);
  }
}

TEST_P(FsRead, LargeBodyAndCancellation) {
  const Bytes large = pattern((9 << 20) + 1, 7);
  const StoredBody s = must(fs->store_body(large));
  EXPECT_EQ(must(fs->read_body(*s.content)), large);
  EXPECT_EQ(must(fs->content_bytes(*s.content)), large);

  rt::CancelToken token;
  rt::CancelScope scope(token);
  faulty->set_hook([&](Op op, const Hash*) {
    if (op == Op::Get) token.cancel();
  });
  auto r = fs->read_body(*s.content);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
}

INSTANTIATE_TEST_SUITE_P(Stores, FsRead,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
