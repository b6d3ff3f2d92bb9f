/*
 * Reads, saves and checks the agent's settings, and answers the page with JSON text. The table at
 * the end turns call arguments into plain values and hands them to the functions above it, which
 * work on the shared AppState. Settings live twice, as the running record and in the database;
 * saving holds the settings lock while it takes the database lock, and that order has to stay the
 * same everywhere. The two service calls copy what they need from the record and hold no settings
 * lock while their own requests are on the way. Addresses lose their trailing slashes before a
 * path is added or two of them are compared.
 */
#include "commands/settings.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

#include "api/records.h"
#include "auth/session.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/log.h"
#include "base/task.h"
#include "base/text.h"
#include "build_config.h"
#include "commands/account.h"
#include "commands/command.h"
#include "ffmpeg/encoder.h"
#include "host/host.h"
#include "http/http.h"
#include "http/json_body.h"
#include "lib.h"
#include "pipeline/chosen_folder.h"

namespace quillfern::commands {
namespace {

constexpr auto kShortTimeout = std::chrono::seconds(10);
// A token that expires sooner than this is renewed before the connection test.
constexpr std::int64_t kJwtRefreshThresholdSecs = 300;

// Takes the database lock itself, so a caller may hold the settings lock but not the database
// lock. The lock lasts until the save has returned.
Status store_settings(AppState& state, const AppSettings& settings) {
  auto db = state.db->lock();
  return db->save_settings(settings);
}

// Decides two things in the connection test: a key with this prefix skips the expiry check, and it
// goes out as Basic instead of Bearer.
bool starts_with_service_key_prefix(std::string_view key) {
  return key.starts_with(std::string_view(build::kServiceKeyPrefix));
}

// Without an app the version is empty text, which later compares as all zeros, so a minimum with
// any number above zero then asks for an update.
std::string app_version_of(const Call& call) { return call.app ? call.app->app_version() : std::string(); }

template <class T>
Result<std::string> record_answer(const T& record) {
  return json::to_text(record);
}

}  // namespace

// Removes every slash at the end, so "host/api//" becomes "host/api" and a path that starts with a
// slash can be appended directly. The result is a copy of its own and does not depend on the
// caller's text staying alive.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Blank text means the built-in address. Both reading and saving go through here, so the page sees
// the same form that a save would store.
std::string normalize_endpoint(std::string_view endpoint) {
  if (text::is_blank(endpoint)) return build::kDefaultApiEndpoint;
  return without_trailing_slashes(endpoint);
}

// The lock is held just for the copy. Only that copy gets the normalized address; the running
// record keeps its text until the next save.
AppSettings get_settings(AppState& state) {
  AppSettings copy = *state.settings->lock();
  copy.api_endpoint = normalize_endpoint(copy.api_endpoint);
  log::debug(kSettingsTarget, "get_settings: show_debug_logs={}", copy.show_debug_logs);
  return copy;
}

// Stores what the page sent, except for the session fields, which the running record decides. The
// received address is normalized first, because the issuer check below compares it with the old
// one in the same form.
Status save_settings(AppState& state, AppSettings received) {
  log::info(kSettingsTarget, "Saving settings: show_debug_logs={}", received.show_debug_logs);
  received.api_endpoint = normalize_endpoint(received.api_endpoint);
  // The folders the user chose, noted below once both locks are let go (looking at a folder may
  // wait on its drive).
  std::vector<std::filesystem::path> folders;
  {
    // Both locks, settings first: the session fields are taken from the running record and the
    // result is stored before anyone else can change them in between.
    auto settings = state.settings->lock();
    // A refresh token stored before its issuer was noted belongs to the address used so far;
    // noted now, it is never sent to the new one (the user signs in there).
    if (received.api_endpoint != without_trailing_slashes(settings->api_endpoint))
      auth::note_refresh_token_issuer_if_unknown(without_trailing_slashes(settings->api_endpoint));
    // The page's values for these fields are dropped: it may have read them before a sign-in, a
    // token renewal or an account change, and writing them back would undo that. A new field that
    // the page does not own has to be added to this list.
    received.api_key = settings->api_key;
    received.last_used_project_id = settings->last_used_project_id;
    received.user_name = settings->user_name;
    received.user_email = settings->user_email;
    received.user_avatar = settings->user_avatar;
    received.active_account_id = settings->active_account_id;
    received.accounts = settings->accounts;
    // The database comes first. If it refuses, the function returns here, so the running record
    // stays as it was and no folder is noted.
    if (Status s = store_settings(state, received); !s) return fail("Failed to save settings: " + s.error());
    // A saved folder is the user's choice as it stands now, also when its path is the one saved
    // before: a user who picks D/cache again after the drive once mounted over it went away
    // means D's folder, and that must clear "not available". The default cache folder is the
    // agent's own, not one the user chose.
    if (received.cache_directory.lexically_normal() != AppSettings::defaults().cache_directory.lexically_normal())
      folders.push_back(received.cache_directory);
    if (received.custom_proxy_folder) folders.push_back(*received.custom_proxy_folder);
    *settings = std::move(received);
  }
  // The true makes this note count even when a drive is already remembered for the folder, unlike
  // adding files to the queue, which passes false and keeps the earlier one.
  for (const auto& folder : folders) note_chosen_folder(*state.db, folder, true);
  log::info(kSettingsTarget, "Settings saved");
  return {};
}

// Changes one field of the running record and stores the whole record under the same settings
// lock, so a save from the page cannot slip in between.
Status save_last_used_project(AppState& state, const std::string& project_id) {
  auto settings = state.settings->lock();
  settings->last_used_project_id = project_id;
  if (Status s = store_settings(state, *settings); !s) return fail("Failed to save settings: " + s.error());
  log::info(kSettingsTarget, "Saved last used project: {}", project_id);
  return {};
}

// Tells only whether a key is present; neither its expiry nor the service's opinion of it is
// checked.
bool is_signed_in(AppState& state) { return !state.settings->lock()->api_key.empty(); }

// Splits at the dots and keeps the parts that are whole numbers, with one leading plus allowed.
// Other parts are left out, not counted as zero: "1.2.3-beta" gives 1, 2. Empty text gives an
// empty list.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    std::uint32_t value = 0;
    const bool digits_only =
        !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only) {
      // A number too large for 32 bits, such as 4294967296, fails here and is left out like a part
      // that is not a number.
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
      if (ec == std::errc() && end == part.data() + part.size()) numbers.push_back(value);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

// Compares number by number from the left, and the first difference decides: 1.9 against a minimum
// of 1.10 gives 9 < 10, so an update is required. The shorter version is filled up with zeros,
// which makes 1.2 equal to 1.2.0. Without a minimum nothing is required.
bool is_update_required(std::string_view app_version, const std::optional<std::string>& minimum) {
  if (!minimum) return false;
  const auto ours = parse_version_numbers(app_version);
  const auto least = parse_version_numbers(*minimum);
  const std::size_t n = std::max(ours.size(), least.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = i < ours.size() ? ours[i] : 0;
    const std::uint32_t b = i < least.size() ? least[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

// Asks the service whether the key is accepted, with at most one repeat after a 401. An error
// result means that no answer came; any HTTP answer, even a refusal, is a result whose status text
// tells the outcome.
Result<ConnectionTestResult> test_api_connection(AppState& state, std::string_view app_version,
                                                 std::string_view endpoint, std::string api_key) {
  http::ClientOptions options;
  options.timeout = kShortTimeout;
  auto client = http::Client::create(options);
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  const std::string base = without_trailing_slashes(endpoint);
  const std::string url = base + "/api/auth";

  // The stored refresh token belongs to the saved endpoint: an address typed into the dialog
  // (or any other) is tested with the key as given and never receives it.
  const auto renew = [&](std::string_view reason, auth::RenewalTicket ticket) -> std::optional<std::string> {
    // The lock is let go at the end of this statement, before the renewal, which is handed the
    // state itself.
    const std::string saved = without_trailing_slashes(state.settings->lock()->api_endpoint);
    if (!auth::same_service_address(saved, base)) {
      log::info(kSettingsTarget, "Not refreshing the token ({}): the tested endpoint is not the saved one", reason);
      return std::nullopt;
    }
    return refresh_settings_token(*client, base, reason, state, ticket);
  };

  std::string key = std::move(api_key);
  const auto ticket = auth::session().ticket();
  if (!key.empty() && !starts_with_service_key_prefix(key)) {
    // A key whose expiry cannot be read is sent as it is. With a threshold of 300, a token with
    // 299 seconds left is renewed and one with 300 is not. If the renewal gives nothing, the old
    // key is still tried.
    if (const auto seconds = auth::jwt_seconds_until_expiry(key)) {
      log::debug(kSettingsTarget, "JWT expires in {} seconds", *seconds);
      if (*seconds < kJwtRefreshThresholdSecs) {
        log::info(kSettingsTarget, "JWT expires in {}s (threshold: {}s), proactively refreshing...", *seconds,
                  kJwtRefreshThresholdSecs);
        if (auto fresh = renew("proactive", ticket)) key = std::move(*fresh);
      }
    }
  }

  const auto request_with = [&](const std::string& k) {
    http::Request request(http::Method::Get, url);
    if (k.empty()) {
      // no Authorization header
    } else if (starts_with_service_key_prefix(k)) {
      request.header("Authorization", "Basic " + k);
    } else {
      request.header("Authorization", "Bearer " + k);
    }
    return request;
  };

  // Drawn before the request leaves, not after the 401, so the renewal below is tied to the
  // session from before the send. The earlier ticket will not do, since a proactive renewal may
  // have happened since.
  const auto second_ticket = auth::session().ticket();
  auto first = client->send(request_with(key));
  if (!first) return fail("Request failed: " + first.error());

  ConnectionTestResult result;
  const auto from_success_body = [&](const std::string& body) {
    result.status = "success";
    // A 200 counts as success even when its body cannot be read; there is then no minimum version
    // and no update is required.
    if (auto answer = json::from_text<AuthResponse>(body); answer && answer->data)
      result.min_agent_version = answer->data->min_agent_version;
    result.update_required = is_update_required(app_version, result.min_agent_version);
    return result;
  };
  const auto other_status = [&](int status) {
    result.status = "HTTP " + std::to_string(status);
    return result;
  };

  if (first->status == 401) {
    log::info(kSettingsTarget, "Got 401 on connection test, attempting reactive token refresh...");
    if (auto fresh = renew("401-reactive", second_ticket)) {
      http::Request again(http::Method::Get, url);
      again.header("Authorization", "Bearer " + *fresh);
      auto second = client->send(again);
      if (!second) return fail("Request failed after refresh: " + second.error());
      const std::string body = second->text_or_empty();
      if (second->status == 200) return from_success_body(body);
      // After a renewal, a second 401 is reported as "HTTP 401"; "auth_failed" below is kept for a
      // 401 where no new token was to be had.
      return other_status(second->status);
    }
  }

  const std::string body = first->text_or_empty();
  if (first->status == 401) {
    result.status = "auth_failed";
    return result;
  }
  if (first->status == 200) return from_success_body(body);
  return other_status(first->status);
}

Result<bool> check_agent_version(AppState& state, std::string_view app_version) {
  const std::string endpoint = state.settings->lock()->api_endpoint;
  http::ClientOptions options;
  options.timeout = kShortTimeout;
  auto client = http::Client::create(options);
  if (!client) return fail("Failed to create HTTP client: " + client.error());
  http::Request request(http::Method::Get, without_trailing_slashes(endpoint) + "/api/agent/version");
  auto answer = client->send(request);
  // A service that cannot be reached or answers with a failure does not ask for an update. A
  // successful answer with an unreadable body is an error instead.
  if (!answer || !answer->success()) return false;
  auto version = http::decode_json<VersionResponse>(*answer);
  if (!version) return std::move(version).take_error();
  std::optional<std::string> minimum;
  if (version->data) minimum = version->data->min_version;
  return is_update_required(app_version, minimum);
}

EncoderInfo encoder_info(HardwareEncoder encoder) {
  switch (encoder) {
    case HardwareEncoder::Nvenc:
      return {encoder, "NVIDIA NVENC (5-10x faster)", 2};
    case HardwareEncoder::Qsv:
      return {encoder, "Intel Quick Sync (3-5x faster)", 3};
    case HardwareEncoder::VideoToolbox:
      return {encoder, "Apple VideoToolbox (3-6x faster)", 2};
    case HardwareEncoder::None:
      break;
  }
  // Reached for None and for any value without a case of its own, so the answer always names a
  // usable encoder.
  return {HardwareEncoder::None, "Software encoding (libx264)", 1};
}

// Runs the probe as a spawned task and blocks the caller until it has finished. The promise is
// shared, so it stays alive for the task as well as for this function.
EncoderInfo detect_hardware_encoder_cmd(const std::function<HardwareEncoder()>& probe) {
  auto done = std::make_shared<std::promise<HardwareEncoder>>();
  auto found = done->get_future();
  spawn([done, probe] {
    HardwareEncoder encoder = HardwareEncoder::None;
    try {
      encoder = probe();
    } catch (...) {
      // A probe that throws counts as no hardware encoder. Nothing may leave the task before
      // set_value, or the wait below would not get its value.
      encoder = HardwareEncoder::None;
    }
    done->set_value(encoder);
  });
  return encoder_info(found.get());
}

std::vector<Row> settings_commands() {
  // Each answer is JSON text, so commands without a result return the word null and the yes-or-no
  // ones return true or false. A missing or unusable argument ends the command before any work is
  // done.
  return {
      {"get_settings", [](Call& call) -> Result<std::string> { return record_answer(get_settings(*call.state)); }},
      {"save_settings",
       [](Call& call) -> Result<std::string> {
         auto settings = record_arg<AppSettings>(call, "settings");
         if (!settings) return std::move(settings).take_error();
         if (Status s = save_settings(*call.state, std::move(settings).value()); !s) return std::move(s).take_error();
         return std::string("null");
       }},
      {"save_last_used_project",
       [](Call& call) -> Result<std::string> {
         auto project = text_arg(call, "projectId");
         if (!project) return std::move(project).take_error();
         if (Status s = save_last_used_project(*call.state, *project); !s) return std::move(s).take_error();
         return std::string("null");
       }},
      {"is_signed_in",
       [](Call& call) -> Result<std::string> { return std::string(is_signed_in(*call.state) ? "true" : "false"); }},
      {"test_api_connection",
       [](Call& call) -> Result<std::string> {
         auto endpoint = text_arg(call, "endpoint");
         if (!endpoint) return std::move(endpoint).take_error();
         auto key = text_arg(call, "apiKey");
         if (!key) return std::move(key).take_error();
         auto result = test_api_connection(*call.state, app_version_of(call), *endpoint, std::move(key).value());
         if (!result) return std::move(result).take_error();
         return record_answer(*result);
       }},
      {"check_agent_version",
       [](Call& call) -> Result<std::string> {
         auto required = check_agent_version(*call.state, app_version_of(call));
         if (!required) return std::move(required).take_error();
         return std::string(*required ? "true" : "false");
       }},
      {"detect_hardware_encoder_cmd",
       [](Call&) -> Result<std::string> {
         return record_answer(detect_hardware_encoder_cmd([] { return run_encoder_probe_blocking(); }));
       }},
  };
}

}  // namespace quillfern::commands
