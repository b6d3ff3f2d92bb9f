// Protection of secrets at rest for the current user: AES-256-GCM under a random per-user key.
// The key lives in a 0600 file inside a 0700 folder under the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config, joined with "com.quillfern.proxy"), so that a copy of the
// data folder alone does not carry it, whether or not a Secret Service answers.
// Protected bytes carry their own nonce and tag:
//   version byte (1) | 12-byte random nonce | ciphertext | 16-byte GCM tag
// The version byte is also authenticated.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::platform {

// Resolves the key once, for the whole run: reads the key file (creating it when missing) and
// asks the Secret Service for a key that an earlier version kept there (moved into the file
// when there is no file yet, else kept for reading what it protected). That question runs on a
// worker thread and is cancelled at the deadline; call this before taking any lock, at start.
// Afterwards protect_for_user and unprotect_for_user are pure computation. Without it they
// resolve the key on first use themselves.
Status init_data_protection(std::chrono::milliseconds deadline = std::chrono::seconds(5));

// Protects bytes for the current user; the result is binary (callers base64 it where text is needed).
// Creates the per-user key on first use.
Result<std::string> protect_for_user(std::string_view plain);

// Reverses protect_for_user. Fails for bytes that were not protected with this user's key or
// were changed since.
Result<std::string> unprotect_for_user(std::string_view protected_bytes);

namespace detail {
// Tests: forget the resolved keys, as a new run would.
void forget_data_protection_keys();
// Tests: replaces the Secret Service lookup of the earlier key (its stored text, or none); it
// must return once the stop token asks it to. Empty restores the Secret Service.
using EarlierKeyLookup = std::function<std::optional<std::string>(std::stop_token)>;
void set_earlier_key_lookup(EarlierKeyLookup lookup);
}  // namespace detail

}  // namespace quillfern::platform
