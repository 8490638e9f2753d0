// Helpers shared by the CRDT tests.
#pragma once

#include <cstdio>
#include <string>

#include "platform/crdt/lib0.h"

namespace vantrel::crdt::testing {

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

}  // namespace vantrel::crdt::testing
