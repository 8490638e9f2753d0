// Helpers the flat document's .cc files share (coedit.cc, reconcile.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "coedit/coedit.h"
#include "core/hash.h"

namespace vantrel::coedit::detail {

inline bool char_boundary(std::string_view text, std::uint64_t pos) {
  return pos == 0 || pos == text.size() ||
         (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
}

// 32 bits of a BLAKE3 digest over the text, the spans and, when given, the digest of the state
// the edits start from; never 0.
inline std::uint64_t derived_client_id(std::string_view text, std::span<const AuthorSpan> spans,
                                       const std::optional<Hash>& from) {
  std::string input;
  input.reserve(text.size() + 8 + spans.size() * 24 + 32);
  auto put = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
      input.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(text.size());
  input.append(text);
  for (const AuthorSpan& s : spans) {
    put(static_cast<std::uint64_t>(s.actor));
    put(static_cast<std::uint64_t>(s.session));
    put(s.len);
  }
  if (from) input.append(reinterpret_cast<const char*>(from->bytes().data()), from->bytes().size());
  const Hash h = Hash::of(std::string_view(input));
  std::uint32_t id = 0;
  for (int i = 0; i < 4; ++i)
    id |= static_cast<std::uint32_t>(h.bytes()[i]) << (8 * i);
  return id == 0 ? 1 : id;
}

}  // namespace vantrel::coedit::detail
