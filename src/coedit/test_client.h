// Test helper: an in-process client of a CoeditDoc, a CRDT document of its own that starts from
// the server's state and sends what it edits since.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "coedit/coedit.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit::testing {

struct Client {
  explicit Client(const CoeditDoc& server)
      : doc(crdt::DocOptions{
            .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf8, .gc = true}) {
    EXPECT_TRUE(doc.apply_update(server.state_update()).ok());
    mark();
  }
  crdt::Text text() { return doc.get_text(kContentName); }
  void mark() { sv = doc.state_vector(); }
  // What the client made since the last mark (its whole delete set included).
  crdt::Bytes update() {
    crdt::Bytes u = doc.encode_state_as_update(sv);
    mark();
    return u;
  }
  void insert(uint64_t i, std::string_view s, const crdt::Attrs& a) {
    crdt::Transaction t(doc);
    ASSERT_TRUE(text().insert(t, i, s, a).ok());
  }
  void insert(uint64_t i, std::string_view s) {
    crdt::Transaction t(doc);
    ASSERT_TRUE(text().insert(t, i, s).ok());
  }
  void remove(uint64_t i, uint64_t n) {
    crdt::Transaction t(doc);
    ASSERT_TRUE(text().remove_range(t, i, n).ok());
  }
  void format(uint64_t i, uint64_t n, const crdt::Attrs& a) {
    crdt::Transaction t(doc);
    ASSERT_TRUE(text().format(t, i, n, a).ok());
  }
  void receive(const crdt::Bytes& u) {
    ASSERT_TRUE(doc.apply_update(u).ok());
    mark();
  }

  crdt::Doc doc;
  crdt::StateVector sv;
};

inline crdt::Attrs stamp(const char* s) {
  return {{"a", crdt::Any::string(s)}};
}

// An update that only deletes the given (client, clock, length) ranges.
inline crdt::Bytes deletions_of(std::initializer_list<std::array<std::uint64_t, 3>> ranges) {
  crdt::DeleteSet ds;
  for (const auto& [client, clock, len] : ranges)
    ds.add(client, clock, len);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  return enc.take();
}

}  // namespace vantrel::coedit::testing
