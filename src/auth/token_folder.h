// The token file and the keyring's outdated marker, side by side in the token folder (0700;
// files 0600, written through a temporary file and a rename): where they are, how they are read
// and written. What a call does with them, and when, is the token store's (auth/token_store.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::auth::detail {

inline constexpr std::string_view kTokenFileName = ".refresh_token";

// Writes a file of the token folder, making the folder (0700) when it is missing.
Status write_token_file(const std::filesystem::path& path, std::string_view bytes);

// The token the file holds: none when it is missing, unreadable, over 1 MiB, not UTF-8, or blank
// after trimming.
std::optional<std::string> token_from_file();
// Replaces the file with the token, protected for the user.
Status write_token_to_file(std::string_view token);

// The keyring entry is only trusted while it holds what the file holds. Whenever it could not be
// brought to that state (the keyring did not answer at a store or a sign-out, or refused it),
// this marker beside the file says so: reading then takes the file alone, and the next read
// that finds the keyring answering writes the file's state into it (or removes the entry) and
// drops the marker. Without it a token stored, or a sign-out made, while the keyring was away
// would be undone by the older entry as soon as the keyring answered again.
bool keyring_marked_outdated();
Status mark_keyring_outdated();
void clear_keyring_outdated();

}  // namespace quillfern::auth::detail
