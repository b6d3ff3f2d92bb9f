// Thin wrappers over the SQLite C API for the store: a prepared statement with checked binds
// and a reader of one result row by column kind. Included by the store's source only.
#pragma once

#include <fmt/core.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text.h"

namespace quillfern::sql {

// One prepared statement, finalized when it goes. Binding failures are kept and reported by
// the first step, so nothing runs with a value that could not be bound.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, const char* text) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, text, -1, &s, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return fail(sqlite3_errmsg(db));
    }
    return Statement(db, s);
  }
  // A statement the connection keeps for its whole life (`*slot`, prepared on first use): it is
  // reset and its bindings cleared when this goes, never finalized. For statements run many
  // times in a row, whose text SQLite would otherwise parse again each time.
  static Result<Statement> kept(sqlite3* db, sqlite3_stmt** slot, const char* text) {
    if (!*slot && sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, slot, nullptr) != SQLITE_OK) {
      sqlite3_finalize(*slot);
      *slot = nullptr;
      return fail(sqlite3_errmsg(db));
    }
    Statement s(db, *slot);
    s.kept_ = true;
    return s;
  }
  Statement(Statement&& o) noexcept
      : db_(o.db_), s_(std::exchange(o.s_, nullptr)), bind_error_(std::move(o.bind_error_)), kept_(o.kept_) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(s_);
    } else if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  sqlite3_stmt* handle() const { return s_; }

  // Makes the statement ready to run again with new bindings.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    bind_error_.clear();
  }

  void bind_text(int i, std::string_view v) {
    check(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind_opt_text(int i, const std::optional<std::string>& v) {
    if (v) {
      bind_text(i, *v);
    } else {
      check(sqlite3_bind_null(s_, i));
    }
  }
  void bind_int(int i, std::int64_t v) { check(sqlite3_bind_int64(s_, i, v)); }
  void bind_real(int i, double v) { check(sqlite3_bind_double(s_, i, v)); }
  // SQLite integers are signed 64-bit: a larger value cannot be stored.
  void bind_u64(int i, std::uint64_t v, std::string_view field) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (bind_error_.empty()) {
        bind_error_ = fmt::format("{} {} is out of range: the store holds integers up to {}", field, v,
                                  std::numeric_limits<std::int64_t>::max());
      }
      return;
    }
    bind_int(i, static_cast<std::int64_t>(v));
  }
  void bind_opt_u64(int i, const std::optional<std::uint64_t>& v, std::string_view field) {
    if (v) {
      bind_u64(i, *v, field);
    } else {
      check(sqlite3_bind_null(s_, i));
    }
  }

  // True when a row is ready, false at the end.
  Result<bool> step() {
    if (!bind_error_.empty()) return fail(bind_error_);
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
  }
  // Runs a statement that returns no rows.
  Status run() {
    for (;;) {
      auto r = step();
      if (!r) return std::move(r).take_error();
      if (!*r) return {};
    }
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  void check(int rc) {
    if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
  }

  sqlite3* db_;
  sqlite3_stmt* s_;
  std::string bind_error_;
  bool kept_ = false;
};

inline Status run_once(sqlite3* db, const char* text) {
  auto s = Statement::prepare(db, text);
  if (!s) return std::move(s).take_error();
  return s->run();
}

// Most stored text is ASCII: OR the bytes together eight at a time (no branch per word) and
// leave text with a high bit anywhere to the full validator.
inline bool valid_utf8(std::string_view v) {
  const char* p = v.data();
  const std::size_t n = v.size();
  std::uint64_t bits = 0;
  if (n >= 8) {
    std::uint64_t word;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&word, p + i, 8);
      bits |= word;
    }
    // The last eight bytes, overlapping what was read, instead of a byte loop.
    std::memcpy(&word, p + n - 8, 8);
    bits |= word;
  } else {
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
  }
  if ((bits & 0x8080808080808080ull) == 0) return true;
  return text::is_valid_utf8(v);
}

inline const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Reads the columns of the current row by kind. The first read that fails records the row's
// error; reads after it return empty values and leave that error in place.
//
// Each column is fetched once as its value and then read through the sqlite3_value calls: the
// same data as sqlite3_column_type/_text/_bytes, without their per-call statement bookkeeping.
// The values stay valid until the statement steps on; the connection is used by one thread at a
// time, so the thread-safety note on these unprotected values does not apply.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* s) : s_(s) {}

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  // A required text column.
  std::string text(int col) {
    auto v = text_view(col);
    return std::string(v);
  }
  // NULL gives none; any other kind than text fails the row.
  std::optional<std::string> opt_text(int col) {
    auto v = opt_view(col);
    if (!v) return std::nullopt;
    return std::string(*v);
  }
  // The same without a copy: the view lasts until the statement steps on.
  std::string_view text_view(int col) {
    if (failed_) return {};
    sqlite3_value* v = sqlite3_column_value(s_, col);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return type_error(col, v), std::string_view();
    return checked_view(col, v).value_or(std::string_view());
  }
  std::optional<std::string_view> opt_view(int col) {
    if (failed_) return std::nullopt;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_TEXT) return type_error(col, v), std::nullopt;
    return checked_view(col, v);
  }
  // Text when the column holds readable text, else none; never fails the row.
  std::optional<std::string> lenient_text(int col) {
    if (failed_) return std::nullopt;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
    const std::string_view t = view_of(v);
    if (!valid_utf8(t)) return std::nullopt;
    return std::string(t);
  }
  std::uint64_t u64(int col) {
    if (failed_) return 0;
    return u64_of(col, sqlite3_column_value(s_, col));
  }
  std::optional<std::uint64_t> opt_u64(int col) {
    if (failed_) return std::nullopt;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
    return u64_of(col, v);
  }
  std::int32_t i32(int col) {
    if (failed_) return 0;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return type_error(col, v), 0;
    const std::int64_t i = sqlite3_value_int64(v);
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return range_error(col, i), 0;
    }
    return static_cast<std::int32_t>(i);
  }
  // NULL gives none; an integer its value; any other kind fails the row.
  std::optional<std::int64_t> opt_int(int col) {
    if (failed_) return std::nullopt;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return std::nullopt;
    if (type != SQLITE_INTEGER) return type_error(col, v), std::nullopt;
    return sqlite3_value_int64(v);
  }
  // A real; an integer is converted.
  double real(int col) {
    if (failed_) return 0.0;
    sqlite3_value* v = sqlite3_column_value(s_, col);
    const int type = sqlite3_value_type(v);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(col, v), 0.0;
    return sqlite3_value_double(v);
  }

 private:
  static std::string_view view_of(sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    const int n = sqlite3_value_bytes(v);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  }
  std::optional<std::string_view> checked_view(int col, sqlite3_value* v) {
    const std::string_view t = view_of(v);
    if (!valid_utf8(t)) {
      record(fmt::format("Invalid UTF-8 text at index: {}, name: {}", col, name(col)));
      return std::nullopt;
    }
    return t;
  }
  std::uint64_t u64_of(int col, sqlite3_value* v) {
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return type_error(col, v), 0;
    const std::int64_t i = sqlite3_value_int64(v);
    if (i < 0) return range_error(col, i), 0;
    return static_cast<std::uint64_t>(i);
  }
  void type_error(int col, sqlite3_value* v) {
    record(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_value_type(v)), col,
                       name(col)));
  }
  void range_error(int col, std::int64_t v) {
    record(fmt::format("Integer {} out of range at index: {}, name: {}", v, col, name(col)));
  }
  const char* name(int col) {
    const char* n = sqlite3_column_name(s_, col);
    return n ? n : "?";
  }
  void record(std::string message) {
    failed_ = true;
    error_ = std::move(message);
  }

  sqlite3_stmt* s_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace quillfern::sql
