// The account commands: sign-in with a second factor, sign-out, the account switch, the user's
// information and the editable projects with their offline cache, and the settings' own renewal
// of the access token. The rows of the command table (account_commands) read the arguments and
// call these. Log target "quillfern_proxy_client_lib::commands::settings".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "base/result.h"
#include "events.h"
#include "http/http.h"

namespace quillfern {
struct AppState;
}

namespace quillfern::commands {

SignInResult sign_in(AppState& state, const std::string& email, const std::string& password);
SignInResult sign_in_2fa(AppState& state, const std::string& jwt, const std::string& code);
void sign_out(AppState& state);
Status switch_account(AppState& state, const std::string& account_id);
Result<UserInfo> get_user_info(AppState& state);
Result<ProjectsResult> get_projects(AppState& state);

// The avatar of GET {base}/api/user: none when the user has none or the answer is not 2xx.
Result<std::optional<std::string>> fetch_user_info(std::string_view base_url, std::string_view access_token);

// Trades the stored refresh token for a new access token at {base}/api/auth/refresh on the
// caller's client, keeps a rotated refresh token, and writes the new token as api_key into the
// settings and the store. Nothing when no new token came. The ticket is taken before the request
// that was refused: a renewal that another party finished after it is taken over instead of
// spending the refresh token again.
std::optional<std::string> refresh_settings_token(const http::Client& client, std::string_view base_url,
                                                  std::string_view reason, AppState& state,
                                                  auth::RenewalTicket ticket);

}  // namespace quillfern::commands
