// Decodes arbitrary bytes as a stream of sync messages and as an awareness update, as a peer's
// frames arrive. Whatever a decoder accepts must encode back to something that decodes to the
// same values, and the payloads it hands on (state vectors, updates, awareness updates) must be
// safe to decode in turn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/crdt/any.h"
#include "platform/crdt/fuzz_seed.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

// Names the broken check, so a crash report says which invariant failed.
#define require(cond) check(cond, #cond, __LINE__)
void check(bool cond, const char* what, int line) {
  if (cond) return;
  std::fprintf(stderr, "invariant broken at line %d: %s\n", line, what);
  std::abort();
}

void awareness(ByteView in) {
  auto entries = decode_awareness_update(in);
  if (!entries.ok()) {
    require(!entries.message().empty());
    return;
  }
  for (const AwarenessEntry& e : *entries) {
    require(valid_utf8(e.state_json));
    // The state was accepted as JSON: what it writes back parses, and writes the same again
    // (not the same value: numbers past the double range parse as infinity and write as null,
    // as on a JavaScript peer).
    auto v = parse_json(e.state_json);
    require(v.ok());
    const std::string text = to_json(*v);
    auto again = parse_json(text);
    require(again.ok() && to_json(*again) == text);
  }
  auto round = decode_awareness_update(encode_awareness_update(*entries));
  require(round.ok() && *round == *entries);
}

void update_payload(ByteView in) {
  auto up = decode_update(in);
  auto sv = update_state_vector(in);
  require(up.ok() == sv.ok());
  if (!up.ok()) {
    require(!up.message().empty());
    return;
  }
  // What the decoder accepted, written back out, is accepted again and describes the same state.
  auto merged = merge_updates({in});
  require(merged.ok());
  auto sv2 = update_state_vector(*merged);
  require(sv2.ok() && *sv2 == *sv);
  auto diff = diff_update(in, *sv);
  require(diff.ok() && decode_update(*diff).ok());
}

void sync_messages(ByteView in) {
  auto messages = decode_sync_messages(in);
  if (!messages.ok()) {
    require(!messages.message().empty());
    return;
  }
  Encoder enc;
  for (const SyncMessage& m : *messages)
    write_sync_message(enc, m);
  auto round = decode_sync_messages(enc.bytes());
  require(round.ok() && *round == *messages);
  for (const SyncMessage& m : *messages) {
    switch (m.kind) {
      case SyncMessage::Kind::SyncStep1: {
        auto sv = decode_state_vector(m.payload);
        if (sv.ok()) require(decode_state_vector(encode_state_vector(*sv)).value() == *sv);
        break;
      }
      case SyncMessage::Kind::SyncStep2:
      case SyncMessage::Kind::Update:
        update_payload(m.payload);
        break;
      case SyncMessage::Kind::Awareness:
        awareness(m.payload);
        break;
      case SyncMessage::Kind::Auth:
        require(!m.reason || valid_utf8(*m.reason));
        break;
      default:
        break;
    }
  }
}

}  // namespace
}  // namespace vantrel::crdt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vantrel::crdt::ByteView in(data, size);
  vantrel::crdt::sync_messages(in);
  vantrel::crdt::awareness(in);
  return 0;
}
