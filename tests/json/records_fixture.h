// Small records that exercise each rule of the reader and writer.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace quillfern::test {

// One required text field, like the account-switch answer.
struct SwitchResponse {
  // Has no default in its description, so leaving it out is an error, unlike an empty string.
  std::string token;
};

// The description further down lists texts without enumerator values, so the order here and there
// must stay the same.
enum class Level { Low, Mid, High };
enum class Side { Left, Right };
// A single variant, for the error text that has just one choice to offer.
enum class Only { One };

// Covers the plain kinds of value side by side. No field is required, so a test can give the one
// key it is about and leave out the rest.
struct Sample {
  std::string name;
  std::uint64_t count = 0;
  // Same type as count, but described as a size, which changes the type name in error messages
  // from u64 to usize.
  std::uint64_t size = 0;
  std::int64_t delta = 0;
  bool flag = false;
  double ratio = 0.5;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  Level level = Level::Low;
  Side side = Side::Left;
  Only only = Only::One;
};

// Used as a list element. Its optional size may be left out of an object but must be present, if
// only as null, in the array form.
struct Item {
  std::string id;
  std::optional<std::uint64_t> size;
};

// Pairs a list of records with a list of lists, which report a text that ends early in different
// ways.
struct Listing {
  std::vector<Item> items;
  std::vector<std::vector<std::uint64_t>> grid;
};

struct WithExtra {
  std::string token;
  // Receives the keys that match no declared field. The map sorts them, so they are written in key
  // order and not in the order read.
  std::map<std::string, nlohmann::json> extra;
};

struct AllDefaulted {
  std::string text;
  std::vector<std::uint64_t> numbers;
};

struct Loose {
  // Accepts any JSON value; a default-constructed one is null.
  nlohmann::json value;
};

struct Pair {
  std::string first;
  std::optional<std::string> second;
};

}  // namespace quillfern::test

// A specialization has to be declared before its first use would instantiate the general template,
// so the descriptions come before the helpers that read and write records.
template <>
struct quillfern::json::Describe<quillfern::test::SwitchResponse> {
  static constexpr const char* name = "SwitchResponse";
  static constexpr auto fields =
      std::make_tuple(json::required("token", &quillfern::test::SwitchResponse::token));
};

template <>
struct quillfern::json::DescribeEnum<quillfern::test::Level> {
  static constexpr const char* name = "Level";
  static constexpr std::array<const char*, 3> texts = {"Low", "Mid", "High"};
};
template <>
struct quillfern::json::DescribeEnum<quillfern::test::Side> {
  static constexpr const char* name = "Side";
  static constexpr std::array<const char*, 2> texts = {"Left", "Right"};
};
template <>
struct quillfern::json::DescribeEnum<quillfern::test::Only> {
  static constexpr const char* name = "Only";
  static constexpr std::array<const char*, 1> texts = {"One"};
};

template <>
struct quillfern::json::Describe<quillfern::test::Sample> {
  using S = quillfern::test::Sample;
  static constexpr const char* name = "Sample";
  // The order of this tuple is the order of the written keys and also the position of each field
  // in the array form: in `["n",` the next value is for count.
  static constexpr auto fields = std::make_tuple(
      json::defaulted("name", &S::name), json::defaulted("count", &S::count),
      json::defaulted("size", &S::size).size_type(), json::defaulted("delta", &S::delta),
      json::defaulted("flag", &S::flag), json::defaulted("ratio", &S::ratio),
      json::optional("note", &S::note), json::defaulted("tags", &S::tags),
      json::defaulted("level", &S::level), json::defaulted("side", &S::side),
      json::defaulted("only", &S::only));
};

template <>
struct quillfern::json::Describe<quillfern::test::Item> {
  using I = quillfern::test::Item;
  static constexpr const char* name = "Item";
  static constexpr auto fields =
      std::make_tuple(json::required("id", &I::id), json::optional("size", &I::size));
};

template <>
struct quillfern::json::Describe<quillfern::test::Listing> {
  using L = quillfern::test::Listing;
  static constexpr const char* name = "Listing";
  // With grid defaulted, the array form may stop after items, so `[[]]` is a complete Listing.
  static constexpr auto fields =
      std::make_tuple(json::required("items", &L::items), json::defaulted("grid", &L::grid));
};

template <>
struct quillfern::json::Describe<quillfern::test::WithExtra> {
  using W = quillfern::test::WithExtra;
  static constexpr const char* name = "WithExtra";
  // Declaring extra keys also rules out the array form for this record.
  static constexpr auto fields =
      std::make_tuple(json::required("token", &W::token), json::extra_keys(&W::extra));
};

template <>
struct quillfern::json::Describe<quillfern::test::AllDefaulted> {
  using A = quillfern::test::AllDefaulted;
  static constexpr const char* name = "AllDefaulted";
  static constexpr auto fields =
      std::make_tuple(json::defaulted("text", &A::text), json::defaulted("numbers", &A::numbers));
};

template <>
struct quillfern::json::Describe<quillfern::test::Loose> {
  static constexpr const char* name = "Loose";
  static constexpr auto fields =
      std::make_tuple(json::defaulted("value", &quillfern::test::Loose::value));
};

template <>
struct quillfern::json::Describe<quillfern::test::Pair> {
  using P = quillfern::test::Pair;
  static constexpr const char* name = "Pair";
  // Optional and defaulted differ: second accepts null, but `["a"]` is too short because it is not
  // defaulted.
  static constexpr auto fields = std::make_tuple(json::required("first", &P::first),
                                                 json::optional("second", &P::second));
};

namespace quillfern::test {

// "ok <the record written back>" or the reader's error text: one string to compare.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return r.error();
  // Reached only after a successful read, so the result may be dereferenced. Writing can fail too,
  // and its error gets a prefix so that it cannot pass for a reader error.
  auto written = json::to_text(*r);
  return written ? "ok " + *written : "write failed: " + written.error();
}

// The counterpart of outcome for a value that is already parsed. Errors come back without a
// position, as there is no text to point into.
template <class T>
std::string value_outcome(const nlohmann::json& value) {
  auto r = json::from_value<T>(value);
  if (!r) return r.error();
  auto written = json::to_text(*r);
  return written ? "ok " + *written : "write failed: " + written.error();
}

}  // namespace quillfern::test
