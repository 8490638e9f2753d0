/*
 * Formats and reads author stamps "{actor},{session}" and the one-entry attribute maps that carry
 * them, and turns a count of UTF-16 clocks into a UTF-8 byte offset. The WriteCtx overloads pass
 * session 0 when the context has none. parse_author and payer_of read a stamp back through
 * parse_i64, so any unreadable piece becomes 0.
 */
#include "coedit/stamps.h"

#include <algorithm>
#include <charconv>

namespace vantrel::coedit {

namespace {

// The whole view must be one optional sign followed by digits. "+7" gives 7, while "", "+", "+-7",
// "7x" and values outside int64 give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars takes a minus sign but not a plus sign.
  std::string_view digits = s;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (digits.front() == '-' && digits.size() == 1) return std::nullopt;
  return v;
}

}  // namespace

std::string stamp_text(std::int64_t actor, std::int64_t session) {
  return std::to_string(actor) + "," + std::to_string(session);
}

std::uint64_t payer_of(std::string_view stamp) {
  return static_cast<std::uint64_t>(parse_author(stamp).first);
}

std::string stamp_text(const WriteCtx& ctx) {
  return stamp_text(ctx.actor, ctx.session.value_or(0));
}

crdt::Attrs author_attrs(std::int64_t actor, std::int64_t session) {
  crdt::Attrs attrs;
  attrs.emplace_back(std::string(kAuthorKey), crdt::Any::string(stamp_text(actor, session)));
  return attrs;
}

crdt::Attrs author_attrs(const WriteCtx& ctx) {
  return author_attrs(ctx.actor, ctx.session.value_or(0));
}

// Example: "7,3,x" gives (7, 3), "7" gives (7, 0), and ",3" gives (0, 3) because the empty actor
// piece fails to parse.
std::pair<std::int64_t, std::int64_t> parse_author(std::string_view text) {
  const std::size_t comma = text.find(',');
  const std::int64_t actor = parse_i64(text.substr(0, comma)).value_or(0);
  std::int64_t session = 0;
  if (comma != std::string_view::npos) {
    std::string_view rest = text.substr(comma + 1);
    session = parse_i64(rest.substr(0, rest.find(','))).value_or(0);
  }
  return {actor, session};
}

// Only the first entry with the key is looked at, so a non-string value there gives nullopt even
// when a later duplicate holds a string.
std::optional<std::string> raw_attr(const crdt::Attrs& attrs, std::string_view key) {
  for (const auto& [k, v] : attrs) {
    if (k == key) {
      if (v.is_string()) return v.as_string();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::pair<std::string, crdt::Any> attr_or_null(std::string_view key,
                                               const std::optional<std::string>& value) {
  return {std::string(key), value ? crdt::Any::string(*value) : crdt::Any::null()};
}

// A 4-byte UTF-8 sequence counts as two clocks and any shorter one as one. Example: "a", a
// four-byte character, "b" with 2 clocks: "a" leaves pos 1 and 1 clock, then the four-byte lead
// adds 4 bytes and the min stops clocks at 0 instead of wrapping, giving 5.
std::uint64_t bytes_of_clocks(std::string_view text, std::uint64_t clocks) {
  std::uint64_t pos = 0;
  while (clocks > 0 && pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::uint64_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    pos += len;
    clocks -= std::min<std::uint64_t>(clocks, len == 4 ? 2 : 1);
  }
  // The clamp covers a sequence cut off at the end of the text, which would carry pos past its
  // size.
  return std::min<std::uint64_t>(pos, text.size());
}

}  // namespace vantrel::coedit
