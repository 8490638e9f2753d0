#include "coedit/sync.h"

#include <string>

#include "core/text.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

namespace {

void append(crdt::Bytes& out, const crdt::Bytes& message) {
  out.insert(out.end(), message.begin(), message.end());
}

}  // namespace

crdt::Bytes sync_start(const crdt::Doc& doc) {
  return crdt::encode_sync_message(crdt::SyncMessage::step1(doc.encode_state_vector()));
}

Result<CoeditSyncReply> drive_sync(crdt::Doc& doc, std::span<const std::uint8_t> payload,
                                   const AttributedApply& apply) {
  using Kind = crdt::SyncMessage::Kind;
  VANTREL_TRY(check_update_size(payload));
  CoeditSyncReply out;
  crdt::Decoder dec(payload);
  while (!dec.at_end()) {
    std::optional<crdt::SyncMessage> m = crdt::read_sync_message(dec);
    if (!m) return VantrelError::InvalidArgument("bad y-sync frame: " + dec.error());
    switch (m->kind) {
      case Kind::SyncStep1: {
        auto update = doc.encode_state_as_update(m->payload);
        if (!update.ok())
          return VantrelError::InvalidArgument("bad y-sync frame: " + update.message());
        append(out.reply, crdt::encode_sync_message(crdt::SyncMessage::step2(update.value())));
        break;
      }
      case Kind::SyncStep2:
      case Kind::Update: {
        Result<crdt::Bytes> delta = apply(m->payload);
        if (!delta.ok()) return std::move(delta).error();
        if (!delta->empty()) {
          const crdt::Bytes message = crdt::encode_sync_message(crdt::SyncMessage::update(*delta));
          append(out.broadcast, message);
          append(out.reply, message);
          out.content_changed = true;
        }
        break;
      }
      case Kind::Awareness:
      case Kind::QueryAwareness:
        append(out.broadcast, crdt::encode_sync_message(*m));
        break;
      case Kind::Auth:
      case Kind::Custom:
        break;
    }
  }
  return out;
}

Result<void> check_update_size(std::span<const std::uint8_t> payload) {
  if (payload.size() <= kMaxUpdateBytes) return ok();
  return VantrelError::InvalidArgument(
      fmt("co-edit update of {} bytes is over the {}-byte limit", payload.size(), kMaxUpdateBytes));
}

Result<void> apply_relayed(crdt::Doc& doc, std::span<const std::uint8_t> frame) {
  VANTREL_TRY(check_update_size(frame));
  using Kind = crdt::SyncMessage::Kind;
  crdt::Decoder dec(frame);
  while (!dec.at_end()) {
    std::optional<crdt::SyncMessage> m = crdt::read_sync_message(dec);
    if (!m) return VantrelError::InvalidArgument("bad relayed frame: " + dec.error());
    if (m->kind != Kind::SyncStep2 && m->kind != Kind::Update) continue;
    auto update = crdt::decode_update(m->payload);
    if (!update.ok())
      return VantrelError::InvalidArgument("bad co-edit update: " + update.message());
    doc.apply_update(std::move(update).value());
  }
  return ok();
}

}  // namespace vantrel::coedit
