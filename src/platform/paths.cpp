/*
 * Picks per-user folders from environment variables, then the home folder, then the current one;
 * only ensure_private_dir() changes anything on disk.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/text.h"

namespace quillfern::platform {
namespace {

// An empty value counts as unset, so HOME="" moves on to the next choice.
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// Empty when neither HOME nor the password database gives a folder; callers test for that, as
// joining ".cache" to it would yield a relative path.
std::filesystem::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path data_home() {
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) return xdg;
  auto home = home_dir();
  return home.empty() ? std::filesystem::path(".") : home / ".local" / "share";
}

}  // namespace

std::filesystem::path app_data_dir() { return data_home() / "com.quillfern.proxy"; }

std::filesystem::path token_dir() { return data_home() / "quillfern-proxy-client"; }

// The cache folder ends up in the settings record, whose JSON form needs valid UTF-8: a base
// that is not is skipped like an unset one.
std::filesystem::path cache_base_dir() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && text::is_valid_utf8(local)) return local;
  if (const char* xdg = non_empty_env("XDG_CACHE_HOME"); xdg && text::is_valid_utf8(xdg)) return xdg;
  auto home = home_dir();
  if (home.empty() || !text::is_valid_utf8(home.native())) return ".";
  return home / ".cache";
}

bool ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The return value is no test: it is also false when the folder already exists.
  if (ec) return false;
  // Needed for new folders too, whose mode depends on the umask; parents keep theirs.
  return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace quillfern::platform
