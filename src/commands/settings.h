// The settings commands: reading and saving the settings, the last used project, the sign-in
// flag, the connection test, the agent version check and the encoder detection. The rows of the
// command table (settings_commands) read the arguments and call these. Log target
// "quillfern_proxy_client_lib::commands::settings".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "events.h"
#include "settings.h"

namespace quillfern {
struct AppState;
}

namespace quillfern::commands {

inline constexpr std::string_view kSettingsTarget = "quillfern_proxy_client_lib::commands::settings";

// The URL with every trailing "/" removed; nothing else changes.
std::string without_trailing_slashes(std::string_view url);
// A blank endpoint (empty or only Unicode white space) becomes the service's default base URL;
// any other loses its trailing "/" characters and keeps its surrounding white space.
std::string normalize_endpoint(std::string_view endpoint);

AppSettings get_settings(AppState& state);
// Stores the received preferences and takes them into the running settings. The session fields
// that the core writes itself (api_key, last_used_project_id, user_name, user_email,
// user_avatar, active_account_id, accounts) are kept as they are now: the page's copy of them may
// be older than a renewal, a switch or a sign-out made meanwhile.
Status save_settings(AppState& state, AppSettings received);
Status save_last_used_project(AppState& state, const std::string& project_id);
bool is_signed_in(AppState& state);

// The numbers of a dotted version text; parts that are not plain unsigned 32-bit numbers are
// dropped.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text);
// True when app_version is below the minimum, compared number by number (missing parts are 0).
bool is_update_required(std::string_view app_version, const std::optional<std::string>& minimum);

// GET {endpoint}/api/auth with the key: "success", "auth_failed" or "HTTP {code}", and whether
// this agent is below the service's minimum version.
Result<ConnectionTestResult> test_api_connection(AppState& state, std::string_view app_version,
                                                 std::string_view endpoint, std::string api_key);

// GET {api_endpoint}/api/agent/version without any sign-in.
Result<bool> check_agent_version(AppState& state, std::string_view app_version);

// The user's text and the suggested number of encodes at once for each encoder.
EncoderInfo encoder_info(HardwareEncoder encoder);
// Runs the probe on a worker thread and waits for it; a probe that throws counts as None.
EncoderInfo detect_hardware_encoder_cmd(const std::function<HardwareEncoder()>& probe);

}  // namespace quillfern::commands
