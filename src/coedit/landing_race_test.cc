// Two documents of one path landing at the same moment, over each metadata store (two handles on
// one SQLite file, two connections to one PostgreSQL database): one reads the state stored
// beside the file, the other lands, then the first lands. The first takes in what the other
// landed (text waiting for a missing item, typing, a proposal, a paragraph) and replaces none of
// it; a write made outside the session is merged once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/sidecar.h"
#include "coedit/stamps.h"
#include "coedit/test_client.h"
#include "coedit/workspace.h"
#include "content/local_cas_store.h"
#include "testing/engine_fixture.h"
#include "testing/killed_child.h"

namespace vantrel::coedit {
namespace {

using engine_testing::HookedStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

class LandingRaceTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    content = content::ObjectContentStore::in_memory();
    fs = over(meta_db->open_again());
    ASSERT_OK(fs->init());
    hooked = std::make_shared<HookedStore>(meta_db->open_again());
    racer = over(hooked);
    other = over(meta_db->open_again());
    for (auto [name, id] : {std::pair{"alice", &alice}, {"bob", &bob}, {"carol", &carol}}) {
      ActorInit init;
      init.display_name = name;
      *id = must(fs->create_actor(init));
    }
  }

  std::unique_ptr<Fs> over(std::shared_ptr<MetadataStore> meta) {
    return std::make_unique<Fs>(std::move(meta), content, clock, std::make_shared<AclCache>(),
                                kRootIno);
  }

  // Runs `between` on the other handle once, when the racer's next transaction is about to begin:
  // the racer has read the stored state by then, and lands after `between` did.
  void stage(std::function<void()> between) {
    ran = false;
    hooked->before_begin = [this, between](bool) {
      if (ran) return;
      ran = true;
      between();
    };
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  content::ContentStoreRef content;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::shared_ptr<HookedStore> hooked;
  std::unique_ptr<Fs> racer, other;
  std::int64_t alice = 0, bob = 0, carol = 0;
  bool ran = false;
};

// A typist's two keystrokes made from `from`'s state: "x" at `at`, then "y" right after it. A
// document given only the second holds "y" back until the first arrives.
std::pair<crdt::Bytes, crdt::Bytes> two_keystrokes(const CoeditDoc& from, std::uint32_t at,
                                                   const WriteCtx& typist) {
  CoeditDoc t = must(CoeditDoc::load(from.state_update()));
  const crdt::StateVector before = t.doc().state_vector();
  EXPECT_TRUE(t.insert(typist, at, "x").ok());
  crdt::Bytes first = t.doc().encode_state_as_update(before);
  const crdt::StateVector between = t.doc().state_vector();
  EXPECT_TRUE(t.insert(typist, at + 1, "y").ok());
  return {std::move(first), t.doc().encode_state_as_update(between)};
}

// Flat documents: the racer (a live document that typed "A", or an accepted proposal of "P ")
// lands after the other handle's document landed text held back for a missing keystroke, its own
// typing, or an accepted proposal; with a plain write before both, each merges it.
TEST_P(LandingRaceTest, AFlatLandingTakesInWhatAPeerLandedAfterItRead) {
  enum class Racer { Checkpoint, Accept };
  enum class Peer { Holds, Types, Accepts };
  struct Case {
    const char* name;
    Racer racer;
    Peer peer;
    bool written;
    const char* file;   // after both landed
    const char* again;  // reopened, once the keystroke the held text waits for arrived
  };
  const Case cases[] = {
      {"checkpoint after a peer's held text", Racer::Checkpoint, Peer::Holds, false, "Ahello\n",
       "Ahelloxy\n"},
      {"checkpoint after a peer's typing", Racer::Checkpoint, Peer::Types, false, "Ahello\nB",
       nullptr},
      {"acceptance after a peer's held text", Racer::Accept, Peer::Holds, false, "P hello\n",
       "P helloxy\n"},
      {"checkpoint after an acceptance", Racer::Checkpoint, Peer::Accepts, false, "Ahello\nQ",
       nullptr},
      {"both merge a plain write", Racer::Checkpoint, Peer::Holds, true, "Ahello\nW\n",
       "Ahelloxy\nW\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/flat" + std::to_string(++n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc seed = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seed));
    CoeditDoc a = must(racer->open_coedit(ctx(alice, 1), path));
    CoeditDoc b = must(other->open_coedit(ctx(bob, 2), path));
    // Named, not bound: lambdas below capture them, which clang 14 refuses for bindings.
    const std::pair<crdt::Bytes, crdt::Bytes> keystrokes = two_keystrokes(b, 5, ctx(carol));
    const crdt::Bytes& first = keystrokes.first;
    const crdt::Bytes& second = keystrokes.second;
    std::optional<std::int64_t> proposal;
    if (c.racer == Racer::Accept || c.peer == Peer::Accepts) {
      CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
      ASSERT_OK(c.racer == Racer::Accept ? mine.insert(ctx(bob), 0, "P ")
                                         : mine.insert(ctx(bob), 6, "Q"));
      proposal = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
    }
    if (c.written) {
      ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nW\n"))));
    }
    if (c.racer == Racer::Checkpoint) {
      ASSERT_OK(a.insert(ctx(alice, 1), 0, "A"));
    }

    stage([&] {
      switch (c.peer) {
        case Peer::Holds:
          ASSERT_OK(b.apply_update(second));
          ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b));
          break;
        case Peer::Types:
          ASSERT_OK(b.insert(ctx(bob, 2), 6, "B"));
          ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b));
          break;
        case Peer::Accepts:
          ASSERT_OK(other->accept_suggestion(*proposal, ctx(carol)));
          break;
      }
    });
    const Result<void> landed = c.racer == Racer::Checkpoint
                                    ? racer->checkpoint_coedit(ctx(alice, 1), path, a)
                                    : racer->accept_suggestion(*proposal, ctx(carol));
    hooked->before_begin = nullptr;
    ASSERT_TRUE(ran);
    if (!landed.ok()) {
      ADD_FAILURE() << landed.error().message();
      continue;
    }
    EXPECT_EQ(text_of(path), c.file);
    if (c.racer == Racer::Checkpoint) {
      EXPECT_EQ(a.text(), c.file);
    }

    CoeditDoc again = must(over(meta_db->open_again())->open_coedit(ctx(alice), path));
    EXPECT_EQ(again.text(), c.file);
    if (c.again) {
      ASSERT_OK(again.apply_update(first));
      EXPECT_EQ(again.text(), c.again);
    }
  }
}

// A peer that lands before every attempt wears the checkpoint out: it fails with a conflict that
// says it lost to other landings and may simply be made again, having landed nothing, and keeps
// what it holds for the next checkpoint, which takes in all the peer landed.
TEST_P(LandingRaceTest, ACheckpointOutrunAtEveryAttemptFailsLandingNothing) {
  const std::string path = "/outrun.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  CoeditDoc a = must(racer->open_coedit(ctx(alice, 1), path));
  CoeditDoc b = must(other->open_coedit(ctx(bob, 2), path));
  ASSERT_OK(a.insert(ctx(alice, 1), 0, "A"));
  int landings = 0;
  hooked->before_begin = [&](bool) {
    ++landings;
    ASSERT_OK(b.insert(ctx(bob, 2), static_cast<std::uint32_t>(b.text().size()), "b"));
    ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b));
  };
  const Result<void> outrun = racer->checkpoint_coedit(ctx(alice, 1), path, a);
  hooked->before_begin = nullptr;
  ASSERT_FALSE(outrun.ok());
  EXPECT_EQ(outrun.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(outrun.error().message(),
            "conflict: /outrun.md: another landing of the same document came first at each of 16 "
            "attempts; this call landed nothing and lost nothing, and it is safe to make it again");
  const std::string peers = "hello\n" + std::string(static_cast<std::size_t>(landings), 'b');
  EXPECT_EQ(text_of(path), peers);
  EXPECT_EQ(must(over(meta_db->open_again())->open_coedit(ctx(alice), path)).text(), peers);

  ASSERT_OK(racer->checkpoint_coedit(ctx(alice, 1), path, a));
  EXPECT_EQ(text_of(path), "A" + peers);
  EXPECT_EQ(a.text(), "A" + peers);
}

// Who wrote each byte of the file at path: 'a' for alice, 'b' for bob, '?' for anyone else.
std::string writers_of(const Fs& fs, const std::string& path, std::int64_t alice,
                       std::int64_t bob) {
  std::string out(must(fs.read(path)).size(), '?');
  for (const BlameRange& r : must(fs.blame(path)))
    for (std::uint64_t i = r.byte_start; i < r.byte_end && i < out.size(); ++i)
      out[i] = r.actor.id == alice ? 'a' : r.actor.id == bob ? 'b' : '?';
  return out;
}

// A plain writer adds a line just before the checkpoint's landing begins, once, a few times, or
// before every attempt. The checkpoint merges each write and lands on a later attempt with both the
// writer's lines and the session's typing, each blamed on its author; outrun at every attempt it
// says so, having landed nothing, and the next checkpoint merges every write.
TEST_P(LandingRaceTest, ACheckpointBesidePlainWritesMergesThemAndLands) {
  constexpr int kEveryAttempt = 0;
  int n = 0;
  for (const int writes : {1, 3, kEveryAttempt}) {
    SCOPED_TRACE(writes);
    const std::string path = "/written" + std::to_string(++n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc a = must(racer->open_coedit(ctx(alice, 1), path));
    ASSERT_OK(a.insert(ctx(alice, 1), 0, "A"));
    int written = 0;
    hooked->before_begin = [&](bool) {
      if (writes != kEveryAttempt && written == writes) return;
      ++written;
      const std::string body = text_of(path) + "w" + std::to_string(written) + "\n";
      ASSERT_OK(other->write_as(ctx(bob), path, Bytes(body)));
    };
    const Result<void> landed = racer->checkpoint_coedit(ctx(alice, 1), path, a);
    hooked->before_begin = nullptr;
    std::string lines;
    for (int w = 1; w <= written; ++w)
      lines += "w" + std::to_string(w) + "\n";
    if (writes == kEveryAttempt) {
      ASSERT_FALSE(landed.ok());
      EXPECT_EQ(landed.error().kind(), ErrorKind::Conflict);
      EXPECT_EQ(landed.error().message(),
                "conflict: " + path +
                    ": the file was written, or another landing of the same document came first, "
                    "at each of 16 attempts; this call landed nothing and lost nothing (the next "
                    "one merges what was written), and it is safe to make it again");
      EXPECT_EQ(text_of(path), "hello\n" + lines);
      ASSERT_OK(racer->checkpoint_coedit(ctx(alice, 1), path, a));
    } else {
      ASSERT_OK(landed);
      EXPECT_EQ(written, writes);
    }
    EXPECT_EQ(text_of(path), "Ahello\n" + lines);
    EXPECT_EQ(a.text(), "Ahello\n" + lines);
    EXPECT_EQ(writers_of(*fs, path, alice, bob), "aaaaaaa" + std::string(lines.size(), 'b'));
  }
}

// A plain write made while a checkpoint or a proposal's acceptance lands is merged as one made
// just before the call: the same text, blame, document and answer, for an added line, a removed
// one, a write that names no author, one that puts the previous body back, and the file's removal
// (which a checkpoint refuses either way).
TEST_P(LandingRaceTest, APlainWriteDuringTheLandingMergesAsOneMadeBeforeIt) {
  using Runs = std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>, std::uint64_t>>;
  struct Outcome {
    std::string answer, text, doc;
    Runs blame;
    int begun = 0;
  };
  const std::string base = "one\ntwo\nthree\n";
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> writes = {
      {"added line",
       [&](const std::string& p) {
         ASSERT_OK(other->write_as(ctx(bob), p, Bytes(base + "four\n")));
       }},
      {"removed line",
       [&](const std::string& p) {
         ASSERT_OK(other->write_as(ctx(bob), p, Bytes(std::string("one\nthree\n"))));
       }},
      {"no author",
       [&](const std::string& p) { ASSERT_OK(other->write(p, Bytes(base + "anon\n"))); }},
      {"previous body back",
       [&](const std::string& p) {
         ASSERT_OK(other->write_as(ctx(bob), p, Bytes(std::string("zero\n"))));
         ASSERT_OK(other->write_as(ctx(bob), p, Bytes(base)));
       }},
      {"removal", [&](const std::string& p) { ASSERT_OK(other->remove(p)); }},
  };
  int n = 0;
  // The landing is the racer's last transaction to begin when nothing comes between: a write
  // made just before it begins comes after everything the call read.
  auto land = [&](bool accept, const std::function<void(const std::string&)>& write, bool during,
                  int& landing_begin) -> Outcome {
    const std::string path = "/merged" + std::to_string(++n) + ".md";
    EXPECT_TRUE(fs->write_as(ctx(alice), path, Bytes(base)).ok());
    CoeditDoc a = must(racer->open_coedit(ctx(alice, 1), path));
    std::optional<std::int64_t> proposal;
    if (accept) {
      CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
      EXPECT_TRUE(mine.insert(ctx(bob), 4, "P").ok());
      proposal = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
    } else {
      EXPECT_TRUE(a.insert(ctx(alice, 1), 4, "A").ok());
    }
    if (write && !during) write(path);
    int begun = 0;
    bool wrote = false;
    hooked->before_begin = [&](bool) {
      if (++begun != landing_begin || !write || !during) return;
      write(path);
      wrote = true;
    };
    const Result<void> landed = accept ? racer->accept_suggestion(*proposal, ctx(carol))
                                       : racer->checkpoint_coedit(ctx(alice, 1), path, a);
    hooked->before_begin = nullptr;
    if (!write) landing_begin = begun;
    EXPECT_EQ(wrote, write && during);
    Outcome o;
    o.begun = begun;
    o.answer = landed.ok() ? "landed"
                           : std::regex_replace(landed.error().message(), std::regex("/merged\\d+"),
                                                "/merged");
    const Result<Bytes> body = fs->read(path);
    o.text = body.ok() ? std::string(body.value().view()) : "(none)";
    o.doc = accept ? "" : a.text();
    if (body.ok())
      for (const BlameRange& r : must(fs->blame(path)))
        o.blame.emplace_back(r.actor.id, r.session, r.byte_end - r.byte_start);
    return o;
  };
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "acceptance" : "checkpoint");
    int landing_begin = 0;
    // The first landing of a workspace begins more (its first state files): counted on the next.
    for (int warm = 0; warm < 2; ++warm)
      EXPECT_EQ(land(accept, nullptr, false, landing_begin).answer, "landed");
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      const Outcome during = land(accept, write, true, landing_begin);
      // The landing that met the write went round again (one that put the same body back
      // changed nothing the landing's compare-and-set reads).
      if (what != "previous body back") {
        EXPECT_GT(during.begun, landing_begin);
      }
      if (accept && what == "removal") {
        // An acceptance opens a removed file as an emptied one; its landing, which finds the file
        // removed under it, refuses, and the file stays removed.
        EXPECT_NE(during.answer.find("(the file was removed)"), std::string::npos);
        EXPECT_EQ(during.text, "(none)");
        continue;
      }
      const Outcome before = land(accept, write, false, landing_begin);
      EXPECT_EQ(during.answer, before.answer);
      EXPECT_EQ(during.text, before.text);
      EXPECT_EQ(during.doc, before.doc);
      EXPECT_EQ(during.blame, before.blame);
    }
  }
}

// A tree document cannot merge a plain write: one made just before its checkpoint's landing
// begins is refused as a write made elsewhere, as if it came before the checkpoint, and the
// writer's body stays.
TEST_P(LandingRaceTest, ATreeCheckpointBesideAPlainWriteIsToldOfTheWrite) {
  const std::string path = "/written.xml";
  ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
  CoeditTreeDoc a = must(racer->open_coedit_tree(ctx(alice), path, "content"));
  ASSERT_OK(a.append_text(ctx(alice), "p", "one"));
  stage([&] { ASSERT_OK(other->write_as(ctx(bob), path, Bytes(std::string("<p>plain</p>")))); });
  const Result<void> landed = racer->checkpoint_coedit_tree(
      ctx(alice), path, a, Bytes(std::string("<p>base</p><p>one</p>")), {});
  hooked->before_begin = nullptr;
  ASSERT_TRUE(ran);
  ASSERT_FALSE(landed.ok());
  EXPECT_EQ(landed.error().kind(), ErrorKind::Conflict);
  EXPECT_NE(landed.error().message().find(
                "/written.xml was written outside the co-editing session since its last "
                "checkpoint; a tree document cannot be reconciled with a foreign write"),
            std::string::npos)
      << landed.error().message();
  EXPECT_EQ(text_of(path), "<p>plain</p>");
}

// A checkpoint that lost the race to a peer's landing of another body carries on from that
// landing: text the peer landed keeps the blame the peer's landing gave it, byte for byte, whether
// the peer's document stamped it (typed there) or not (an update from a client that stamps
// nothing, blamed on whoever landed it); the loser's own typing stays its own.
TEST_P(LandingRaceTest, ACheckpointThatLostToAPeersLandingKeepsThePeersBlame) {
  int n = 0;
  for (const bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped" : "unstamped");
    const std::string path = "/blamed" + std::to_string(++n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc a = must(racer->open_coedit(ctx(alice, 1), path));
    CoeditDoc b = must(other->open_coedit(ctx(bob, 2), path));
    ASSERT_OK(a.insert(ctx(alice, 1), 0, "A"));
    if (stamped) {
      ASSERT_OK(b.insert(ctx(bob, 2), 6, "B\n"));
    } else {
      testing::Client client(b);
      client.insert(6, "B\n", crdt::Attrs{attr_or_null(kAuthorKey, std::nullopt)});
      ASSERT_OK(b.apply_update(client.update()));
    }
    stage([&] { ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b)); });
    ASSERT_OK(racer->checkpoint_coedit(ctx(alice, 1), path, a));
    hooked->before_begin = nullptr;
    ASSERT_TRUE(ran);
    EXPECT_EQ(text_of(path), "Ahello\nB\n");
    std::vector<std::tuple<std::int64_t, std::optional<std::int64_t>, std::uint64_t>> runs;
    for (const BlameRange& r : must(fs->blame(path)))
      runs.emplace_back(r.actor.id, r.session, r.byte_end - r.byte_start);
    const decltype(runs) expected = {{alice, 1, 1}, {alice, std::nullopt, 6}, {bob, 2, 2}};
    EXPECT_EQ(runs, expected);
  }
}

// Appends the lines "w1", "w2", ... to `path` as `who`, each over the body it read (a write that
// meets another is made again), from its own thread until stopped.
class BusyPlainWriter {
 public:
  BusyPlainWriter(Fs& on, WriteCtx who, std::string path)
      : thread_([this, &on, who = std::move(who), path = std::move(path)] {
          while (!stop_.load()) {
            const Inode at = must(on.stat(path));
            const std::string body =
                std::string(must(on.read(path)).view()) + "w" + std::to_string(lines_ + 1) + "\n";
            const Result<void> wrote = on.write_as_inner(who, path, Bytes(body), std::nullopt,
                                                         WriteBase::expecting(at.content));
            if (wrote.ok()) {
              ++lines_;
            } else if (wrote.error().kind() != ErrorKind::Conflict) {
              ADD_FAILURE() << wrote.error().message();
              return;
            }
          }
        }) {}
  ~BusyPlainWriter() {
    if (thread_.joinable()) stop();
  }
  // Stops the writer; the lines that landed.
  int stop() {
    stop_.store(true);
    thread_.join();
    return lines_;
  }

 private:
  std::atomic<bool> stop_{false};
  int lines_ = 0;
  std::thread thread_;
};

// A plain writer on another handle appends lines in a loop (each over the body it read) while a
// session types and checkpoints. No checkpoint fails for a write it could have merged, and once
// the writer stops, the file holds every keystroke and every line once.
TEST_P(LandingRaceTest, ACheckpointBesideABusyPlainWriterLosesNothing) {
  constexpr int kRounds = 30;
  const std::string path = "/busy.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  CoeditDoc a = must(fs->open_coedit(ctx(alice, 1), path));
  BusyPlainWriter writer(*other, ctx(bob), path);
  std::vector<std::string> refused;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_OK(a.insert(ctx(alice, 1), 0, "x"));
    const Result<void> landed = fs->checkpoint_coedit(ctx(alice, 1), path, a);
    if (!landed.ok()) refused.push_back(landed.error().message());
  }
  const int lines = writer.stop();
  for (const std::string& m : refused)
    EXPECT_NE(m.find("safe to make it again"), std::string::npos) << m;
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, a));
  std::string expected = std::string(kRounds, 'x') + "hello\n";
  for (int w = 1; w <= lines; ++w)
    expected += "w" + std::to_string(w) + "\n";
  EXPECT_EQ(text_of(path), expected);
  EXPECT_EQ(a.text(), expected);
}

// Two sessions of the document on two handles type and checkpoint, each in its own thread, while
// a plain writer on a third appends lines: once all stop and both sessions checkpoint again, the
// file and both documents hold every keystroke and every line once.
TEST_P(LandingRaceTest, TwoSessionsBesideABusyPlainWriterLoseAndDoubleNothing) {
  constexpr int kRounds = 20;
  const std::string path = "/busy2.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  std::unique_ptr<Fs> third = over(meta_db->open_again());
  CoeditDoc a = must(fs->open_coedit(ctx(alice, 1), path));
  CoeditDoc c = must(third->open_coedit(ctx(carol, 3), path));
  BusyPlainWriter writer(*other, ctx(bob), path);
  auto session = [&](const Fs& on, CoeditDoc& doc, const WriteCtx& typist, const char* key) {
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_OK(doc.insert(typist, 0, key));
      const Result<void> landed = on.checkpoint_coedit(typist, path, doc);
      if (!landed.ok()) {
        EXPECT_NE(landed.error().message().find("safe to make it again"), std::string::npos)
            << landed.error().message();
      }
    }
  };
  std::thread second([&] { session(*third, c, ctx(carol, 3), "y"); });
  session(*fs, a, ctx(alice, 1), "x");
  second.join();
  const int lines = writer.stop();
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, a));
  ASSERT_OK(third->checkpoint_coedit(ctx(carol, 3), path, c));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, a));
  const std::string text = text_of(path);
  std::string lines_written;
  for (int w = 1; w <= lines; ++w)
    lines_written += "w" + std::to_string(w) + "\n";
  const std::size_t first_line = text.find("hello\n");
  ASSERT_NE(first_line, std::string::npos) << text;
  EXPECT_EQ(text.substr(first_line), "hello\n" + lines_written);
  const std::string typed = text.substr(0, first_line);
  EXPECT_EQ(std::count(typed.begin(), typed.end(), 'x'), kRounds) << typed;
  EXPECT_EQ(std::count(typed.begin(), typed.end(), 'y'), kRounds) << typed;
  EXPECT_EQ(typed.size(), 2u * kRounds) << typed;
  EXPECT_EQ(a.text(), text);
  EXPECT_EQ(c.text(), text);
}

// Tree documents resumed from one state each add a paragraph; the other handle persists, and the
// racer persists or checkpoints after it read the stored state: the state resumes with both.
TEST_P(LandingRaceTest, ATreeLandingTakesInWhatAPeerPersistedAfterItRead) {
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "checkpoint" : "persist");
    const std::string path = checkpoint ? "/checkpoint.xml" : "/persist.xml";
    ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
    CoeditTreeDoc seed = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    ASSERT_OK(seed.append_text(ctx(alice), "p", "base"));
    ASSERT_OK(fs->persist_coedit_tree(path, seed));
    CoeditTreeDoc a = must(racer->open_coedit_tree(ctx(alice), path, "content"));
    CoeditTreeDoc b = must(other->open_coedit_tree(ctx(bob), path, "content"));
    ASSERT_OK(a.append_text(ctx(alice), "p", "one"));
    ASSERT_OK(b.append_text(ctx(bob), "p", "two"));

    stage([&] { ASSERT_OK(other->persist_coedit_tree(path, b)); });
    const Result<void> landed =
        checkpoint ? racer->checkpoint_coedit_tree(ctx(alice), path, a,
                                                   Bytes(std::string("<p>base</p><p>one</p>")), {})
                   : racer->persist_coedit_tree(path, a);
    hooked->before_begin = nullptr;
    ASSERT_TRUE(ran);
    ASSERT_OK(landed);

    CoeditTreeDoc again =
        must(over(meta_db->open_again())->open_coedit_tree(ctx(carol), path, "content"));
    ASSERT_TRUE(again.resumed());
    const std::string text = again.plain_text();
    EXPECT_TRUE(text == "baseonetwo" || text == "basetwoone") << text;
  }
}

// Two workers on handles of their own (two connections, as two processes have) type into one
// document, relay what they typed to each other and checkpoint at the same moment, again and
// again, flat and tree. No checkpoint is told of a write made outside the session: one that loses
// the race to the other's landing goes round again, or says it lost to another landing, and the
// next checkpoint lands.
TEST_P(LandingRaceTest, CheckpointsAtTheSameMomentAreNoWritesMadeElsewhere) {
  constexpr int kRounds = 40;
  std::mutex lock;
  std::vector<std::string> outside, lost;
  auto judge = [&](const Result<void>& landed) {
    if (landed.ok()) return;
    const std::lock_guard<std::mutex> hold(lock);
    const std::string& m = landed.error().message();
    (m.find("outside the co-editing session") != std::string::npos ? outside : lost).push_back(m);
  };
  // Both threads wait for each other before every checkpoint.
  auto together = [](std::atomic<int>& ready, int round) {
    ready.fetch_add(1);
    while (ready.load() < 2 * (round + 1)) {
    }
  };
  {
    const std::string path = "/same-moment.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("start\n"))));
    CoeditDoc a = must(fs->open_coedit(ctx(alice, 1), path));
    CoeditDoc b = must(other->open_coedit(ctx(bob, 2), path));
    std::atomic<int> ready{0};
    auto worker = [&](const Fs& handle, CoeditDoc& doc, const WriteCtx& c, char mark, int round) {
      EXPECT_TRUE(doc.insert(c, 0, std::string(1, mark)).ok());
      together(ready, round);
      judge(handle.checkpoint_coedit(c, path, doc));
    };
    for (int round = 0; round < kRounds; ++round) {
      std::thread ta(worker, std::cref(*fs), std::ref(a), ctx(alice, 1), 'a', round);
      std::thread tb(worker, std::cref(*other), std::ref(b), ctx(bob, 2), 'b', round);
      ta.join();
      tb.join();
    }
  }
  {
    const std::string path = "/same-moment.xml";
    ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
    CoeditTreeDoc a = must(fs->open_coedit_tree(ctx(alice, 1), path, "content"));
    CoeditTreeDoc b = must(other->open_coedit_tree(ctx(bob, 2), path, "content"));
    std::atomic<int> ready{0};
    auto worker = [&](const Fs& handle, CoeditTreeDoc& doc, const WriteCtx& c, int round) {
      const std::string body = "<doc>" + doc.plain_text() + "</doc>";
      together(ready, round);
      judge(handle.checkpoint_coedit_tree(c, path, doc, Bytes(body), {}));
    };
    for (int round = 0; round < kRounds; ++round) {
      // Each types a paragraph and the relay brings it to the other before they checkpoint.
      const crdt::StateVector sa = a.doc().state_vector();
      const crdt::StateVector sb = b.doc().state_vector();
      ASSERT_OK(a.append_text(ctx(alice, 1), "p", "a"));
      ASSERT_OK(b.append_text(ctx(bob, 2), "p", "b"));
      const crdt::Bytes from_a = a.doc().encode_state_as_update(sa);
      const crdt::Bytes from_b = b.doc().encode_state_as_update(sb);
      ASSERT_OK(a.apply_update(from_b));
      ASSERT_OK(b.apply_update(from_a));
      std::thread ta(worker, std::cref(*fs), std::ref(a), ctx(alice, 1), round);
      std::thread tb(worker, std::cref(*other), std::ref(b), ctx(bob, 2), round);
      ta.join();
      tb.join();
    }
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice, 1), path, a,
                                         Bytes("<doc>" + a.plain_text() + "</doc>"), {}));
  }
  for (const std::string& m : outside)
    ADD_FAILURE() << m;
  for (const std::string& m : lost)
    EXPECT_NE(m.find("checkpoint again"), std::string::npos) << m;
}

// A tree document checkpoints after another document of the path landed what it has not taken
// in yet: its body would drop that, so nothing lands, and it is told that a peer went first, not
// that the file was written elsewhere; once it holds the peer's updates it checkpoints.
TEST_P(LandingRaceTest, ATreeCheckpointBehindAPeersLandingIsToldToCheckpointAgain) {
  const std::string path = "/behind.xml";
  ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
  CoeditTreeDoc seed = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  ASSERT_OK(seed.append_text(ctx(alice), "p", "base"));
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(alice), path, seed, Bytes(std::string("<p>base</p>")), {}));
  CoeditTreeDoc a = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc b = must(other->open_coedit_tree(ctx(bob), path, "content"));
  const crdt::StateVector before = b.doc().state_vector();
  ASSERT_OK(b.append_text(ctx(bob), "p", "two"));
  ASSERT_OK(other->checkpoint_coedit_tree(ctx(bob), path, b,
                                          Bytes(std::string("<p>base</p><p>two</p>")), {}));
  ASSERT_OK(a.append_text(ctx(alice), "p", "one"));
  const Result<void> behind = fs->checkpoint_coedit_tree(
      ctx(alice), path, a, Bytes(std::string("<p>base</p><p>one</p>")), {});
  ASSERT_FALSE(behind.ok());
  EXPECT_EQ(behind.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(behind.error().message(),
            "conflict: /behind.xml: another co-editing document of this path checkpointed "
            "meanwhile, and this document does not hold all it landed yet \u2014 take in its "
            "updates, then checkpoint again (nothing was written)");
  EXPECT_EQ(text_of(path), "<p>base</p><p>two</p>");
  ASSERT_OK(a.apply_update(b.doc().encode_state_as_update(before)));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, a,
                                       Bytes(std::string("<p>one</p><p>two</p>")), {}));
  EXPECT_EQ(text_of(path), "<p>one</p><p>two</p>");
}

// A tree document opens while another document of the path lands: the open notes the file as
// the landing left it, so once it holds the peer's updates it checkpoints, and is never told the
// file was written elsewhere.
TEST_P(LandingRaceTest, AnOpenBesideAPeersTreeLandingSeesNoWriteMadeElsewhere) {
  const std::string path = "/opened-beside.xml";
  ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
  CoeditTreeDoc seed = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  ASSERT_OK(seed.append_text(ctx(alice), "p", "base"));
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(alice), path, seed, Bytes(std::string("<p>base</p>")), {}));
  CoeditTreeDoc b = must(other->open_coedit_tree(ctx(bob), path, "content"));
  const crdt::StateVector before = b.doc().state_vector();
  ASSERT_OK(b.append_text(ctx(bob), "p", "two"));

  stage([&] {
    ASSERT_OK(other->checkpoint_coedit_tree(ctx(bob), path, b,
                                            Bytes(std::string("<p>base</p><p>two</p>")), {}));
  });
  CoeditTreeDoc a = must(racer->open_coedit_tree(ctx(alice), path, "content"));
  hooked->before_begin = nullptr;
  ASSERT_TRUE(ran);

  ASSERT_OK(a.apply_update(b.doc().encode_state_as_update(before)));
  ASSERT_OK(a.append_text(ctx(alice), "p", "one"));
  ASSERT_OK(racer->checkpoint_coedit_tree(
      ctx(alice), path, a, Bytes(std::string("<p>base</p><p>two</p><p>one</p>")), {}));
  EXPECT_EQ(text_of(path), "<p>base</p><p>two</p><p>one</p>");
}

// The same proposal stored again from another handle while its twin is being resolved, after the
// resolution found no other pending proposal of it and before its transaction removes their shared
// note of brought clients: the twin keeps its note, and the row goes with the twin's own
// resolution.
TEST_P(LandingRaceTest, AProposalStoredAgainWhileItsTwinIsResolvedKeepsItsNote) {
  ASSERT_OK(fs->write_as(ctx(alice), "/n.md", Bytes(std::string("one\n"))));
  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), "/n.md"));
  ASSERT_OK(mine.insert(ctx(bob), 4, "two\n"));
  const Bytes update(mine.state_update());
  const Bytes base(mine.state_vector());
  enum class Resolution { Withdrawal, Rejection, Acceptance };
  for (const Resolution how :
       {Resolution::Withdrawal, Resolution::Rejection, Resolution::Acceptance}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::int64_t first =
        must(fs->suggest_coedit_update(ctx(bob), "/n.md", base, update, std::nullopt));
    const Suggestion s = must(fs->get_suggestion(first)).value();
    const std::string key = "coedit.brought:" + Hash::of(std::string_view(s.path)).to_hex() + ":" +
                            s.proposed_hash.value();
    ASSERT_TRUE(must(fs->meta->get_config(key)).has_value());
    std::int64_t twin = 0;
    // Armed once the resolution has read the row: the twin lands before its next transaction.
    hooked->on_get_config = [&](std::string_view read) {
      if (read == key && twin == 0) {
        stage([&] {
          twin = must(other->suggest_coedit_update(ctx(bob), "/n.md", base, update, std::nullopt));
        });
      }
    };
    if (how == Resolution::Withdrawal) ASSERT_OK(racer->reject_suggestion(first, ctx(bob)));
    if (how == Resolution::Rejection) ASSERT_OK(racer->reject_suggestion(first, ctx(alice)));
    if (how == Resolution::Acceptance) ASSERT_OK(racer->accept_suggestion(first, ctx(alice)));
    hooked->on_get_config = nullptr;
    hooked->before_begin = nullptr;
    ASSERT_NE(twin, 0);
    EXPECT_TRUE(must(fs->meta->get_config(key)).has_value());
    ASSERT_OK(fs->reject_suggestion(twin, ctx(bob)));
    EXPECT_FALSE(must(fs->meta->get_config(key)).has_value());
  }
  EXPECT_EQ(text_of("/n.md"), "one\ntwo\n");
}

// The process resolving a proposal is killed with SIGKILL right after the resolution commits, an
// equal proposal having been stored while the resolution ran: the one still pending keeps its
// note (nothing was left for the dead process to put back), and its own resolution removes it.
// Flat proposals are withdrawn, rejected and accepted; a tree proposal is accepted.
TEST_P(LandingRaceTest, AProposalStoredWhileItsTwinIsResolvedKeepsItsNoteWhenTheResolverIsKilled) {
  // Bodies on disk, so what the killed process landed is there for this one to read.
  const content::ContentStoreRef disk = must(content::LocalCasStore::open(tmp.path() / "bodies"));
  auto on = [&](std::shared_ptr<MetadataStore> meta) {
    return std::make_unique<Fs>(std::move(meta), disk, clock, std::make_shared<AclCache>(),
                                kRootIno);
  };
  const std::unique_ptr<Fs> here = on(meta_db->open_again());
  ASSERT_OK(here->init());
  ASSERT_OK(here->write_as(ctx(alice), "/k.md", Bytes(std::string("one\n"))));
  CoeditDoc mine = must(here->load_coedit_as(ctx(bob), "/k.md"));
  ASSERT_OK(mine.insert(ctx(bob), 4, "two\n"));
  const Bytes update(mine.state_update());
  const Bytes base(mine.state_vector());
  const std::string tree_body = "<p>hello</p><p>bob</p>";
  CoeditTreeDoc room = must(here->open_coedit_tree(ctx(alice), "/k.xml", "content"));
  ASSERT_OK(room.append_text(ctx(alice), "p", "hello"));
  ASSERT_OK(here->checkpoint_coedit_tree(ctx(alice), "/k.xml", room,
                                         Bytes(std::string("<p>hello</p>")), {}));
  CoeditTreeDoc proposed = must(here->load_coedit_tree_to_propose(ctx(bob), "/k.xml", "content"));
  ASSERT_OK(proposed.append_text(ctx(bob), "p", "bob"));
  const Bytes tree_update(proposed.state_update());
  const Bytes tree_base(proposed.state_vector());
  enum class Resolution { Withdrawal, Rejection, Acceptance, TreeAcceptance };
  for (const Resolution how : {Resolution::Withdrawal, Resolution::Rejection,
                               Resolution::Acceptance, Resolution::TreeAcceptance}) {
    SCOPED_TRACE(static_cast<int>(how));
    const bool tree = how == Resolution::TreeAcceptance;
    const std::string path = tree ? "/k.xml" : "/k.md";
    auto propose = [&](const Fs& on_fs) {
      return tree ? on_fs.suggest_coedit_tree_update(ctx(bob), path, tree_base, tree_update,
                                                     std::nullopt)
                  : on_fs.suggest_coedit_update(ctx(bob), path, base, update, std::nullopt);
    };
    const std::int64_t first = must(propose(*here));
    const Suggestion s = must(here->get_suggestion(first)).value();
    const std::string key = "coedit.brought:" + Hash::of(std::string_view(s.path)).to_hex() + ":" +
                            s.proposed_hash.value();
    ASSERT_TRUE(must(here->meta->get_config(key)).has_value());

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto held = std::make_shared<HookedStore>(meta_db->open_again());
      const std::unique_ptr<Fs> resolver = on(held);
      const std::unique_ptr<Fs> storer = on(meta_db->open_again());
      // Once the resolution has read the row, the twin is stored before its next transaction.
      bool staged = false, stored = false;
      held->on_get_config = [&](std::string_view read) {
        if (read != key || staged) return;
        staged = true;
        held->before_begin = [&](bool) {
          if (stored) return;
          stored = true;
          (void)propose(*storer);
        };
      };
      // Stopped for good right after the commit that resolved the proposal.
      held->after_commit = [&] {
        const Result<std::optional<Suggestion>> now = storer->get_suggestion(first);
        if (!now.ok() || !*now || (*now)->status == SuggestionStatus::Pending) return;
        (void)!::write(ready[1], "x", 1);
        for (;;)
          ::pause();
      };
      if (how == Resolution::Withdrawal) (void)resolver->reject_suggestion(first, ctx(bob));
      if (how == Resolution::Rejection) (void)resolver->reject_suggestion(first, ctx(alice));
      if (how == Resolution::Acceptance) (void)resolver->accept_suggestion(first, ctx(alice));
      if (how == Resolution::TreeAcceptance) {
        Result<CoeditTreeDoc> merged = resolver->merge_coedit_tree_suggestion(first, "content");
        if (merged.ok()) {
          (void)resolver->accept_coedit_tree_suggestion(ctx(alice), first, *merged,
                                                        Bytes(tree_body), {});
        }
      }
      ::_exit(0);  // never resolved: the parent sees no signal
    }
    ::close(ready[1]);
    const bool stopped = engine_testing::kill_when_signalled(child, ready[0]);
    ASSERT_TRUE(stopped) << "the resolution never committed";

    std::vector<Suggestion> pending =
        must(here->list_suggestions(SuggestionStatus::Pending, std::string_view(path)));
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_NE(pending.front().id, first);
    EXPECT_TRUE(must(here->meta->get_config(key)).has_value());
    ASSERT_OK(here->reject_suggestion(pending.front().id, ctx(bob)));
    EXPECT_FALSE(must(here->meta->get_config(key)).has_value());
  }
  EXPECT_EQ(std::string(must(here->read("/k.md")).view()), "one\ntwo\n");
  EXPECT_EQ(std::string(must(here->read("/k.xml")).view()), tree_body);
}

INSTANTIATE_TEST_SUITE_P(Stores, LandingRaceTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
