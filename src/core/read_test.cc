// Reads: whole bodies and ranges at chunk edges, the zero-length cases, streams, the refusals by
// kind, and missing or damaged chunks that fail the read instead of returning partial data.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "content/verifying_store.h"
#include "core/util.h"
#include "platform/runtime/cancel.h"
#include "testing/engine_fixture.h"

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
    for (std::size_t i = 0; i < n; ++i)
      m.chunks.push_back(ChunkRef{Hash::of(std::to_string(i)), 1});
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

// A handle over a verifying stack on the fixture's counting store, which the chunk cache needs.
Fs verifying_handle(const Fs& fs, const std::shared_ptr<FaultStore>& faulty) {
  return Fs(fs.meta, std::make_shared<content::VerifyingStore>(faulty), fs.clock, fs.acl, fs.root);
}

// Overwrites a stored chunk with bytes of the same length that no longer hash to its address.
void damage(content::ContentStore& base, const Hash& hash) {
  std::string bytes(must(base.get(hash)).view());
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_OK(base.replace_keyed(hash, bytes_of(bytes)));
}

bool settle(const Fs& fs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs.chunk_cache->fetches_in_flight() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_P(FsRead, RangeAndNfsReadsKeepVerifiedChunks) {
  const Fs cached = verifying_handle(*fs, faulty);
  const std::uint64_t b1 = starts[1], b3 = starts[3];
  // Inside chunks 1 and 2: each is fetched whole once, then served from the cache to this
  // handle, its copies and the inode-addressed road alike.
  ASSERT_EQ(must(cached.read_range("/big", b1 + 5, b3 - b1 - 10)),
            body.slice(b1 + 5, b3 - b1 - 10));
  EXPECT_EQ(faulty->calls(Op::Get), 1u + 2u) << "the manifest and chunks 1 and 2";
  EXPECT_EQ(faulty->calls(Op::GetRange), 0u);
  // These reads are near one another, so they also start fetching ahead: only chunks 1 and 2
  // must not be fetched again.
  std::mutex mu;
  std::set<Hash> asked;
  faulty->set_hook([&](Op, const Hash* h) {
    std::lock_guard lock(mu);
    if (h != nullptr) asked.insert(*h);
  });
  const Fs copy = cached;
  EXPECT_EQ(must(copy.read_range("/big", b1, 10)), body.slice(b1, 10));
  const std::int64_t ino = must(fs->resolve("/big"));
  EXPECT_EQ(must(cached.vfs_read(ino, b1 + 100, b3 - b1 - 200)),
            body.slice(b1 + 100, b3 - b1 - 200));
  ASSERT_TRUE(settle(cached));
  faulty->set_hook(nullptr);
  EXPECT_FALSE(asked.contains(manifest.chunks[1].hash));
  EXPECT_FALSE(asked.contains(manifest.chunks[2].hash));

  // A damaged chunk fails the read and never enters; once repaired it is fetched again.
  const Fs fresh = verifying_handle(*fs, faulty);
  const ChunkRef victim = manifest.chunks[4];
  const Bytes original = must(base->get(victim.hash));
  damage(*base, victim.hash);
  ASSERT_OK(fresh.read_range("/big", 0, 0));  // the manifest
  faulty->reset_counts();
  EXPECT_EQ(fresh.read_range("/big", starts[4] + 1, 10).error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(faulty->calls(Op::Get), 1u);
  EXPECT_FALSE(fresh.chunk_cache->contains(victim.hash));
  ASSERT_OK(base->replace_keyed(victim.hash, original));
  EXPECT_EQ(must(fresh.read_range("/big", starts[4] + 1, 10)), body.slice(starts[4] + 1, 10));
  EXPECT_TRUE(fresh.chunk_cache->contains(victim.hash));
  ASSERT_TRUE(settle(fresh));

  // A store that does not verify what it reads gives the cache nothing.
  faulty->reset_counts();
  EXPECT_EQ(must(fs->read_range("/big", b1 + 5, 10)), body.slice(b1 + 5, 10));
  EXPECT_EQ(must(fs->read_range("/big", b1 + 5, 10)), body.slice(b1 + 5, 10));
  EXPECT_EQ(faulty->calls(Op::GetRange), 2u);
  EXPECT_EQ(fs->chunk_cache->size(), 0u);

  // Sequential reads of an odd length through the whole body: each gets its bytes, whether its
  // chunks were fetched ahead, are still on their way, or are fetched by the read itself.
  const Fs seq = verifying_handle(*fs, faulty);
  for (std::uint64_t at = 0; at < body.size(); at += 100003)
    ASSERT_EQ(must(seq.read_range("/big", at, 100003)), body.slice(at, 100003)) << at;
  ASSERT_TRUE(settle(seq));
}

TEST_P(FsRead, SequentialReadsFetchAheadAndReportWhatTheFetchFound) {
  const Fs cached = verifying_handle(*fs, faulty);
  const std::uint64_t b1 = starts[1], b2 = starts[2];
  // Read-ahead after [b1, b2) covers 1 MiB past b2; the damaged chunk starts in its second half.
  const std::uint64_t half = b2 + (512 << 10);
  std::size_t v = 0;
  while (starts[v] < half)
    ++v;
  ASSERT_LT(starts[v], b2 + (1 << 20));
  damage(*base, manifest.chunks[v].hash);

  ASSERT_EQ(must(cached.read_range("/big", 0, b1)), body.slice(0, b1));
  ASSERT_EQ(must(cached.read_range("/big", b1, b2 - b1)), body.slice(b1, b2 - b1));
  ASSERT_TRUE(settle(cached));
  // This read follows too, so it starts fetching further ahead: only its own chunks must not be
  // fetched.
  std::mutex mu;
  std::set<Hash> asked;
  faulty->set_hook([&](Op op, const Hash* h) {
    std::lock_guard lock(mu);
    if (op == Op::Get && h != nullptr) asked.insert(*h);
  });
  EXPECT_EQ(must(cached.read_range("/big", b2, half - b2)), body.slice(b2, half - b2));
  for (std::size_t i = 2; starts[i] < half; ++i) {
    std::lock_guard lock(mu);
    EXPECT_FALSE(asked.contains(manifest.chunks[i].hash)) << "chunk " << i << " fetched again";
  }
  // The fetch ahead found the damage (and the store took the chunk out of service): the read that
  // needs the chunk reports the damage, not a missing chunk.
  Result<Bytes> r = cached.read_range("/big", half, starts[v] + 1 - half);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().message();
  EXPECT_FALSE(cached.chunk_cache->contains(manifest.chunks[v].hash));
  ASSERT_TRUE(settle(cached));
  faulty->set_hook(nullptr);
}

TEST(ChunkCache, KeepsItsBudgetLeastRecentlyUsedOutFirst) {
  engine::ChunkCache cache(300);
  auto chunk = [](std::size_t n) { return Bytes::copy_of(std::string(n, 'x')); };
  cache.insert(Hash::of("a"), chunk(100));
  cache.insert(Hash::of("b"), chunk(100));
  cache.insert(Hash::of("c"), chunk(100));
  ASSERT_TRUE(cache.find(Hash::of("a")));  // a is now the most recent
  cache.insert(Hash::of("d"), chunk(50));
  EXPECT_TRUE(cache.contains(Hash::of("a")));
  EXPECT_FALSE(cache.contains(Hash::of("b")));
  EXPECT_EQ(cache.used_bytes(), 250u);
  cache.insert(Hash::of("huge"), chunk(301));
  EXPECT_FALSE(cache.contains(Hash::of("huge"))) << "larger than the whole budget";
  EXPECT_EQ(cache.size(), 3u);

  // Claims: a cached or already claimed chunk is not claimed again until its fetch ends.
  EXPECT_EQ(cache.claim_fetches({Hash::of("a"), Hash::of("e"), Hash::of("e")}),
            std::vector<Hash>{Hash::of("e")});
  EXPECT_TRUE(cache.claim_fetches({Hash::of("e")}).empty());
  cache.end_fetch(Hash::of("e"), VantrelError::Corrupt("bad"));
  EXPECT_EQ(cache.fetches_in_flight(), 0u);
  EXPECT_TRUE(cache.claim_fetches({Hash::of("e")}).empty()) << "found damaged";
  EXPECT_EQ(cache.take_failure(Hash::of("e"))->message(), "corrupt object: bad");
  EXPECT_FALSE(cache.take_failure(Hash::of("e")));
  // Only damage is handed on: other failures may pass by the time the reader fetches.
  ASSERT_EQ(cache.claim_fetches({Hash::of("f")}).size(), 1u);
  cache.end_fetch(Hash::of("f"), VantrelError::Content("timed out"));
  EXPECT_FALSE(cache.take_failure(Hash::of("f")));

  // A read follows when it starts near where the reads of the same body got to, a little behind
  // or ahead (concurrent reads arrive out of order), within its length or 64 KiB.
  const Hash body = Hash::of("body");
  constexpr std::uint64_t K = 1024;
  struct Read {
    Hash body;
    std::uint64_t offset, end;
    bool follows;
  };
  const Read reads[] = {
      {body, 0, 10, false},               // first read of the body
      {body, 10, 20, true},               // right after
      {body, 60 * K, 61 * K, true},       // ahead, within 64 KiB
      {body, 30, 40, true},               // behind: how far it got stays at 61 KiB
      {body, 124 * K, 125 * K, true},     // within 64 KiB of 61 KiB
      {Hash::of("other"), 0, 10, false},  // another body
      {body, 400 * K, 401 * K, false},    // a jump
      {body, 401 * K, 1401 * K, true},    // right after it
      {body, 2300 * K, 3300 * K, true},   // within its own length of 1401 KiB
  };
  for (const Read& r : reads)
    EXPECT_EQ(cache.follows(r.body, r.offset, r.end), r.follows) << r.offset;

  // Reads ahead of a sequential reader go in steps of at least half the window, from where the
  // last step ended; a jump starts over.
  using Span = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  constexpr std::uint64_t M = 1024 * K;
  const Hash seq = Hash::of("sequential");
  struct Step {
    std::uint64_t offset, end;
    Span ahead;
  };
  const Step steps[] = {
      {0, 256 * K, std::nullopt},                              // first read
      {256 * K, 512 * K, Span({512 * K, 512 * K + M})},        // follows: a whole window
      {512 * K, 768 * K, std::nullopt},                        // a quarter missing
      {768 * K, 1024 * K, Span({512 * K + M, 1024 * K + M})},  // half missing
      {8 * M, 8 * M + 256 * K, std::nullopt},                  // a jump
      {8 * M + 256 * K, 8 * M + 512 * K, Span({8 * M + 512 * K, 9 * M + 512 * K})},
  };
  for (const Step& s : steps)
    EXPECT_EQ(cache.ahead_of(seq, s.offset, s.end, M), s.ahead) << s.offset;
}

// A cached manifest folds equal entries into runs (a hole's zero blocks) and still answers every
// range as the entries one by one would: the entries holding each range and the chunk at each
// offset, around run edges, empty entries and a short last block. It decodes as the manifest does.
TEST(CachedManifest, RunsAnswerRangesAsTheEntriesWould) {
  const Hash zero = Hash::of("zero block");
  Manifest m;
  auto add = [&](const Hash& h, std::uint32_t len, int times) {
    for (int i = 0; i < times; ++i) {
      m.chunks.push_back(ChunkRef{h, len});
      m.total += len;
    }
  };
  add(Hash::of("a"), 7, 1);
  add(zero, 16, 5);
  add(Hash::of("empty"), 0, 2);
  add(zero, 16, 3);
  add(Hash::of("b"), 5, 1);
  add(Hash::of("b"), 5, 1);  // the same chunk twice: a run as well
  add(zero, 3, 1);
  const engine::CachedManifest cm(m);
  EXPECT_LT(cm.runs.size(), m.chunks.size());
  EXPECT_EQ(cm.total, m.total);
  std::vector<std::uint64_t> starts;
  std::uint64_t at = 0;
  for (const ChunkRef& c : m.chunks) {
    starts.push_back(at);
    at += c.len;
  }
  for (std::uint64_t from = 0; from < m.total; ++from) {
    // The last entry that begins at or before from, as a search of every start finds it.
    const std::size_t want = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), from) - starts.begin() - 1);
    EXPECT_EQ(cm.chunk_at(from), want) << from;
    for (std::uint64_t to = from + 1; to <= m.total; ++to) {
      std::vector<std::pair<Hash, std::uint64_t>> expected;
      for (std::size_t i = 0; i < m.chunks.size(); ++i) {
        if (starts[i] + m.chunks[i].len > from && starts[i] < to)
          expected.emplace_back(m.chunks[i].hash, starts[i]);
      }
      std::vector<std::pair<Hash, std::uint64_t>> got;
      for (const auto& e : cm.entries_in(from, to)) {
        if (e.start + e.chunk.len > from) got.emplace_back(e.chunk.hash, e.start);
      }
      ASSERT_EQ(got, expected) << from << ".." << to;
    }
  }
  const engine::CachedManifest decoded = must(engine::CachedManifest::decode(must(m.encode())));
  EXPECT_EQ(decoded.count, m.chunks.size());
  EXPECT_EQ(decoded.runs.size(), cm.runs.size());
  for (std::size_t i = 0; i < cm.runs.size(); ++i) {
    EXPECT_EQ(decoded.runs[i].chunk, cm.runs[i].chunk);
    EXPECT_EQ(decoded.runs[i].start, cm.runs[i].start);
    EXPECT_EQ(decoded.runs[i].first, cm.runs[i].first);
  }
  // Damage is refused as the manifest's own decoder refuses it.
  Manifest lying = m;
  lying.total += 1;
  const Bytes bad = must(lying.encode());
  EXPECT_EQ(engine::CachedManifest::decode(bad).error().message(),
            Manifest::decode(bad).error().message());
  const Bytes cut = must(m.encode()).slice(0, Manifest::kHeaderSize + 3);
  EXPECT_EQ(engine::CachedManifest::decode(cut).error().message(),
            Manifest::decode(cut).error().message());
}

// Callers asking for one manifest while it loads share that load, a failure included: when the
// store hangs and then fails, they fail together after one fetch, not one fetch after another. A
// load stopped because its own caller was cancelled is no answer for the others: they load again.
TEST(ManifestCache, CallersAtOnceShareOneLoadAndItsFailure) {
  const Hash h = Hash::of("manifest");
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    engine::ManifestCache cache;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
    std::atomic<int> loads{0};
    auto load = [&]() -> Result<engine::ManifestCache::Entry> {
      if (loads.fetch_add(1) == 0) {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        if (cancelled) return VantrelError::cancelled();
        return VantrelError::Content("the store timed out");
      }
      Manifest m;
      m.chunks.push_back(ChunkRef{Hash::of("c"), 3});
      m.total = 3;
      return std::make_shared<const engine::CachedManifest>(m);
    };
    std::thread first([&] { (void)cache.get_or_load(h, load); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return started; });
    }
    std::vector<std::future<Result<engine::ManifestCache::Entry>>> others;
    for (int i = 0; i < 4; ++i)
      others.push_back(std::async(std::launch::async, [&] { return cache.get_or_load(h, load); }));
    // They wait for the load under way.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cache.waiting(h) < others.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(cache.waiting(h), others.size());
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    first.join();
    for (auto& f : others) {
      Result<engine::ManifestCache::Entry> r = f.get();
      EXPECT_EQ(r.ok(), cancelled);
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Content);
      }
    }
    EXPECT_EQ(loads.load(), cancelled ? 2 : 1);
  }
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

TEST_P(FsRead, ExportsInRunsAndFailsOnTheFirstDamageOrSinkError) {
  // Runs hold about 8 MiB of whole chunks: a body under one run, and one of three runs (the last
  // one short), go to the sink whole, in order, in pieces that end on chunk boundaries.
  const Fs checked = verifying_handle(*fs, faulty);
  const Bytes huge = pattern((17 << 20) + 123, 7);
  const Manifest big_m = must(checked.load_manifest(*must(fs->store_body(body)).content));
  const Manifest huge_m = must(checked.load_manifest(*must(fs->store_body(huge)).content));
  std::string got;
  std::vector<std::size_t> pieces;
  const Fs::BodySink collect = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    got.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    pieces.push_back(piece.size());
    return ok();
  };
  using Case = std::pair<const Manifest*, const Bytes*>;
  for (const auto& [m, want] : {Case{&big_m, &body}, Case{&huge_m, &huge}}) {
    got.clear();
    pieces.clear();
    EXPECT_EQ(must(checked.export_body(*m, collect)), want->size());
    EXPECT_EQ(got, want->view());
    std::set<std::uint64_t> edges{0};
    std::uint64_t at = 0;
    for (const ChunkRef& c : m->chunks)
      edges.insert(at += c.len);
    at = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      at += pieces[i];
      EXPECT_TRUE(edges.contains(at)) << "piece " << i << " ends inside a chunk";
      if (i + 1 < pieces.size()) {
        EXPECT_GE(pieces[i], std::size_t{8} << 20);
      }
    }
  }
  EXPECT_EQ(pieces.size(), 3u);

  // A sink error ends the export with that error while the next run is being fetched.
  std::size_t calls = 0;
  Result<std::uint64_t> r = checked.export_body(huge_m, [&](std::span<const std::uint8_t>) {
    return ++calls == 1 ? Result<void>(VantrelError::Io(
                              std::make_error_code(std::errc::no_space_on_device), "full"))
                        : ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(calls, 1u);

  // A chunk of the last run found damaged by the parallel fetch fails the export with the damage,
  // after the runs before it went to the sink.
  const ChunkRef victim = huge_m.chunks[huge_m.chunks.size() - 2];
  damage(*base, victim.hash);
  got.clear();
  pieces.clear();
  r = checked.export_body(huge_m, collect);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt) << r.error().message();
  EXPECT_EQ(pieces.size(), 2u);
  EXPECT_EQ(got, huge.view().substr(0, got.size()));
}

// An export keeps to the fetch limit while it writes one run and fetches the next, and when it
// then waits for that run: the calling thread does not fetch beside the helpers.
TEST_P(FsRead, ExportsKeepToTheFetchLimit) {
  const Bytes huge = pattern((17 << 20) + 123, 9);
  const Manifest m = must(fs->load_manifest(*must(fs->store_body(huge)).content));
  std::mutex mu;
  std::size_t in_flight = 0, peak = 0;
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Get && op != Op::GetRange) return;
    {
      std::lock_guard lk(mu);
      peak = std::max(peak, ++in_flight);
    }
    // Long enough that every fetcher is in a transfer when the caller comes back from the sink.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lk(mu);
    --in_flight;
  });
  std::uint64_t written = 0;
  const Fs::BodySink count = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    written += piece.size();
    return ok();
  };
  EXPECT_EQ(must(fs->export_body(m, count)), huge.size());
  faulty->set_hook(nullptr);
  EXPECT_EQ(written, huge.size());
  EXPECT_LE(peak, engine::fetch_concurrency());
  EXPECT_GE(peak, std::min<std::size_t>(2, engine::fetch_concurrency()));
}

INSTANTIATE_TEST_SUITE_P(Stores, FsRead,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
