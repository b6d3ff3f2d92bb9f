/*
 * Makes the two sign-in requests, by password and by second-factor code, and turns each answer
 * into a SignInExchange without touching the session or the token store. Both build their URL from
 * the trimmed base, post through post_json, read the refresh token from the answer's headers and
 * then branch on the status. Only a completed sign-in carries that token out. Storing it is a
 * separate, later step, keep_sign_in_refresh_token, which also clears the old token when none
 * came.
 */
#include "auth/sign_in.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "api/records.h"
#include "auth/token_store.h"
#include "auth/tokens.h"
#include "base/log.h"
#include "http/http.h"
#include "http/json_body.h"
#include "json/json.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";
constexpr auto kTimeout = std::chrono::seconds(30);

// The request paths bring their own leading slash, so a base ending in "//" must lose both or the
// URL would hold three in a row. A base of slashes alone ends empty, and the empty test comes
// first because back() needs a character.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Sets only the error; every other field, success included, keeps its default.
SignInResult refused(std::string error) {
  SignInResult r;
  r.error = std::move(error);
  return r;
}

SignInResult signed_in(const SignInResponse& answer) {
  SignInResult r;
  r.success = true;
  r.token = answer.token;
  r.user_name = answer.name;
  r.user_email = answer.email;
  r.user_avatar = answer.avatar;
  r.account_id = answer.account_id;
  r.account_name = answer.account_name;
  return r;
}

// POSTs the JSON body without any Authorization header.
Result<http::Response> post_json(const std::string& url, nlohmann::json body) {
  http::ClientOptions options;
  options.timeout = kTimeout;
  auto client = http::Client::create(options);
  // Failing to make the client or to send the request is an error. A refusal such as 401 still
  // arrives as a Response, which the callers sort by its status.
  if (!client) return fail(client.error());
  http::Request request(http::Method::Post, url);
  http::json_body(request, json::write_value(body));
  return client->send(request).into_result();
}

}  // namespace

std::string sign_in_failure_text(int status, const std::string& body) {
  if (auto parsed = json::parse_value(body)) {
    if (parsed->is_object()) {
      const auto it = parsed->find("message");
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
    // JSON that is no object, or whose "message" is missing or not text, comes back whole and does
    // not reach the HTML test below.
    return body;
  }
  // Either mark is enough, anywhere in the body, so a page with a lower-case doctype is still
  // caught by its html tag.
  if (body.find("<!DOCTYPE") != std::string::npos || body.find("<html") != std::string::npos)
    return "Server error (" + std::to_string(status) + "): Check API logs for details";
  return body;
}

// Meant to run as the change of a session move: the generation has then already moved on and the
// store lock is held, so a late rotation of the old session cannot overwrite what is stored here.
void keep_sign_in_refresh_token(std::string_view base_url, const std::optional<std::string>& refresh_token,
                                const std::optional<std::string>& owner) {
  if (refresh_token) {
    store_refresh_token(*refresh_token, without_trailing_slashes(base_url), owner);
    log::info(kTarget, "Refresh token stored securely");
  } else {
    log::warn(kTarget, "No refresh token received from server");
    // The older session's token would renew the older user's access.
    (void)delete_refresh_token();
  }
}

Result<SignInExchange> sign_in(std::string_view base_url, std::string_view email, std::string_view password) {
  const std::string url = without_trailing_slashes(base_url) + "/api/auth";
  log::info(kTarget, "Signing in to: {}", http::redact_url(url));
  // The body's keys are written sorted, which is the order the service expects: email, password.
  auto answer = post_json(url, {{"email", std::string(email)}, {"password", std::string(password)}});
  if (!answer) return std::move(answer).take_error();

  // Read before the status is looked at; kept only by a completed sign-in.
  const std::optional<std::string> refresh_token = extract_refresh_token(answer->headers);

  if (!answer->success()) {
    auto text = answer->text();
    const std::string body_text = text ? std::move(text).value() : std::string("Unknown error");
    log::error(kTarget, "Sign in failed with status {}: {}", answer->status, body_text);
    return SignInExchange{refused(sign_in_failure_text(answer->status, body_text)), std::nullopt};
  }

  auto text = answer->text();
  // The status was 2xx, so a body that cannot be read or parsed from here on is an error, not a
  // refusal.
  if (!text) return std::move(text).take_error();
  log::debug(kTarget, "Sign-in response received (length: {} bytes)", text->size());
  auto parsed = json::from_text<SignInResponse>(*text);
  if (!parsed) return std::move(parsed).take_error();
  log::debug(kTarget, "Sign-in parsed successfully");

  // No session is open yet: success keeps its default, the answer's token is passed on for the
  // second step, and a refresh token found in the headers is dropped.
  if (parsed->two_fa_required) {
    SignInResult r;
    r.requires_2fa = true;
    r.token = parsed->token;
    return SignInExchange{std::move(r), std::nullopt};
  }
  return SignInExchange{signed_in(*parsed), refresh_token};
}

Result<SignInExchange> verify_2fa(std::string_view base_url, std::string_view jwt, std::string_view code) {
  const std::string url = without_trailing_slashes(base_url) + "/api/auth/otp";
  log::info(kTarget, "Verifying 2FA code");
  auto answer = post_json(url, {{"jwt", std::string(jwt)}, {"code", std::string(code)}});
  if (!answer) return std::move(answer).take_error();

  const std::optional<std::string> refresh_token = extract_refresh_token(answer->headers);

  if (!answer->success()) {
    const std::string body_text = answer->text_or_empty();
    // Stricter than sign_in: only a "message" text is shown. Other bodies, empty ones included,
    // give the fixed sentence below instead of their raw content.
    if (auto parsed = json::parse_value(body_text); parsed && parsed->is_object()) {
      const auto it = parsed->find("message");
      if (it != parsed->end() && it->is_string()) return SignInExchange{refused(it->get<std::string>()), std::nullopt};
    }
    return SignInExchange{refused("Invalid verification code"), std::nullopt};
  }

  auto parsed = http::decode_json<SignInResponse>(*answer);
  if (!parsed) return std::move(parsed).take_error();
  // A 2xx answer completes the sign-in here; two_fa_required is not looked at again.
  return SignInExchange{signed_in(*parsed), refresh_token};
}

}  // namespace quillfern::auth
