// The token folder's entries in the keyring: which entry is the folder's (named by its canonical
// path), the entries other spellings of that path left behind, setting or removing them all
// together, the repair of entries the outdated marker says are behind the file, and the read that
// moves a token found under other spellings into the folder's own entry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/credential_backend.h"
#include "base/result.h"

namespace quillfern::auth::detail {

// The keyring entry's folder attribute, so that each data folder has an entry of its own. Empty
// when the data folder is unknown (the entry without a folder).
std::string keyring_folder();

// The entries of the folder named `key` under other spellings of its path.
Result<std::vector<std::string>> other_spellings(const CredentialBackend& keyring, const std::string& key);
// Removes every entry of the folder named `key` under another spelling.
Status remove_other_spellings(const CredentialBackend& keyring, const std::string& key);

// Sets the folder's entry to the token (removes it when there is none), then removes its entries
// under other spellings.
Status update_entries(const CredentialBackend& keyring, const std::optional<std::string>& token);

// Writes the file's state into the keyring entry that the marker says is outdated, and drops the
// marker once that worked.
void bring_keyring_up_to_date(const CredentialBackend& keyring, const std::optional<std::string>& token);

// The read that finds the folder's entry under other spellings (`others`, not empty): the token,
// taken from the file or else from the first entry holding one, ends up in the folder's entry
// alone.
std::optional<std::string> read_and_merge_spellings(const CredentialBackend& keyring,
                                                    const std::vector<std::string>& others);

}  // namespace quillfern::auth::detail
