// y-sync messages as y-protocols frames them, plus the awareness update payload.
//
//   outer 0 sync: sub-type 0 step 1 (state vector), 1 step 2 (update), 2 update; each payload a
//                 var-length byte array
//   outer 1 awareness: var-length byte array (an awareness update)
//   outer 2 auth: var uint auth type; type 0 (permission denied) carries a var string reason
//   outer 3 query awareness: nothing
//   any other outer type: custom message, the tag followed by a var-length byte array
// Plain values and functions; safe to use from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/crdt/lib0.h"
#include "platform/crdt/status.h"

namespace vantrel::crdt {

struct SyncMessage {
  enum class Kind { SyncStep1, SyncStep2, Update, Awareness, QueryAwareness, Auth, Custom };
  Kind kind = Kind::SyncStep1;
  Bytes payload;                      // state vector, update, awareness update, or custom data
  uint64_t tag = 0;                   // Auth: auth type; Custom: the outer type
  std::optional<std::string> reason;  // Auth permission denied

  static SyncMessage step1(Bytes sv) { return {Kind::SyncStep1, std::move(sv), 0, {}}; }
  static SyncMessage step2(Bytes update) { return {Kind::SyncStep2, std::move(update), 0, {}}; }
  static SyncMessage update(Bytes update) { return {Kind::Update, std::move(update), 0, {}}; }
  static SyncMessage awareness(Bytes a) { return {Kind::Awareness, std::move(a), 0, {}}; }
  static SyncMessage query_awareness() { return {Kind::QueryAwareness, {}, 0, {}}; }
  static SyncMessage permission_denied(std::string reason) {
    return {Kind::Auth, {}, 0, std::move(reason)};
  }
  bool operator==(const SyncMessage&) const = default;
};

inline constexpr uint64_t kMessageSync = 0;
inline constexpr uint64_t kMessageAwareness = 1;
inline constexpr uint64_t kMessageAuth = 2;
inline constexpr uint64_t kMessageQueryAwareness = 3;

void write_sync_message(Encoder& enc, const SyncMessage& m);
Bytes encode_sync_message(const SyncMessage& m);
// Reads one message; the decoder's error says why when it fails.
std::optional<SyncMessage> read_sync_message(Decoder& dec);
// Every message of a payload holding messages back to back.
Result<std::vector<SyncMessage>> decode_sync_messages(ByteView payload);

// One entry of an awareness update; `state_json` is "null" when the client went away.
struct AwarenessEntry {
  uint64_t client = 0;
  uint64_t clock = 0;
  std::string state_json;
  bool operator==(const AwarenessEntry&) const = default;
};
Bytes encode_awareness_update(const std::vector<AwarenessEntry>& entries);
Result<std::vector<AwarenessEntry>> decode_awareness_update(ByteView bytes);
// What a server that forwards an awareness update verbatim checks, without building its states:
// the entries can be read and every state is JSON nested at most kMaxValueDepth deep (refused
// with the message decode_awareness_update gives it). One pass, memory bounded by that depth.
Status check_awareness_update(ByteView bytes);

}  // namespace vantrel::crdt
