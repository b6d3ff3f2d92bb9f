// What an HTTP answer means for the bytes a download already holds: the validators it carries
// (kept for a later If-Range, and compared on a resume), its Content-Range, and the judgement of
// its head before a byte is written: a 206 continues the kept bytes only from where they end and
// only for the same version of the file; a 200 to a ranged request is the whole file again from
// byte 0; a part of the file in answer to a request for all of it is refused unless it is whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/job.h"
#include "http/http.h"

namespace quillfern {

// A decimal of at most 19 digits, nothing else.
std::optional<std::uint64_t> parse_decimal(std::string_view s);

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;  // the size after "/", none for "*"
};

// "bytes 100-199/200" or "bytes 100-199/*".
std::optional<ContentRange> parse_content_range(std::string_view v);

// A header of the answer that can be kept and sent back: none when absent or holding bytes a
// header may not carry.
std::optional<std::string> kept_header(const http::Response& head, std::string_view name);

// The answer's validator for a later If-Range: a strong ETag, else Last-Modified; none when it
// has neither.
std::string validator_of(const http::Response& head);

// The rest of the file is of the version the kept bytes came from only when the answer carries
// a validator that equals the recorded one and none that differs from (or is missing in) the
// record: a weak ETag or a date is compared as well as a strong ETag.
bool same_version(const http::Response& head, const PartRecord& record);

bool has_validator(const PartRecord& record);

// What a successful answer's head means for a request from byte `offset` of the file `record`
// describes.
struct AnswerPlan {
  enum class Kind {
    Rest,     // a 206 from `offset` of the same file: its bytes follow the kept ones
    Changed,  // a 206 of a file that changed since the kept bytes were written: ask again from byte 0
    Whole,    // the whole file from byte 0 (a 200; a 206 of all of it); with offset > 0 the kept bytes go
    Refused,  // a range that cannot be written: `error` says why
  };
  Kind kind = Kind::Refused;
  std::optional<std::uint64_t> complete_size;  // the whole file's size, when the answer says it
  std::optional<std::uint64_t> length;         // Content-Length, when given
  std::string error;
};
AnswerPlan judge_answer(const http::Response& head, std::uint64_t offset, const PartRecord& record);

}  // namespace quillfern
