/*
 * Each check answers the refusal itself, so a route handler only has to return when the result is
 * false or empty. The checks read the call and leave the reply alone on success, so a handler can
 * chain several of them before it writes its answer. Only the bearer check consults the shared
 * state; the others judge the request by itself.
 */
#include "fakes/fake_cloud_checks.h"

#include <set>

namespace quillfern::fake {

bool check_no_authorization(const Call& call, Reply& reply) {
  if (call.header_values("authorization").empty()) return true;
  reply.error(400, "unexpected Authorization header");
  return false;
}

// A repeated header is a malformed request and gets 400, while a missing, foreign, unknown or
// expired credential gets 401. "Bearer " is 7 characters, so the rest of the value is looked up as
// the token.
std::optional<Principal> check_bearer(const Call& call, Reply& reply, const CloudState& state) {
  const auto values = call.header_values("authorization");
  if (values.size() > 1) {
    reply.error(400, "more than one Authorization header");
    return std::nullopt;
  }
  if (values.empty() || values.front().rfind("Bearer ", 0) != 0) {
    reply.error(401, "Unauthorized");
    return std::nullopt;
  }
  auto who = state.access_token_principal(values.front().substr(7));
  if (!who) reply.error(401, "Unauthorized");
  return who;
}

// The content type is compared by prefix, so "application/json; charset=utf-8" passes too.
std::optional<nlohmann::json> check_json_body(const Call& call, Reply& reply, std::initializer_list<const char*> keys) {
  const auto type = call.header("content-type");
  if (!type || type->rfind("application/json", 0) != 0) {
    reply.error(415, "expected a JSON body (content type application/json)");
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value and becomes a 400
  // here.
  auto body = nlohmann::json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply.error(400, "the body is not a JSON object");
    return std::nullopt;
  }
  std::set<std::string> want;
  for (const char* k : keys) want.insert(k);
  // This pass refuses extra keys and values that are not strings; the next one finds absent keys.
  // With keys {"a", "b"}, the body {"a":"x"} passes here and then fails with "missing key b".
  for (const auto& [k, v] : body.items()) {
    if (!want.count(k)) {
      reply.error(400, "unexpected key " + k);
      return std::nullopt;
    }
    if (!v.is_string()) {
      reply.error(400, "key " + k + " must be a string");
      return std::nullopt;
    }
  }
  for (const auto& k : want) {
    if (!body.contains(k)) {
      reply.error(400, "missing key " + k);
      return std::nullopt;
    }
  }
  return body;
}

bool check_empty_body(const Call& call, Reply& reply) {
  if (call.body.empty()) return true;
  reply.error(400, "this request takes no body");
  return false;
}

// An empty string means that no cookie was sent, and nullopt that the refusal is already answered.
// The two can't be confused, because "refresh_token=" without a value is refused below.
std::optional<std::string> check_refresh_cookie(const Call& call, Reply& reply, bool required) {
  const auto values = call.header_values("cookie");
  if (values.empty() && !required) return std::string();
  if (values.size() != 1) {
    reply.error(400, values.empty() ? "missing Cookie header" : "more than one Cookie header");
    return std::nullopt;
  }
  const std::string& v = values.front();
  constexpr std::string_view prefix = "refresh_token=";
  if (v.rfind(prefix, 0) != 0 || v.find(';') != std::string::npos || v.size() == prefix.size()) {
    reply.error(400, "the Cookie header must hold exactly one refresh_token cookie");
    return std::nullopt;
  }
  return v.substr(prefix.size());
}

// Max-Age is 30 days (30 * 86400 seconds) and binds the client only: CloudState keeps no expiry
// for refresh tokens.
std::string refresh_cookie_header(const std::string& token) {
  return "refresh_token=" + token + "; Path=/api/auth; HttpOnly; SameSite=Strict; Max-Age=2592000";
}

}  // namespace quillfern::fake
