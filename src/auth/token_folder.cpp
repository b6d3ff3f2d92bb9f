/*
 * Reads and writes the protected token file and, beside it, an empty marker whose mere existence
 * says that the keyring lags behind. Both paths come from refresh_token_file_path, so without a
 * usable folder reads find nothing, writes fail and the marker counts as absent. No lock is taken
 * here.
 */
#include "auth/token_folder.h"

#include "auth/token_store.h"
#include "base/private_file.h"
#include "base/text.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace quillfern::auth {

std::optional<std::filesystem::path> refresh_token_file_path() {
  const auto dir = platform::token_dir();
  // A relative folder would follow the working directory, and a token stored in one run could be
  // missed in the next.
  if (dir.empty() || dir.is_relative()) return std::nullopt;
  return dir / detail::kTokenFileName;
}

namespace detail {
namespace {

// Far above any token the service hands out; a bigger file is not ours.
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

std::optional<std::filesystem::path> outdated_marker_path() {
  const auto file = refresh_token_file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / (std::string(kTokenFileName) + ".keyring-outdated");
}

}  // namespace

// The file's folder is the user's alone (0700); the file itself is written 0600.
Status write_token_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path();
  if (!platform::ensure_private_dir(dir)) return fail("Failed to create folder " + dir.string());
  return files::write_private_file(path, bytes);
}

std::optional<std::string> token_from_file() {
  const auto path = refresh_token_file_path();
  if (!path) return std::nullopt;
  const auto read = files::read_small_file(*path, kMaxTokenFileBytes);
  // The outer value is the outcome of the read, the inner one the content; both must be present
  // before the double dereference.
  if (!read || !*read) return std::nullopt;
  const std::string& content = **read;
  // A file written before protection was used holds the plain token; it is still read.
  auto opened = platform::unprotect_for_user(content);
  const std::string plain = opened ? std::move(opened).value() : content;
  if (!text::is_valid_utf8(plain)) return std::nullopt;
  std::string token = text::trim(plain);
  if (token.empty()) return std::nullopt;
  return token;
}

Status write_token_to_file(std::string_view token) {
  const auto path = refresh_token_file_path();
  if (!path) return fail("Could not determine data directory");
  // Protection comes before any write, so when it fails the existing file stays as it was.
  auto protected_bytes = platform::protect_for_user(token);
  if (!protected_bytes) return fail("Failed to protect the refresh token: " + protected_bytes.error());
  return write_token_file(*path, *protected_bytes);
}

bool keyring_marked_outdated() {
  const auto marker = outdated_marker_path();
  std::error_code ec;
  // With the error code a failed lookup does not throw; it reads as no marker.
  return marker && std::filesystem::exists(*marker, ec);
}

Status mark_keyring_outdated() {
  const auto marker = outdated_marker_path();
  if (!marker) return fail("Could not determine data directory");
  std::error_code ec;
  // An existing marker is left alone, so marking twice succeeds even when the folder can no longer
  // be written.
  if (std::filesystem::is_regular_file(*marker, ec)) return {};
  return write_token_file(*marker, "");
}

void clear_keyring_outdated() {
  if (const auto marker = outdated_marker_path()) {
    std::error_code ec;
    // Removing an absent marker is no error. If the removal fails, the marker stays and the
    // keyring remains marked as outdated.
    std::filesystem::remove(*marker, ec);
  }
}

}  // namespace detail
}  // namespace quillfern::auth
