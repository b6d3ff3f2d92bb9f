// The checks of a strict server, shared by the route groups of the fake cloud. Each one answers
// the refusal itself and returns false (or none) when the request fails it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {

// The request carries no Authorization header (routes that take none must not be sent one).
bool check_no_authorization(const Call& call, Reply& reply);

// Exactly one "Authorization: Bearer <token>" with a valid access token; 401 otherwise.
std::optional<Principal> check_bearer(const Call& call, Reply& reply, const CloudState& state);

// A JSON object body sent as application/json with exactly these keys, each a text.
std::optional<nlohmann::json> check_json_body(const Call& call, Reply& reply, std::initializer_list<const char*> keys);

// No body at all.
bool check_empty_body(const Call& call, Reply& reply);

// The refresh token of the request's cookie: exactly one Cookie header holding exactly
// "refresh_token=<token>". With required false, a request without any Cookie header passes
// with an empty token.
std::optional<std::string> check_refresh_cookie(const Call& call, Reply& reply, bool required);

// The set-cookie value that hands out a new refresh token.
std::string refresh_cookie_header(const std::string& token);

}  // namespace quillfern::fake
