// The stored refresh token: its places, their states, and what every call does in each.
//
// Places, all in the token folder (0700; files 0600, written through a temporary file and a
// rename):
//   F  ".refresh_token": the token, protected for the user (a plain token written before
//      protection was used is still read). Holds no token when missing, unreadable, over 1 MiB,
//      not UTF-8, or blank after trimming.
//   K  the keyring entry of this token folder (service "quillfern-proxy-client", account
//      "refresh_token", folder: the token folder's canonical path), when the keyring answers.
//      Holds no token when missing, empty or unreadable. Each data folder (each profile) has an
//      entry of its own, whatever spelling of its path reached it; the entry without a folder that
//      earlier versions shared between profiles is never read while the folder is known (the file
//      of such a store holds its token), and a sign-out removes it.
//   K' entries of this token folder under other spellings of its path (a version that named the
//      entry by the path as spelled wrote one for each way it reached the folder, e.g. through a
//      linked HOME and directly). Never read as K: whenever one is found, which entry the last
//      store wrote is unknown.
//   M  ".refresh_token.keyring-outdated": present when K missed a store or a sign-out. Absent,
//      K holds what F holds (or newer, when F could not be written) and reading prefers it;
//      present, K is never read until a read repairs it.
//   E  ".refresh_token.endpoint": the base URL (no trailing "/") of the service that issued the
//      token. Absent (a store from before issuers were noted): the token goes to any address.
//      Empty: a sign-in is storing its token, which goes to no address until E names its issuer.
//   O  ".refresh_token.owner": the user (the e-mail the service gave) the token was issued for.
//      Absent (a store from before owners were noted, or a sign-in that named nobody): the token
//      is sent whoever the settings name; present, only while the settings name that user.
//
//  state              | read                          | store(token)                  | delete
//  -------------------+-------------------------------+-------------------------------+-------------------
//  keyring answers,   | K when it holds a token,      | M written; F := token         | M written;
//  M absent           | else F. No repair.            | (failed: F removed: its older | F removed;
//                     |                               | token is spent); K := token   | K removed;
//                     |                               | (failed: K removed); M        | M removed (K not
//                     |                               | removed once K reads back as  | removed: M
//                     |                               | set or removed                | stays)
//  keyring answers,   | F. Repair: K := what F holds  | as above                      | as above
//  M present          | (K removed when F holds none);|                               |
//                     | M removed once that worked,   |                               |
//                     | kept (with a warning) if not  |                               |
//  keyring does not   | F. No repair; M stays.        | M written; F := token (failed:| M written;
//  answer             |                               | F removed); K untouched       | F removed;
//                     |                               |                               | K untouched
//  (every K write or removal above is followed by the removal of every K'; M is removed only
//  once those are gone too.)
//
// Beside the table:
// - M goes first because F and K differ from the moment F is written until K's write reads back:
//   a kill in between leaves M, so the next start takes F, never the older (spent) token in K.
// - Every call that reads or changes a place holds Session::StoreHold. Inside a renewal exchange
//   whose session has ended (auth/session.h), a read finds nothing (reading nothing) and a store
//   writes nothing, in every form.
// - store(token, issuer, owner), a sign-in: E := empty, O := owner (none: O removed), the store
//   above, then E := issuer (failed: E removed, since unknown is better than wrong). A kill
//   anywhere in between leaves a token that goes nowhere, or one whose E and O name the new
//   session. store(token), a rotation, leaves E and O as they are. delete removes E and O last,
//   once no token is left.
// - get_refresh_token_for(base): E empty, E naming another service than base (scheme and host
//   without case, the scheme's default port as none, trailing "/" aside), or O naming another
//   user than the one the settings name (Session::name_user) gives none with a warning and
//   reads nothing, so makes no repair; otherwise it is a read.
// - note_refresh_token_issuer_if_unknown(base): E absent and a read finding a token: E := base.
// - When the user's data folder is unknown there is no F, E, O or M: a store keeps the token in
//   the entry without a folder alone (when the keyring answers) and a read finds only that.
// - A read with the keyring answering and M absent first looks for K' (a search that fails reads
//   F, as a failed read of K does). Finding some, it moves the folder's token to K. Every store
//   writes F first whatever the spelling, so a token in F is the newest: M written, then K := F's
//   token and K' removed, M removed (a kill in between leaves M and F in force). F without a
//   token (its last write failed) leaves the entries to speak, none known to be newer than
//   another: the first of K, K' holding a token is written into F, and from there on as before. Should F refuse that write, the token is kept
//   by the keyring alone and M is not written (present with F empty, it would mean signed out):
//   K is set before K' goes, so one of them holds the token at every moment.
// - No call fails: each failure is logged. delete answers false when F could not be removed or
//   M could not be written; a store whose M could not be written only warns.

#include "auth/token_store.h"

#include "auth/credential_backend.h"

#include <mutex>
#include <vector>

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
  std::error_code ec;
  if (std::filesystem::is_regular_file(*marker, ec)) return {};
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The address as one service has it: scheme and host in lower case, the scheme's default port
// dropped, no trailing "/". Anything that is not "scheme://authority..." stays as it is.
std::string service_address(std::string_view url) {
  const std::string u = without_trailing_slashes(url);
  const auto sep = u.find("://");
  if (sep == std::string::npos) return u;
  const std::string scheme = ascii_lower(u.substr(0, sep));
  const auto start = sep + 3;
  auto end = u.find_first_of("/?#", start);
  if (end == std::string::npos) end = u.size();
  const std::string authority = u.substr(start, end - start);
  const auto at = authority.rfind('@');
  const std::string user = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string port;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  return scheme + "://" + user + ascii_lower(host) + (port.empty() ? "" : ":" + port) + u.substr(end);
}

enum class IssuerNote {
  Absent,   // a store from before issuers were noted: the token goes anywhere
  Pending,  // a sign-in is storing its token: it goes nowhere
  Noted,
};

struct Issuer {
  IssuerNote note = IssuerNote::Absent;
  std::string url;
};

Issuer read_issuer() {
  const auto path = issuer_path();
  if (!path) return {};
  const auto read = files::read_small_file(*path, 64 * 1024);
  if (!read || !*read || !text::is_valid_utf8(**read)) return {};
  if ((*read)->empty()) return {IssuerNote::Pending, {}};
  return {IssuerNote::Noted, **read};
}

void forget_issuer() {
  if (const auto path = issuer_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

// An empty note: whatever token the places hold now goes to no service until the note names one.
void write_issuer_pending() {
  const auto path = issuer_path();
  if (!path) return;
  if (const Status written = write_token_file(*path, ""); !written)
    log::warn(kTarget, "Failed to note that the refresh token is being replaced: {}", written.error());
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

// The user the stored token was issued for, beside it like the issuer.
std::optional<std::filesystem::path> owner_path() {
  const auto file = refresh_token_file_path();
  if (!file) return std::nullopt;
  return file->parent_path() / (std::string(kFileName) + ".owner");
}

std::optional<std::string> read_owner() {
  const auto path = owner_path();
  if (!path) return std::nullopt;
  const auto read = files::read_small_file(*path, 64 * 1024);
  if (!read || !*read || (*read)->empty() || !text::is_valid_utf8(**read)) return std::nullopt;
  return **read;
}

void forget_owner() {
  if (const auto path = owner_path()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

void write_owner(const std::optional<std::string>& owner) {
  const auto path = owner_path();
  if (!path) return;
  if (!owner || owner->empty()) {
    forget_owner();
    return;
  }
  if (const Status written = write_token_file(*path, *owner); !written) {
    log::warn(kTarget, "Failed to note whose refresh token is stored: {}", written.error());
    forget_owner();
  }
}

// The name of a folder's keyring entry: its canonical path (links resolved, "." and ".." gone), the
// same whichever spelling reached it and across restarts. Device and inode numbers would name the
// folder itself as well, but they are the file system's: a device number is handed out at mount
// time (removable and network drives, device-mapper volumes, some FUSE and btrfs mounts get
// another one after a reboot or a re-plug) and a home restored or copied to another disk gets new
// inodes, which would lose the entry without a word. The path also names the folder before it
// exists (a store whose file could not be written): the nearest existing parent resolved, the
// rest as written, which is the path the folder has once it is made. A path that cannot be
// resolved (a parent we may not search) is taken as spelled.
std::string folder_key(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(folder, ec);
  return ec ? folder.string() : canonical.string();
}

// The keyring entry's folder attribute, so that each data folder has an entry of its own. Empty
// when the data folder is unknown (the entry without a folder).
std::string keyring_folder() {
  const auto file = refresh_token_file_path();
  return file ? folder_key(file->parent_path()) : std::string();
}

// Whether the entry named `spelling` belongs to the folder whose entry is named `key`, under
// another name: the same folder now (same device and inode, which also sees through bind mounts),
// or, when one of them does not exist, the same canonical path.
bool other_spelling_of(const std::string& spelling, const std::string& key) {
  if (spelling == key) return false;
  std::error_code ec;
  if (std::filesystem::equivalent(spelling, key, ec)) return true;
  return folder_key(spelling) == key;
}

// The entries of the folder named `key` under other spellings of its path.
Result<std::vector<std::string>> other_spellings(const detail::CredentialBackend& keyring, const std::string& key) {
  if (key.empty()) return std::vector<std::string>();
  auto listed = keyring.folders(kKeyringService, kKeyringAccount);
  if (!listed) return std::move(listed).take_error();
  std::vector<std::string> others;
  for (auto& folder : *listed)
    if (other_spelling_of(folder, key)) others.push_back(std::move(folder));
  return others;
}

// Removes every entry of the folder named `key` under another spelling.
Status remove_other_spellings(const detail::CredentialBackend& keyring, const std::string& key) {
  auto others = other_spellings(keyring, key);
  if (!others) return std::move(others).take_error();
  for (const auto& folder : *others)
    if (Status removed = keyring.remove(kKeyringService, kKeyringAccount, folder); !removed) return removed;
  return {};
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
      [](std::string_view s, std::string_view a, std::string_view f) { return platform::credential_get(s, a, f); },
      [](std::string_view s, std::string_view a, std::string_view f, std::string_view v) {
        return platform::credential_set(s, a, f, v);
      },
      [](std::string_view s, std::string_view a, std::string_view f) { return platform::credential_delete(s, a, f); },
      [](std::string_view s, std::string_view a) { return platform::credential_folders(s, a); }};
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

Status write_token_to_file(std::string_view token) {
  const auto path = refresh_token_file_path();
  if (!path) return fail("Could not determine data directory");
  auto protected_bytes = platform::protect_for_user(token);
  if (!protected_bytes) return fail("Failed to protect the refresh token: " + protected_bytes.error());
  return write_token_file(*path, *protected_bytes);
}

// Sets the folder's entry to the token (removes it when there is none), then removes its entries
// under other spellings. The entry is written before the others go, so that a token the keyring
// alone holds is in one of them at every moment.
Status update_entries(const detail::CredentialBackend& keyring, const std::optional<std::string>& token) {
  const std::string folder = keyring_folder();
  const Status updated = token ? keyring.set(kKeyringService, kKeyringAccount, folder, *token)
                               : keyring.remove(kKeyringService, kKeyringAccount, folder);
  if (!updated) return updated;
  return remove_other_spellings(keyring, folder);
}

// Writes the file's state into the keyring entry that the marker says is outdated.
void bring_keyring_up_to_date(const detail::CredentialBackend& keyring, const std::optional<std::string>& token) {
  if (const Status updated = update_entries(keyring, token)) {
    clear_keyring_outdated();
  } else {
    log::warn(kTarget, "Failed to bring the keyring's refresh token up to date: {}", updated.error());
  }
}

// The read that finds the folder's entry under other spellings (K' in the table above).
std::optional<std::string> read_and_merge_spellings(const detail::CredentialBackend& keyring,
                                                    const std::vector<std::string>& others) {
  log::info(kTarget, "Moving the keyring's refresh token to the entry of the token folder's canonical path");
  auto token = token_from_file();
  const bool from_file = token.has_value();
  bool in_file = from_file;
  if (!token) {
    std::vector<std::string> names{keyring_folder()};
    names.insert(names.end(), others.begin(), others.end());
    for (const auto& name : names) {
      auto stored = keyring.get(kKeyringService, kKeyringAccount, name);
      if (stored && stored->has_value() && !(*stored)->empty()) {
        token = **stored;
        break;
      }
    }
    if (token) {
      const Status written = write_token_to_file(*token);
      if (!written) log::warn(kTarget, "Failed to store refresh token to file fallback: {}", written.error());
      in_file = written.ok();
    }
  }
  if (in_file || !token) {
    // As for a store: from the marker on, the file is in force until the keyring holds the same.
    if (const Status marked = mark_keyring_outdated(); !marked)
      log::warn(kTarget, "Failed to note that the keyring's refresh token is outdated: {}", marked.error());
    bring_keyring_up_to_date(keyring, token);
  } else if (const Status moved = update_entries(keyring, token); !moved) {
    log::warn(kTarget, "Failed to bring the keyring's refresh token up to date: {}", moved.error());
  }
  if (!token) {
    log::warn(kTarget, "No refresh token found in keyring or file fallback");
  } else if (from_file) {
    log::info(kTarget, "Retrieved refresh token from file fallback");
    log::info(kTarget, "Retrieved refresh token from file fallback (keyring unavailable)");
  } else {
    log::debug(kTarget, "Retrieved refresh token from keyring");
  }
  return token;
}

// The refresh token of a session that has ended belongs to nobody; the one the stores hold now
// is the next session's, which a renewal of the ended one must neither read nor send.
bool exchange_outlived_its_session(const Session::StoreHold& hold) {
  if (hold.session_current()) return false;
  log::info(kTarget, "Not reading the refresh token: the renewal's session has ended");
  return true;
}

// A rotation's writes, under the caller's hold.
void store_token(std::string_view token) {
  log::info(kTarget, "Attempting to store refresh token (length: {} chars)", token.size());

  // From the file's write until the keyring's reads back, the two differ: noted first, so that a
  // kill in between never lets the keyring's older (spent) token win at the next start.
  const Status marked = mark_keyring_outdated();

  const auto path = refresh_token_file_path();
  const Status written = write_token_to_file(token);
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
  const std::string folder = keyring_folder();
  Status current = fail("the keyring does not answer");
  if (keyring.available()) {
    current = keyring.set(kKeyringService, kKeyringAccount, folder, token);
    if (current) {
      log::info(kTarget, "Refresh token also stored in keyring");
    } else {
      log::warn(kTarget, "Failed to store refresh token in keyring: {}", current.error());
      // The entry still holds an older token, which reading would prefer to the newer file: it goes.
      current = keyring.remove(kKeyringService, kKeyringAccount, folder);
      if (!current) log::warn(kTarget, "Failed to remove the outdated refresh token from keyring: {}", current.error());
    }
    if (current) {
      current = remove_other_spellings(keyring, folder);
      if (!current) log::warn(kTarget, "Failed to remove the outdated refresh token from keyring: {}", current.error());
    }
  }
  if (current) {
    clear_keyring_outdated();
  } else if (!marked) {
    // Without a Secret Service the file alone keeps the token; only a marker that cannot be
    // written is worth a line.
    log::warn(kTarget, "Failed to note that the keyring's refresh token is outdated: {}", marked.error());
  }
}

}  // namespace

std::optional<std::string> get_refresh_token() {
  const Session::StoreHold hold;
  if (exchange_outlived_its_session(hold)) return std::nullopt;
  const auto& keyring = detail::credential_backend();
  const bool outdated = keyring_marked_outdated();
  const bool answers = keyring.available();
  if (answers && !outdated) {
    // A search that fails is a keyring that fails this read, as a failed get is: the file answers
    // (and a keyring that hangs costs one time-out, not two).
    const auto others = other_spellings(keyring, keyring_folder());
    if (others && !others->empty()) return read_and_merge_spellings(keyring, *others);
    if (others) {
      auto stored = keyring.get(kKeyringService, kKeyringAccount, keyring_folder());
      // An empty entry is no token: the file may hold a usable one.
      if (stored && stored->has_value() && !(*stored)->empty()) {
        log::debug(kTarget, "Retrieved refresh token from keyring");
        return **stored;
      }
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

bool same_service_address(std::string_view a, std::string_view b) { return service_address(a) == service_address(b); }

std::optional<std::string> refresh_token_issuer() {
  const Session::StoreHold hold;
  Issuer issuer = read_issuer();
  if (issuer.note != IssuerNote::Noted) return std::nullopt;
  return std::move(issuer.url);
}

std::optional<std::string> refresh_token_owner() {
  const Session::StoreHold hold;
  return read_owner();
}

std::optional<std::string> get_refresh_token_for(std::string_view base_url) {
  const Session::StoreHold hold;
  if (exchange_outlived_its_session(hold)) return std::nullopt;
  const Issuer issuer = read_issuer();
  if (issuer.note == IssuerNote::Pending) {
    log::warn(kTarget, "The sign-in that stored the refresh token did not finish noting its issuer; not sending it");
    return std::nullopt;
  }
  if (issuer.note == IssuerNote::Noted && !same_service_address(issuer.url, base_url)) {
    log::warn(kTarget, "The stored refresh token was issued by another service address; not sending it");
    return std::nullopt;
  }
  if (const auto owner = read_owner()) {
    const auto named = session().named_user();
    if (named && *named != owner) {
      log::warn(kTarget, "The stored refresh token was issued for another user than the settings name; not sending it");
      return std::nullopt;
    }
  }
  return get_refresh_token();
}

void note_refresh_token_issuer_if_unknown(std::string_view base_url) {
  const Session::StoreHold hold;
  if (read_issuer().note != IssuerNote::Absent) return;
  if (!get_refresh_token()) return;
  write_issuer(base_url);
}

void store_refresh_token(std::string_view token, std::string_view issuer, const std::optional<std::string>& owner) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  // The places still hold the older session's token, and then this one before its notes are
  // complete: until the issuer is noted last, neither goes to any service.
  write_issuer_pending();
  write_owner(owner);
  store_token(token);
  write_issuer(issuer);
}

void store_refresh_token(std::string_view token, std::string_view issuer) {
  store_refresh_token(token, issuer, std::nullopt);
}

void store_refresh_token(std::string_view token) {
  const Session::StoreHold hold;
  if (!hold.session_current()) {
    log::info(kTarget, "Dropped a refresh token of a session that has ended");
    return;
  }
  store_token(token);
}

bool delete_refresh_token() {
  const Session::StoreHold hold;
  // As for a store: from the file's removal until the keyring's, the two differ.
  const Status marked = mark_keyring_outdated();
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
  const std::string folder = keyring_folder();
  Status removed = fail("the keyring does not answer");
  if (keyring.available()) {
    removed = keyring.remove(kKeyringService, kKeyringAccount, folder);
    if (removed) removed = remove_other_spellings(keyring, folder);
    if (!removed) log::warn(kTarget, "Failed to delete refresh token from keyring: {}", removed.error());
    // The entry that earlier versions kept for every data folder may still hold this folder's
    // token; it is never read while the folder is known, and a sign-out leaves no token behind.
    if (!folder.empty()) {
      if (const Status legacy = keyring.remove(kKeyringService, kKeyringAccount, ""); !legacy)
        log::warn(kTarget, "Failed to delete the refresh token of an earlier version from keyring: {}", legacy.error());
    }
  }
  if (removed) {
    clear_keyring_outdated();
  } else if (!marked) {
    log::warn(kTarget, "Failed to note the sign-out for the keyring: {}", marked.error());
    done = false;
  }
  // Once no token is left, its notes go.
  forget_issuer();
  forget_owner();
  if (done) log::info(kTarget, "Signed out, refresh token deleted");
  return done;
}

}  // namespace quillfern::auth
