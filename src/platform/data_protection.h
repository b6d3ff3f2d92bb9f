// Protection of secrets at rest for the current user: AES-256-GCM under a random per-user key.
// The key lives in the Secret Service when one answers, else in a 0600 file inside a 0700 folder
// under the user's data folder. Protected bytes carry their own nonce and tag.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::platform {

// Protects bytes for the current user; the result is binary (callers base64 it where text is needed).
Result<std::string> protect_for_user(std::string_view plain);

// Reverses protect_for_user. Fails for bytes that were not protected with this user's key or
// were changed since.
Result<std::string> unprotect_for_user(std::string_view protected_bytes);

}  // namespace quillfern::platform
