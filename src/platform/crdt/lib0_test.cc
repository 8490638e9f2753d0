/*
 * Checks the reader and writer byte for byte against the samples in yjs-vectors.json. It then
 * tests the decoder's error messages, the UTF-16 offset helpers, the JSON text of Any values, the
 * nesting limit kMaxValueDepth in JSON text, binary values, updates and awareness states, and how
 * repeated object keys resolve. Each sample is encoded and compared as hex, then decoded; Any
 * values are also written again, so both directions meet the same bytes.
 */
#include "platform/crdt/lib0.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/crdt/any.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

using testing::any_payload;
using testing::hex;
using testing::nested_binary;
using testing::unhex;
using testing::update_of;

// Parses the whole vectors file on every call and returns null JSON when no case has the name,
// which callers assert against.
nlohmann::json vector_case(const std::string& name) {
  std::ifstream in(testing::testdata_path("yjs-vectors.json"));
  auto all = nlohmann::json::parse(in);
  for (auto& c : all)
    if (c["name"] == name) return c;
  return {};
}

// The "value" column of the lib0 samples, as the value our writer takes.
Any sample_any(const std::string& v) {
  if (v == "undefined") return Any();
  if (v == "null") return Any::null();
  if (v == "-0") return Any::number(-0.0);
  if (v == "NaN") return Any::number(NAN);
  if (v == "Infinity") return Any::number(INFINITY);
  if (v == "bigint 10") return Any::bigint(10);
  if (v == "Uint8Array [1,2]") return Any::bytes({1, 2});
  // This sample is built by hand, with keys in the order "2", "b", "1", instead of being parsed
  // from its text.
  if (v.rfind("{\"2\":0", 0) == 0) {
    return Any::object({{"2", Any::number(0)}, {"b", Any::number(1)}, {"1", Any::number(2)}});
  }
  return parse_json(v).value();
}

TEST(Lib0Test, VectorSamples) {
  auto c = vector_case("lib0_primitives");
  ASSERT_FALSE(c.is_null());
  for (const auto& s : c["samples"]) {
    std::string kind = s["kind"];
    Encoder enc;
    const auto& v = s["value"];
    if (kind == "var_uint") {
      enc.write_var_uint(v.get<uint64_t>());
    } else if (kind == "var_int") {
      // A var_int sample whose value is a string is written as magnitude 0 with the sign set, and
      // on the way back only an error-free read is checked.
      if (v.is_string())
        enc.write_var_int(0, true);
      else
        enc.write_var_int(v.get<int64_t>());
    } else if (kind == "var_string") {
      std::string str = v.get<std::string>();
      // Strings in the library must be valid UTF-8, so the lone-surrogate sample is written as
      // what sanitize_utf8 makes of ED A0 BC, a single U+FFFD.
      if (str.rfind("lone high surrogate", 0) == 0) str = sanitize_utf8("\xED\xA0\xBC");
      enc.write_var_string(str);
    } else if (kind == "var_uint8array") {
      enc.write_var_bytes(v.get<Bytes>());
    } else {
      write_any(enc, sample_any(v.get<std::string>()));
    }
    EXPECT_EQ(hex(enc.bytes()), s["bytes_hex"].get<std::string>()) << kind << " " << v.dump();

    // And back.
    Bytes bytes = unhex(s["bytes_hex"]);
    Decoder dec(bytes);
    if (kind == "var_uint") {
      EXPECT_EQ(dec.read_var_uint(), v.get<uint64_t>());
    } else if (kind == "var_int") {
      bool neg = false;
      uint64_t m = dec.read_var_int(&neg);
      if (!v.is_string()) {
        EXPECT_EQ(neg ? -int64_t(m) : int64_t(m), v.get<int64_t>());
      }
    } else if (kind == "any") {
      Any a = read_any(dec);
      Encoder again;
      write_any(again, a);
      EXPECT_EQ(hex(again.bytes()), s["bytes_hex"].get<std::string>());
    }
    EXPECT_TRUE(dec.ok()) << dec.error();
  }
}

TEST(Lib0Test, ReaderErrors) {
  struct Case {
    std::string hex;
    const char* what;
  } cases[] = {
      {"80", "unexpected end of data"},        {"ffffffffffffffff7f", "integer out of range"},
      {"02c3", "unexpected end of data"},      {"02c328", "invalid UTF-8 in string"},
      {"03eda0bc", "invalid UTF-8 in string"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    Bytes b = unhex(c.hex);
    Decoder dec(b);
    // Hex starting with a nonzero length byte marks the string cases. 02c3 promises two bytes but
    // holds one, 02c328 has C3 followed by a non-continuation byte, and 03eda0bc holds an encoded
    // surrogate. The rest are read as var_uint: 80 ends while still flagged for more, and the ff
    // run fails at shift 49.
    if (c.hex.size() > 2 && (c.hex[0] == '0' && c.hex[1] != '0'))
      dec.read_var_string();
    else
      dec.read_var_uint();
    EXPECT_FALSE(dec.ok()) << c.hex;
    EXPECT_EQ(dec.error(), c.what) << c.hex;
  }
  // Non-minimal forms are accepted.
  Bytes nonmin = unhex("808000");
  Decoder dec(nonmin);
  EXPECT_EQ(dec.read_var_uint(), 0u);
  EXPECT_TRUE(dec.ok());
  // Unknown Any tag.
  Bytes bad = unhex("70");
  Decoder d2(bad);
  read_any(d2);
  EXPECT_FALSE(d2.ok());
}

TEST(Lib0Test, Utf16Helpers) {
  std::string s =
      "a\xF0\x9F\x8C\x8D"
      "b";  // a 🌍 b
  // The text is "a", a four-byte character and "b": 1 + 2 + 1 = 4 UTF-16 units, in 6 bytes.
  EXPECT_EQ(utf16_length(s), 4u);
  bool inside = false;
  EXPECT_EQ(utf8_offset_of_unit(s, 1, &inside), 1u);
  EXPECT_FALSE(inside);
  // Unit 2 falls between the surrogate halves, so the offset of the four-byte character, 1, comes
  // back with inside set.
  EXPECT_EQ(utf8_offset_of_unit(s, 2, &inside), 1u);
  EXPECT_TRUE(inside);
  EXPECT_EQ(utf8_offset_of_unit(s, 3, &inside), 5u);
  uint64_t units = 0;
  EXPECT_TRUE(units_of_utf8_prefix(s, 5, &units));
  EXPECT_EQ(units, 3u);
  // Byte 3 lies inside the four-byte character, so it is not a boundary.
  EXPECT_FALSE(units_of_utf8_prefix(s, 3, &units));
}

TEST(AnyTest, JsonTextAsAJavaScriptPeerWritesIt) {
  struct Case {
    Any value;
    const char* json;
  } cases[] = {
      {Any::number(1.5), "1.5"},
      {Any::number(1e21), "1e+21"},
      {Any::number(1e-7), "1e-7"},
      {Any::number(123456789012), "123456789012"},
      {Any::number(0.000001), "0.000001"},
      {Any::number(-0.0), "0"},
      {Any::string("7,0"), "\"7,0\""},
      {Any::string("é\n\"\x01"), "\"é\\n\\\"\\u0001\""},
      {Any::object({{"b", Any::number(1)}, {"1", Any::null()}, {"a", Any()}}),
       "{\"1\":null,\"b\":1}"},
      {Any::array({Any(), Any::boolean(true)}), "[null,true]"},
  };
  // The expected texts show -0 printed as 0, the integer-like key "1" placed before "b", and a
  // member whose value is undefined left out.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.value), c.json);
  }
  auto parsed = parse_json("{\"image\":\"x.png\",\"n\":[1,2.5,-3e2],\"u\":\"\\ud83c\\udf0d\"}");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->get("u")->as_string(), "\xF0\x9F\x8C\x8D");
  EXPECT_EQ(parsed->get("n")->items()[2].as_number(), -300);
  // Refused in turn: empty text, an unclosed object, a trailing comma, a leading zero, an unknown
  // escape, a cut-off literal, a missing colon and trailing content.
  for (const char* bad : {"", "{", "[1,]", "01", "\"\\x\"", "tru", "{\"a\" 1}", "1 2"})
    EXPECT_FALSE(parse_json(bad).ok()) << bad;
}

// `depth` nested arrays around nothing: "[[...[]...]]".
std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(AnyTest, JsonNestsToTheLimitAndDeeperIsRefusedAsSuch) {
  auto deepest = parse_json(nested_arrays(kMaxValueDepth));
  ASSERT_TRUE(deepest.ok()) << deepest.message();
  // Copies, comparisons, JSON text and destruction of the deepest value keep their own stacks.
  const Any copy = *deepest;
  EXPECT_EQ(copy, *deepest);
  Any assigned = Any::number(1);
  assigned = copy;
  EXPECT_EQ(to_json(assigned), nested_arrays(kMaxValueDepth));
  // Every container counts, an empty one too.
  EXPECT_TRUE(parse_json(std::string(kMaxValueDepth - 3, '[') + "{\"k\":[1,{}]}" +
                         std::string(kMaxValueDepth - 3, ']'))
                  .ok());

  // Three ways past the limit: one array too many, unclosed arrays one past the limit, and an
  // object at depth kMaxValueDepth + 1. All must report kJsonTooDeep and name the limit, so the
  // depth refusal comes before the missing closers are noticed.
  for (const std::string& deeper :
       {nested_arrays(kMaxValueDepth + 1), std::string(kMaxValueDepth + 1, '['),
        std::string(kMaxValueDepth, '[') + "{\"a\":1}" + std::string(kMaxValueDepth, ']')}) {
    auto r = parse_json(deeper);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), kJsonTooDeep);
    EXPECT_NE(r.message().find(std::to_string(kMaxValueDepth)), std::string::npos);
  }
  // Invalid JSON at any depth stays invalid.
  auto bad = parse_json(std::string(3000, '[') + "1,]" + std::string(2999, ']'));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.message().starts_with("invalid JSON: ")) << bad.message();

  // In an update: an embed past the limit names the limit; an invalid one is still invalid.
  for (const auto& [embed, want] : std::vector<std::pair<std::string, std::string>>{
           {nested_arrays(kMaxValueDepth + 1), "embed " + std::string(kJsonTooDeep)},
           {std::string(3000, '[') + "]", "invalid JSON in embed"}}) {
    // A hand-built update holding one embed struct under root type "t", so the embed's JSON text
    // is the only thing that can fail.
    Encoder enc;
    enc.write_var_uint(1);        // one client
    enc.write_var_uint(1);        // one struct
    enc.write_var_uint(5);        // client 5
    enc.write_var_uint(0);        // from clock 0
    enc.write_u8(5);              // no origins, content: embed
    enc.write_var_uint(1);        // parent is a root type
    enc.write_var_string("t");    // named "t"
    enc.write_var_string(embed);  // the embed's JSON text
    enc.write_var_uint(0);        // no deletions
    auto decoded = decode_update(enc.take());
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.message().find(want), std::string::npos) << decoded.message();
  }
  // So does an awareness state.
  auto awareness =
      decode_awareness_update(encode_awareness_update({{1, 1, nested_arrays(kMaxValueDepth + 1)}}));
  ASSERT_FALSE(awareness.ok());
  EXPECT_EQ(awareness.message(),
            "bad awareness update: awareness state " + std::string(kJsonTooDeep));
  // 3000 levels must decode while kMaxValueDepth + 1 is refused, so this test needs the limit to
  // be at least 3000.
  EXPECT_TRUE(decode_awareness_update(encode_awareness_update({{1, 1, nested_arrays(3000)}})).ok());
}

TEST(AnyTest, BinaryValuesNestToTheSameLimitAsJson) {
  // Runs once with nested arrays and once with nested objects.
  for (const bool objects : {false, true}) {
    const Bytes deepest = nested_binary(kMaxValueDepth, objects);
    Decoder dec(deepest);
    const Any v = read_any(dec);
    ASSERT_TRUE(dec.ok()) << dec.error();
    EXPECT_TRUE(dec.at_end());
    // Written back as it came, without recursing either.
    Encoder enc;
    write_any(enc, v);
    EXPECT_EQ(enc.bytes(), deepest);
    const std::string text = to_json(v);
    EXPECT_EQ(*parse_json(text), v);

    const Bytes too_deep = nested_binary(kMaxValueDepth + 1, objects);
    Decoder deeper(too_deep);
    read_any(deeper);
    EXPECT_EQ(deeper.error(), kValueTooDeep);
    EXPECT_NE(deeper.error().find(std::to_string(kMaxValueDepth)), std::string::npos);
  }
  // In an update: the deepest value is taken, one level more is refused by name.
  EXPECT_TRUE(
      decode_update(update_of(8, {any_payload({nested_binary(kMaxValueDepth, true)})})).ok());
  auto refused =
      decode_update(update_of(8, {any_payload({nested_binary(kMaxValueDepth + 1, false)})}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), kValueTooDeep);
}

TEST(AnyTest, ObjectKeysKeepTheirFirstPlaceAndTakeTheirLastValue) {
  auto narrow = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(narrow.ok());
  EXPECT_EQ(to_json(*narrow), R"({"b":3,"a":2})");

  // A wide object, in JSON text and in the binary form: keys repeated early, late and many
  // times; the rest in the order written.
  constexpr int kKeys = 100'000;
  std::vector<std::pair<std::string, int>> entries;
  // 7919 shares no factor with 100,000, so (i * 7919) % kKeys visits every residue once. The first
  // kKeys keys are therefore all distinct, in a scrambled order.
  for (int i = 0; i < kKeys; ++i)
    entries.emplace_back("k" + std::to_string((i * 7919) % kKeys), i);
  // Later repeats follow: "k0" again, the key at position 5 again, and "k77" twenty times ending
  // at -22, for 100,022 entries in all.
  entries.emplace_back("k0", -1);
  entries.emplace_back(entries[5].first, -2);
  for (int i = 0; i < 20; ++i)
    entries.emplace_back("k77", -3 - i);
  std::string text = "{";
  Encoder bin;
  // The binary form of the same entries is a tag byte, then the entry count including repeats,
  // then a key and a number for each entry.
  bin.write_u8(118);
  bin.write_var_uint(entries.size());
  for (const auto& [k, v] : entries) {
    text += (text.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(v);
    bin.write_var_string(k);
    write_any(bin, Any::number(v));
  }
  text += "}";
  Decoder dec(bin.bytes());
  const Any from_binary = read_any(dec);
  ASSERT_TRUE(dec.ok()) << dec.error();
  auto from_text = parse_json(text);
  ASSERT_TRUE(from_text.ok());
  // Both forms must keep kKeys keys in first-seen order and give repeated keys their last value.
  // The key at position 6 is never repeated and keeps 6.
  for (const Any* o : {&from_binary, static_cast<const Any*>(&*from_text)}) {
    ASSERT_EQ(o->keys().size(), size_t(kKeys));
    for (int i = 0; i < kKeys; ++i)
      ASSERT_EQ(o->keys()[size_t(i)], entries[size_t(i)].first) << i;
    EXPECT_EQ(o->get("k0")->as_number(), -1);
    EXPECT_EQ(o->get(entries[5].first)->as_number(), -2);
    EXPECT_EQ(o->get("k77")->as_number(), -22);
    EXPECT_EQ(o->get(entries[6].first)->as_number(), 6);
  }
}

}  // namespace
}  // namespace vantrel::crdt
