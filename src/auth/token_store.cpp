// The stored refresh token: its places, their states, and what every call does in each.
//
// Places, all in the token folder (0700; files 0600, written through a temporary file and a
// rename):
//   F  ".refresh_token": the token, protected for the user (a plain token written before
//      protection was used is still read). Holds no token when missing, unreadable, over 1 MiB,
//      not UTF-8, or blank after trimming.
//   K  the keyring entry (service "quillfern-proxy-client", account "refresh_token"), when the
//      keyring answers. Holds no token when missing, empty or unreadable.
//   M  ".refresh_token.keyring-outdated": present when K missed a store or a sign-out. Absent,
//      K holds what F holds (or newer, when F could not be written) and reading prefers it;
//      present, K is never read until a read repairs it.
//   E  ".refresh_token.endpoint": the base URL (no trailing "/") of the service that issued the
//      token. Absent (a store from before issuers were noted): the token goes to any address.
//
//  state              | read                          | store(token)                  | delete
//  -------------------+-------------------------------+-------------------------------+-------------------
//  keyring answers,   | K when it holds a token,      | F := token (failed: F         | F removed;
//  M absent           | else F. No repair.            | removed: its older token is   | K removed;
//                     |                               | spent); K := token (failed: K | M removed (K not
//                     |                               | removed); M removed (K        | removed: M
//                     |                               | neither set nor removed:      | written)
//                     |                               | M written)                    |
//  keyring answers,   | F. Repair: K := what F holds  | as above                      | as above
//  M present          | (K removed when F holds none);|                               |
//                     | M removed once that worked,   |                               |
//                     | kept (with a warning) if not  |                               |
//  keyring does not   | F. No repair; M stays.        | F := token (failed: F         | F removed;
//  answer             |                               | removed); K untouched;        | K untouched;
//                     |                               | M written                     | M written
//
// Beside the table:
// - Every call that reads or changes a place holds Session::StoreHold. A store made inside a renewal exchange whose session
//   has ended (auth/session.h) writes nothing, in either form.
// - store(token, issuer), a sign-in, first writes E := issuer (failed: E removed, since unknown
//   is better than wrong); store(token), a rotation, leaves E as it is. delete removes E first.
// - get_refresh_token_for(base): E present and not base (trailing "/" aside) gives none with a
//   warning and reads nothing, so makes no repair; otherwise it is a read.
// - note_refresh_token_issuer_if_unknown(base): E absent and a read finding a token: E := base.
// - When the user's data folder is unknown there is no F, E or M: a store keeps the token in K
//   alone (when the keyring answers) and a read finds only K.
// - No call fails: each failure is logged. delete answers false when F could not be removed or
//   M could not be written; a store whose M could not be written only warns.

#include "auth/token_store.h"

#include "auth/credential_backend.h"

#include <mutex>

#include "auth/session.h"

#include "base/log.h"
#include "base/private_file.h"
#include "base/result.h"
#include "base/text.h"
#include "platform/credential_store.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";
constexpr const char* kFileName = ".refresh_token";

// Far above any token the service hands out; a bigger file is not ours.
constexpr std::size_t kMaxTokenFileBytes = 1 << 20;

// The file's folder is the user's alone (0700); the file itself is written 0600.
Status write_token_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path();
  if (!platform::ensure_private_dir(dir)) return fail("Failed to create folder " + dir.string());
  return files::write_private_file(path, bytes);
}

// The keyring entry is only trusted while it holds what the file holds. Whenever it could not be
// brought to that state (the keyring did not answer at a store or a sign-out, or refused it),
// this marker beside the file says so: reading then takes the file alone, and the next read
// that finds the keyring answering writes the file's state into it (or removes the entry) and
// drops the marker. Without it a token stored, or a sign-out made, while the keyring was away
// would be undone by the older entry as soon as the keyring answered again.
std::optional<std::filesystem::path> outdated_marker_path() {
  const auto file = refresh_token_file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / (std::string(kFileName) + ".keyring-outdated");
}

bool keyring_marked_outdated() {
  const auto marker = outdated_marker_path();
  std::error_code ec;
  return marker && std::filesystem::exists(*marker, ec);
}

Status mark_keyring_outdated() {
  const auto marker = outdated_marker_path();
  if (!marker) return fail("Could not determine data directory");
  return write_token_file(*marker, "");
}

void clear_keyring_outdated() {
  if (const auto marker = outdated_marker_path()) {
    std::error_code ec;
    std::filesystem::remove(*marker, ec);
  }
}

// The service base URL that issued the stored refresh token, beside it in a file of its own so
// that the token file keeps its format. A store written before this was kept has none.
std::optional<std::filesystem::path> issuer_path() {
  const auto file = refresh_token_file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / (std::string(kFileName) + ".endpoint");
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<std::string> read_issuer() {
  const auto path = issuer_path();
  if (!path) return std::nullopt;
  const auto read = files::read_small_file(*path, 64 * 1024);
  if (!read || !*read || (*read)->empty() || !text::is_valid_utf8(**read)) return std::nullopt;
  return **read;
}

void forget_issuer() {
  if (const auto path = issuer_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

void write_issuer(std::string_view base_url) {
  const auto path = issuer_path();
  const std::string issuer = without_trailing_slashes(base_url);
  Status written = path ? write_token_file(*path, issuer) : Status(fail("Could not determine data directory"));
  if (!written) {
    log::warn(kTarget, "Failed to note which service issued the refresh token: {}", written.error());
    // An older note would name another service: unknown is better than wrong.
    forget_issuer();
  }
}

std::optional<std::string> token_from_file() {
  const auto path = refresh_token_file_path();
  if (!path) return std::nullopt;
  const auto read = files::read_small_file(*path, kMaxTokenFileBytes);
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

struct BackendSlot {
  std::mutex mutex;
  std::optional<detail::CredentialBackend> replaced;
};

BackendSlot& backend_slot() {
  static BackendSlot slot;
  return slot;
}

const detail::CredentialBackend& system_backend() {
  static const detail::CredentialBackend backend{
      [] { return platform::credential_store_available(); },
      [](std::string_view s, std::string_view a) { return platform::credential_get(s, a); },
      [](std::string_view s, std::string_view a, std::string_view v) { return platform::credential_set(s, a, v); },
      [](std::string_view s, std::string_view a) { return platform::credential_delete(s, a); }};
  return backend;
}

}  // namespace

namespace detail {

CredentialBackend credential_backend() {
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  return slot.replaced ? *slot.replaced : system_backend();
}

void set_credential_backend(std::optional<CredentialBackend> backend) {
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  slot.replaced = std::move(backend);
}

}  // namespace detail

std::optional<std::filesystem::path> refresh_token_file_path() {
  const auto dir = platform::token_dir();
  if (dir.empty() || dir.is_relative()) return std::nullopt;
  return dir / kFileName;
}

namespace {

// Writes the file's state into the keyring entry that the marker says is outdated.
void bring_keyring_up_to_date(const detail::CredentialBackend& keyring, const std::optional<std::string>& token) {
  const Status updated = token ? keyring.set(kKeyringService, kKeyringAccount, *token)
                               : keyring.remove(kKeyringService, kKeyringAccount);
  if (updated) {
    clear_keyring_outdated();
  } else {
    log::warn(kTarget, "Failed to bring the keyring's refresh token up to date: {}", updated.error());
  }
}

}  // namespace

std::optional<std::string> get_refresh_token() {
  const Session::StoreHold hold;
  const auto& keyring = detail::credential_backend();
  const bool outdated = keyring_marked_outdated();
  const bool answers = keyring.available();
  if (answers && !outdated) {
    auto stored = keyring.get(kKeyringService, kKeyringAccount);
    // An empty entry is no token: the file may hold a usable one.
    if (stored && stored->has_value() && !(*stored)->empty()) {
      log::debug(kTarget, "Retrieved refresh token from keyring");
      return **stored;
    }
  }
  auto token = token_from_file();
  if (answers && outdated) bring_keyring_up_to_date(keyring, token);
  if (token) {
    log::info(kTarget, "Retrieved refresh token from file fallback");
    log::info(kTarget, "Retrieved refresh token from file fallback (keyring unavailable)");
    return token;
  }
  log::warn(kTarget, "No refresh token found in keyring or file fallback");
  return std::nullopt;
}

bool has_stored_refresh_token() {
  const bool stored = get_refresh_token().has_value();
  log::info(kTarget, "Refresh token stored: {}", stored ? "true" : "false");
  return stored;
}

std::optional<std::string> refresh_token_issuer() {
  const Session::StoreHold hold;
  return read_issuer();
}

std::optional<std::string> get_refresh_token_for(std::string_view base_url) {
  const Session::StoreHold hold;
  const auto issuer = read_issuer();
  if (issuer && *issuer != without_trailing_slashes(base_url)) {
    log::warn(kTarget, "The stored refresh token was issued by another service address; not sending it");
    return std::nullopt;
  }
  return get_refresh_token();
}

void note_refresh_token_issuer_if_unknown(std::string_view base_url) {
  const Session::StoreHold hold;
  if (read_issuer()) return;
  if (!get_refresh_token()) return;
  write_issuer(base_url);
}

void store_refresh_token(std::string_view token, std::string_view issuer) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  write_issuer(issuer);
  store_refresh_token(token);
}

void store_refresh_token(std::string_view token) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  log::info(kTarget, "Attempting to store refresh token (length: {} chars)", token.size());

  const auto path = refresh_token_file_path();
  Status written = fail("Could not determine data directory");
  if (path) {
    auto protected_bytes = platform::protect_for_user(token);
    written = protected_bytes ? write_token_file(*path, *protected_bytes)
                              : Status(fail("Failed to protect the refresh token: " + protected_bytes.error()));
  }
  if (written) {
    log::info(kTarget, "Refresh token stored to file fallback: {}", path->string());
  } else {
    log::warn(kTarget, "Failed to store refresh token to file fallback: {}", written.error());
    // The file still holds an older token, spent once this one is in use: it goes.
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }

  const auto& keyring = detail::credential_backend();
  Status current = fail("the keyring does not answer");
  if (keyring.available()) {
    current = keyring.set(kKeyringService, kKeyringAccount, token);
    if (current) {
      log::info(kTarget, "Refresh token also stored in keyring");
    } else {
      log::warn(kTarget, "Failed to store refresh token in keyring: {}", current.error());
      // The entry still holds an older token, which reading would prefer to the newer file: it goes.
      current = keyring.remove(kKeyringService, kKeyringAccount);
      if (!current) log::warn(kTarget, "Failed to remove the outdated refresh token from keyring: {}", current.error());
    }
  }
  if (current) {
    clear_keyring_outdated();
  } else if (const Status marked = mark_keyring_outdated(); !marked) {
    // Without a Secret Service the file alone keeps the token; only a marker that cannot be
    // written is worth a line.
    log::warn(kTarget, "Failed to note that the keyring's refresh token is outdated: {}", marked.error());
  }
}

bool delete_refresh_token() {
  const Session::StoreHold hold;
  forget_issuer();
  bool done = true;
  if (const auto path = refresh_token_file_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) {
      log::warn(kTarget, "Failed to delete refresh token file {}: {}", path->string(), ec.message());
      done = false;
    }
  }
  // The entry goes now, or the removal is noted and carried out when the keyring next answers;
  // until then the entry is never read.
  const auto& keyring = detail::credential_backend();
  Status removed = fail("the keyring does not answer");
  if (keyring.available()) {
    removed = keyring.remove(kKeyringService, kKeyringAccount);
    if (!removed) log::warn(kTarget, "Failed to delete refresh token from keyring: {}", removed.error());
  }
  if (removed) {
    clear_keyring_outdated();
  } else if (const Status marked = mark_keyring_outdated(); !marked) {
    log::warn(kTarget, "Failed to note the sign-out for the keyring: {}", marked.error());
    done = false;
  }
  if (done) log::info(kTarget, "Signed out, refresh token deleted");
  return done;
}

}  // namespace quillfern::auth
