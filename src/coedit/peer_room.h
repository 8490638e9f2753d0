// Test helper: reference clients (yjs on node) in one room around a co-editing document, as a host
// would relay their traffic: each payload goes to handle_sync under the client's context, the
// reply back to the sender and the broadcast to every other client.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coedit/sync.h"
#include "core/records.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"

namespace vantrel::coedit::testing {

using json = nlohmann::ordered_json;
using crdt::testing::hex;
using crdt::testing::unhex;

// The updates a reference client made itself since the last call (what arrived is left out), as
// one y-sync payload of update messages.
inline crdt::Bytes local_payload(crdt::testing::NodePeer& peer, const std::string& id) {
  const json taken = peer.call({{"op", "take_local"}, {"id", id}});
  EXPECT_TRUE(taken["ok"].get<bool>()) << taken.dump();
  crdt::Bytes payload;
  for (const auto& u : taken["updates"]) {
    const crdt::Bytes m =
        crdt::encode_sync_message(crdt::SyncMessage::update(unhex(u.get<std::string>())));
    payload.insert(payload.end(), m.begin(), m.end());
  }
  return payload;
}

// A command the reference peer must carry out; its answer.
inline json peer_call(crdt::testing::NodePeer& peer, const json& cmd) {
  json r = peer.call(cmd);
  EXPECT_TRUE(r["ok"].get<bool>()) << cmd.dump() << " -> " << r.dump();
  return r;
}

// Client `to` takes everything client `from` holds, peer to peer (not through the server).
inline void share(crdt::testing::NodePeer& peer, const std::string& from, const std::string& to) {
  peer_call(peer, {{"op", "apply"},
                   {"id", to},
                   {"update", peer_call(peer, {{"op", "state"}, {"id", from}})["update"]}});
}

// A client types `text` at index `at` of the root text "content".
inline void type_text(crdt::testing::NodePeer& peer, const std::string& id, std::size_t at,
                      const std::string& text) {
  peer_call(peer,
            {{"op", "insert"}, {"id", id}, {"name", "content"}, {"index", at}, {"text", text}});
}

// A client adds an element `tag` holding one text at index `at` of the root fragment "content".
inline void add_element(crdt::testing::NodePeer& peer, const std::string& id,
                        const std::string& tag, std::size_t at, const std::string& text) {
  peer_call(peer, {{"op", "xml_insert_element"},
                   {"id", id},
                   {"name", "content"},
                   {"path", json::array()},
                   {"index", at},
                   {"tag", tag}});
  peer_call(peer, {{"op", "xml_insert_text"},
                   {"id", id},
                   {"name", "content"},
                   {"path", {at}},
                   {"index", 0},
                   {"text", text}});
}

template <class Doc>
class Room {
 public:
  struct Member {
    std::string id;
    WriteCtx ctx;
  };

  Room(crdt::testing::NodePeer& peer, Doc& doc) : peer_(peer), doc_(doc) {}

  json call(const json& cmd) { return peer_call(peer_, cmd); }

  // A client joins: the server opens, the client answers with what it has and its own step 1.
  // With `client`, the client writes under that id instead of a random one.
  void join(const Member& m, std::optional<std::uint64_t> client = std::nullopt) {
    members_.push_back(m);
    json cmd = {{"op", "new"}, {"id", m.id}};
    if (client) cmd["client"] = *client;
    call(cmd);
    reconnect(m);
  }

  // Clients join one after another and answer the server's openings: all then hold its state.
  void join_all(std::initializer_list<Member> ms) {
    for (const Member& m : ms)
      join(m);
    flush_replies();
  }

  // A client that was cut off connects again with what it has: the same exchange as a join. A
  // client of another room (around the document another process opened) becomes a member here.
  void reconnect(const Member& m) {
    if (std::none_of(members_.begin(), members_.end(),
                     [&](const Member& o) { return o.id == m.id; })) {
      members_.push_back(m);
    }
    deliver(m.id, doc_.sync_start(), true);
    json step1 = call({{"op", "sync_step1"}, {"id", m.id}});
    send(m, unhex(step1["frame"].get<std::string>()));
  }

  // The client's pending local updates go to the server as update messages, one payload.
  CoeditSyncReply push(const Member& m) {
    json taken = call({{"op", "take_updates"}, {"id", m.id}});
    crdt::Bytes payload;
    for (const auto& u : taken["updates"]) {
      crdt::Bytes msg =
          crdt::encode_sync_message(crdt::SyncMessage::update(unhex(u.get<std::string>())));
      payload.insert(payload.end(), msg.begin(), msg.end());
    }
    return send(m, payload);
  }

  CoeditSyncReply send(const Member& m, const crdt::Bytes& payload) {
    auto r = doc_.handle_sync(m.ctx, payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return {};
    deliver(m.id, r->reply, true);
    for (const Member& o : members_)
      if (o.id != m.id) deliver(o.id, r->broadcast, false);
    return *r;
  }

  void deliver(const std::string& id, const crdt::Bytes& frame, bool to_sender) {
    if (frame.empty()) return;
    json r = call({{"op", "sync_read"}, {"id", id}, {"frame", hex(frame)}});
    // A step 1 from the server is answered by the client's step 2.
    if (to_sender)
      for (const auto& reply : r["replies"])
        replies_.push_back({id, unhex(reply.get<std::string>())});
    call({{"op", "take_updates"}, {"id", id}});  // what arrived is not the client's own
  }

  // Sends the answers the clients produced while reading (their step 2 to the server's step 1).
  void flush_replies() {
    auto pending = std::move(replies_);
    replies_.clear();
    for (auto& [id, frame] : pending)
      for (const Member& m : members_)
        if (m.id == id) send(m, frame);
  }

 private:
  crdt::testing::NodePeer& peer_;
  Doc& doc_;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, crdt::Bytes>> replies_;
};

}  // namespace vantrel::coedit::testing
