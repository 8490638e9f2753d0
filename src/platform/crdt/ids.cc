/*
 * Encodes state vectors and delete sets as var-uint sequences, and keeps delete sets as per-client
 * lists of clock ranges. add only appends or extends the last range, so ranges may end up unsorted
 * or overlapping until sort_and_merge makes them sorted, disjoint and non-empty, which contains
 * and subtract rely on. write encodes a merged copy and leaves the set as it was. read takes
 * ranges as they come, failing on any that end past kMaxSafeInteger and charging the decoder for
 * each range kept.
 */
#include "platform/crdt/ids.h"

#include <algorithm>

namespace vantrel::crdt {

void write_state_vector(Encoder& enc, const StateVector& sv) {
  enc.write_var_uint(sv.size());
  // Reverse iteration writes clients in descending order: {1:5, 7:2} is written as 2, 7, 2, 1, 5.
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    enc.write_var_uint(it->first);
    enc.write_var_uint(it->second);
  }
}

Bytes encode_state_vector(const StateVector& sv) {
  Encoder enc;
  write_state_vector(enc, sv);
  return enc.take();
}

bool read_state_vector(Decoder& dec, StateVector* out) {
  uint64_t n = dec.read_var_uint();
  // The loop stops once the decoder fails, and a pair read after a failure is not stored; a client
  // listed twice keeps the last clock read.
  for (uint64_t i = 0; i < n && dec.ok(); ++i) {
    uint64_t client = dec.read_var_uint();
    uint64_t clock = dec.read_var_uint();
    if (dec.ok()) (*out)[client] = clock;
  }
  return dec.ok();
}

Result<StateVector> decode_state_vector(ByteView bytes) {
  Decoder dec(bytes);
  StateVector sv;
  if (!read_state_vector(dec, &sv)) return Status::error("bad state vector: " + dec.error());
  return sv;
}

void DeleteSet::add(uint64_t client, uint64_t clock, uint64_t len) {
  if (len == 0) return;
  auto& ranges = clients[client];
  // Only the last range is checked: adding clock 10, len 3 after {5,5} gives {5,8}, while an
  // earlier clock is appended as is and leaves the list unsorted.
  if (!ranges.empty() && ranges.back().clock + ranges.back().len == clock) {
    ranges.back().len += len;  // the common case: consecutive deletions
  } else {
    ranges.push_back({clock, len});
  }
}

void DeleteSet::merge_from(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.clients)
    for (const auto& r : ranges)
      add(client, r.clock, r.len);
}

void DeleteSet::sort_and_merge() {
  for (auto it = clients.begin(); it != clients.end();) {
    auto& v = it->second;
    // Sets decoded or built in clock order (most of them) need no sort.
    const auto by_clock = [](const DeleteRange& a, const DeleteRange& b) {
      return a.clock < b.clock;
    };
    if (!std::is_sorted(v.begin(), v.end(), by_clock)) std::sort(v.begin(), v.end(), by_clock);
    std::vector<DeleteRange> out;
    for (const auto& r : v) {
      if (r.len == 0) continue;
      // Using >= also joins ranges that only touch: {0,5} then {5,3} becomes {0,8}, and {0,5} then
      // {2,1} keeps len max(5,3) - 0 = 5.
      if (!out.empty() && out.back().clock + out.back().len >= r.clock) {
        out.back().len =
            std::max(out.back().clock + out.back().len, r.clock + r.len) - out.back().clock;
      } else {
        out.push_back(r);
      }
    }
    if (out.empty()) {
      // A client left with only empty ranges is removed, so empty() and the client count that
      // write puts out never see an empty entry.
      it = clients.erase(it);
    } else {
      v = std::move(out);
      ++it;
    }
  }
}

void DeleteSet::subtract(const DeleteSet& other) {
  for (auto it = clients.begin(); it != clients.end();) {
    const auto gone = other.clients.find(it->first);
    if (gone == other.clients.end()) {
      ++it;
      continue;
    }
    const std::vector<DeleteRange>& g = gone->second;
    std::vector<DeleteRange> out;
    std::size_t k = 0;
    for (const DeleteRange& r : it->second) {
      uint64_t at = r.clock;
      const uint64_t end = r.clock + r.len;
      // Past the ranges that end before it: a few steps, else a search (a short set taken out
      // of a long one walks only the part it meets).
      for (int step = 0; step < 8 && k < g.size() && g[k].clock + g[k].len <= at; ++step)
        ++k;
      if (k < g.size() && g[k].clock + g[k].len <= at) {
        k = static_cast<std::size_t>(
            std::partition_point(g.begin() + static_cast<std::ptrdiff_t>(k), g.end(),
                                 [&](const DeleteRange& d) { return d.clock + d.len <= at; }) -
            g.begin());
      }
      // Each range of `other` that meets [at, end) emits the gap before it and moves `at` past it:
      // r = {0,10} minus {3,2} emits {0,3}, then `at` becomes 5 and the tail {5,5} is added below.
      // `k` is not moved past z, because the next range of this client may meet the same range of
      // `other`.
      for (std::size_t z = k; z < g.size() && g[z].clock < end; ++z) {
        if (g[z].clock > at) out.push_back({at, g[z].clock - at});
        at = std::max(at, g[z].clock + g[z].len);
      }
      if (at < end) out.push_back({at, end - at});
    }
    if (out.empty()) {
      it = clients.erase(it);
    } else {
      it->second = std::move(out);
      ++it;
    }
  }
}

bool DeleteSet::empty() const {
  for (const auto& [c, v] : clients)
    if (!v.empty()) return false;
  return true;
}

bool DeleteSet::contains(ID id) const {
  auto it = clients.find(id.client);
  if (it == clients.end()) return false;
  const auto& v = it->second;
  // upper_bound finds the first range that starts after the clock, so the one before it is the
  // only range that can hold it: ranges {0,5},{8,2} and clock 9 land past the end, step back to
  // {8,2}, and 9 < 10 holds.
  auto pos = std::upper_bound(v.begin(), v.end(), id.clock,
                              [](uint64_t c, const DeleteRange& r) { return c < r.clock; });
  if (pos == v.begin()) return false;
  --pos;
  return id.clock < pos->clock + pos->len;
}

void DeleteSet::write(Encoder& enc) const {
  // Merging a copy keeps write const and leaves the caller's ranges in their order.
  DeleteSet copy = *this;
  copy.sort_and_merge();
  enc.write_var_uint(copy.clients.size());
  for (auto it = copy.clients.rbegin(); it != copy.clients.rend(); ++it) {
    enc.write_var_uint(it->first);
    enc.write_var_uint(it->second.size());
    for (const auto& r : it->second) {
      enc.write_var_uint(r.clock);
      enc.write_var_uint(r.len);
    }
  }
}

bool DeleteSet::read(Decoder& dec, DeleteSet* out) {
  uint64_t n = dec.read_var_uint();
  for (uint64_t i = 0; i < n && dec.ok(); ++i) {
    uint64_t client = dec.read_var_uint();
    uint64_t count = dec.read_var_uint();
    for (uint64_t k = 0; k < count && dec.ok(); ++k) {
      uint64_t clock = dec.read_var_uint();
      uint64_t len = dec.read_var_uint();
      if (!dec.ok()) break;
      // A single range ending past kMaxSafeInteger fails the whole decode, and the ranges read
      // before it stay in `out`.
      if (clock + len > kMaxSafeInteger) {
        dec.fail("delete range out of range");
        break;
      }
      if (len == 0) continue;
      // Charged twice, as lists double when full (a client's first range pays for its entry).
      auto& ranges = out->clients[client];
      if (!dec.charge(2 * sizeof(ranges[0]) + (ranges.empty() ? 96 : 0))) break;
      ranges.push_back({clock, len});
    }
  }
  return dec.ok();
}

}  // namespace vantrel::crdt
