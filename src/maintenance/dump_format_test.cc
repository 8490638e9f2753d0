// The dump's cell forms and lines: what the writer produces byte for byte, and what the reader
// takes or refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/dump_tables.h"
#include "maintenance/dump.h"

namespace vantrel {
namespace {

using json = nlohmann::json;

// Copies the listed bytes into a Bytes value, so byte cells can be written inline, e.g. {0x00,
// 0xab, 0xff}.
Bytes bytes_of(std::initializer_list<std::uint8_t> b) {
  return Bytes::copy_of(std::span<const std::uint8_t>(b.begin(), b.size()));
}

// Parses the text as JSON and converts it to a Cell. A refusal is recorded as a test failure
// showing the text and the error, and an empty Cell is returned so the caller's comparison fails
// instead of reading the value of an error.
Cell read_cell(const std::string& text) {
  Result<Cell> c = cell::from_json(json::parse(text));
  EXPECT_TRUE(c.ok()) << text << ": " << c.error().message();
  return c.ok() ? c.value() : Cell();
}

// The reverse of read_cell: expects from_json to refuse, checks the error is of the Metadata kind,
// and returns the full message for an exact comparison. An unexpected acceptance returns an empty
// string, which no case expects.
std::string refusal(const std::string& text) {
  Result<Cell> c = cell::from_json(json::parse(text));
  EXPECT_FALSE(c.ok()) << text;
  if (c.ok()) return "";
  EXPECT_EQ(c.error().kind(), ErrorKind::Metadata) << text;
  return c.error().message();
}

// Each case is checked three ways: to_json's compact dump, the read back through from_json, and
// the hand-written record line. The library path and the hand-written path must therefore agree
// byte for byte.
TEST(CellJson, WrittenFormsReadBackUnchanged) {
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Cell cell;
    std::string text;
  };
  const Case cases[] = {
      {std::monostate{}, "null"},
      {std::int64_t{0}, R"({"i":"0"})"},
      {std::int64_t{-42}, R"({"i":"-42"})"},
      {lowest, R"({"i":"-9223372036854775808"})"},
      {highest, R"({"i":"9223372036854775807"})"},
      {std::string(""), R"("")"},
      {std::string("a\nb\"c\\d\x01\x7f é"), "\"a\\nb\\\"c\\\\d\\u0001\x7f é\""},
      {Bytes(), R"({"b":""})"},
      {bytes_of({0x00, 0xab, 0xff}), R"({"b":"00abff"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell::to_json(c.cell).dump(), c.text);
    EXPECT_EQ(read_cell(c.text), c.cell) << c.text;
    // A record carries the same text for the cell.
    EXPECT_EQ(dump::record_line("t", Row{{"c", c.cell}}),
              "{\"r\":{\"c\":" + c.text + "},\"t\":\"t\"}\n");
  }
}

// The reader accepts more than the writer produces: a leading '+', "-0", members other than "i"
// and "b", and uppercase hex digits.
TEST(CellJson, ReaderToleranceForHandMadeDumps) {
  EXPECT_EQ(read_cell(R"({"i":"+7"})"), Cell(std::int64_t{7}));
  EXPECT_EQ(read_cell(R"({"i":"-0"})"), Cell(std::int64_t{0}));
  EXPECT_EQ(read_cell(R"({"i":"12","x":true})"), Cell(std::int64_t{12}));
  EXPECT_EQ(read_cell(R"({"b":"ABcd"})"), Cell(bytes_of({0xab, 0xcd})));
  // An "i" that is not a string does not stop the byte-string reading.
  EXPECT_EQ(read_cell(R"({"i":5,"b":"01"})"), Cell(bytes_of({0x01})));
}

// Every message carries the Metadata kind's prefix. Integer and byte errors quote the offending
// text; values of no known form go through render.
TEST(CellJson, RefusalsNameTheValue) {
  struct Case {
    const char* json;
    const char* message;
  };
  // "9223372036854775808" is one past the int64 maximum, so from_chars reports it out of range.
  // "+-1" still has a sign after the one stripped, so it fails the digit check.
  const Case cases[] = {
      {R"({"i":"12 "})", "metadata store error: bad integer cell \"12 \""},
      {R"({"i":""})", "metadata store error: bad integer cell \"\""},
      {R"({"i":"+-1"})", "metadata store error: bad integer cell \"+-1\""},
      {R"({"i":"1.5"})", "metadata store error: bad integer cell \"1.5\""},
      {R"({"i":"9223372036854775808"})",
       "metadata store error: bad integer cell \"9223372036854775808\""},
      {R"({"b":"abc"})", "metadata store error: bad bytes cell \"abc\""},
      {R"({"b":"zz"})", "metadata store error: bad bytes cell \"zz\""},
      {R"({"i":5})", "metadata store error: unrecognized cell an object with members [\"i\"]"},
      {R"({"b":5})", "metadata store error: unrecognized cell an object with members [\"b\"]"},
      {R"({})", "metadata store error: unrecognized cell an object with members []"},
      {"true", "metadata store error: unrecognized cell true"},
      {"12", "metadata store error: unrecognized cell 12"},
      {"[1,[2]]", "metadata store error: unrecognized cell an array of 2 values"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(c.json), c.message) << c.json;
}

// The outer array holds one element. render reports only that size and never descends into the
// 100000 levels below it.
TEST(CellJson, DeeplyNestedValueIsRefusedWithoutWalkingIt) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(refusal(deep), "metadata store error: unrecognized cell an array of 1 values");
}

// Comparing the line with the parsed and re-dumped header checks two things: the hand-written
// member order (end_record, format, format_version, schema_version, tables) is the library's
// sorted key order, and no whitespace is written.
TEST(DumpLines, HeaderListsEveryTableInOrder) {
  const std::string line = dump::header_line(22);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json header = json::parse(line);
  EXPECT_EQ(header.dump() + "\n", line);  // compact, members in byte order
  EXPECT_EQ(header["format"], "vantrel-metadata-dump");
  EXPECT_EQ(header["format_version"], 1);
  EXPECT_EQ(header["schema_version"], 22);
  ASSERT_EQ(header["tables"].size(), DUMP_TABLES.size());
  for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i)
    EXPECT_EQ(header["tables"][i], DUMP_TABLES[i]);
  EXPECT_EQ(header["end_record"], "dump_end");
  EXPECT_EQ(header.size(), 5u);
  // The end record is compact too.
  const std::string end = dump::end_line(7);
  EXPECT_EQ(json::parse(end).dump() + "\n", end);
}

// Byte order puts "B" (0x42) and "_" (0x5f) before lowercase names. The stable sort keeps the two
// "a" cells in row order, so "x" is skipped and the later "y" is written.
TEST(DumpLines, RecordColumnsInByteOrderLaterDuplicateWins) {
  const Row row = {{"b", std::int64_t{1}},
                   {"a", std::string("x")},
                   {"B", std::monostate{}},
                   {"_", std::string("u")},
                   {"a", std::string("y")}};
  const std::string line = dump::record_line("inode", row);
  EXPECT_EQ(line, R"({"r":{"B":null,"_":"u","a":"y","b":{"i":"1"}},"t":"inode"})"
                  "\n");
  // The same bytes as a JSON library writes for that object.
  EXPECT_EQ(json::parse(line).dump() + "\n", line);
}

// The 0xff byte makes the value invalid UTF-8, so append_string writes utf8_lossy's repair. The
// embedded line feed is escaped, so the record stays a single line.
TEST(DumpLines, TextThatIsNotUtf8StaysOneValidLine) {
  const std::string line = dump::record_line("config", Row{{"value", std::string("a\xff\n")}});
  const json record = json::parse(line);  // would throw on invalid UTF-8
  EXPECT_EQ(record["r"]["value"], "a\xef\xbf\xbd\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
}  // namespace vantrel
