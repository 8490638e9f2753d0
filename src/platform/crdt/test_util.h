// Helpers shared by the CRDT tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crdt/lib0.h"

namespace vantrel::crdt::testing {

// A line "Name:   123 kB" of /proc/self/status, in bytes (-1 when missing).
inline long status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size())) * 1024;
  }
  return -1;
}

inline std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string testdata_path(const std::string& name) {
  return std::string(VANTREL_SOURCE_ROOT) + "/src/platform/crdt/testdata/" + name;
}

// The binary form of `depth` nested containers around an empty one: arrays, or objects whose
// one key is "a".
inline Bytes nested_binary(size_t depth, bool objects) {
  Encoder enc;
  for (size_t i = 1; i < depth; ++i) {
    enc.write_u8(objects ? 118 : 117);
    enc.write_var_uint(1);
    if (objects) enc.write_var_string("a");
  }
  enc.write_u8(objects ? 118 : 117);
  enc.write_var_uint(0);
  return enc.take();
}

// An update of client 5 holding, in root "t", one struct per content payload (raw bytes after
// the info byte's content ref `ref`), then no deletions.
inline Bytes update_of(uint8_t ref, const std::vector<Bytes>& payloads, uint64_t client = 5) {
  Encoder enc;
  enc.write_var_uint(1);
  enc.write_var_uint(payloads.size());
  enc.write_var_uint(client);
  enc.write_var_uint(0);
  for (const Bytes& p : payloads) {
    enc.write_u8(ref);  // no origins: the parent follows
    enc.write_var_uint(1);
    enc.write_var_string("t");
    enc.write_raw(p);
  }
  enc.write_var_uint(0);
  return enc.take();
}

// An update of `n` one-clock GC structs of `client` from clock 0: two bytes each on the wire, a few
// hundred in memory, the densest a peer can send.
inline Bytes gc_structs(uint64_t client, uint64_t n) {
  Encoder enc;
  for (uint64_t v : {uint64_t{1}, n, client, uint64_t{0}})
    enc.write_var_uint(v);
  for (uint64_t i = 0; i < n; ++i) {
    enc.write_u8(0);  // GC
    enc.write_var_uint(1);
  }
  enc.write_var_uint(0);
  return enc.take();
}

// An update of `n` structs of client 5 from `*clock` on, `text` each, every one placed after a
// different item of client 9 (which no test sends): all of them wait. Advances `*clock`.
inline Bytes strings_after_missing(uint64_t* clock, uint64_t n,
                                   const std::string& text = "0123456789") {
  Encoder enc;
  for (uint64_t v : {uint64_t{1}, n, uint64_t{5}, *clock})
    enc.write_var_uint(v);
  for (uint64_t i = 0; i < n; ++i) {
    enc.write_u8(0x80 | 4);  // a string with an origin
    enc.write_var_uint(9);
    enc.write_var_uint(*clock);
    enc.write_var_string(text);
    *clock += text.size();
  }
  enc.write_var_uint(0);
  return enc.take();
}

// An update of `n` structs, each of a client of its own from `first_client` on, far past what
// anyone holds of that client (clock 2^30) and placed after its client's item just before: all
// of them wait for ever, each under a client of its own.
inline Bytes far_future_structs(uint64_t first_client, uint64_t n) {
  Encoder enc;
  enc.write_var_uint(n);
  for (uint64_t c = first_client; c < first_client + n; ++c) {
    for (uint64_t v : {uint64_t{1}, c, uint64_t{1} << 30})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 4);  // a string with an origin
    enc.write_var_uint(c);
    enc.write_var_uint((uint64_t{1} << 30) - 1);
    enc.write_var_string("0123456789");
  }
  enc.write_var_uint(0);
  return enc.take();
}

// One Any content payload of the given values.
inline Bytes any_payload(const std::vector<Bytes>& values) {
  Encoder enc;
  enc.write_var_uint(values.size());
  for (const Bytes& v : values)
    enc.write_raw(v);
  return enc.take();
}

}  // namespace vantrel::crdt::testing
