// Statement parameters of the store's operations, as the schema types them: every number is
// BIGINT (unsigned 32-bit values widened with zeros, unsigned 64-bit values sent with their bits
// unchanged), names and texts TEXT, content hashes TEXT of 64 lower-case hex characters, an absent
// optional value NULL (typed by the server from the statement).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "platform/pg/types.h"

namespace vantrel::postgres {

inline pg::Param p_int(std::int64_t v) {
  return pg::Param::int8(v);
}
inline pg::Param p_u32(std::uint32_t v) {
  return pg::Param::int8(static_cast<std::int64_t>(v));
}
inline pg::Param p_u64(std::uint64_t v) {
  return pg::Param::int8(static_cast<std::int64_t>(v));
}
inline pg::Param p_text(std::string_view v) {
  return pg::Param::text(v);
}
inline pg::Param p_opt_int(const std::optional<std::int64_t>& v) {
  return v ? pg::Param::int8(*v) : pg::Param::null();
}
inline pg::Param p_opt_text(const std::optional<std::string>& v) {
  return v ? pg::Param::text(*v) : pg::Param::null();
}
inline pg::Param p_opt_text(const std::optional<std::string_view>& v) {
  return v ? pg::Param::text(*v) : pg::Param::null();
}
inline pg::Param p_hash(const Hash& h) {
  return pg::Param::text(h.to_hex());
}
inline pg::Param p_opt_hash(const std::optional<Hash>& h) {
  return h ? pg::Param::text(h->to_hex()) : pg::Param::null();
}

}  // namespace vantrel::postgres
