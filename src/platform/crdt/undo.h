// Internal to the CRDT layer: what an apply under a work budget records as it goes, so that it can
// be undone when the budget runs out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crdt/doc.h"

namespace vantrel::crdt {

// What an apply under a budget changed, to undo it when the budget runs out: the first clock it
// added per client (structs come in clock order, so everything from there on is its own), the
// types and roots it made, and what it may have moved of the transaction and the kept bounds.
// Its deletions are the transaction's while it runs. What waits is changed only once nothing can
// stop the apply.
struct Doc::Undo {
  std::map<uint64_t, uint64_t> first_new;
  // Items from before it that a split inside a surrogate pair rewrote, with what they held.
  struct Rewritten {
    Item* item;
    Content content;
    uint64_t len;
  };
  std::vector<Rewritten> rewritten;
  size_t types = 0;
  std::vector<std::string> roots;
  DeleteSet outer_ds;
  bool remote_wrote_own_client = false;
  Footprint footprint;
  bool footprint_known = false;
  uint64_t measured_bytes = 0;
  uint64_t shrunk = 0;
  // The pass credit its structs added.
  uint64_t credit_added = 0;
};

}  // namespace vantrel::crdt
