/*
 * Signs the user in and out, switches accounts, and fetches the user's details and editable
 * projects, with the project cache as a fallback. The command table at the end parses arguments,
 * calls these functions and turns their results into JSON text. They share the settings, the
 * database and the process-wide auth::session(). Requests go out with no settings or database lock
 * held; the answer is then applied under the settings lock. Where both locks are held, the
 * settings lock is taken first and the database lock second, an order new code has to keep to
 * avoid a deadlock.
 */
#include "commands/account.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>

#include "api/records.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/log.h"
#include "base/text.h"
#include "commands/command.h"
#include "commands/settings.h"
#include "http/cookie_jar.h"
#include "http/json_body.h"
#include "http/status.h"
#include "lib.h"

namespace quillfern::commands {
namespace {

// The project list gets a longer limit than the user and switch requests.
constexpr auto kShortTimeout = std::chrono::seconds(10);
constexpr auto kProjectsTimeout = std::chrono::seconds(30);

// Builds a new client for one operation. Only get_projects passes a cookie jar, so that its first
// request, the renewal and the retry go through one client with the same jar.
Result<http::Client> client_with(std::chrono::milliseconds timeout, std::shared_ptr<http::CookieJar> jar = nullptr) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.cookie_jar = std::move(jar);
  auto client = http::Client::create(options);
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  return client;
}

// The session step after a completed sign-in. The user request goes out first, with no lock
// held. Then, under the settings lock, the older session ends (its renewals give nothing from
// here on, and their late rotations are not stored), the new refresh token is kept, and the
// token and the user's fields go into the settings, which are saved: a sign-out, a switch or a
// renewal sees either all of the older session or all of the new one.
void begin_signed_in_session(AppState& state, const std::string& base_url, const auth::SignInExchange& exchange,
                             bool fill_default_project, std::string_view save_failure) {
  const SignInResult& result = exchange.result;
  // This is a network call of up to ten seconds, so it has to stay above the settings lock; moved
  // below it, a slow server would block whatever else needs the settings. result.token must be
  // set, which take_sign_in checks before it calls.
  auto avatar = fetch_user_info(base_url, *result.token);
  auto settings = state.settings->lock();
  // The token is bound to the user the settings will name, and that user named at once: a
  // renewal speaks only for the user on screen, also after a kill before the settings are saved.
  auth::session().sign_in([&] {
    auth::keep_sign_in_refresh_token(base_url, exchange.refresh_token, result.user_email);
    auth::session().name_user(result.user_email);
  });
  // The fields change only after the session has begun, and still under the same lock, so a reader
  // of the settings cannot see the new key beside the older user's name.
  settings->api_key = *result.token;
  settings->user_name = result.user_name;
  settings->user_email = result.user_email;
  settings->user_avatar = result.user_avatar;
  // The test is on the Result, not on the optional inside it. A failed request keeps the avatar of
  // the sign-in answer; a fetched value replaces it, even when that value is empty.
  if (avatar) settings->user_avatar = std::move(avatar).value();
  // Only an empty default is filled, so a project chosen earlier survives a new sign-in. The
  // password step asks for this and the 2FA step does not.
  if (fill_default_project && settings->default_project_id.empty() && result.account_id)
    settings->default_project_id = *result.account_id;
  auto db = state.db->lock();
  // A failed save is logged and not returned: the session goes on with the settings in memory.
  // save_failure is the start of the message and tells which sign-in step was saving.
  if (Status s = db->save_settings(*settings); !s) log::error(kSettingsTarget, "{}{}", save_failure, s.error());
}

// A completed exchange: the session begins; an answer without an access token keeps only the
// refresh token it set.
void take_sign_in(AppState& state, const std::string& base_url, const auth::SignInExchange& exchange,
                  bool fill_default_project, std::string_view save_failure) {
  // An unsuccessful answer leaves the running session and its tokens as they were.
  if (!exchange.result.success) return;
  if (exchange.result.token) {
    begin_signed_in_session(state, base_url, exchange, fill_default_project, save_failure);
  } else if (exchange.refresh_token) {
    // No setting is changed here. The lock is held because sign-out and account switch also change
    // the session under it, so the token cannot be stored halfway through one of them.
    auto settings = state.settings->lock();
    auth::session().sign_in([&] { auth::keep_sign_in_refresh_token(base_url, exchange.refresh_token); });
  }
}

// Rotation: every set-cookie header that sets the refresh token, in order, so the last one stays.
int store_rotated_refresh_tokens(const http::Response& answer) {
  int stored = 0;
  for (const auto& token : auth::rotated_refresh_tokens(answer.headers)) {
    auth::store_refresh_token(token);
    ++stored;
  }
  return stored;
}

// A read error gives an empty list, so callers treat an unreadable cache like one with no
// projects.
std::vector<CachedProject> read_cache(AppState& state) {
  auto db = state.db->lock();
  auto rows = db->get_cached_projects();
  if (!rows) return {};
  return std::move(rows).value();
}

// The true marks the list as taken from the cache; a freshly parsed result leaves that field at
// its default.
ProjectsResult from_cache(AppState& state) { return ProjectsResult{read_cache(state), true}; }

// Expects an answer with a success status. A body that cannot be decoded is returned as an error
// and does not lead to the cached list, which stays untouched because it is written only after
// parsing.
Result<ProjectsResult> parse_projects_response(const http::Response& answer, AppState& state) {
  auto decoded = http::decode_json<ProjectsResponse>(answer);
  if (!decoded) return fail("Failed to parse projects response: " + decoded.error());
  ProjectsResult result;
  for (auto& project : decoded->data) {
    // A project with no permission record, or whose edit is anything but true, is dropped. Of
    // three projects with edit true, edit false and no permission, only the first is returned and
    // cached.
    if (!project.permission || project.permission->edit != true) continue;
    CachedProject p;
    p.id = std::move(project.id);
    // The name falls back to the account name and then to a fixed label. Only an absent name falls
    // back; one that is present but empty is kept as it is.
    if (project.name) {
      p.name = std::move(*project.name);
    } else if (project.account_name) {
      p.name = std::move(*project.account_name);
    } else {
      p.name = "Unnamed Project";
    }
    p.role = project.permission->role;
    // Holds for each project that passed the filter above.
    p.can_edit = true;
    result.projects.push_back(std::move(p));
  }
  log::info(kSettingsTarget, "Fetched {} editable projects (filtered from API)", result.projects.size());
  {
    // The filtered list is what gets cached, so a later offline answer shows the same choice of
    // projects. A failed write costs only that fallback, hence a warning and a normal return.
    auto db = state.db->lock();
    if (Status s = db->cache_projects(result.projects); !s) log::warn(kSettingsTarget, "Failed to cache projects: {}", s.error());
  }
  return result;
}

}  // namespace

// Has three outcomes: an error when the request, the reading or the parsing fails; an empty
// optional when the server answers with a non-success status or the user has no avatar; otherwise
// the avatar. It takes the token as an argument because the sign-in calls it before the settings
// hold the new key.
Result<std::optional<std::string>> fetch_user_info(std::string_view base_url, std::string_view access_token) {
  auto client = client_with(kShortTimeout);
  if (!client) return std::move(client).take_error();
  // Slashes at the end of the base are dropped first, so a base ending in "/" does not give
  // "//api/user".
  http::Request request(http::Method::Get, without_trailing_slashes(base_url) + "/api/user");
  request.header("Authorization", "Bearer " + std::string(access_token));
  auto answer = client->send(request);
  if (!answer) return fail("Failed to fetch user info: " + answer.error());
  if (!answer->success()) return std::optional<std::string>();
  auto text = answer->text();
  if (!text) return fail("Failed to read response: " + text.error());
  log::info(kSettingsTarget, "/api/user response: {}", *text);
  auto user = json::from_text<UserResponse>(*text);
  if (!user) return fail("Failed to parse user info: " + user.error());
  log::info(kSettingsTarget, "Fetched user avatar: {}", text::debug_option(user->data.avatar));
  return std::move(user->data.avatar);
}

SignInResult sign_in(AppState& state, const std::string& email, const std::string& password) {
  // The lock lasts only for this statement and the endpoint is copied out. The exchange below then
  // runs unlocked, and take_sign_in can lock the settings itself.
  const std::string endpoint = state.settings->lock()->api_endpoint;
  if (endpoint.empty()) {
    SignInResult r;
    r.error = "API endpoint not configured";
    return r;
  }
  auto result = auth::sign_in(endpoint, email, password);
  // Failures are returned inside the record, in error, so the caller of the command reads a
  // refused sign-in and a failed request from the same kind of answer.
  if (!result) {
    SignInResult r;
    r.error = "Sign in failed: " + result.error();
    return r;
  }
  take_sign_in(state, endpoint, *result, true, "Failed to save settings after sign in: ");
  // Moved out only now, since take_sign_in still reads the token and the user's fields from it.
  return std::move(result->result);
}

// The second step of a sign-in: jwt and code go to the server together, and a completed answer
// starts the session the same way as a password sign-in, except that the default project is left
// alone.
SignInResult sign_in_2fa(AppState& state, const std::string& jwt, const std::string& code) {
  const std::string endpoint = state.settings->lock()->api_endpoint;
  auto result = auth::verify_2fa(endpoint, jwt, code);
  if (!result) {
    SignInResult r;
    r.error = "2FA verification failed: " + result.error();
    return r;
  }
  take_sign_in(state, endpoint, *result, false, "Failed to save settings after 2FA: ");
  return std::move(result->result);
}

void sign_out(AppState& state) {
  {
    // The session ends at once, under the settings lock: a renewal still on the network drops
    // what it brings back, and a renewal that finished just before either saved its token
    // before the key is cleared here or sees the new generation and keeps nothing.
    auto settings = state.settings->lock();
    // Comes before the fields are cleared, so that a renewal which finishes later finds its
    // generation outdated and cannot write a key back into the emptied settings.
    auth::session().sign_out();
    settings->api_key.clear();
    settings->user_name.reset();
    settings->user_avatar.reset();
    settings->active_account_id.reset();
    settings->accounts.clear();
    auto db = state.db->lock();
    if (Status s = db->save_settings(*settings); !s)
      log::error(kSettingsTarget, "Failed to save settings after sign out: {}", s.error());
    // Without a key get_projects answers from the cache, so the list of the former user has to go
    // too. It is cleared even when saving the settings failed.
    if (Status s = db->clear_project_cache(); !s)
      log::warn(kSettingsTarget, "Failed to clear project cache: {}", s.error());
  }
  log::info(kSettingsTarget, "User signed out");
}

// Renews the access token after a 401 and returns it, or nothing when the user has to sign in
// again. The ticket must be taken before the request that met the 401, since it ties the renewal
// to the session of that request. base_url must come without a trailing slash, because the path is
// appended as it is. The caller must not hold the settings lock, which is taken below.
std::optional<std::string> refresh_settings_token(const http::Client& client, std::string_view base_url,
                                                  std::string_view reason, AppState& state,
                                                  auth::RenewalTicket ticket) {
  // A sign-out after the ticket was taken makes the renewal give no token (nor run the exchange).
  const auto renewal = auth::session().renew(ticket, [&]() -> std::optional<std::string> {
    // Looked up by base URL, and inside the callback, so the token is read only when this call
    // really runs the exchange.
    const auto refresh_token = auth::get_refresh_token_for(base_url);
    if (!refresh_token) {
      log::info(kSettingsTarget, "No refresh token available for {} refresh - sign in required", reason);
      return std::nullopt;
    }
    log::info(kSettingsTarget, "Attempting token refresh ({})", reason);
    http::Request request(http::Method::Post, std::string(base_url) + "/api/auth/refresh");
    request.header("Cookie", "refresh_token=" + *refresh_token);
    auto answer = client.send(request);
    if (!answer) {
      log::info(kSettingsTarget, "Token refresh request failed ({}): {}", reason, answer.error());
      return std::nullopt;
    }
    // Stored before the status is looked at: a server that rotates tokens may already have retired
    // the old one, and a failed status or an unreadable body must not lose its successor.
    store_rotated_refresh_tokens(*answer);
    if (!answer->success()) {
      log::info(kSettingsTarget, "Token refresh failed with status: {} ({}) - sign in required", answer->status_text(),
                reason);
      return std::nullopt;
    }
    auto decoded = http::decode_json<RefreshResponse>(*answer);
    if (!decoded) return std::nullopt;
    log::info(kSettingsTarget, "Token refreshed successfully ({}), updating settings...", reason);
    return std::move(decoded->token);
  });
  // Covers a failed exchange as well as a session that ended.
  if (!renewal.access_token) return std::nullopt;
  if (renewal.shared)
    log::info(kSettingsTarget, "Token already refreshed by another request, using it ({})", reason);
  {
    auto settings = state.settings->lock();
    // The session can end between the renewal and this lock. Sign-out, sign-in and switch change
    // it under the settings lock, so once the generation matches here it stays the same until the
    // key is written.
    if (auth::session().generation() != renewal.generation) return std::nullopt;  // signed out meanwhile
    settings->api_key = *renewal.access_token;
    auto db = state.db->lock();
    // A failed save only warns, since the token is already in the settings in memory and the
    // caller can use it for its retry.
    if (Status s = db->save_settings(*settings); !s) log::warn(kSettingsTarget, "Failed to save refreshed token: {}", s.error());
  }
  return renewal.access_token;
}

// Asks the server for a token of another account and makes it the current one. The generation read
// at the start is checked again before the refresh token is read, before a rotation is stored and
// before the settings change, so an answer that arrives after a sign-out changes nothing.
Status switch_account(AppState& state, const std::string& account_id) {
  std::string endpoint, key;
  auth::SessionGeneration generation = 0;
  {
    // Endpoint, key and generation are read under one lock so that they belong to the same
    // session. Read separately, an old key could be paired with the generation of a newer sign-in
    // and pass the later checks.
    auto settings = state.settings->lock();
    endpoint = settings->api_endpoint;
    key = settings->api_key;
    generation = auth::session().generation();
  }
  if (endpoint.empty() || key.empty()) return fail("Not signed in");
  auto client = client_with(kShortTimeout);
  if (!client) return std::move(client).take_error();
  const std::string base = without_trailing_slashes(endpoint);
  log::info(kSettingsTarget, "Switching to account: {}", account_id);

  // No lock is held while the request is under way: a sign-out or a sign-in meanwhile ends the
  // session this switch started from, and then nothing of its answer is kept. The token is read
  // while that session is known to last: one that ended already has stored the next session's
  // token, which this switch must not spend.
  std::optional<std::string> refresh_token;
  if (!auth::session().while_current(generation, [&] { refresh_token = auth::get_refresh_token_for(base); }))
    return fail("Not signed in");
  http::Request request(http::Method::Post, base + "/api/auth/switch");
  // The access token goes in the Authorization header and the refresh token in the cookie. Without
  // a stored refresh token the request is still sent, just without the cookie.
  request.header("Authorization", "Bearer " + key);
  http::json_body(request, json::write_value(nlohmann::json{{"account", account_id}}));
  if (refresh_token) request.header("Cookie", "refresh_token=" + *refresh_token);
  auto answer = client->send(request);
  if (!answer) return fail("Failed to switch account: " + answer.error());

  const auto rotated = auth::rotated_refresh_tokens(answer->headers);
  // Stores the tokens in header order, so the last one stays. It runs only through the session
  // calls below, which tie it to the generation this switch started from.
  const auto keep_rotations = [&] {
    for (const auto& token : rotated) {
      auth::store_refresh_token(token);
      log::info(kSettingsTarget, "Stored new refresh token after account switch");
    }
  };
  // A refused switch leaves the account and key alone, but the answer may still have rotated the
  // refresh token of the running session, so that is kept. The outcome of the check does not
  // matter, as an error is returned either way.
  if (!answer->success()) {
    (void)auth::session().while_current(generation, keep_rotations);
    return fail("Account switch failed (" + answer->status_text() + "): " + answer->text_or_empty());
  }
  auto decoded = http::decode_json<SwitchResponse>(*answer);
  if (!decoded) {
    (void)auth::session().while_current(generation, keep_rotations);
    return fail("Failed to parse switch response: " + decoded.error());
  }
  {
    // The switch takes effect as a new session: a request of the previous account that meets its
    // 401 later gets no token, neither a fresh one nor one renewed before the switch.
    auto settings = state.settings->lock();
    // The check, the stored rotations and the start of the new session are one step. When it
    // fails, the function returns before any setting is touched.
    if (!auth::session().switch_account(generation, keep_rotations)) return fail("Not signed in");
    settings->api_key = decoded->token;
    settings->active_account_id = account_id;
    auto db = state.db->lock();
    // The switch already holds in memory and in the session, so a failed save is logged and the
    // call still succeeds.
    if (Status s = db->save_settings(*settings); !s)
      log::error(kSettingsTarget, "Failed to save settings after account switch: {}", s.error());
  }
  log::info(kSettingsTarget, "Successfully switched to account: {}", account_id);
  return {};
}

// Fetches the user record, fills gaps in the settings from it and returns what the server sent.
// Being signed out or getting a non-success status gives an empty UserInfo; errors are left for
// requests that fail and answers that cannot be read. It does not renew the token on a 401.
Result<UserInfo> get_user_info(AppState& state) {
  std::string endpoint, key;
  {
    auto settings = state.settings->lock();
    endpoint = settings->api_endpoint;
    key = settings->api_key;
  }
  if (endpoint.empty() || key.empty()) return UserInfo{};
  auto client = client_with(kShortTimeout);
  if (!client) return std::move(client).take_error();
  http::Request request(http::Method::Get, without_trailing_slashes(endpoint) + "/api/user");
  request.header("Authorization", "Bearer " + key);
  auto answer = client->send(request);
  if (!answer) return fail("Failed to fetch user info: " + answer.error());
  if (!answer->success()) return UserInfo{};
  auto text = answer->text();
  if (!text) return fail("Failed to read response: " + text.error());
  auto parsed = json::from_text<ApiResponse>(*text);
  if (!parsed) return fail("Failed to parse user info: " + parsed.error());
  const UserData& user = parsed->data;
  log::info(kSettingsTarget, "Extracted avatar URL: {}", text::debug_option(user.avatar));
  log::info(kSettingsTarget, "Found {} accounts for user", user.accounts.size());
  {
    auto settings = state.settings->lock();
    // Only missing fields are filled. A name already stored stays, even when the server sends a
    // different one.
    if (!settings->user_name && user.name) settings->user_name = user.name;
    if (!settings->user_email && user.email) settings->user_email = user.email;
    if (!settings->user_avatar && user.avatar) settings->user_avatar = user.avatar;
    // The list is replaced as a whole, so accounts the user has left disappear. An empty list in
    // the answer keeps the stored one.
    if (!user.accounts.empty()) {
      settings->accounts.clear();
      for (const auto& a : user.accounts) settings->accounts.push_back(Account{a.id, a.name, a.permission});
      log::info(kSettingsTarget, "Updated accounts list with {} accounts", settings->accounts.size());
    }
    // The account chosen by switch_account wins: with "a2" active and "a1" in the answer, "a2"
    // stays.
    if (!settings->active_account_id && user.account_id) {
      settings->active_account_id = user.account_id;
      log::info(kSettingsTarget, "Set active account to: {}", text::debug_option(settings->active_account_id));
    }
    auto db = state.db->lock();
    if (Status s = db->save_settings(*settings); !s) log::error(kSettingsTarget, "Failed to save user info: {}", s.error());
  }
  return UserInfo{user.name, user.email, user.avatar};
}

// Tries the server with the stored key, renews the token once after a 401 and retries once, and
// otherwise turns to the cache. Without an endpoint or key it answers from the cache at once.
Result<ProjectsResult> get_projects(AppState& state) {
  std::string endpoint, key;
  {
    auto settings = state.settings->lock();
    endpoint = settings->api_endpoint;
    key = settings->api_key;
  }
  if (endpoint.empty() || key.empty()) return from_cache(state);
  auto client = client_with(kProjectsTimeout, std::make_shared<http::CookieJar>());
  if (!client) return std::move(client).take_error();
  const std::string base = without_trailing_slashes(endpoint);
  // Builds the request anew for each token, so the retry carries only the fresh one.
  const auto request_with = [&](const std::string& token) {
    http::Request request(http::Method::Get, base + "/api/project");
    request.header("Authorization", "Bearer " + token);
    return request;
  };

  // Must be taken before the request goes out. A ticket taken after the 401 could belong to a
  // session begun in the meantime, and this call would then get a token of a different user or
  // account.
  const auto ticket = auth::session().ticket();
  auto answer = client->send(request_with(key));
  // With no answer at all the cached list is returned even when it is empty. An HTTP error below
  // differs: there an empty cache becomes an error, so the user learns why no projects are shown.
  if (!answer) {
    log::warn(kSettingsTarget, "Failed to fetch projects (offline?): {}", answer.error());
    return from_cache(state);
  }
  if (answer->success()) return parse_projects_response(*answer, state);
  if (answer->status != 401) {
    const std::string status = answer->status_text();
    log::warn(kSettingsTarget, "Failed to fetch projects: HTTP {}", status);
    auto cached = read_cache(state);
    if (cached.empty()) return fail("Failed to fetch projects: HTTP " + status);
    return ProjectsResult{std::move(cached), true};
  }

  log::info(kSettingsTarget, "Got 401 fetching projects, attempting token refresh...");
  // There is no loop: a second 401 falls through to the cache, so a token the server keeps
  // refusing cannot cause endless renewals.
  if (auto fresh = refresh_settings_token(*client, base, "get_projects", state, ticket)) {
    auto again = client->send(request_with(*fresh));
    if (!again) return fail("Failed to fetch projects after refresh: " + again.error());
    if (again->success()) return parse_projects_response(*again, state);
    log::warn(kSettingsTarget, "Retry after refresh failed with status: {}", again->status_text());
  }
  log::warn(kSettingsTarget, "Token refresh failed, falling back to cache");
  auto cached = read_cache(state);
  // Cached projects hide the expired session from the caller, marked only by the cache flag;
  // without them the user is asked to sign in.
  if (cached.empty()) return fail("Session expired. Please sign in again.");
  return ProjectsResult{std::move(cached), true};
}

// Pairs each command name with a handler that returns JSON text or an error. Arguments are checked
// first, in order, so a missing one returns before any request is sent or any state is changed.
std::vector<Row> account_commands() {
  const auto record = [](const auto& value) -> Result<std::string> { return json::to_text(value); };
  return {
      {"sign_in",
       [record](Call& call) -> Result<std::string> {
         auto email = text_arg(call, "email");
         if (!email) return std::move(email).take_error();
         auto password = text_arg(call, "password");
         if (!password) return std::move(password).take_error();
         // A failed sign-in is still a successful command: its error travels inside the record,
         // and only a bad argument makes the command itself fail.
         return record(sign_in(*call.state, *email, *password));
       }},
      {"sign_in_2fa",
       [record](Call& call) -> Result<std::string> {
         auto jwt = text_arg(call, "jwt");
         if (!jwt) return std::move(jwt).take_error();
         auto code = text_arg(call, "code");
         if (!code) return std::move(code).take_error();
         return record(sign_in_2fa(*call.state, *jwt, *code));
       }},
      {"sign_out",
       [](Call& call) -> Result<std::string> {
         sign_out(*call.state);
         // Commands with no value to return answer with the JSON text null, so that the caller can
         // parse the result like the others.
         return std::string("null");
       }},
      {"switch_account",
       [](Call& call) -> Result<std::string> {
         auto account = text_arg(call, "accountId");
         if (!account) return std::move(account).take_error();
         if (Status s = switch_account(*call.state, *account); !s) return std::move(s).take_error();
         return std::string("null");
       }},
      {"get_user_info",
       [record](Call& call) -> Result<std::string> {
         auto info = get_user_info(*call.state);
         if (!info) return std::move(info).take_error();
         return record(*info);
       }},
      {"get_projects",
       [record](Call& call) -> Result<std::string> {
         auto projects = get_projects(*call.state);
         if (!projects) return std::move(projects).take_error();
         return record(*projects);
       }},
  };
}

}  // namespace quillfern::commands
