/*
 * Keeps two notes beside the token file, one for the service that issued the stored refresh token
 * and one for its owner, and compares service addresses in a normalised form. Writing is best
 * effort: a failure is logged, not returned, and write_issuer and write_owner then remove the note
 * so that an older one cannot describe the new token. A replacement is bracketed by
 * write_issuer_pending and write_issuer.
 */
#include "auth/token_notes.h"

#include <filesystem>

#include "auth/token_folder.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/result.h"
#include "base/text.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Changes A to Z only, whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address as one service has it: scheme and host in lower case, the scheme's default port
// dropped, no trailing "/". Anything that is not "scheme://authority..." stays as it is.
std::string service_address(std::string_view url) {
  // Traced: scheme HTTPS, host ABC, port 443 and path "/V1/" become https, abc, no port and "/V1".
  // The path keeps its case, since paths may differ by case alone.
  const std::string u = without_trailing_slashes(url);
  const auto sep = u.find("://");
  if (sep == std::string::npos) return u;
  const std::string scheme = ascii_lower(u.substr(0, sep));
  const auto start = sep + 3;
  auto end = u.find_first_of("/?#", start);
  if (end == std::string::npos) end = u.size();
  const std::string authority = u.substr(start, end - start);
  // The last "@" ends the user part, which keeps its case because names and passwords are
  // case-sensitive.
  const auto at = authority.rfind('@');
  const std::string user = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string port;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // In "[::1]" the last colon (index 2) lies before the bracket (index 4) and belongs to the host;
  // in "[::1]:8080" the colon at 5 starts a port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // The port must match its own scheme: http with 443 keeps it. A bare trailing colon leaves an
  // empty port, which is dropped as well.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + user + ascii_lower(host) + (port.empty() ? "" : ":" + port) + u.substr(end);
}

std::optional<std::filesystem::path> note_path(std::string_view suffix) {
  const auto file = refresh_token_file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / (std::string(detail::kTokenFileName) + std::string(suffix));
}

std::optional<std::filesystem::path> issuer_path() { return note_path(".endpoint"); }
std::optional<std::filesystem::path> owner_path() { return note_path(".owner"); }

void remove_note(const std::optional<std::filesystem::path>& path) {
  if (path) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

}  // namespace

bool same_service_address(std::string_view a, std::string_view b) { return service_address(a) == service_address(b); }

namespace detail {

Issuer read_issuer() {
  const auto path = issuer_path();
  if (!path) return {};
  const auto read = files::read_small_file(*path, 64 * 1024);
  if (!read || !*read || !text::is_valid_utf8(**read)) return {};
  // An empty note is a state of its own, Pending, while a missing or unreadable one gives the
  // default Issuer.
  if ((*read)->empty()) return {IssuerNote::Pending, {}};
  return {IssuerNote::Noted, **read};
}

void forget_issuer() { remove_note(issuer_path()); }

void write_issuer_pending() {
  const auto path = issuer_path();
  if (!path) return;
  // If the process stops before write_issuer runs, the empty note leaves the issuer open instead
  // of naming the previous service.
  if (const Status written = write_token_file(*path, ""); !written)
    log::warn(kTarget, "Failed to note that the refresh token is being replaced: {}", written.error());
}

void write_issuer(std::string_view base_url) {
  const auto path = issuer_path();
  const std::string issuer = without_trailing_slashes(base_url);
  // A missing folder becomes a failed Status too, so both failures share the handling below.
  Status written = path ? write_token_file(*path, issuer) : Status(fail("Could not determine data directory"));
  if (!written) {
    log::warn(kTarget, "Failed to note which service issued the refresh token: {}", written.error());
    // An older note would name another service: unknown is better than wrong.
    forget_issuer();
  }
}

std::optional<std::string> read_owner() {
  const auto path = owner_path();
  if (!path) return std::nullopt;
  const auto read = files::read_small_file(*path, 64 * 1024);
  if (!read || !*read || (*read)->empty() || !text::is_valid_utf8(**read)) return std::nullopt;
  return **read;
}

void forget_owner() { remove_note(owner_path()); }

void write_owner(const std::optional<std::string>& owner) {
  const auto path = owner_path();
  if (!path) return;
  // Without a known owner the old note has to go, or the new token would be taken for the previous
  // user's.
  if (!owner || owner->empty()) {
    forget_owner();
    return;
  }
  if (const Status written = write_token_file(*path, *owner); !written) {
    log::warn(kTarget, "Failed to note whose refresh token is stored: {}", written.error());
    forget_owner();
  }
}

}  // namespace detail
}  // namespace quillfern::auth
