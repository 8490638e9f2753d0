/*
 * Converts actor kinds, write policies, permission sets, suggestion kinds and statuses to and from
 * their stored words, and reads a registry copy's mark. Strict parsers give none for an unknown
 * word, while the lenient readers fall back to Bytes or Pending.
 */
#include "core/records.h"

#include <charconv>

#include "core/dump_tables.h"
#include "core/text.h"

namespace vantrel {

std::string_view to_string(ActorKind kind) {
  switch (kind) {
    case ActorKind::Human:
      return "human";
    case ActorKind::Agent:
      return "agent";
    case ActorKind::System:
      return "system";
  }
  // Reached only by a value outside the three enumerators, such as one cast from a stray byte; it
  // then prints as the first word.
  return "human";
}

std::optional<ActorKind> parse_actor_kind(std::string_view word) {
  if (word == "human") return ActorKind::Human;
  if (word == "agent") return ActorKind::Agent;
  if (word == "system") return ActorKind::System;
  return std::nullopt;
}

std::string_view to_string(WritePolicy policy) {
  return policy == WritePolicy::Propose ? "propose" : "direct";
}

std::string Perms::to_string() const {
  std::string out;
  auto add = [&out](std::string_view word) {
    // The separator goes before every word but the first, so bits 5 print as "read+propose"; bits
    // outside the three flags are not shown, so bits 8 print as "none".
    if (!out.empty()) out.push_back('+');
    out.append(word);
  };
  if (read()) add("read");
  if (write()) add("write");
  if (propose()) add("propose");
  if (out.empty()) out = "none";
  return out;
}

std::string_view to_string(SuggestionKind kind) {
  switch (kind) {
    case SuggestionKind::Bytes:
      return "bytes";
    case SuggestionKind::Crdt:
      return "crdt";
    case SuggestionKind::CrdtTree:
      return "crdt-tree";
  }
  return "bytes";
}

std::optional<SuggestionKind> parse_suggestion_kind(std::string_view word) {
  if (word == "bytes") return SuggestionKind::Bytes;
  if (word == "crdt") return SuggestionKind::Crdt;
  if (word == "crdt-tree") return SuggestionKind::CrdtTree;
  return std::nullopt;
}

SuggestionKind suggestion_kind_lenient(std::string_view word) {
  return parse_suggestion_kind(word).value_or(SuggestionKind::Bytes);
}

std::string_view to_string(SuggestionStatus status) {
  switch (status) {
    case SuggestionStatus::Pending:
      return "pending";
    case SuggestionStatus::Accepted:
      return "accepted";
    case SuggestionStatus::Rejected:
      return "rejected";
    case SuggestionStatus::Superseded:
      return "superseded";
  }
  return "pending";
}

std::optional<SuggestionStatus> parse_suggestion_status(std::string_view word) {
  if (word == "pending") return SuggestionStatus::Pending;
  if (word == "accepted") return SuggestionStatus::Accepted;
  if (word == "rejected") return SuggestionStatus::Rejected;
  if (word == "superseded") return SuggestionStatus::Superseded;
  return std::nullopt;
}

SuggestionStatus suggestion_status_lenient(std::string_view word) {
  return parse_suggestion_status(word).value_or(SuggestionStatus::Pending);
}

Result<void> read_registry_copy_mark(const std::string& value, RegistryId& out) {
  // The last colon splits the mark, so "a:b:7" gives copy "a:b" and 7. A colon at index 0 is
  // refused because the drawn part must not be empty.
  const std::size_t colon = value.rfind(':');
  if (colon != std::string::npos && colon > 0) {
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data() + colon + 1, end, out.copied_after);
    // The whole tail must be digits: "x:" and "x:7a" both fail, as does a number too large for
    // int64. On "x:7a", copied_after may already hold 7 while copy is left unchanged.
    if (ec == std::errc() && ptr == end) {
      out.copy = value.substr(0, colon);
      return ok();
    }
  }
  return VantrelError::Metadata(fmt("bad {} {:?}", kRegistryCopyKey, value));
}

}  // namespace vantrel
