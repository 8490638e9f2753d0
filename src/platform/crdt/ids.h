// Struct identifiers, state vectors and delete sets, with their v1 wire forms.
//
// An ID names one clock tick of one client. A state vector maps each client to the next clock it
// expects (the end of what is known). A delete set lists, per client, clock ranges whose content
// is deleted. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/crdt/lib0.h"
#include "platform/crdt/status.h"

namespace vantrel::crdt {

struct ID {
  uint64_t client = 0;
  uint64_t clock = 0;
  bool operator==(const ID&) const = default;
};

// Ordered by client id; the wire form lists clients in descending order.
using StateVector = std::map<uint64_t, uint64_t>;

Bytes encode_state_vector(const StateVector& sv);
void write_state_vector(Encoder& enc, const StateVector& sv);
Result<StateVector> decode_state_vector(ByteView bytes);
bool read_state_vector(Decoder& dec, StateVector* out);

struct DeleteRange {
  uint64_t clock = 0;
  uint64_t len = 0;
  bool operator==(const DeleteRange&) const = default;
};

class DeleteSet {
 public:
  void add(uint64_t client, uint64_t clock, uint64_t len);
  void merge_from(const DeleteSet& other);
  // Sorts each client's ranges by clock and joins overlapping or adjacent ones; drops empties.
  void sort_and_merge();
  // Takes out every clock `other` holds; both sorted and merged (and so after).
  void subtract(const DeleteSet& other);
  bool empty() const;
  // Requires sort_and_merge() since the last add.
  bool contains(ID id) const;

  // Written in descending client order, each client's ranges sorted and joined.
  void write(Encoder& enc) const;
  // Accepts unsorted, overlapping and empty ranges.
  static bool read(Decoder& dec, DeleteSet* out);

  std::map<uint64_t, std::vector<DeleteRange>> clients;
};

}  // namespace vantrel::crdt
