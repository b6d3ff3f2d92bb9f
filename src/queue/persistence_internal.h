// What the store's source files share: the log target, value conversions for binding and
// reading, the protection of secrets at rest, and the row-listing loop. Included by the store's
// source only (persistence_*.cpp).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "base/time.h"
#include "json/json.h"
#include "queue/persistence.h"
#include "queue/sql_statement.h"

namespace quillfern::store_detail {

inline constexpr std::string_view kTarget = "quillfern_proxy_client_lib::queue::persistence";

inline std::string lossy_path(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

inline std::optional<std::string> lossy_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  return lossy_path(*p);
}

// SQLite turns a NaN into NULL, which the NOT NULL progress columns refuse: the whole status
// write would be lost. A progress that is not a number is kept as 0.
inline double storable_progress(double p) { return std::isfinite(p) ? p : 0.0; }

// A stored timestamp that does not read becomes the time of reading (persistence_jobs.cpp, beside
// the quick reader the job listing uses).
UtcTime read_time_or_now(std::string_view text);

// A stored word as written by this store reads without the full lower-casing of the parsers;
// any other text goes through them.
template <class E>
E read_word(std::string_view word, E (*parse)(std::string_view)) {
  static constexpr auto words = [] {
    constexpr auto& texts = json::DescribeEnum<E>::texts;
    std::array<std::string_view, texts.size()> out{};
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = texts[i];
    return out;
  }();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word.size() == words[i].size() && std::memcmp(word.data(), words[i].data(), word.size()) == 0) {
      return static_cast<E>(i);
    }
  }
  return parse(word);
}

// Secrets at rest, the access token and the share token of a shared download; each is
// explained where it is defined, in persistence_settings.cpp.
Result<std::string> protect_secret(const std::string& value, std::string_view what);
std::string unprotect_secret(const std::string& stored);

// Steps a listing statement to its end, reading each row; the first failure ends it.
template <class T, class ReadRow>
Result<std::vector<T>> list_rows(sqlite3* db, const char* sql, ReadRow read_row) {
  auto stmt = sql::Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  std::vector<T> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::move(step).take_error();
    if (!*step) break;
    auto row = read_row(stmt->handle());
    if (!row) return std::move(row).take_error();
    rows.push_back(std::move(row).value());
  }
  return rows;
}

}  // namespace quillfern::store_detail

namespace quillfern {

// The store otherwise runs with synchronous=NORMAL (the log is synced at checkpoints only). A
// commit under FULL syncs the log before it returns, and with it every earlier commit in it, so a
// durable write also makes the ordinary ones before it durable.
template <class Write>
Status Database::synced(Write&& write) {
  sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  Status written = write();
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return written;
}

}  // namespace quillfern
