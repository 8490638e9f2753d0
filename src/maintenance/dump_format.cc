// Cells to and from JSON, and the header and record lines of a dump file. The lines are written by
// hand rather than through a JSON document: the format is small and fixed, and a dump of a large
// store spends most of its time here.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/dump_tables.h"
#include "core/text.h"
#include "maintenance/dump.h"

namespace vantrel {

namespace {

using json = nlohmann::json;

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes.span()) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

// An optional single sign, then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'; the digits were checked above.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// What "unrecognized cell" shows of a value. Scalars as JSON; containers by their shape only, so
// a hostile, deeply nested value is never walked recursively and never floods the message.
std::string render(const json& value) {
  if (value.is_array()) return fmt("an array of {} values", value.size());
  if (value.is_object()) {
    std::string names;
    std::size_t shown = 0;
    for (auto it = value.begin(); it != value.end() && shown < 4; ++it, ++shown) {
      if (shown > 0) names += ", ";
      names += text::quote(it.key());
    }
    if (value.size() > shown) names += ", ...";
    return fmt("an object with members [{}]", names);
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

VantrelError unrecognized(const json& value) {
  return VantrelError::Metadata(fmt("unrecognized cell {}", render(value)));
}

// A JSON string literal with the standard escapes: the two-character forms where JSON has them,
// \u00XX for the other control characters, everything else (DEL and non-ASCII included) as is.
void append_string(std::string& out, std::string_view s) {
  std::string repaired;
  if (!text::valid_utf8(s)) {
    repaired = text::utf8_lossy(s);
    s = repaired;
  }
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_cell(std::string& out, const Cell& cell) {
  switch (cell.index()) {
    case 1: {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof(buf), std::get<std::int64_t>(cell));
      out += "{\"i\":\"";
      out.append(buf, res.ptr);
      out += "\"}";
      break;
    }
    case 2:
      append_string(out, std::get<std::string>(cell));
      break;
    case 3:
      out += "{\"b\":\"";
      out += to_hex(std::get<Bytes>(cell));
      out += "\"}";
      break;
    default:
      out += "null";
  }
}

}  // namespace

std::uint64_t LoadReport::total_rows() const {
  std::uint64_t sum = 0;
  for (const auto& [table, rows] : tables)
    sum += rows;
  return sum;
}

namespace cell {

json to_json(const Cell& cell) {
  switch (cell.index()) {
    case 1:
      return json::object({{"i", std::to_string(std::get<std::int64_t>(cell))}});
    case 2:
      return json(std::get<std::string>(cell));
    case 3:
      return json::object({{"b", to_hex(std::get<Bytes>(cell))}});
    default:
      return json(nullptr);
  }
}

Result<Cell> from_json(const json& value) {
  if (value.is_null()) return Cell(std::monostate{});
  if (value.is_string()) return Cell(value.get<std::string>());
  if (!value.is_object()) return unrecognized(value);

  if (const auto i = value.find("i"); i != value.end() && i->is_string()) {
    const std::string& text = i->get_ref<const std::string&>();
    if (std::optional<std::int64_t> n = parse_decimal(text)) return Cell(*n);
    return VantrelError::Metadata(fmt("bad integer cell {:?}", text));
  }
  const auto b = value.find("b");
  if (b == value.end() || !b->is_string()) return unrecognized(value);
  const std::string& hex = b->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return VantrelError::Metadata(fmt("bad bytes cell {:?}", hex));
  BytesBuilder bytes(hex.size() / 2);
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    const int hi = hex_value(hex[k]);
    const int lo = hex_value(hex[k + 1]);
    if (hi < 0 || lo < 0) return VantrelError::Metadata(fmt("bad bytes cell {:?}", hex));
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return Cell(std::move(bytes).freeze());
}

}  // namespace cell

namespace dump {

std::string header_line(std::int64_t schema_version) {
  std::string out = "{";
  append_string(out, kEndRecordMember);
  out.push_back(':');
  append_string(out, kEndTable);
  out += ",\"format\":";
  append_string(out, kFormatTag);
  out += fmt(",\"format_version\":{},\"schema_version\":{},\"tables\":[", kFormatVersion,
             schema_version);
  for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(out, DUMP_TABLES[i]);
  }
  out += "]}\n";
  return out;
}

std::string record_line(std::string_view table, const Row& row) {
  // Column order by name; a stable sort keeps two cells of one name in row order, and only the
  // last of such a run is written.
  std::vector<std::size_t> order(row.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::string_view(row[a].first) < std::string_view(row[b].first);
  });
  std::string out = "{\"r\":{";
  bool first = true;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto& [name, value] = row[order[k]];
    if (k + 1 < order.size() && row[order[k + 1]].first == name) continue;
    if (!first) out.push_back(',');
    first = false;
    append_string(out, name);
    out.push_back(':');
    append_cell(out, value);
  }
  out += "},\"t\":";
  append_string(out, table);
  out += "}\n";
  return out;
}

std::string end_line(std::uint64_t records) {
  return record_line(kEndTable, Row{{"rows", Cell(static_cast<std::int64_t>(records))}});
}

}  // namespace dump

}  // namespace vantrel
