/*
 * Checks the exact text the JSON writer produces: number layout, string escapes, field order and
 * free-form values. Records are filled in by hand, written, and compared as strings; several are
 * then read back to show that nothing was lost. Bad UTF-8 is treated in two ways, replaced in
 * ordinary text but an error in a file path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "records_fixture.h"

namespace quillfern::test {
namespace {

struct FloatCase {
  double value;
  std::string written;
};

TEST(JsonWriter, FloatLayout) {
  // Numbers from 0.00001 up to but not including 1e16 are written in plain decimal, with `.0` when
  // whole, and others with an exponent. The digits are the fewest that read back to the same
  // double: 1234567890123456.7 is stored as ...456.75, for which ...456.8 is enough. NaN and the
  // infinities have no JSON form and become null.
  const std::vector<FloatCase> cases = {
      {0.000032, "0.000032"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {50.0, "50.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.34, "12.34"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.234e33, "1.234e33"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.ratio = c.value;
    auto text = json::to_text(s);
    ASSERT_TRUE(text);
    const std::string key = "\"ratio\":";
    // Cuts out the number between the key and the next comma. This works because ratio is not the
    // last field of Sample.
    auto at = text->find(key) + key.size();
    EXPECT_EQ(text->substr(at, text->find(',', at) - at), c.written) << c.value;
  }
}

TEST(JsonWriter, WrittenFloatsReadBack) {
  // Values that rounding would easily spoil. The comparison is exact, with no tolerance.
  // 9007199254740993 is 2^53 + 1 and is already rounded by the compiler, and 4.9e-324 is the
  // smallest double above zero.
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-300, 6.02214076e23, 1e21, 9007199254740993.0,
                   -123.456e-7, 4.9e-324}) {
    Sample s;
    s.ratio = v;
    auto back = json::from_text<Sample>(*json::to_text(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ratio, v);
  }
}

TEST(JsonWriter, StringEscapes) {
  SwitchResponse r;
  const char raw[] = "q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f \0 é€😀";
  // The explicit length keeps the zero byte in the middle and drops the terminator at the end.
  r.token = std::string(raw, sizeof raw - 1);
  // The slash, byte 0x7f and non-ASCII text are written as they are. Control characters use the
  // short escape where JSON has one and four lowercase hex digits otherwise.
  EXPECT_EQ(*json::to_text(r),
            "{\"token\":\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f \\u0000 é€😀\"}");
  auto back = json::from_text<SwitchResponse>(*json::to_text(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->token, r.token);
}

TEST(JsonWriter, InvalidUtf8TextBecomesReplacementCharacters) {
  SwitchResponse r;
  // The literal is split because `b` and `c` are hex digits and would be absorbed into the escape
  // before them. The unfinished sequence at the end, two bytes long, yields one replacement
  // character and not two.
  r.token = "a\xff" "b\xc3" "c\xe2\x82";
  EXPECT_EQ(*json::to_text(r), "{\"token\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\"}");
}

TEST(JsonWriter, RecordsInDeclarationOrderWithNulls) {
  Sample s;
  s.name = "n";
  s.count = 3;
  s.tags = {"x", "y"};
  s.level = Level::High;
  EXPECT_EQ(*json::to_text(s),
            "{\"name\":\"n\",\"count\":3,\"size\":0,\"delta\":0,\"flag\":false,\"ratio\":0.5,"
            "\"note\":null,\"tags\":[\"x\",\"y\"],\"level\":\"High\",\"side\":\"Left\",\"only\":\"One\"}");
  Listing l;
  l.items = {Item{"a", std::nullopt}, Item{"b", 7}};
  EXPECT_EQ(*json::to_text(l),
            "{\"items\":[{\"id\":\"a\",\"size\":null},{\"id\":\"b\",\"size\":7}],\"grid\":[]}");
  WithExtra w;
  // Extra keys follow the declared fields, sorted by name, so `a` precedes `b` although it was
  // added later.
  w.token = "t";
  w.extra["b"] = 1;
  w.extra["a"] = nlohmann::json::array({1.5});
  EXPECT_EQ(*json::to_text(w), "{\"token\":\"t\",\"a\":[1.5],\"b\":1}");
}

// Needed here for file paths, which are stored as raw bytes on POSIX systems and may not be valid
// UTF-8.
struct PathRecord {
  std::filesystem::path path;
  std::optional<std::filesystem::path> other;
};

}  // namespace
}  // namespace quillfern::test

template <>
struct quillfern::json::Describe<quillfern::test::PathRecord> {
  using P = quillfern::test::PathRecord;
  static constexpr const char* name = "PathRecord";
  static constexpr auto fields =
      std::make_tuple(json::required("path", &P::path), json::optional("other", &P::other));
};

namespace quillfern::test {
namespace {

TEST(JsonWriter, PathsMustBeUtf8) {
  PathRecord ok{"/tmp/Clip é.mov", std::nullopt};
  EXPECT_EQ(*json::to_text(ok), "{\"path\":\"/tmp/Clip é.mov\",\"other\":null}");
  // The bad byte sits in the optional field, so the whole write must fail even though the first
  // path is fine.
  PathRecord bad{"/tmp/ok", std::filesystem::path("/tmp/\xff.mov")};
  auto r = json::to_text(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  auto back = json::from_text<PathRecord>("{\"path\":\"/a/b c\",\"other\":\"rel\"}");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->path, std::filesystem::path("/a/b c"));
  EXPECT_EQ(back->other, std::filesystem::path("rel"));
}

TEST(JsonWriter, FreeValues) {
  // The library turns a braced list into an object when each element is a pair that starts with a
  // string, and into an array otherwise.
  nlohmann::json v = {{"z", nullptr}, {"a", {1, -2, 2.5, 1e16, true, "s\n"}}, {"m", nlohmann::json::object()}};
  EXPECT_EQ(json::write_value(v), "{\"a\":[1,-2,2.5,1e16,true,\"s\\n\"],\"m\":{},\"z\":null}");
  EXPECT_EQ(json::write_value(nlohmann::json(std::nan(""))), "null");
  EXPECT_EQ(json::write_value(nlohmann::json::array()), "[]");
  // Deep values are written without recursion.
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* at = &deep;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(nlohmann::json::array());
    at = &(*at)[0];
  }
  // The outer array plus 100000 inner ones make 100001 pairs of brackets, or 200002 characters.
  EXPECT_EQ(json::write_value(deep).size(), 200002u);
}

}  // namespace
}  // namespace quillfern::test
