// Hostile senders beside honest yjs clients, seeded. A server document takes every message under
// its message's work budget; a yjs peer is fed exactly the messages the server took. Hostile
// messages are valid but shaped to cost: long one-letter runs under two clients in turn, letters
// whose right neighbour comes before their left one inside one piece, formats and deletions cut
// into long pieces, deletions of clocks nobody has, formats anywhere, map entries after any item,
// letters waiting on clocks still to come. Honest clients (yjs) type, delete, format and set map
// keys on what the server sends them. Checked: a refused message changes nothing; the server
// holds what the peer holds (text, formats, map, every clock in text order and whether it is
// deleted, state vector); an honest client's edit lands whenever the peer takes it.
//
// A few seeds run by default; VANTREL_HOSTILE_SEEDS="first-last" (or one seed) sweeps others.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/peer_json.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

using json = nlohmann::ordered_json;
using testing::any_json;
using testing::delta_json;
using testing::hex;
using testing::unhex;

// One struct of a hostile message.
struct Raw {
  enum Kind : uint8_t { Letters = 4, Format = 6, Value = 8 } kind = Letters;
  std::optional<ID> origin, right;
  std::string root = "t", key;  // parent and key, written only without origins
  std::string text;             // Letters: the letters; Format: the key; Value: the value
  std::string format_value;     // Format: the value as JSON
  uint64_t len() const { return kind == Letters ? text.size() : 1; }
};

// A message: each client's structs from its first clock on, then deletions.
struct Message {
  std::map<uint64_t, std::pair<uint64_t, std::vector<Raw>>> clients;
  DeleteSet deletions;

  Bytes encode() const {
    Encoder enc;
    enc.write_var_uint(clients.size());
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      const auto& [first, structs] = it->second;
      enc.write_var_uint(structs.size());
      enc.write_var_uint(it->first);
      enc.write_var_uint(first);
      for (const Raw& r : structs) {
        const bool keyed = !r.origin && !r.right && !r.key.empty();
        enc.write_u8(uint8_t(r.kind) | (r.origin ? 0x80 : 0) | (r.right ? 0x40 : 0) |
                     (keyed ? 0x20 : 0));
        for (const auto& id : {r.origin, r.right}) {
          if (!id) continue;
          enc.write_var_uint(id->client);
          enc.write_var_uint(id->clock);
        }
        if (!r.origin && !r.right) {
          enc.write_var_uint(1);
          enc.write_var_string(r.root);
          if (keyed) enc.write_var_string(r.key);
        }
        switch (r.kind) {
          case Raw::Letters:
            enc.write_var_string(r.text);
            break;
          case Raw::Format:
            enc.write_var_string(r.text);
            enc.write_var_string(r.format_value);
            break;
          case Raw::Value:
            enc.write_var_uint(1);
            enc.write_u8(119);  // a string
            enc.write_var_string(r.text);
            break;
        }
      }
    }
    DeleteSet ds = deletions;
    ds.sort_and_merge();
    ds.write(enc);
    return enc.take();
  }
};

// A piece of the text as the peer lists it.
struct Piece {
  uint64_t client, clock, len;
  bool deleted;
};

class HostileSession {
 public:
  HostileSession(testing::NodePeer& peer, uint64_t seed) : peer_(peer), rng_(seed) {
    call({{"op", "new"}, {"id", "ref"}, {"client", 3}});
    for (size_t i = 0; i < kHonest.size(); ++i) {
      call({{"op", "new"}, {"id", "h" + std::to_string(i)}, {"client", kHonest[i]}});
    }
    new_pair();
  }

  void run(int steps) {
    const int failed = failures();
    for (int step = 0; step < steps && failures() == failed; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (rng_() % 5 < 2) {
        honest_edit();
      } else {
        hostile_message();
      }
      if (step % 4 == 3) compare();
    }
    if (failures() == failed) compare();
  }

  int refused() const { return refused_; }

  // The failures met so far.
  static int failures() { return FailureCount::count; }

  struct FailureCount : ::testing::EmptyTestEventListener {
    static inline int count = 0;
    void OnTestPartResult(const ::testing::TestPartResult& r) override { count += r.failed(); }
  };

 private:
  static constexpr std::array<uint64_t, 2> kHonest = {40, 3'000'000};

  json call(const json& cmd) {
    json r = peer_.call(cmd);
    EXPECT_TRUE(r.value("ok", false)) << cmd.dump().substr(0, 300) << " -> " << r.dump();
    return r;
  }

  // Applies `u` to the server under its budget; when taken, to the peer too.
  Status deliver(const Bytes& u, const std::string& what) {
    const Bytes before = server_.encode_state_as_update();
    Status st;
    {
      WorkBudget work(work_limit(u.size()));
      const Doc::WorkScope scope(server_, work);
      auto decoded = decode_update(u);
      EXPECT_TRUE(decoded.ok()) << what << ": " << decoded.message();
      if (!decoded.ok()) return Status::error(decoded.message());
      st = server_.apply_update(std::move(decoded).value());
    }
    if (std::getenv("VANTREL_HOSTILE_TRACE"))
      std::fprintf(stderr, "%s: %zu bytes, %s\n", what.c_str(), u.size(),
                   st.ok() ? "taken" : st.message().c_str());
    if (std::getenv("VANTREL_HOSTILE_TRACE") && u.size() < 200)
      std::fprintf(stderr, "  %s\n", hex(u).c_str());
    if (st.ok()) {
      call({{"op", "apply"}, {"id", "ref"}, {"update", hex(u)}});
      // yjs deletes formats a remote change left with nothing to do, as its own edit: the
      // server takes that edit as from any client.
      const json updates_reply = call({{"op", "take_local"}, {"id", "ref"}});
      for (const auto& c : updates_reply["updates"]) {
        const Status cleaned = server_.apply_update(unhex(c.get<std::string>()));
        EXPECT_TRUE(cleaned.ok()) << "the peer's clean-up was refused: " << cleaned.message();
        if (std::getenv("VANTREL_HOSTILE_TRACE")) std::fprintf(stderr, "  peer clean-up\n");
      }
    } else {
      ++refused_;
      EXPECT_EQ(server_.encode_state_as_update(), before)
          << what << " was refused (" << st.message() << ") and changed the document";
    }
    return st;
  }

  std::vector<Piece> pieces(const std::string& id) {
    std::vector<Piece> out;
    const json reply = call({{"op", "items"}, {"id", id}, {"name", "t"}});
    for (const auto& p : reply["items"])
      out.push_back({p["client"], p["clock"], p["length"], p["deleted"]});
    return out;
  }

  // Every clock of the text in order, with whether it is deleted.
  static std::vector<std::string> clocks(const std::vector<Piece>& ps) {
    std::vector<std::string> out;
    for (const Piece& p : ps)
      for (uint64_t k = 0; k < p.len; ++k)
        out.push_back(std::to_string(p.client) + ":" + std::to_string(p.clock + k) +
                      (p.deleted ? "x" : ""));
    return out;
  }

  void compare() {
    SCOPED_TRACE("compare");
    const json ref_text = call({{"op", "text"}, {"id", "ref"}, {"name", "t"}});
    EXPECT_EQ(server_.get_text("t").to_string(), ref_text["text"].get<std::string>());
    EXPECT_EQ(delta_json(server_.get_text("t").delta()), ref_text["delta"]);
    // Keys in any order.
    EXPECT_EQ(
        nlohmann::json::parse(any_json(server_.get_map("m").to_json()).dump()),
        nlohmann::json::parse(call({{"op", "json"}, {"id", "ref"}, {"name", "m"}})["json"].dump()));
    EXPECT_EQ(hex(server_.encode_state_vector()),
              call({{"op", "sv"}, {"id", "ref"}})["sv"].get<std::string>());
  }

  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  // Two hostile clients typing in turn: one id below the honest ones and one above, or the
  // other way round. A pair refused once is replaced (its clocks are refused from then on).
  void new_pair() {
    const uint64_t k = ++pairs_;
    pair_ = rng_() % 2 ? std::array<uint64_t, 2>{10 + k, 5'000'000 + k}
                       : std::array<uint64_t, 2>{5'000'000 + k, 10 + k};
  }
  uint64_t next_clock(uint64_t client, const Message& m) {
    const auto it = m.clients.find(client);
    if (it != m.clients.end()) {
      uint64_t c = it->second.first;
      for (const Raw& r : it->second.second)
        c += r.len();
      return c;
    }
    const StateVector sv = server_.state_vector();
    const auto s = sv.find(client);
    return s == sv.end() ? 0 : s->second;
  }
  ID add(Message& m, uint64_t client, Raw r) {
    const ID id{client, next_clock(client, m)};
    auto& entry = m.clients[client];
    if (entry.second.empty()) entry.first = id.clock;
    entry.second.push_back(std::move(r));
    return id;
  }

  // A clock of the text (deleted or not) and the one right of it, or none at the ends.
  std::pair<std::optional<ID>, std::optional<ID>> place(const std::vector<Piece>& ps) {
    const std::vector<std::string> all = clocks(ps);
    if (all.empty() || rng_() % 8 == 0) return {std::nullopt, std::nullopt};
    std::vector<ID> ids;
    for (const Piece& p : ps)
      for (uint64_t k = 0; k < p.len; ++k)
        ids.push_back(ID{p.client, p.clock + k});
    const size_t i = pick(ids.size());
    return {ids[i], i + 1 < ids.size() ? std::optional<ID>(ids[i + 1]) : std::nullopt};
  }
  std::optional<ID> any_known_id() {
    const StateVector sv = server_.state_vector();
    if (sv.empty()) return std::nullopt;
    auto it = sv.begin();
    std::advance(it, pick(sv.size()));
    return ID{it->first, pick(it->second)};
  }
  const Piece* longest(const std::vector<Piece>& ps) {
    const Piece* best = nullptr;
    for (const Piece& p : ps)
      if (!best || p.len > best->len) best = &p;
    return best;
  }

  void hostile_message() {
    const std::vector<Piece> ps = pieces("ref");
    Message m;
    std::string what;
    const int shape = int(rng_() % 9);
    switch (shape) {
      case 0: {  // a run of one-letter structs, the two clients in turn, each after the last
        what = "run";
        auto [left, right] = place(ps);
        const uint64_t n = 20 + pick(rng_() % 4 == 0 ? 3000 : 200);
        for (uint64_t i = 0; i < n; ++i) {
          Raw r;
          r.origin = left;
          r.right = right;
          r.text = std::string(1, char('a' + i % 26));
          left = add(m, pair_[i % 2], std::move(r));
        }
        break;
      }
      case 1: {  // letters whose right neighbour comes before their left one in one piece
        what = "backwards";
        const Piece* p = longest(ps);
        if (!p || p->len < 2) return;
        for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i) {
          const uint64_t off = 1 + pick(p->len - 1);
          Raw r;
          r.origin = ID{p->client, p->clock + off};
          r.right = ID{p->client, p->clock + pick(off)};
          r.text = "B";
          add(m, pair_[i % 2], std::move(r));
        }
        break;
      }
      case 2: {  // formats and deletions cut into the longest piece, in no order
        what = "cuts";
        const Piece* p = longest(ps);
        if (!p || p->len < 2) return;
        if (rng_() % 3 == 0) {  // and a letter pointing backwards inside the piece
          Raw r;
          r.origin = ID{p->client, p->clock + 1 + pick(p->len - 1)};
          r.right = ID{p->client, p->clock};
          r.text = "B";
          add(m, pair_[1], std::move(r));
        }
        for (uint64_t i = 0, n = 1 + pick(rng_() % 4 ? 60 : 20'000); i < n; ++i) {
          const uint64_t off = pick(p->len - 1);
          if (rng_() % 2) {
            m.deletions.add(p->client, p->clock + off, 1);
            continue;
          }
          Raw r;
          r.kind = Raw::Format;
          r.origin = ID{p->client, p->clock + off};
          r.right = ID{p->client, p->clock + off + 1};
          r.text = rng_() % 2 ? "bold" : "a";
          r.format_value = rng_() % 3 ? "true" : "null";
          add(m, pair_[i % 2], std::move(r));
        }
        break;
      }
      case 3: {  // deletions of clocks nobody has, beside some that are there
        what = "unknown deletions";
        const StateVector sv = server_.state_vector();
        for (int i = 0, n = 1 + int(pick(6)); i < n; ++i) {
          const std::optional<ID> known = any_known_id();
          const uint64_t client = known && rng_() % 2 ? known->client : 777 + pick(3);
          const auto s = sv.find(client);
          const uint64_t have = s == sv.end() ? 0 : s->second;
          m.deletions.add(client, have + pick(5), 1 + pick(40));
        }
        if (!ps.empty() && rng_() % 2) {
          const Piece& p = ps[pick(ps.size())];
          m.deletions.add(p.client, p.clock, 1 + pick(p.len));
        }
        break;
      }
      case 4: {  // formats anywhere: a start and an end, maybe reversed
        what = "formats";
        for (int i = 0, n = 1 + int(pick(3)); i < n; ++i) {
          for (const char* value : {"true", "null"}) {
            auto [left, right] = place(ps);
            Raw r;
            r.kind = Raw::Format;
            r.origin = left;
            r.right = right;
            r.text = rng_() % 2 ? "bold" : "italic";
            r.format_value = value;
            add(m, pair_[pick(2)], std::move(r));
          }
        }
        break;
      }
      case 5: {  // map entries: under a key at the chain's start, or after any item at all
        what = "map entries";
        for (int i = 0, n = 1 + int(pick(8)); i < n; ++i) {
          Raw r;
          r.kind = Raw::Value;
          r.text = "v" + std::to_string(pick(100));
          r.origin = rng_() % 3 == 0 ? any_known_id() : std::nullopt;
          if (!r.origin) {
            r.root = "m";
            r.key = std::string(1, char('a' + pick(3)));
          }
          add(m, pair_[pick(2)], std::move(r));
        }
        break;
      }
      case 7: {  // many clients claiming one map key, each at the key's chain start
        what = "claims";
        for (uint64_t i = 0, n = 500 + pick(6000); i < n; ++i) {
          Raw r;
          r.kind = Raw::Value;
          r.root = "m";
          r.key = "k";
          r.text = "c";
          add(m, 10'000'000 + (claims_++), std::move(r));
        }
        break;
      }
      case 8: {  // a long paste in one piece, for cuts to land in later
        what = "paste";
        auto [left, right] = place(ps);
        Raw r;
        r.origin = left;
        r.right = right;
        for (uint64_t i = 0, n = 2000 + pick(20'000); i < n; ++i)
          r.text += char('a' + i % 26);
        add(m, pair_[pick(2)], std::move(r));
        break;
      }
      default: {  // letters waiting on the other client's clocks still to come, then maybe
                  // those clocks
        what = "waits";
        const uint64_t other = pair_[1];
        const uint64_t ahead = next_clock(other, m) + pick(4);
        Raw r;
        r.origin = ID{other, ahead};
        r.text = "W";
        add(m, pair_[0], std::move(r));
        if (rng_() % 2) {
          auto [left, right] = place(ps);
          for (uint64_t k = next_clock(other, m); k <= ahead; ++k) {
            Raw f;
            f.origin = left;
            f.right = right;
            f.text = "f";
            left = add(m, other, std::move(f));
          }
        }
        break;
      }
    }
    if (m.clients.empty() && m.deletions.empty()) return;
    SCOPED_TRACE(what);
    if (!deliver(m.encode(), what).ok()) new_pair();
  }

  // An honest client catches up with the server, edits, and sends what it made.
  void honest_edit() {
    const size_t who = pick(kHonest.size());
    const std::string id = "h" + std::to_string(who);
    const std::string sv = call({{"op", "sv"}, {"id", id}})["sv"];
    auto catch_up = server_.encode_state_as_update(unhex(sv));
    ASSERT_TRUE(catch_up.ok()) << catch_up.message();
    call({{"op", "apply"}, {"id", id}, {"update", hex(catch_up.value())}});
    // yjs deletes formats that a remote change left with nothing to do, as the client's own
    // edit: sent on like any other.
    const json updates_reply = call({{"op", "take_local"}, {"id", id}});
    for (const auto& u : updates_reply["updates"]) {
      const Status st = deliver(unhex(u.get<std::string>()), "honest clean-up");
      EXPECT_TRUE(st.ok()) << "an honest clean-up was refused: " << st.message();
    }
    const uint64_t len = call({{"op", "text"}, {"id", id}, {"name", "t"}})["length"];
    const int op = int(rng_() % 10);
    std::string what;
    if (op < 5 || len == 0) {
      what = "insert";
      std::string s;
      for (uint64_t i = 0, n = 1 + pick(rng_() % 4 ? 2 : 30); i < n; ++i)
        s += char('A' + pick(26));
      call({{"op", "insert"}, {"id", id}, {"name", "t"}, {"index", pick(len + 1)}, {"text", s}});
    } else if (op < 7) {
      what = "delete";
      const uint64_t at = pick(len);
      call({{"op", "delete"},
            {"id", id},
            {"name", "t"},
            {"index", at},
            {"length", 1 + pick(std::min<uint64_t>(8, len - at))}});
    } else if (op < 9) {
      what = "format";
      const uint64_t at = pick(len);
      call({{"op", "format"},
            {"id", id},
            {"name", "t"},
            {"index", at},
            {"length", 1 + pick(std::min<uint64_t>(8, len - at))},
            {"attrs", {{"bold", rng_() % 3 ? json(true) : json(nullptr)}}}});
    } else {
      what = "map";
      call({{"op", "map_set"},
            {"id", id},
            {"name", "m"},
            {"key", std::string(1, char('a' + pick(3)))},
            {"value", "h" + std::to_string(pick(100))}});
    }
    SCOPED_TRACE("honest " + what);
    const json made = call({{"op", "take_local"}, {"id", id}, {"merge", true}});
    for (const auto& u : made["updates"]) {
      const Status st = deliver(unhex(u.get<std::string>()), "honest " + what);
      EXPECT_TRUE(st.ok()) << "an honest " << what << " was refused: " << st.message();
    }
    // What the peer took of this client the server holds too.
    const StateVector server_sv = server_.state_vector();
    const std::string ref_sv = call({{"op", "sv"}, {"id", "ref"}})["sv"];
    auto ref = decode_state_vector(unhex(ref_sv));
    ASSERT_TRUE(ref.ok());
    const auto theirs = ref.value().find(kHonest[who]);
    const auto ours = server_sv.find(kHonest[who]);
    if (theirs != ref.value().end()) {
      ASSERT_NE(ours, server_sv.end()) << "an honest " << what << " did not land";
      EXPECT_EQ(ours->second, theirs->second) << "an honest " << what << " did not land";
    }
  }

  testing::NodePeer& peer_;
  std::mt19937_64 rng_;
  Doc server_{DocOptions{.client_id = 1}};
  std::array<uint64_t, 2> pair_{};
  uint64_t pairs_ = 0;
  uint64_t claims_ = 0;
  int refused_ = 0;
};

std::vector<uint64_t> seeds() {
  const char* env = std::getenv("VANTREL_HOSTILE_SEEDS");
  if (env == nullptr || *env == '\0') return {1, 2, 3, 4, 5, 6};
  const std::string s = env;
  const size_t dash = s.find('-');
  const uint64_t first = std::stoull(s.substr(0, dash));
  const uint64_t last = dash == std::string::npos ? first : std::stoull(s.substr(dash + 1));
  std::vector<uint64_t> out;
  for (uint64_t k = first; k <= last; ++k)
    out.push_back(k);
  return out;
}

TEST(HostilePeerTest, ASeededMixOfHostileAndHonestSendersMatchesThePeer) {
  if (testing::NodePeer probe; !probe.available()) {
    GTEST_SKIP() << "reference peer unavailable: " << probe.why_unavailable();
  }
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  auto* counter = new HostileSession::FailureCount;
  listeners.Append(counter);
  std::string differing;
  for (const uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::NodePeer peer;
    const int failed = HostileSession::failures();
    HostileSession session(peer, seed);
    session.run(60);
    peer.call({{"op", "quit"}});
    if (HostileSession::failures() != failed)
      differing +=
          " " + std::to_string(seed) + " (" + std::to_string(session.refused()) + " refused)";
  }
  delete listeners.Release(counter);
  EXPECT_EQ(differing, "") << "seeds that differ";
}

}  // namespace
}  // namespace vantrel::crdt
