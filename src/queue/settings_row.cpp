/*
 * Separates three cases when the settings row is read: no row gives the defaults at once, text
 * that does not parse is copied to another key first, and a store error leads to another try. The
 * raw text is checked before Database::load_settings is called, because that method answers
 * invalid UTF-8 with the defaults and no error. Text that passes is then read again through it,
 * which also unprotects the access token.
 */
#include "queue/settings_row.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "queue/sql_statement.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib";

constexpr const char* kReadRow = "SELECT value FROM settings WHERE key = 'app_settings'";
// The value is compared, not the key, so ten starts on the same broken row keep one copy.
constexpr const char* kKeepAside =
    "INSERT INTO settings (key, value) SELECT ?1, ?2 "
    "WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key LIKE 'app_settings_unreadable_%' AND value = ?2)";

}  // namespace

Result<std::optional<std::string>> stored_settings_text(Database& db) {
  auto stmt = sql::Statement::prepare(db.connection(), kReadRow);
  if (!stmt) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row || sqlite3_column_type(stmt->handle(), 0) == SQLITE_NULL) return std::optional<std::string>{};
  // SQLite gives a null pointer for a zero-length blob, so an empty value becomes an empty string,
  // distinct from no row.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt->handle(), 0));
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0)));
  return std::optional<std::string>(std::move(text));
}

Status keep_settings_aside(Database& db, std::string_view text) {
  auto stmt = sql::Statement::prepare(db.connection(), kKeepAside);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, "app_settings_unreadable_" + to_rfc3339_store(utc_now()));
  stmt->bind_text(2, text);
  return stmt->run();
}

AppSettings load_startup_settings(Database& db, int attempts, std::chrono::milliseconds pause, Clock& clock) {
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Pauses fall only between tries: the default 5 attempts sleep at most 4 times, 800 ms in all.
    if (attempt > 1) clock.sleep_for(pause);
    auto text = stored_settings_text(db);
    if (!text) {
      last_error = text.error();
      continue;
    }
    if (!*text) return AppSettings::defaults();

    std::string problem;
    if (!text::is_valid_utf8(**text)) {
      problem = "the stored text is not valid UTF-8";
    } else if (auto read = AppSettings::deserialize(**text); !read) {
      problem = read.error();
    }
    // Not retried, since the text was read in full and its content is the problem. A failed copy
    // is only logged, and the start goes on with the defaults.
    if (!problem.empty()) {
      log::error(kTarget, "Stored settings do not read, using the defaults: {}", problem);
      if (Status kept = keep_settings_aside(db, **text); !kept) {
        log::error(kTarget, "Failed to keep the unreadable settings aside: {}", kept.error());
      } else {
        log::info(kTarget, "The unreadable settings are kept under app_settings_unreadable_*");
      }
      return AppSettings::defaults();
    }

    // A failure here uses up an attempt like a failed read above.
    auto loaded = db.load_settings();
    if (loaded) return std::move(loaded).value();
    last_error = loaded.error();
  }
  log::error(kTarget, "Failed to load settings, using the defaults: {}", last_error);
  return AppSettings::defaults();
}

}  // namespace quillfern
