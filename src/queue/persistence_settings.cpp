// The settings row and its protected access token, secrets at rest, and the project cache.
#include "queue/persistence.h"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "events.h"
#include "platform/data_protection.h"
#include "queue/persistence_internal.h"
#include "queue/sql_statement.h"
#include "settings.h"

namespace quillfern {
namespace {

// Marks an api_key stored in its protected form.
constexpr std::string_view kProtectedPrefix = "dpapi:";

}  // namespace

// ---- Secrets at rest: api_key, and the share token of a shared download. ----

namespace store_detail {

Result<std::string> protect_secret(const std::string& value, std::string_view what) {
  if (value.empty()) return std::string();
  auto protected_bytes = platform::protect_for_user(value);
  if (!protected_bytes) return fail(fmt::format("Failed to protect {}: {}", what, protected_bytes.error()));
  return std::string(kProtectedPrefix) + base64::encode(*protected_bytes);
}

// A value that does not unprotect (a file from another account or machine) reads as no token:
// the user is signed out, everything else still loads. A plain value is taken as it is.
std::string unprotect_secret(const std::string& stored) {
  if (stored.compare(0, kProtectedPrefix.size(), kProtectedPrefix) != 0) return stored;
  auto raw = base64::decode(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!raw) return {};
  auto plain = platform::unprotect_for_user(*raw);
  if (!plain || !text::is_valid_utf8(*plain)) return {};
  return std::move(plain).value();
}

}  // namespace store_detail

namespace {

using store_detail::kTarget;
using store_detail::list_rows;
using store_detail::protect_secret;
using store_detail::unprotect_secret;

Result<std::string> protect_api_key(const std::string& token) { return protect_secret(token, "the access token"); }

constexpr const char* kLoadSettings = "SELECT value FROM settings WHERE key = 'app_settings'";
constexpr const char* kSaveSettings = "INSERT OR REPLACE INTO settings (key, value) VALUES ('app_settings', ?1)";

constexpr const char* kClearCache = "DELETE FROM project_cache";
constexpr const char* kCacheProject =
    "INSERT INTO project_cache (id, name, role, can_edit, cached_at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kListCache =
    "SELECT id, name, role, can_edit, cached_at FROM project_cache ORDER BY name ASC";

Result<CachedProject> read_project_row(sqlite3_stmt* stmt) {
  sql::RowReader r(stmt);
  CachedProject p;
  p.id = r.text(0);
  p.name = r.text(1);
  p.role = r.opt_text(2);
  p.can_edit = r.i32(3) != 0;
  if (r.failed()) return fail(r.error());
  return p;
}

}  // namespace

// ---- Settings. ----

Result<AppSettings> Database::load_settings() {
  auto stmt = sql::Statement::prepare(db_, kLoadSettings);
  if (!stmt) return std::move(stmt).take_error();
  auto step = stmt->step();
  // A read that failed (a locked or damaged file) says nothing about what is stored: the
  // defaults in its place would be saved over the user's row by the next write.
  if (!step) return std::move(step).take_error();
  if (!*step || sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) return AppSettings::defaults();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
  std::string value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 0)));
  if (!text::is_valid_utf8(value)) return AppSettings::defaults();
  auto settings = AppSettings::deserialize(value);
  if (!settings) return std::move(settings).take_error();
  settings->api_key = unprotect_secret(settings->api_key);
  return settings;
}

Status Database::save_settings(const AppSettings& settings) {
  AppSettings stored = settings;
  auto key = protect_api_key(settings.api_key);
  if (!key) return std::move(key).take_error();
  stored.api_key = std::move(key).value();
  auto text = stored.serialize();
  if (!text) return std::move(text).take_error();
  auto stmt = sql::Statement::prepare(db_, kSaveSettings);
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind_text(1, *text);
  return stmt->run();
}

// ---- Project cache. ----

Status Database::cache_projects(const std::vector<CachedProject>& projects) {
  // All or nothing, in one commit: a failing project (a repeated id) leaves the old cache as
  // it was, and the list costs one sync instead of one per project.
  if (auto s = sql::run_once(db_, "BEGIN IMMEDIATE"); !s) return s;
  const auto rollback = [this](Status failed) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
  };
  if (auto s = sql::run_once(db_, kClearCache); !s) return rollback(std::move(s));
  auto stmt = sql::Statement::prepare(db_, kCacheProject);
  if (!stmt) return rollback(std::move(stmt).take_error());
  for (const auto& p : projects) {
    stmt->reset();
    stmt->bind_text(1, p.id);
    stmt->bind_text(2, p.name);
    stmt->bind_opt_text(3, p.role);
    stmt->bind_int(4, p.can_edit ? 1 : 0);
    stmt->bind_text(5, to_rfc3339_store(utc_now()));
    if (auto s = stmt->run(); !s) return rollback(std::move(s));
  }
  if (auto s = sql::run_once(db_, "COMMIT"); !s) return rollback(std::move(s));
  log::info(kTarget, "Cached {} projects for offline access", projects.size());
  return {};
}

Result<std::vector<CachedProject>> Database::get_cached_projects() {
  return list_rows<CachedProject>(db_, kListCache, read_project_row);
}

Status Database::clear_project_cache() {
  if (auto s = sql::run_once(db_, kClearCache); !s) return s;
  log::info(kTarget, "Cleared project cache");
  return {};
}

}  // namespace quillfern
