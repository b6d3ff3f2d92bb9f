// Sign-in, second factor, token refresh, account switch and the connection test.
#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {
namespace {

// Registers the sign-in, one-time code, refresh, account switch and connection test routes. Each
// handler runs its checks first and returns as soon as one fails, with the error already in the
// reply; tokens are issued or spent after that. A password sign-in either completes at once or
// hands out an interim token, which the one-time code route exchanges for a session. Refresh
// tokens travel in a cookie and are replaced on use, while access tokens are returned in the JSON
// body.
const FakeAccount* find_account(const FakeUser& u, const std::string& id) {
  for (const auto& a : u.accounts)
    if (a.id == id) return &a;
  return nullptr;
}

nlohmann::json json_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// The answer of a completed sign-in: a new session of the user's first account.
void complete_sign_in(const FakeUser& u, Reply& reply, CloudState& state) {
  // A user without accounts can still sign in: the tokens then carry an empty account id and
  // account_name is null.
  const FakeAccount* account = u.accounts.empty() ? nullptr : &u.accounts.front();
  const std::string account_id = account ? account->id : std::string();
  const std::string access = state.issue_access_token(u.id, account_id);
  const std::string refresh = state.issue_refresh_token(u.id, account_id);
  reply.json(200, {{"id", u.id},
                   {"token", access},
                   {"name", u.name},
                   {"email", u.email},
                   {"avatar", json_or_null(u.avatar)},
                   {"account_id", account_id},
                   {"account_name", account ? nlohmann::json(account->name) : nlohmann::json()}});
  reply.header("Set-Cookie", refresh_cookie_header(refresh));
}

}  // namespace

void register_auth_routes(Routes& routes, CloudState& state) {
  routes.add("POST", "/api/auth", [&state](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    auto body = check_json_body(call, reply, {"email", "password"});
    if (!body) return;
    const auto u = state.user_by_email((*body)["email"].get<std::string>());
    // An unknown email and a wrong password get the same answer, so a client cannot tell them
    // apart.
    if (!u || u->password != (*body)["password"].get<std::string>()) return reply.error(401, "Invalid email or password");
    // Stops short of a session: no cookie is set, and the token returned is an interim one for the
    // one-time code route.
    if (u->otp_code) return reply.json(200, {{"2fa_required", true}, {"token", state.issue_interim_token(u->id)}});
    complete_sign_in(*u, reply, state);
  });

  routes.add("POST", "/api/auth/otp", [&state](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    auto body = check_json_body(call, reply, {"jwt", "code"});
    if (!body) return;
    const auto user_id = state.interim_token_user((*body)["jwt"].get<std::string>());
    // An unknown interim token and a user who has since disappeared both end as an empty u,
    // refused below like a wrong code.
    const auto u = user_id ? state.user(*user_id) : std::nullopt;
    if (!u || !u->otp_code || *u->otp_code != (*body)["code"].get<std::string>())
      return reply.error(401, "Invalid verification code");
    complete_sign_in(*u, reply, state);
  });

  routes.add("POST", "/api/auth/refresh", [&state](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    if (!check_empty_body(call, reply)) return;
    const auto token = check_refresh_cookie(call, reply, true);
    if (!token) return;
    // Has to be read before the token is spent, because spending changes it. Afterwards a reused
    // token could not be told from one that was never valid.
    const auto before = state.refresh_token_state(*token);
    const auto who = state.spend_refresh_token(*token);
    if (!who) {
      return reply.error(401, before == RefreshTokenState::Spent ? "Refresh token already used" : "Invalid refresh token");
    }
    reply.json(200, {{"token", state.issue_access_token(who->user_id, who->account_id)}});
    // The replacement belongs to the same user and account. The client must store it, since the
    // token it just sent will be refused next time.
    reply.header("Set-Cookie", refresh_cookie_header(state.issue_refresh_token(who->user_id, who->account_id)));
  });

  routes.add("POST", "/api/auth/switch", [&state](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto cookie = check_refresh_cookie(call, reply, false);
    if (!cookie) return;
    auto body = check_json_body(call, reply, {"account"});
    if (!body) return;
    const auto u = state.user(who->user_id);
    const std::string account_id = (*body)["account"].get<std::string>();
    // Checked before the refresh token is touched, so a refused switch does not cost the client
    // its session.
    if (!u || !find_account(*u, account_id)) return reply.error(403, "Forbidden account");
    // A client without a refresh cookie may switch too; it gets a new access token and no cookie.
    if (!cookie->empty()) {
      // The session's refresh token moves to the new account: the old one is spent.
      if (!state.spend_refresh_token(*cookie)) return reply.error(401, "Invalid refresh token");
      reply.header("Set-Cookie", refresh_cookie_header(state.issue_refresh_token(u->id, account_id)));
    }
    reply.json(200, {{"token", state.issue_access_token(u->id, account_id)}});
  });

  // The connection test: a bearer access token or "Basic <service key>".
  routes.add("GET", "/api/auth", [&state](const Call& call, Reply& reply) {
    const auto values = call.header_values("authorization");
    std::optional<Principal> who;
    // "Basic " is six characters long, hence substr(6) for the key. With no Authorization header,
    // or more than one, the request goes to the bearer check instead.
    if (values.size() == 1 && values.front().rfind("Basic ", 0) == 0) {
      who = state.service_key_principal(values.front().substr(6));
      if (!who) return reply.error(401, "Unauthorized");
    } else {
      who = check_bearer(call, reply, state);
      if (!who) return;
    }
    const auto min = state.min_agent_version();
    reply.json(200, {{"data", {{"min_agent_version", min ? nlohmann::json(*min) : nlohmann::json()},
                               {"user_id", who->user_id},
                               {"account_id", who->account_id}}}});
  });
}

}  // namespace quillfern::fake
