// The client ids (below the server's own) under which text came to this document from more than
// one actor. A client types under an id of its own, which no one else makes text under; a user
// who sends text under another's id makes it contested here, and only there can a client hold
// other text at clocks this document holds than the document does: its handshake asks for the
// last item a client holds of those ids alone (sync_start, drive_sync), so that the clash is
// told while a reconnect of a document with none costs nothing more.
//
// What an update brings past what the document holds of an id is noted as its sender's: the
// actor of a client's connection, or the actor a relayed frame's stamps name for that client's
// text (a frame naming none, or more than one, says nothing). Text held under an id before any
// of that was noted counts as another actor's, though a stored state opened again is read for
// who its stamps name (note_held). So an id is also contested where a client carried its
// typist's text to a worker before the relay did, or its typist typed on after a state whose
// stamps name nobody for that id was taken in: it then costs one item per reconnect. Structs that
// wait for others under an id the document holds nothing of are noted for the first kMostWaiting
// such ids only. A plain value; the owner serialises calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

class ContestedIds {
 public:
  // Notes the structs `update` brings past what `doc` holds as brought by `actor` (0: not known,
  // which notes nothing against anyone). Called before the update is applied.
  void note(const crdt::Doc& doc, const crdt::Update& update, std::int64_t actor);
  // The same for a relayed frame's updates: each client's text as brought by the actor the stamps
  // put in front of it name, when they name one.
  void note_relayed(const crdt::Doc& doc, const std::vector<crdt::Update>& updates);
  // Notes who brought the text `doc` holds, as its stamps name it, for a document opened from its
  // stored state: an id whose text they put more than one actor in front of is contested, one
  // they name a single actor for is that actor's, and one whose text no stamp names stays
  // unknown.
  void note_held(const crdt::Doc& doc);
  const std::unordered_set<std::uint64_t>& ids() const { return contested_; }

 private:
  void note_client(const crdt::Doc& doc, std::uint64_t client, const crdt::ClientStructs& list,
                   std::int64_t actor);
  // The actor that first brought text under each id noted (0: seen, nobody known yet).
  std::unordered_map<std::uint64_t, std::int64_t> first_;
  std::unordered_set<std::uint64_t> contested_;
  // Ids noted while all their structs waited for others: a flood of them is not kept.
  std::size_t waiting_ = 0;
  static constexpr std::size_t kMostWaiting = 256;
};

}  // namespace vantrel::coedit
