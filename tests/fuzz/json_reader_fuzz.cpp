// Fuzz target of the JSON reader: arbitrary bytes go to the record reader for a few record
// shapes and to the free-value reader. Nothing may crash, hang or overflow the stack, and
// whatever reads must write and read back to the same value.
#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "queue/job.h"
#include "settings.h"

namespace fuzz {

// Three local record shapes are described to the JSON library through template specialisations,
// and each input is tried against them, against three of the program's own records and as a free
// value. Between them the shapes use required, optional and defaulted fields, nested lists, an
// alias and a map for extra keys. A refused text only has its error message checked; an accepted
// one is written out, read again both from text and from a parsed value, and compared. No state is
// kept between inputs, and a failed check aborts the process, which the fuzzer reports as a crash.
enum class Kind { Clip, Still, Audio };

struct Entry {
  std::string id;
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  Kind kind = Kind::Clip;
  double ratio = 0;
  std::int64_t offset = 0;
  // Compares ratio with plain double equality, so a number written with too few digits to restore
  // it exactly fails the round trip.
  bool operator==(const Entry&) const = default;
};

struct Catalogue {
  std::vector<Entry> items;
  std::vector<std::vector<std::int64_t>> grid;
  std::optional<Entry> first;
  bool operator==(const Catalogue&) const = default;
};

struct Answer {
  std::string token;
  bool flag = false;
  std::map<std::string, nlohmann::json> extra;
  bool operator==(const Answer&) const = default;
};

}  // namespace fuzz

template <>
struct quillfern::json::DescribeEnum<fuzz::Kind> {
  static constexpr const char* name = "Kind";
  // The texts stand in the order of the enumerators, "clip" for Clip first; a new Kind needs its
  // text at the same place and a larger array size.
  static constexpr std::array<const char*, 3> texts = {"clip", "still", "audio"};
};

template <>
struct quillfern::json::Describe<fuzz::Entry> {
  using E = fuzz::Entry;
  static constexpr const char* name = "Entry";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &E::id), json::optional("size", &E::size).size_type(),
      json::defaulted("tags", &E::tags), json::defaulted("kind", &E::kind),
      json::defaulted("ratio", &E::ratio), json::defaulted("offset", &E::offset));
};

template <>
struct quillfern::json::Describe<fuzz::Catalogue> {
  using C = fuzz::Catalogue;
  static constexpr const char* name = "Catalogue";
  static constexpr auto fields =
      std::make_tuple(json::required("items", &C::items), json::defaulted("grid", &C::grid),
                      json::optional("first", &C::first).skip_if_none());
};

template <>
struct quillfern::json::Describe<fuzz::Answer> {
  using A = fuzz::Answer;
  static constexpr const char* name = "Answer";
  static constexpr auto fields =
      std::make_tuple(json::required("token", &A::token).alias("access_token"),
                      json::defaulted("flag", &A::flag), json::extra_keys(&A::extra));
};

namespace {

using namespace quillfern;

// Uses abort rather than assert, so the checks stay in builds that define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// An empty string is refused, so a position with a missing number, as in " at line  column 4",
// does not count.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the message ends in " at line L column C".
bool ends_with_position(std::string_view error) {
  // Searches from the end, because a message may itself quote input that holds the same words.
  const auto at = error.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = error.substr(at + 9);
  const auto column = rest.find(" column ");
  if (column == std::string_view::npos) return false;
  return all_digits(rest.substr(0, column)) && all_digits(rest.substr(column + 8));
}

void check_error_text(const std::string& error, bool with_position) {
  check(!error.empty());
  // Checks both ways: a missing position fails when one is expected, and a present one fails when
  // it is not.
  check(ends_with_position(error) == with_position);
}

template <class T>
void round_trip(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) {
    check_error_text(r.error(), true);
    return;
  }
  auto written = json::to_text(*r);
  check(written.ok());
  auto again = json::from_text<T>(*written);
  check(again.ok());
  check(*again == *r);
  // The same text as a parsed value must read to the same record.
  auto parsed = json::parse_value(*written);
  check(parsed.ok());
  auto from_value = json::from_value<T>(*parsed);
  check(from_value.ok());
  check(*from_value == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<fuzz::Catalogue>(text);
  round_trip<fuzz::Answer>(text);
  round_trip<AppSettings>(text);
  round_trip<QueueJob>(text);
  round_trip<UploadProgress>(text);

  auto value = json::parse_value(text);
  if (!value) {
    check_error_text(value.error(), true);
    return 0;
  }
  const std::string written = json::write_value(*value);
  auto again = json::parse_value(written);
  check(again.ok());
  check(*again == *value);
  // The library's equality takes 1 and 1.0 as equal, so comparing the written texts also catches a
  // number that changed its type on the way.
  check(json::write_value(*again) == written);
  // Free values as command arguments: any outcome but a crash, and never a position.
  if (auto r = json::from_value<fuzz::Catalogue>(*value); !r) check_error_text(r.error(), false);
  if (auto r = json::from_value<AppSettings>(*value); !r) check_error_text(r.error(), false);
  return 0;
}
