/*
 * Reads the headers of a download's answer and decides what its body is: the rest of a partial
 * file, a changed file, the whole file, or an error. judge_answer makes that decision, using the
 * strict parsers for lengths and ranges and same_version to compare validators with the stored
 * record. Nothing here keeps state or does I/O, and text that does not parse counts as absent.
 */
#include "download/http_range.h"

namespace quillfern {
namespace {

bool printable(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64 (about 1.8e19), so the loop
  // cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_decimal(v.substr(0, dash));
  auto last = parse_decimal(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{*first, *last, std::nullopt};
  const auto size = v.substr(slash + 1);
  if (size != "*") {
    auto complete = parse_decimal(size);
    if (!complete) return std::nullopt;
    out.complete = complete;
  }
  return out;
}

std::optional<std::string> kept_header(const http::Response& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !printable(*v)) return std::nullopt;
  return std::string(*v);
}

std::string validator_of(const http::Response& head) {
  // A weak tag starts with W/ rather than a quote and is passed over for the date, because
  // If-Range demands a strong match.
  if (auto etag = kept_header(head, "etag"); etag && etag->starts_with('"')) return *etag;
  if (auto date = kept_header(head, "last-modified")) return *date;
  return {};
}

bool same_version(const http::Response& head, const PartRecord& record) {
  bool matched = false;
  const auto check = [&](std::string_view name, const std::optional<std::string>& recorded) {
    const auto now = head.header(name);
    // A header missing from the answer is no contradiction but proves nothing either: an equal
    // date alone is enough, while an answer with neither header leaves matched false. A header the
    // record lacks counts as a change.
    if (!now) return true;
    if (!recorded || *now != *recorded) return false;
    matched = true;
    return true;
  };
  const bool etag_ok = check("etag", record.etag);
  const bool date_ok = check("last-modified", record.last_modified);
  return etag_ok && date_ok && matched;
}

bool has_validator(const PartRecord& record) { return record.etag || record.last_modified; }

AnswerPlan judge_answer(const http::Response& head, std::uint64_t offset, const PartRecord& record) {
  AnswerPlan plan;
  const auto length_header = head.header("content-length");
  plan.length = length_header ? parse_decimal(*length_header) : std::nullopt;
  const auto range_header = head.header("content-range");
  const auto parsed = range_header ? parse_content_range(*range_header) : std::nullopt;
  // A plain value to check: gcc's uninitialized-use analysis cannot follow an optional through
  // the conditions below and would refuse the build.
  const bool has_range = parsed.has_value();
  const ContentRange range = parsed.value_or(ContentRange{});
  if (offset > 0 && head.status == 206) {
    // For offset 1000, "bytes 1000-4999/5000" passes; a range from 0 or 1001 would put bytes in
    // the wrong place.
    if (!has_range || range.first != offset) {
      plan.error = "Server returned a range that does not start at byte " + std::to_string(offset) + ": " +
                   range_header.value_or("none");
      return plan;
    }
    // Totals are compared only when both are known: 0 in the record and "*" in the answer rule
    // nothing out.
    const bool other_total = record.total > 0 && range.complete && *range.complete != record.total;
    plan.kind = other_total || !same_version(head, record) ? AnswerPlan::Kind::Changed : AnswerPlan::Kind::Rest;
    plan.complete_size = range.complete;
    return plan;
  }
  if (head.status == 206) {
    // Asked for the whole file: a part of it is only good when it is all of it.
    const bool whole = has_range && range.first == 0 && range.complete && range.last + 1 == *range.complete;
    if (!whole) {
      plan.error = "Server answered a request for the whole file with a part of it: " + range_header.value_or("none");
      return plan;
    }
    plan.complete_size = range.complete;
  }
  // A 200 to a ranged request also arrives here, so the body starts at byte 0 whatever the offset
  // was. Without a usable Content-Length the size stays unknown.
  if (!plan.complete_size) plan.complete_size = plan.length;
  plan.kind = AnswerPlan::Kind::Whole;
  return plan;
}

}  // namespace quillfern
