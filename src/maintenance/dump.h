// The portable metadata dump: the JSON form of one table cell, the layout of a dump file, the byte
// sink a dump writes and the line source a load reads, and the result of a load.
//
// A dump file is UTF-8 JSON Lines: every line one JSON object in compact form (no whitespace
// between tokens) ended by exactly one "\n"; the members of every object, at every level, in
// ascending byte order of their names; standard JSON string escapes, so a text holding a line
// break still takes one line.
//
//   line 1   {"end_record":"dump_end","format":"vantrel-metadata-dump","format_version":1,
//             "schema_version":<int>,"tables":[<the 18 dumpable table names in dump order>]}
//   then     {"r":{<column>:<cell>,...},"t":"<table>"}   one line per row
//
//   last     {"r":{"rows":{"i":"<records before it>"}},"t":"dump_end"}
//
// Records are grouped by table in dump order (core/dump_tables.h), rows in the order the store
// exported them; a table without rows has no line. The header names the end record
// ("end_record":"dump_end"), so a load can tell a whole dump from one cut at a line boundary: a
// dump that names it must end with it, counting every record before it. Readers that predate it
// take the end record as a table they do not know and skip it; dumps that predate it name none
// and load as they are.
//
// Cells: null is JSON null; an integer {"i":"<signed decimal>"} (never a JSON number, so readers
// that hold numbers as doubles lose nothing); a text a JSON string; a byte string
// {"b":"<lower-case hex, two digits per byte>"}. Readers also take a "+" sign, upper-case hex
// digits and extra members, for dumps made by hand.
//
// Plain values and functions: any thread may use them; a sink or source belongs to one caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records.h"
#include "core/result.h"

namespace vantrel {

// Where a dump goes: any byte sink (a host file in production, a string in tests).
class DumpSink {
 public:
  virtual ~DumpSink() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
  // Pushes out whatever the sink buffers.
  virtual Result<void> flush() = 0;
};

// Where a load reads from: a source of lines.
class DumpLines {
 public:
  virtual ~DumpLines() = default;
  // The next line without its "\n" and without one "\r" before it; none after the last line. A
  // read failure, or a line that is not UTF-8, is an Io error.
  virtual Result<std::optional<std::string>> next_line() = 0;
};

// What a load restored.
struct LoadReport {
  // (table, rows imported), in dump order; only tables that had at least one record.
  std::vector<std::pair<std::string, std::uint64_t>> tables;
  // Every record table name that is not a dumpable table, once each, in ascending byte order.
  std::vector<std::string> skipped_tables;
  // The header's "schema_version", or 0 when it has none usable.
  std::int64_t source_schema_version = 0;

  std::uint64_t total_rows() const;

  friend bool operator==(const LoadReport&, const LoadReport&) = default;
};

namespace cell {

// The JSON form of a cell, as the table in the header comment gives it.
nlohmann::json to_json(const Cell& cell);

// A cell from its JSON form. Errors are Metadata: "bad integer cell {}" (an "i" string that is not
// an optional sign and decimal digits within 64 bits), "bad bytes cell {}" (a "b" string of odd
// length or with a non-hex character), "unrecognized cell {}" (anything else: another object, a
// "b" that is not a string, a boolean, a number, an array).
Result<Cell> from_json(const nlohmann::json& value);

}  // namespace cell

namespace dump {

inline constexpr std::string_view kFormatTag = "vantrel-metadata-dump";
inline constexpr int kFormatVersion = 1;
// The header member naming the end record, and the table name the end record goes under (no
// dumpable table's).
inline constexpr std::string_view kEndRecordMember = "end_record";
inline constexpr std::string_view kEndTable = "dump_end";
// The buffer of the file writer and of the line reader.
inline constexpr std::size_t kBufferSize = 8192;

// The header line, "\n" included.
std::string header_line(std::int64_t schema_version);
// One record line, "\n" included: the row's columns sorted by name (of two cells named alike the
// later one wins) and the table name. Text that is not UTF-8 is written with replacement
// characters (stores hand out valid UTF-8; this only keeps the file well-formed).
std::string record_line(std::string_view table, const Row& row);
// The end record, "\n" included, counting the records written before it.
std::string end_line(std::uint64_t records);

}  // namespace dump

}  // namespace vantrel
