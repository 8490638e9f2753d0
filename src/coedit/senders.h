// Who sent the text an attributed update integrates. A client's update whose items depend on
// items the document lacks is held (taken, changing nothing) and integrates only when another
// update supplies them, perhaps another client's: held text is stamped with the sender whose
// update carried it, never with whoever released it.
//
// Before an update is applied every struct in it is tagged (Item::sender) with a number standing
// for its sender's stamp; a struct keeps its tag while it is held. Attribution reads the tag of
// each struct the transaction integrated. Numbers are given out while the document holds
// something back and start afresh once it holds nothing, so the table stays as small as the set
// of senders with held structs. Tags of structs integrated earlier are stale then, and never
// read again. A plain value; the owner serialises calls.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

class Senders {
 public:
  // Tags every struct of `update` as sent by `stamp`.
  void tag(crdt::Update& update, const std::string& stamp);
  // The stamp of the sender whose update carried a struct tagged `tag`. Structs nobody tagged (held
  // in a state the document was loaded from, or applied as they stand) have none: `fallback`, the
  // stamp the caller gives its own text, stands for it.
  const std::string& stamp(std::uint32_t tag, const std::string& fallback) const;
  // Starts the table afresh when `doc` holds nothing back.
  void settle(const crdt::Doc& doc);

 private:
  std::vector<std::string> stamps_;  // by tag - 1
  std::unordered_map<std::string, std::uint32_t> tags_;
};

}  // namespace vantrel::coedit
