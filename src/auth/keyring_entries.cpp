#include "auth/keyring_entries.h"

#include <filesystem>

#include "auth/token_folder.h"
#include "auth/token_store.h"
#include "base/log.h"

namespace quillfern::auth::detail {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";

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

// Whether the entry named `spelling` belongs to the folder whose entry is named `key`, under
// another name: the same folder now (same device and inode, which also sees through bind mounts),
// or, when one of them does not exist, the same canonical path.
bool other_spelling_of(const std::string& spelling, const std::string& key) {
  if (spelling == key) return false;
  std::error_code ec;
  if (std::filesystem::equivalent(spelling, key, ec)) return true;
  return folder_key(spelling) == key;
}

}  // namespace

std::string keyring_folder() {
  const auto file = refresh_token_file_path();
  return file ? folder_key(file->parent_path()) : std::string();
}

Result<std::vector<std::string>> other_spellings(const CredentialBackend& keyring, const std::string& key) {
  if (key.empty()) return std::vector<std::string>();
  auto listed = keyring.folders(kKeyringService, kKeyringAccount);
  if (!listed) return std::move(listed).take_error();
  std::vector<std::string> others;
  for (auto& folder : *listed)
    if (other_spelling_of(folder, key)) others.push_back(std::move(folder));
  return others;
}

Status remove_other_spellings(const CredentialBackend& keyring, const std::string& key) {
  auto others = other_spellings(keyring, key);
  if (!others) return std::move(others).take_error();
  for (const auto& folder : *others)
    if (Status removed = keyring.remove(kKeyringService, kKeyringAccount, folder); !removed) return removed;
  return {};
}

// The entry is written before the others go, so that a token the keyring alone holds is in one
// of them at every moment.
Status update_entries(const CredentialBackend& keyring, const std::optional<std::string>& token) {
  const std::string folder = keyring_folder();
  const Status updated = token ? keyring.set(kKeyringService, kKeyringAccount, folder, *token)
                               : keyring.remove(kKeyringService, kKeyringAccount, folder);
  if (!updated) return updated;
  return remove_other_spellings(keyring, folder);
}

void bring_keyring_up_to_date(const CredentialBackend& keyring, const std::optional<std::string>& token) {
  if (const Status updated = update_entries(keyring, token)) {
    clear_keyring_outdated();
  } else {
    log::warn(kTarget, "Failed to bring the keyring's refresh token up to date: {}", updated.error());
  }
}

// Every store writes the file first whatever the spelling, so a token in the file is the newest.
// A file without a token (its last write failed) leaves the entries to speak, none known to be
// newer than another: the first holding a token is written into the file. Should the file refuse
// that write, the keyring alone keeps the token and the marker is not written (present with the
// file empty, it would mean signed out).
std::optional<std::string> read_and_merge_spellings(const CredentialBackend& keyring,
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

}  // namespace quillfern::auth::detail
