/*
 * Runs the JSON reader over small records and compares the result with exact strings, error
 * positions included. Tables of input and expected text go through run_cases, whose outcome helper
 * reads the text, writes the record back and returns either "ok" with that JSON or the error.
 * Tests that need the stored values call the reader directly. Separate tests cover free-form
 * values, records built from an already parsed value, which have no position to report, and HTTP
 * bodies, where the cause of a failure is hidden behind one message. Changing the wording of a
 * message or the way columns are counted breaks many rows at once.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "json/json.h"
#include "records_fixture.h"

namespace quillfern::test {
namespace {

// One row of a table: the JSON text, and the whole string that outcome must return for it. Input
// is a std::string so that a row can carry a zero byte.
struct Case {
  std::string input;
  std::string expected;
};

// Reads each row as a T. T has to be given explicitly, since nothing in the rows lets the compiler
// deduce it.
template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it. The input is printed
    // because the failing line number is the same for the whole table.
    EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(JsonReader, SwitchResponseEdgeCases) {
  // Columns count the bytes consumed on the current line. A missing field is noticed at the
  // closing bracket, so `{}` gives column 2. A repeated known key fails as soon as its name is
  // read, before its value: the second `token` ends at column 20. Unknown keys are skipped, may
  // repeat, and match by exact case, which is why `Token` leaves `token` missing. A surplus array
  // element is reported at its first byte, column 6 for `["a","b"]`, and whitespace before it
  // moves the position on, even to the next line.
  run_cases<SwitchResponse>({
      {"{}", "missing field `token` at line 1 column 2"},
      {"[\"abc\"]", "ok {\"token\":\"abc\"}"},
      {"[]", "invalid length 0, expected struct SwitchResponse with 1 element at line 1 column 2"},
      {"[\"a\",\"b\"]", "trailing characters at line 1 column 6"},
      {"[\"a\", \n  \"b\"]", "trailing characters at line 2 column 3"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"{\"token\":\"a\",\"token\":\"b\"}", "duplicate field `token` at line 1 column 20"},
      {"{\"Token\":\"a\"}", "missing field `token` at line 1 column 13"},
      {"{\"token\":\"t\",\"deep\":{\"a\":[1,{\"b\":[null,true,-2.5e3]}],\"c\":{}},\"none\":null}",
       "ok {\"token\":\"t\"}"},
      {"{\"x\":1,\"x\":2,\"token\":\"t\",\"x\":{}}", "ok {\"token\":\"t\"}"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"<!DOCTYPE html><html><body>Bad Gateway</body></html>", "expected value at line 1 column 1"},
      {"{\"token\":null}", "invalid type: null, expected a string at line 1 column 13"},
      {" \n\t{\"token\" : \"a\"}\r\n ", "ok {\"token\":\"a\"}"},
  });
}

TEST(JsonReader, OptionalDefaultedAndExtraKeys) {
  // For an optional field, null and an absent key give the same empty value, and both are written
  // back as null. Keys may come in any order, but the output follows the declaration, so `second`
  // before `first` is swapped on the way out.
  run_cases<Pair>({
      {"{\"first\":\"a\",\"second\":null}", "ok {\"first\":\"a\",\"second\":null}"},
      {"{\"first\":\"a\"}", "ok {\"first\":\"a\",\"second\":null}"},
      {"{\"second\":\"b\",\"first\":\"a\"}", "ok {\"first\":\"a\",\"second\":\"b\"}"},
      {"[\"a\",null]", "ok {\"first\":\"a\",\"second\":null}"},
      // In the array form an optional field that is not defaulted must be given.
      {"[\"a\"]", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {"{\"second\":\"b\"}", "missing field `first` at line 1 column 14"},
  });
  // A defaulted field may be absent but may not be null: the default stands in for a missing key,
  // not for a value of the wrong kind. In `{"name":null}` the null ends at column 12, which is the
  // position given.
  run_cases<Sample>({
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 12"},
      {"{\"tags\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 11"},
  });
  // When the fields are all defaulted, the array form may stop early and the rest keep their
  // defaults, so `[]` and `["t"]` both read. Going past the last field is still an error: the `3`
  // in `["t",[1,2],3]` is the twelfth byte.
  run_cases<AllDefaulted>({
      {"{}", "ok {\"text\":\"\",\"numbers\":[]}"},
      {"[]", "ok {\"text\":\"\",\"numbers\":[]}"},
      {"[\"t\"]", "ok {\"text\":\"t\",\"numbers\":[]}"},
      {"[\"t\",[1,2]]", "ok {\"text\":\"t\",\"numbers\":[1,2]}"},
      {"[\"t\",[1,2],3]", "trailing characters at line 1 column 12"},
  });
  // A record that collects extra keys has no array form, because array elements carry no names to
  // store. It is refused before the bracket is consumed, hence column 0. Among the extras a
  // repeated key keeps its last value, so `x` ends as "last" rather than 1, whereas a repeated
  // declared field is an error. In `[1,}` the brace does not close the list, so the message is a
  // missing value and not a trailing comma.
  run_cases<WithExtra>({
      {"[\"a\"]", "invalid type: sequence, expected struct WithExtra at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct WithExtra at line 1 column 0"},
      {"{\"x\":1,\"token\":\"a\",\"y\":[2,{\"z\":null}],\"x\":\"last\"}",
       "ok {\"token\":\"a\",\"x\":\"last\",\"y\":[2,{\"z\":null}]}"},
      {"{\"x\":1}", "missing field `token` at line 1 column 7"},
      {"{\"token\":\"a\",\"x\":[1,}", "expected value at line 1 column 21"},
  });
}

TEST(JsonReader, WrongKinds) {
  // The message quotes the value after parsing, not as typed: `2.5E-3` appears as `0.0025` and
  // `0.0000012` as `1.2e-6`. Scalars are consumed before the complaint, so the column is that of
  // their last byte. Lists and objects are refused unopened, so the column is that of the byte
  // before the bracket: in `{"token":  {"a":1}}` the brace is at 12 and the error says 11.
  run_cases<SwitchResponse>({
      {"{\"token\":5}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"token\":-5}", "invalid type: integer `-5`, expected a string at line 1 column 11"},
      {"{\"token\":1.5}", "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {"{\"token\":1e20}",
       "invalid type: floating point `1e20`, expected a string at line 1 column 13"},
      {"{\"token\":-1.5e300}",
       "invalid type: floating point `-1.5e300`, expected a string at line 1 column 17"},
      {"{\"token\":0.0000012}",
       "invalid type: floating point `1.2e-6`, expected a string at line 1 column 18"},
      {"{\"token\":2.5E-3}",
       "invalid type: floating point `0.0025`, expected a string at line 1 column 15"},
      {"{\"token\":true}", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {"{\"token\":false}", "invalid type: boolean `false`, expected a string at line 1 column 14"},
      {"{\"token\":[1]}", "invalid type: sequence, expected a string at line 1 column 9"},
      {"{\"token\":  {\"a\":1}}", "invalid type: map, expected a string at line 1 column 11"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct SwitchResponse at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected struct SwitchResponse at line 1 column 1"},
      {"null", "invalid type: null, expected struct SwitchResponse at line 1 column 4"},
      {"{\n  \"token\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 12"},
  });
  // An integer of the right kind but outside the range is an "invalid value", as with -1 for u64
  // or 9223372036854775808, one above the i64 maximum. Another kind is an "invalid type". A number
  // with a fraction or exponent counts as floating point even if it is whole, so `1e2` is refused
  // as `100.0`, and so does 18446744073709551616, which no longer fits 64 bits. `count` and `size`
  // have the same C++ type; the differing u64 and usize come from how `size` is described. Strings
  // are never converted to numbers or booleans.
  run_cases<Sample>({
      {"{\"count\":\"7\"}", "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {"{\"count\":\"a\\\"b\"}",
       "invalid type: string \"a\\\"b\", expected u64 at line 1 column 15"},
      {"{\"count\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"{\"size\":-1}", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {"{\"size\":true}", "invalid type: boolean `true`, expected usize at line 1 column 12"},
      {"{\"count\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {"{\"count\":1e2}", "invalid type: floating point `100.0`, expected u64 at line 1 column 12"},
      {"{\"count\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {"{\"delta\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"{\"delta\":0.5}", "invalid type: floating point `0.5`, expected i64 at line 1 column 12"},
      {"{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"flag\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
      {"{\"ratio\":\"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {"{\"ratio\":null}", "invalid type: null, expected f64 at line 1 column 13"},
  });
}

TEST(JsonReader, NumbersThatRead) {
  // Both ends of the integer ranges must be read exactly, which a detour through double would
  // spoil: 18446744073709551615 would round up to 2^64. An integer is accepted for a
  // floating-point field, and `-0` is accepted for an unsigned one.
  auto a = json::from_text<Sample>(
      "{\"count\":18446744073709551615,\"delta\":-9223372036854775808,\"ratio\":7,\"size\":-0}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->count, 18446744073709551615ULL);
  EXPECT_EQ(a->delta, INT64_MIN);
  EXPECT_EQ(a->ratio, 7.0);
  EXPECT_EQ(a->size, 0u);

  // A number too small for a double becomes zero and is not an error, unlike `1e400`, which is
  // reported as out of range.
  auto b = json::from_text<Sample>("{\"ratio\":1e-400,\"delta\":12}");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->ratio, 0.0);
  EXPECT_EQ(b->delta, 12);

  auto c = json::from_text<Sample>("{\"ratio\":-12.5e-1}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ratio, -1.25);

  // This value is 2^64, one above the unsigned maximum. It is held as a double, which is just what
  // `ratio` needs, while the same text is refused for an integer field.
  auto d = json::from_text<Sample>("{\"ratio\":18446744073709551616}");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->ratio, 18446744073709551616.0);
}

// The text ends where a value should start: after ":" the object is named, after "," of a list
// the list, but a record that was to come there is still "a value".
TEST(JsonReader, EndOfTextWhereAValueShouldStart) {
  // The value of an unknown key follows the same rule even though it is skipped: after `"x":[0,`
  // the list is named, and after `{"y":` the object.
  run_cases<SwitchResponse>({
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"token\":\"a\",\"x\":[0,", "EOF while parsing a list at line 1 column 20"},
      {"{\"token\":\"a\",\"x\":{\"y\":", "EOF while parsing an object at line 1 column 22"},
  });
  // The array form of a record counts as a list here, so `["n",` names the list although `count`
  // was due next.
  run_cases<Sample>({
      {"[\"n\",", "EOF while parsing a list at line 1 column 5"},
      {"{\"tags\":[\"a\", ", "EOF while parsing a list at line 1 column 14"},
      {"{\"note\":", "EOF while parsing an object at line 1 column 8"},
  });
  // The two fields differ in what their elements are. `items` holds records, so a cut after its
  // comma reports "a value", while `grid` holds lists and reports "a list". `[[],` is a list too,
  // since `grid` is the field due there.
  run_cases<Listing>({
      {"{\"items\":[{\"id\":\"a\"},", "EOF while parsing a value at line 1 column 21"},
      {"{\"grid\":[[1],", "EOF while parsing a list at line 1 column 13"},
      {"[[],", "EOF while parsing a list at line 1 column 4"},
      {"[[],[[0,", "EOF while parsing a list at line 1 column 8"},
  });
  // A free-form value has no declared type, so the enclosing list or object is named.
  run_cases<Loose>({
      {"{\"value\":[0,", "EOF while parsing a list at line 1 column 12"},
      {"{\"value\":", "EOF while parsing an object at line 1 column 9"},
  });
}

// Every row of the reader's message table, with the position where the reader stopped.
TEST(JsonReader, SyntaxMessagesAndPositions) {
  run_cases<SwitchResponse>({
      {"{\"token\":\"a\",\"x\":[1,2", "EOF while parsing a list at line 1 column 21"},
      {"{\"token\":\"a\",\"x\":[", "EOF while parsing a list at line 1 column 18"},
      {"{\"token\":\"a\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"token\":\"a\",", "EOF while parsing an object at line 1 column 13"},
      {"{\"token\"", "EOF while parsing an object at line 1 column 8"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"token\":\"ab", "EOF while parsing a string at line 1 column 12"},
      {"{\"token\":\"a\\", "EOF while parsing a string at line 1 column 12"},
      {"{\"token\":\"\\u12", "EOF while parsing a string at line 1 column 14"},
      {"{\"token\":\"\\ud800", "EOF while parsing a string at line 1 column 16"},
      // A hex escape that the text cuts short ends the string, even when a byte in it is no digit.
      {"{\"token\":\"\\uZ\"}", "EOF while parsing a string at line 1 column 15"},
      {"{\"token\":\"\\ud800\\u0", "EOF while parsing a string at line 1 column 19"},
      {"{\"token\":\"\xc3", "EOF while parsing a string at line 1 column 11"},
      {"{\"token\":", "EOF while parsing an object at line 1 column 9"},
      {"{\"token\": \n", "EOF while parsing an object at line 2 column 0"},
      {"{\"token\":\"a\",\"x\":tr", "EOF while parsing a value at line 1 column 19"},
      {"{\"token\":\"a\",\"x\":-", "EOF while parsing a value at line 1 column 18"},
      {"{\"token\":\"a\",\"x\":1.", "EOF while parsing a value at line 1 column 19"},
      {"{\"token\":\"a\",\"x\":1e", "EOF while parsing a value at line 1 column 19"},
      {"{\"token\" \"a\"}", "expected `:` at line 1 column 10"},
      {"{\"token\":\"a\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 21"},
      {"{\"token\":\"a\" \"x\":1}", "expected `,` or `}` at line 1 column 14"},
      {"{\"token\":nul}", "expected ident at line 1 column 13"},
      {"{\"token\":\"a\",\"x\":fals}", "expected ident at line 1 column 22"},
      {"{\"token\":\"a\",\"x\":nulL}", "expected ident at line 1 column 21"},
      {"{\"token\":}", "expected value at line 1 column 10"},
      {"{\"token\":\"a\",\"x\":+1}", "expected value at line 1 column 18"},
      {"{\"token\":.5}", "expected value at line 1 column 10"},
      {"[,]", "expected value at line 1 column 2"},
      {"{token:\"a\"}", "key must be a string at line 1 column 2"},
      {"{\"token\":\"a\",1:2}", "key must be a string at line 1 column 14"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"token\":\"\\x\"}", "invalid escape at line 1 column 12"},
      {"{\"token\":\"\\u12G4\"}", "invalid escape at line 1 column 15"},
      {"{\"token\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 17"},
      {"{\"token\":\"\\ud800\\n\"}", "unexpected end of hex escape at line 1 column 18"},
      {"{\"token\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 22"},
      {"{\"token\":\"\\udc00\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"token\":\"\\udfff\\ud800\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"token\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {std::string("{\"token\":\"\0\"}", 13),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"token\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"token\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"token\":\"a\xc3(\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"token\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"token\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"token\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"token\":\"a\",\"\xff\":1}", "invalid unicode code point at line 1 column 15"},
      {"{\"token\":01}", "invalid number at line 1 column 11"},
      {"{\"token\":-x}", "invalid number at line 1 column 11"},
      {"{\"token\":1.}", "invalid number at line 1 column 12"},
      {"{\"token\":1e}", "invalid number at line 1 column 12"},
      {"{\"token\":1e+}", "invalid number at line 1 column 13"},
      {"{\"token\":\"a\",\"x\":-01}", "invalid number at line 1 column 20"},
      {"{\"token\":1e400}", "number out of range at line 1 column 14"},
      {"{\"token\":\"a\",\"x\":-1e400}", "number out of range at line 1 column 23"},
      {"{\"token\":\"a\",}", "trailing comma at line 1 column 14"},
      {"{\"token\":\"a\",\"x\":[1,]}", "trailing comma at line 1 column 21"},
      {"{\"token\":\"a\"} x", "trailing characters at line 1 column 15"},
      {"{\"token\":\"a\"}}", "trailing characters at line 1 column 14"},
      {"{\"token\":\"a\"}\n\n[", "trailing characters at line 3 column 1"},
  });
}

TEST(JsonReader, StringsUnescape) {
  auto r = json::from_text<SwitchResponse>(
      "{\"token\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\\u0000z é€😀\"}");
  ASSERT_TRUE(r) << r.error();
  const std::string emoji = "\xf0\x9f\x98\x80";
  EXPECT_EQ(r->token, "a\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac" + emoji + std::string(1, '\0') +
                          "z \xc3\xa9\xe2\x82\xac" + emoji);
  // An escaped key matches its field.
  auto k = json::from_text<SwitchResponse>("{\"tok\\u0065n\":\"x\"}");
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->token, "x");
}

TEST(JsonReader, Enumerations) {
  // Names match by exact case, so `mid` is unknown although `Mid` exists. The wording of the
  // choices depends on their number: one stands alone, two are joined by "or", three become "one
  // of". A variant may also be written as an object with one key and a null value. Its key is
  // checked before the value, so `{"Up":null}` fails at column 13, where the key ends. A second
  // key is reported once its name has been read, at column 28 for `Right`.
  run_cases<Sample>({
      {"{\"level\":\"mid\"}",
       "unknown variant `mid`, expected one of `Low`, `Mid`, `High` at line 1 column 14"},
      {"{\"side\":\"Up\"}", "unknown variant `Up`, expected `Left` or `Right` at line 1 column 12"},
      {"{\"only\":\"Two\"}", "unknown variant `Two`, expected `One` at line 1 column 13"},
      {"{\"side\":{\"Up\":null}}",
       "unknown variant `Up`, expected `Left` or `Right` at line 1 column 13"},
      {"{\"side\":{\"Right\":5}}", "invalid type: integer `5`, expected unit at line 1 column 18"},
      {"{\"side\":5}", "invalid type: integer `5`, expected enum Side at line 1 column 9"},
      {"{\"side\":null}", "invalid type: null, expected enum Side at line 1 column 12"},
      {"{\"side\":[\"Left\"]}", "invalid type: sequence, expected enum Side at line 1 column 8"},
      {"{\"side\":{}}", "invalid value: map, expected map with a single key at line 1 column 10"},
      {"{\"side\":{\"Left\":null,\"Right\":null}}",
       "invalid value: map, expected map with a single key at line 1 column 28"},
  });
  // The plain and the object spelling of a variant give the same enumerator.
  auto a = json::from_text<Sample>("{\"level\":\"High\",\"side\":{\"Right\":null}}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->level, Level::High);
  EXPECT_EQ(a->side, Side::Right);
}

TEST(JsonReader, NestedRecordsAndLists) {
  // Elements of one list may mix the object and array forms. The rules of each record hold inside
  // the list: `["b"]` is too short because `size` is optional but not defaulted, while
  // `{"id":"a"}` is fine. Errors keep the position in the whole text, so the empty object in the
  // third row fails at its closing brace, column 23.
  run_cases<Listing>({
      {"{\"items\":[{\"id\":\"a\"},[\"b\",7]],\"grid\":[[1,2],[]]}",
       "ok {\"items\":[{\"id\":\"a\",\"size\":null},{\"id\":\"b\",\"size\":7}],\"grid\":[[1,2],[]]}"},
      {"[[]]", "ok {\"items\":[],\"grid\":[]}"},
      {"{\"items\":[{\"id\":\"a\"},{}]}", "missing field `id` at line 1 column 23"},
      {"{\"items\":[{\"id\":\"a\"},[\"b\"]]}",
       "invalid length 1, expected struct Item with 2 elements at line 1 column 26"},
      {"{\"items\":[[\"b\",1,2]]}", "trailing characters at line 1 column 18"},
      {"{\"items\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"items\":[1]}", "invalid type: integer `1`, expected struct Item at line 1 column 11"},
      {"{\"items\":[],\"grid\":[[1,-2]]}",
       "invalid value: integer `-2`, expected u64 at line 1 column 25"},
      {"{\"items\":[],\"items\":[]}", "duplicate field `items` at line 1 column 19"},
  });
}

// Builds balanced empty arrays: a depth of 3 gives `[[[]]]` and 0 gives an empty string. The depth
// must not be negative, since the cast would turn it into an enormous length.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, NestingLimit) {
  // The record's own object counts: 127 more levels are accepted, 128 more are one too many.
  const std::string prefix = "{\"token\":\"a\",\"x\":";
  // The skipped value of an unknown key counts towards the limit as well, so skipping cannot be
  // used to go deeper than reading.
  EXPECT_EQ(outcome<SwitchResponse>(prefix + nested_arrays(127) + "}"), "ok {\"token\":\"a\"}");
  // The error is at the bracket that goes too deep. The prefix is 17 bytes long and the 128th
  // bracket after it is one level too many, which gives column 145.
  EXPECT_EQ(outcome<SwitchResponse>(prefix + nested_arrays(128) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128));
  EXPECT_EQ(outcome<Loose>("{\"value\":" + nested_arrays(127) + "}"),
            "ok {\"value\":" + nested_arrays(127) + "}");
  // `{"value":` takes 9 bytes, and adding 128 brackets gives column 137.
  EXPECT_EQ(outcome<Loose>("{\"value\":" + nested_arrays(128) + "}"),
            "recursion limit exceeded at line 1 column 137");
  EXPECT_EQ(outcome<Listing>("{\"items\":[],\"grid\":[[]]}"), "ok {\"items\":[],\"grid\":[[]]}");

  // Without an enclosing record all 128 levels are available to the arrays, so the first failure
  // moves to the 129th bracket.
  ASSERT_TRUE(json::parse_value(nested_arrays(128)));
  auto deep = json::parse_value(nested_arrays(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");

  // Far deeper input fails the same way without exhausting the stack.
  const std::string huge(1'000'000, '[');
  // `{"x":` is 5 bytes long and the 128th bracket follows at 133. Reading stops there, so the
  // missing closing brackets are never noticed.
  EXPECT_EQ(outcome<SwitchResponse>("{\"x\":" + huge),
            "recursion limit exceeded at line 1 column 133");
  EXPECT_EQ(json::parse_value(huge).error(), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each round adds one level in 5 bytes. The first 128 objects fill 640 bytes, and the next
  // brace, at column 641, exceeds the limit.
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome<Loose>(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonReader, FreeValues) {
  // The repeated key `b` keeps its last value, with no error as there would be for a declared
  // field. Output is in sorted key order, so `a` comes first although `b` was read first.
  auto v = json::parse_value(
      "{\"b\":1,\"a\":[true,null,-2,2.5,\"x\",1e2,18446744073709551616],\"b\":{\"c\":18446744073709551615}}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::write_value(*v),
            "{\"a\":[true,null,-2,2.5,\"x\",100.0,1.8446744073709552e19],"
            "\"b\":{\"c\":18446744073709551615}}");
  const auto& a = (*v)["a"];
  // is_number_integer is also true for unsigned numbers, so the second test is what shows that -2
  // was stored as signed.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  // Non-negative integers are stored as unsigned, which keeps 18446744073709551615 exact; as a
  // signed value it would not fit.
  EXPECT_TRUE((*v)["b"]["c"].is_number_unsigned());

  auto one = json::parse_value(" 1 ");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->is_number_unsigned());

  // Positions follow the rules used for records. `nan` is taken for the start of `null` and fails
  // at its second byte, while `x` cannot begin any value and fails at the first.
  std::vector<Case> errors = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{\"a\":1e999}", "number out of range at line 1 column 10"},
      {"nan", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : errors) {
    auto r = json::parse_value(c.input);
    // Stops before the error is read from a result that holds a value.
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.expected) << c.input;
  }
}

TEST(JsonReader, FromParsedValue) {
  using nlohmann::json;
  // There is no text behind these values, so the messages carry no line or column. Apart from
  // that, the object and array forms work as they do for text.
  EXPECT_EQ(value_outcome<SwitchResponse>(json{{"token", "a"}}), "ok {\"token\":\"a\"}");
  EXPECT_EQ(value_outcome<SwitchResponse>(json::object()), "missing field `token`");
  EXPECT_EQ(value_outcome<SwitchResponse>(json::array({"a"})), "ok {\"token\":\"a\"}");
  // The whole length is known in advance here, so a surplus is reported as a count. The text
  // reader meets the extra element while reading and says "trailing characters" instead.
  EXPECT_EQ(value_outcome<SwitchResponse>(json::array({"a", "b", "c"})),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_outcome<SwitchResponse>(json::array()),
            "invalid length 0, expected struct SwitchResponse with 1 element");
  EXPECT_EQ(value_outcome<SwitchResponse>(json{{"token", 5}}),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_outcome<SwitchResponse>(json("x")),
            "invalid type: string \"x\", expected struct SwitchResponse");
  // Keys are visited in sorted order: the bad value whose key sorts first is reported.
  EXPECT_EQ(value_outcome<Sample>(json{{"tags", 1}, {"count", "x"}}),
            "invalid type: string \"x\", expected u64");
  // A whole number stored as floating point is still refused for an integer field, as `1e2` is in
  // text.
  EXPECT_EQ(value_outcome<Sample>(json{{"count", 5.0}}),
            "invalid type: floating point `5.0`, expected u64");
  EXPECT_EQ(value_outcome<Sample>(json{{"count", -3}}), "invalid value: integer `-3`, expected u64");
  // The parsed object already holds the last value of a repeated key.
  EXPECT_EQ(value_outcome<SwitchResponse>(json::parse(R"({"token":"a","token":"b"})")),
            "ok {\"token\":\"b\"}");
  // Deep values are refused, not recursed into.
  json deep = json::array();
  // Points at the innermost array so far. Each round adds a child and steps into it; the parent is
  // not changed again, so the pointer stays valid.
  json* at = &deep;
  for (int i = 0; i < 5000; ++i) {
    at->push_back(json::array());
    at = &(*at)[0];
  }
  EXPECT_EQ(value_outcome<Loose>(json{{"value", deep}}), "recursion limit exceeded");
}

TEST(JsonReader, FromHttpBody) {
  auto ok = json::from_http_body<SwitchResponse>("{\"token\":\"a\"}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->token, "a");
  // The bodies fail for different reasons: a missing field, empty text, markup, trailing
  // characters and a wrong type. The caller must see the same fixed message for each, without a
  // position or any part of the body.
  for (const char* body : {"{}", "", "<html>", "{\"token\":\"a\"} x", "{\"token\":1}"}) {
    auto r = json::from_http_body<SwitchResponse>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), "error decoding response body") << body;
  }
}

TEST(JsonReader, TopLevelListsAndScalars) {
  // The target type need not be a record: a list of records is read directly, and its elements may
  // again use either form.
  auto list = json::from_text<std::vector<Item>>("[{\"id\":\"a\",\"size\":1},[\"b\",null]]");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, "b");
  EXPECT_FALSE((*list)[1].size);
  auto bad = json::from_text<std::vector<Item>>("{}");
  ASSERT_FALSE(bad);
  // Column 0, because the brace is refused before it is consumed.
  EXPECT_EQ(bad.error(), "invalid type: map, expected a sequence at line 1 column 0");
  // Whitespace around a lone number is accepted, and the text after it is still checked to the
  // end.
  auto n = json::from_text<std::uint64_t>(" 42 ");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 42u);
}

}  // namespace
}  // namespace quillfern::test
