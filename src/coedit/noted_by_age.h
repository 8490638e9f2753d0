// Notes kept by client and clock, with the order they were made in, so that past a bound the
// oldest go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>

#include "platform/crdt/doc.h"

namespace vantrel::coedit {

template <typename Entry>
using NotesByClient = std::unordered_map<std::uint64_t, std::map<std::uint64_t, Entry>>;

// Forgets the oldest notes past `most`; a note already gone (given back, or replaced) costs only
// its place in the order.
template <typename Entry>
void forget_oldest(NotesByClient<Entry>& entries, std::deque<crdt::ID>& order, std::size_t most) {
  while (order.size() > most) {
    const crdt::ID old = order.front();
    order.pop_front();
    auto c = entries.find(old.client);
    if (c == entries.end()) continue;
    c->second.erase(old.clock);
    if (c->second.empty()) entries.erase(c);
  }
}

}  // namespace vantrel::coedit
