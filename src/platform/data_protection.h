// Protection of secrets at rest for the current user: AES-256-GCM under a random per-user key.
// The key lives in the Secret Service when one answers, else in a 0600 file inside a 0700 folder
// under the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config, joined with
// "com.quillfern.proxy"), so that a copy of the data folder alone does not carry it.
// Protected bytes carry their own nonce and tag:
//   version byte (1) | 12-byte random nonce | ciphertext | 16-byte GCM tag
// The version byte is also authenticated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::platform {

// Protects bytes for the current user; the result is binary (callers base64 it where text is needed).
// Creates the per-user key on first use.
Result<std::string> protect_for_user(std::string_view plain);

// Reverses protect_for_user. Fails for bytes that were not protected with this user's key or
// were changed since.
Result<std::string> unprotect_for_user(std::string_view protected_bytes);

}  // namespace quillfern::platform
