// The streaming reader: bytes to typed values, with the positions and texts of its errors. One
// file, as it is the one Reader class of json/detail.h, whose string, number, typed and
// structural reads call one another.
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "base/text.h"
#include "base/utf8.h"
#include "json/detail.h"
#include "json/json.h"

namespace quillfern::json::detail {
namespace {

// Multiplying kOnes by a byte value repeats that byte in all eight lanes of a word, and kHighs
// keeps the top bit of each lane. scan_plain uses both to test eight bytes at once.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing is checked here, so cp must be at most 0x10FFFF and no surrogate. decode_escape ensures
// this: it rejects unpaired surrogates, and the largest pair combines to 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      break;
  }
  // The writer's layout: short, with an exponent where plain digits would run long (1e300).
  return "floating point `" + format_double(n.f) + "`";
}

// Whether an out-of-range decimal number is too large (true) or too small (false) for a double:
// the position of its first significant digit relative to the decimal point, plus its exponent.
bool overflows(const char* start, const char* end) {
  // Expects text whose grammar parse_number has already checked. For 1e400 the magnitude is 1 +
  // 400 = 401, too large; for 0.001e-400 it is -400 - 2 = -402, too small.
  const char* q = start;
  if (*q == '-') ++q;
  long long int_digits = 0;
  bool seen = false;
  for (; q < end && is_digit(*q); ++q) {
    if (*q != '0') seen = true;
    if (seen) ++int_digits;
  }
  long long frac_zeros = 0;
  if (q < end && *q == '.') {
    ++q;
    bool nonzero = seen;
    for (; q < end && is_digit(*q); ++q) {
      if (!nonzero && *q == '0') ++frac_zeros;
      else nonzero = true;
    }
  }
  long long exp = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (q < end && (*q == '+' || *q == '-')) neg = *q++ == '-';
    for (; q < end && is_digit(*q); ++q) {
      // Stops growing past a billion, so a very long exponent cannot overflow exp.
      if (exp < 1000000000) exp = exp * 10 + (*q - '0');
    }
    if (neg) exp = -exp;
  }
  long long magnitude = int_digits > 0 ? int_digits + exp : exp - frac_zeros;
  return magnitude > 0;
}

std::string unknown_variant(std::string_view given, const char* const* texts, std::size_t count) {
  std::string m = "unknown variant `";
  m.append(given);
  m += "`, ";
  if (count == 0) return m + "there are no variants";
  if (count == 1) return m + "expected `" + texts[0] + "`";
  if (count == 2) return m + "expected `" + texts[0] + "` or `" + texts[1] + "`";
  m += "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) m += ", ";
    m += "`";
    m += texts[i];
    m += "`";
  }
  return m;
}

}  // namespace

// The offset counts the bytes up to and including the one at p_, which gives that byte's own
// 1-based column. At the end of the text there is no such byte, so the offset is the text length.
void Reader::fail_at_byte(std::string message) const {
  std::size_t offset = p_ < end_ ? static_cast<std::size_t>(p_ - begin_) + 1
                                 : static_cast<std::size_t>(end_ - begin_);
  throw ReadError{std::move(message), offset};
}

// Counts the bytes before p_, so the error points at the last byte consumed. It suits errors found
// after stepping past a byte, and fail_at_byte those where p_ still stands on it.
void Reader::fail_here(std::string message) const {
  throw ReadError{std::move(message), static_cast<std::size_t>(p_ - begin_)};
}

// Words the error by the last byte before any whitespace: a text ending in `{"a": ` names an
// object, one ending in `[1, ` a list. With record set, the plain wording is used.
void Reader::fail_eof_at_value(bool record) const {
  const char* q = p_;
  while (q > begin_ && (q[-1] == ' ' || q[-1] == '\n' || q[-1] == '\t' || q[-1] == '\r')) --q;
  // Only a structural byte can stand before the start of a value: in an object a value follows
  // ":" (a "," there is followed by a key), in a list it follows "[" or ",".
  if (!record && q > begin_ && q[-1] == ':') fail_here("EOF while parsing an object");
  if (!record && q > begin_ && q[-1] == ',') fail_here("EOF while parsing a list");
  fail_here("EOF while parsing a value");
}

// ---- strings ----

// Skips bytes that need no attention: printable ASCII other than '"' and '\'.
const char* Reader::scan_plain(const char* q) const {
  while (end_ - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    // XOR turns a lane that holds the quote into zero; subtracting one from a zero lane then sets
    // its top bit.
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t slash = w ^ (kOnes * '\\');
    // Subtracting 0x20 marks control bytes, and w itself marks bytes from 0x80 up. A borrow can
    // spill into the next lane, but it starts in a lane that is itself special, so the test of the
    // whole word stays right.
    std::uint64_t special = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                            ((slash - kOnes) & ~slash) | w;
    if (special & kHighs) break;
    q += 8;
  }
  while (q < end_) {
    unsigned char c = static_cast<unsigned char>(*q);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++q;
  }
  return q;
}

// Checks the UTF-8 sequence that starts at q (a byte >= 0x80); returns the byte after it.
const char* Reader::check_utf8(const char* q) {
  const utf8::Sequence seq =
      utf8::decode(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
  if (seq.length) return q + seq.length;
  // A sequence cut off by the end of the text counts as an unfinished string, reported at the full
  // length, not as a bad code point.
  if (seq.truncated) {
    p_ = end_;
    fail_here("EOF while parsing a string");
  }
  p_ = q;
  fail_at_byte("invalid unicode code point");
}

void Reader::bad_string_byte(const char* at) {
  p_ = at;
  if (at >= end_) fail_here("EOF while parsing a string");
  fail_at_byte("control character (\\u0000-\\u001F) found while parsing a string");
}

// Expects p_ on the opening quote and leaves it after the closing one. Text without escapes comes
// back as a view into the input; otherwise the view is into scratch_, which the next string with
// an escape overwrites. A caller that needs the text beyond another read must copy it.
std::string_view Reader::parse_string_view() {
  const char* start = ++p_;
  const char* q = scan_plain(start);
  for (;;) {
    if (q >= end_) bad_string_byte(q);
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p_ = q + 1;
      return std::string_view(start, static_cast<std::size_t>(q - start));
    }
    if (c >= 0x80) {
      q = scan_plain(check_utf8(q));
      continue;
    }
    if (c != '\\') bad_string_byte(q);
    break;
  }
  // Escapes: build the text in the scratch buffer.
  scratch_.assign(start, q);
  // The plain prefix is already in scratch_, so the loop resumes at the backslash and appends
  // plain runs and decoded escapes in turn.
  p_ = q;
  for (;;) {
    q = scan_plain(p_);
    scratch_.append(p_, q);
    p_ = q;
    if (p_ >= end_) bad_string_byte(p_);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return scratch_;
    }
    if (c >= 0x80) {
      q = check_utf8(p_);
      scratch_.append(p_, q);
      p_ = q;
      continue;
    }
    if (c != '\\') bad_string_byte(p_);
    ++p_;
    decode_escape(scratch_);
  }
}

// Called with p_ just after the backslash. Bad bytes are consumed before fail_here is called, so
// the reported position includes them.
void Reader::decode_escape(std::string& out) {
  if (p_ >= end_) fail_here("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail_here("invalid escape");
  }
  auto hex4 = [this]() {
    // Fewer than four bytes left: the text ended inside the escape, whatever those bytes are.
    if (end_ - p_ < 4) {
      p_ = end_;
      fail_here("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(*p_++);
      if (h < 0) fail_here("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  };
  std::uint32_t u = hex4();
  // A trailing surrogate on its own names no character.
  if (u >= 0xDC00 && u <= 0xDFFF) fail_here("invalid unicode code point");
  if (u >= 0xD800 && u <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (p_ >= end_) fail_here("EOF while parsing a string");
      if (*p_++ != expected) fail_here("unexpected end of hex escape");
    }
    std::uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, u);
}

// Decodes the string and drops it, so a skipped string still fails on bad escapes, UTF-8 or
// control bytes.
void Reader::skip_string() { (void)parse_string_view(); }

// ---- numbers and idents ----

Number Reader::parse_number() {
  // Integer digits are collected in m as the grammar is checked. A fraction, an exponent or too
  // many digits makes from_chars read the text again from start, sign included.
  const char* start = p_;
  bool neg = false;
  if (*p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ >= end_) fail_here("EOF while parsing a value");
  std::uint64_t m = 0;
  bool is_float = false;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no leading zeros: 01 fails on the 1, while 0, 0.5 and 0e1 go on.
    if (p_ < end_ && is_digit(*p_)) fail_at_byte("invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying, so m never wraps: 18446744073709551615 still fits, but with 6
      // as its last digit the number becomes a double.
      if (m > (UINT64_MAX - d) / 10) is_float = true;  // too large: read as a double
      else m = m * 10 + d;
    }
  } else {
    fail_at_byte("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_) fail_here("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at_byte("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) fail_here("EOF while parsing a value");
    if (!is_digit(*p_)) fail_at_byte("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (!neg) {
      n.kind = Number::Kind::Unsigned;
      n.u = m;
      return n;
    }
    // Negative integers reach down to -2^63. The unsigned subtraction wraps to the right bit
    // pattern, so the lowest value needs no special case; anything lower falls through to a
    // double.
    if (m <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      n.i = static_cast<std::int64_t>(std::uint64_t{0} - m);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  auto [ptr, ec] = std::from_chars(start, p_, n.f);
  // from_chars reports the same error for too large and too small. The first is refused; the
  // second, such as 1e-400, becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(start, p_)) fail_here("number out of range");
    n.f = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p_) {
    fail_here("invalid number");
  }
  return n;
}

// Matches the letters after the first, which the caller has stepped over. The byte that follows is
// not looked at: in truex, the x is left for the next structural read or finish to reject.
void Reader::parse_ident(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ >= end_) fail_here("EOF while parsing a value");
    if (*p_++ != *rest) fail_here("expected ident");
  }
}

// ---- typed reads ----

void Reader::invalid_type(std::string_view expected) {
  // Does not return. The wrong value is read before the message is built, so a malformed scalar
  // reports its own syntax error instead. Scalars are consumed and the position falls after them;
  // for an array or object it stays before the bracket.
  int c = peek_value();
  std::string found;
  switch (c) {
    case -1:
      fail_eof_at_value();
    case '"':
      found = "string " + text::debug_quote(parse_string_view());
      break;
    case 't':
      ++p_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case 'n':
      ++p_;
      parse_ident("ull");
      found = "null";
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        found = describe_number(parse_number());
        break;
      }
      fail_at_byte("expected value");
  }
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m.append(expected);
  fail_here(std::move(m));
}

void Reader::read_string(std::string& out) {
  if (peek_value() == '"') {
    out.assign(parse_string_view());
    return;
  }
  invalid_type("a string");
}

bool Reader::read_bool() {
  int c = peek_value();
  if (c == 't') {
    ++p_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++p_;
    parse_ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

// With max 255, 300 fails as an invalid value and 3.0 as an invalid type, whole or not. An integer
// too big for 64 bits arrives as a double and so fails as a type.
std::uint64_t Reader::read_unsigned(std::string_view expected, std::uint64_t max) {
  int c = peek_value();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expected);
  Number n = parse_number();
  std::string problem;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= max) return n.u;
      problem = "invalid value: ";
      break;
    case Number::Kind::Signed:
      // -0 arrives as Signed with value 0, the one number with a minus sign that is accepted.
      if (n.i == 0) return 0;
      problem = "invalid value: ";
      break;
    case Number::Kind::Float:
      problem = "invalid type: ";
      break;
  }
  problem += describe_number(n);
  problem += ", expected ";
  problem.append(expected);
  fail_here(std::move(problem));
}

// Numbers without a minus sign are compared with max alone, so min must not be above zero. max
// must not be negative, as the cast would turn it into a huge bound.
std::int64_t Reader::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  int c = peek_value();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type(expected);
  Number n = parse_number();
  std::string problem;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
      problem = "invalid value: ";
      break;
    case Number::Kind::Signed:
      if (n.i >= min && n.i <= max) return n.i;
      problem = "invalid value: ";
      break;
    case Number::Kind::Float:
      problem = "invalid type: ";
      break;
  }
  problem += describe_number(n);
  problem += ", expected ";
  problem.append(expected);
  fail_here(std::move(problem));
}

// Integers are accepted too; those beyond 2^53 may be rounded.
double Reader::read_double() {
  int c = peek_value();
  if (c != '-' && !(c >= '0' && c <= '9')) invalid_type("f64");
  Number n = parse_number();
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: break;
  }
  return n.f;
}

bool Reader::read_null_if_present() {
  if (peek_value() != 'n') return false;
  ++p_;
  parse_ident("ull");
  return true;
}

// Accepts a variant as a string or as an object with that single key and a null value: "a" and
// {"a": null} give the same index into texts.
std::size_t Reader::read_enum(std::string_view name, const char* const* texts, std::size_t count) {
  auto find = [&](std::string_view given) {
    for (std::size_t i = 0; i < count; ++i) {
      if (given == texts[i]) return i;
    }
    fail_here(unknown_variant(given, texts, count));
  };
  int c = peek_value();
  if (c == '"') return find(parse_string_view());
  if (c == '{') {
    begin_object();
    bool first = true;
    std::string_view key;
    if (!object_next(first, key)) fail_here("invalid value: map, expected map with a single key");
    // Looked up while key is still valid, since a later string may overwrite the buffer behind it.
    // An unknown name is also reported ahead of a bad value.
    std::size_t index = find(key);
    expect_colon();
    if (!read_null_if_present()) invalid_type("unit");
    if (object_next(first, key)) fail_here("invalid value: map, expected map with a single key");
    return index;
  }
  std::string expected = "enum ";
  expected.append(name);
  invalid_type(expected);
}

UtcTime Reader::read_time() {
  if (peek_value() != '"') invalid_type("a string");
  std::string_view s = parse_string_view();
  if (auto t = parse_rfc3339(s)) return *t;
  fail_here("invalid value: string " + text::debug_quote(s) + ", expected an RFC 3339 timestamp");
}

// Recurses once per nesting level, with the depth bounded by begin_array and begin_object.
// Elements are read in place, so after an error out may hold a partial value.
void Reader::read_free(nlohmann::json& out) {
  int c = peek_value();
  switch (c) {
    case '"':
      out = std::string(parse_string_view());
      return;
    case 't':
      ++p_;
      parse_ident("rue");
      out = true;
      return;
    case 'f':
      ++p_;
      parse_ident("alse");
      out = false;
      return;
    case 'n':
      ++p_;
      parse_ident("ull");
      out = nullptr;
      return;
    case '[': {
      begin_array();
      out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      while (array_next(first)) {
        items.emplace_back();
        read_free(items.back());
      }
      return;
    }
    case '{': {
      begin_object();
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      std::string_view key;
      while (object_next(first, key)) {
        // Copied because a string inside the value may overwrite the buffer that key points into.
        std::string name(key);
        expect_colon();
        read_free(members[std::move(name)]);  // a repeated key keeps its last value
      }
      return;
    }
    case -1:
      fail_eof_at_value();
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number n = parse_number();
    switch (n.kind) {
      // The kind is kept: 1, -1 and 1.0 are stored as unsigned, signed and floating point.
      case Number::Kind::Unsigned: out = n.u; return;
      case Number::Kind::Signed: out = n.i; return;
      case Number::Kind::Float: out = n.f; return;
    }
  }
  fail_at_byte("expected value");
}

// Checks the value in full and stores nothing, so a syntax error inside skipped data still fails
// the read.
void Reader::skip_value() {
  int c = peek_value();
  switch (c) {
    case '"':
      skip_string();
      return;
    case 't':
      ++p_;
      parse_ident("rue");
      return;
    case 'f':
      ++p_;
      parse_ident("alse");
      return;
    case 'n':
      ++p_;
      parse_ident("ull");
      return;
    case '[':
    case '{':
      skip_nested(c);
      return;
    case -1:
      fail_eof_at_value();
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    (void)parse_number();
    return;
  }
  fail_at_byte("expected value");
}

// kind is the bracket that skip_value has peeked but not consumed; the begin call steps over it
// and applies the depth limit here too.
void Reader::skip_nested(int kind) {
  bool first = true;
  if (kind == '[') {
    begin_array();
    while (array_next(first)) skip_value();
  } else {
    begin_object();
    std::string_view key;
    while (object_next(first, key)) {
      expect_colon();
      skip_value();
    }
  }
}

// ---- structure ----

void Reader::begin_object() {
  // The caller must have seen the brace, as it is stepped over unchecked. The matching decrement
  // is in object_next, where the closing brace is consumed.
  if (++depth_ > kMaxDepth) fail_at_byte("recursion limit exceeded");
  ++p_;
}

void Reader::begin_array() {
  // array_next or end_record_array takes this level off again at the closing bracket.
  if (++depth_ > kMaxDepth) fail_at_byte("recursion limit exceeded");
  ++p_;
}

// Set first to true after begin_object. After each true result, call expect_colon and read the
// value before calling again; false means the closing brace has been consumed. A later string may
// overwrite key.
bool Reader::object_next(bool& first, std::string_view& key) {
  int c = peek_value();
  if (first) {
    first = false;
    if (c == '}') {
      ++p_;
      --depth_;
      return false;
    }
  } else if (c == ',') {
    ++p_;
    c = peek_value();
    // Without this check, {"a":1,} would get the vaguer message about keys.
    if (c == '}') fail_at_byte("trailing comma");
  } else if (c == '}') {
    ++p_;
    --depth_;
    return false;
  } else if (c == -1) {
    fail_here("EOF while parsing an object");
  } else {
    fail_at_byte("expected `,` or `}`");
  }
  if (c == '"') {
    key = parse_string_view();
    return true;
  }
  if (c == -1) fail_here("EOF while parsing an object");
  fail_at_byte("key must be a string");
}

void Reader::expect_colon() {
  int c = peek_value();
  if (c == ':') {
    ++p_;
    return;
  }
  if (c == -1) fail_here("EOF while parsing an object");
  fail_at_byte("expected `:`");
}

// Works like object_next, but true leaves the element unread for the caller.
bool Reader::array_next(bool& first) {
  int c = peek_value();
  if (first) {
    first = false;
    if (c == ']') {
      ++p_;
      --depth_;
      return false;
    }
  } else if (c == ',') {
    ++p_;
    // If the text ends after the comma, the result is still true: the element read then fails, and
    // fail_eof_at_value names the list because of that comma.
    if (peek_value() == ']') fail_at_byte("trailing comma");
    return true;
  } else if (c == ']') {
    ++p_;
    --depth_;
    return false;
  } else if (c != -1) {
    fail_at_byte("expected `,` or `]`");
  }
  if (c == -1) fail_here("EOF while parsing a list");
  return true;
}

// Closes an array from which fields elements have been read. With extra elements, text input fails
// at the first of them, while a parsed value reports the total length.
void Reader::end_record_array(std::size_t fields) {
  int c = peek_value();
  if (c == ']') {
    ++p_;
    --depth_;
    return;
  }
  if (c == -1) fail_here("EOF while parsing a list");
  if (fields > 0) {
    if (c != ',') fail_at_byte("expected `,` or `]`");
    ++p_;
    if (peek_value() == ']') fail_at_byte("trailing comma");
  }
  if (mode_ == Mode::Text) fail_at_byte("trailing characters");
  // A parsed value's array: report its whole length.
  std::size_t length = fields;
  // For two fields and [1,2,3,4], length starts at 2, and skipping 3 and 4 brings it to 4.
  for (;;) {
    skip_value();
    ++length;
    if (peek_value() != ',') break;
    ++p_;
  }
  fail_here("invalid length " + std::to_string(length) + ", expected fewer elements in array");
}

// Runs after the outermost value; without it, the text 1 2 would be accepted as 1.
void Reader::finish() {
  skip_ws();
  if (p_ < end_) fail_at_byte("trailing characters");
}

// ---- entry points ----

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

bool run_reader(std::string_view text, Mode mode, void (*fn)(Reader&, void*), void* target,
                std::string& error) {
  // On failure, target may be left partly filled. ReadError is the one exception turned into a
  // false result; others pass through.
  Reader reader(text, mode);
  try {
    fn(reader, target);
    reader.finish();
    return true;
  } catch (ReadError& e) {
    // Here the text was generated for this read, so a position in it would tell the user nothing.
    if (mode == Mode::Value) {
      error = std::move(e.message);
    } else {
      auto [line, column] = line_column(text, e.offset);
      error = std::move(e.message) + " at line " + std::to_string(line) + " column " +
              std::to_string(column);
    }
    return false;
  }
}

bool run_value_reader(const nlohmann::json& value, void (*fn)(Reader&, void*), void* target,
                      std::string& error) {
  // Writing the value out lets the same typed reads serve text and parsed values. The text is
  // destroyed on return, so fn must leave no views of it in target.
  std::string text = write_free_value(value);
  return run_reader(text, Mode::Value, fn, target, error);
}

bool read_free_text(std::string_view text, nlohmann::json& out, std::string& error) {
  return run_reader(
      text, Mode::Text,
      [](Reader& r, void* target) { r.read_free(*static_cast<nlohmann::json*>(target)); }, &out,
      error);
}

std::string array_form_name(std::string_view name, std::size_t fields) {
  std::string s = "struct ";
  s.append(name);
  s += " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
  return s;
}

void fail_missing(Reader& r, std::string_view key) {
  std::string m = "missing field `";
  m.append(key);
  m += "`";
  r.fail_here(std::move(m));
}

void fail_duplicate(Reader& r, std::string_view key) {
  std::string m = "duplicate field `";
  m.append(key);
  m += "`";
  r.fail_here(std::move(m));
}

// index serves as the length found: if the element at zero-based index 1 is absent, the array held
// one.
void fail_short_array(Reader& r, std::size_t index, std::string_view name, std::size_t fields) {
  r.fail_here("invalid length " + std::to_string(index) + ", expected " +
              array_form_name(name, fields));
}

// Expects the colon still unread. The key is copied first, as reading the value may overwrite its
// buffer. The map changes once the value is complete, and a repeated key replaces the earlier
// entry.
void read_extra(Reader& r, std::map<std::string, nlohmann::json>& map, std::string_view key) {
  std::string name(key);
  r.expect_colon();
  nlohmann::json value;
  r.read_free(value);
  map.insert_or_assign(std::move(name), std::move(value));
}

// invalid_type reads the value at p_ to describe it, so call this before consuming any of that
// value.
void record_type_error(Reader& r, std::string_view name) {
  std::string expected = "struct ";
  expected.append(name);
  r.invalid_type(expected);
}

}  // namespace quillfern::json::detail

namespace quillfern::json {

Result<nlohmann::json> parse_value(std::string_view text) {
  nlohmann::json out;
  std::string error;
  // out may be partly filled after a failure, so it is dropped and the error alone is returned.
  if (!detail::read_free_text(text, out, error)) return fail(std::move(error));
  return out;
}

}  // namespace quillfern::json
