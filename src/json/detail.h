// The byte-level reader and writer behind json.h. Records are read straight from the text into
// their members (no intermediate document), so the hot paths here are inline. Failures inside
// the reader and the writer are thrown as the exceptions below and turned into Result texts at
// the entry points of json.h; they never leave the module.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/time.h"

namespace quillfern::json::detail {

// A reader failure: the message and the byte offset that the position is computed from.
struct ReadError {
  std::string message;
  std::size_t offset;
};

// A writer failure (a path that is not UTF-8).
struct WriteError {
  std::string message;
};

// Text: errors carry positions, a record array with surplus elements is "trailing characters".
// Value: the text was written by us from a parsed value (command arguments); errors carry no
// position and surplus elements are reported with the array's length.
enum class Mode : std::uint8_t { Text, Value };

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  Reader(std::string_view text, Mode mode)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  Mode mode() const { return mode_; }

  void skip_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++p_;
    }
  }
  // The next byte (0-255) without skipping anything, or -1 at the end of the text.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  int peek_value() {
    skip_ws();
    return peek();
  }

  // Errors. "At the byte" counts the offending byte (or stands at the end when there is none);
  // "here" is where the reader stopped.
  [[noreturn]] void fail_at_byte(std::string message) const;
  [[noreturn]] void fail_here(std::string message) const;
  // The text ended where a value should start. Right after the ":" of a member or the "," of a
  // list the value belongs to that object or list and the message names it; at the top level,
  // or where the value is to be a record (which may take either form), it is "a value".
  [[noreturn]] void fail_eof_at_value(bool record = false) const;
  // Names the value that comes next ("null", "integer `5`", "sequence", ...) in
  // "invalid type: {}, expected {}". Scalars are consumed first; arrays and objects are not.
  [[noreturn]] void invalid_type(std::string_view expected);

  // Typed scalar reads; a value of another kind is a type error naming `expected`.
  void read_string(std::string& out);
  bool read_bool();
  std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
  std::int64_t read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  double read_double();
  // Reads null (true) or leaves any other value in place (false).
  bool read_null_if_present();
  // The index of the variant named by a string or a one-key object whose value is null.
  std::size_t read_enum(std::string_view name, const char* const* texts, std::size_t count);
  UtcTime read_time();
  void read_free(nlohmann::json& out);
  void skip_value();

  // Structure. begin_* consume the bracket (checking the depth); *_next move to the next
  // element or key and return false once the closing bracket is consumed.
  void begin_object();
  void begin_array();
  bool object_next(bool& first, std::string_view& key);
  void expect_colon();
  bool array_next(bool& first);
  // After a record's last field in array form: the closing bracket, or the surplus error.
  void end_record_array(std::size_t fields);

  // Only whitespace may follow the top-level value.
  void finish();

 private:
  // Parses the string whose opening quote is next; the view points into the text when the
  // string has no escapes, else into scratch_ (valid until the next string is read).
  std::string_view parse_string_view();
  void skip_string();
  Number parse_number();
  void parse_ident(const char* rest);  // the bytes after the first one, which is consumed
  [[noreturn]] void bad_string_byte(const char* at);
  const char* scan_plain(const char* q) const;
  const char* check_utf8(const char* q);
  void decode_escape(std::string& out);
  void skip_nested(int kind);

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  int depth_ = 0;
  std::string scratch_;
};

class Writer {
 public:
  std::string out;

  void raw(char c) { out.push_back(c); }
  void raw(std::string_view s) { out.append(s); }
  void key(std::string_view k) {
    out.push_back('"');
    out.append(k);
    out.append("\":", 2);
  }
  void null() { out.append("null", 4); }
  void boolean(bool v) {
    if (v) out.append("true", 4);
    else out.append("false", 5);
  }
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void path(const std::filesystem::path& p);
  void time(UtcTime t);
  void free(const nlohmann::json& v);
};

// Runs fn(reader, target) over the text in the given mode and checks what follows the value.
// On failure fills error with the message ("... at line L column C" in text mode).
bool run_reader(std::string_view text, Mode mode, void (*fn)(Reader&, void*), void* target,
                std::string& error);
// Runs fn(writer, source); on failure fills error.
bool run_writer(std::string& out, void (*fn)(Writer&, const void*), const void* source,
                std::string& error);

// Lays out a float as the writer does (shortest round-trip digits: 50.0, 0.000032, 1e16).
std::string format_double(double v);
// "line L column C" of a byte offset (exposed for tests).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

std::string write_free_value(const nlohmann::json& v);
bool read_free_text(std::string_view text, nlohmann::json& out, std::string& error);
// Writes the parsed value and reads it back in value mode (command arguments).
bool run_value_reader(const nlohmann::json& value, void (*fn)(Reader&, void*), void* target,
                      std::string& error);

}  // namespace quillfern::json::detail
