// The user, the project list and the agent version.
#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {

// Registers the read-only routes for the user, the projects and the agent version, with handlers
// that capture the state by reference, so it must outlive the routes. The first two begin with the
// bearer check, which yields the user and account behind the token or leaves an error in the
// reply, so they just return. The version route instead insists that no Authorization header is
// sent.
void register_account_routes(Routes& routes, CloudState& state) {
  routes.add("GET", "/api/user", [&state](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto u = state.user(who->user_id);
    if (!u) return reply.error(404, "No such user");
    nlohmann::json accounts = nlohmann::json::array();
    for (const auto& a : u->accounts) accounts.push_back({{"id", a.id}, {"name", a.name}, {"permission", a.permission}});
    // The account comes from the token, not the user record, so it follows an account switch. A
    // missing avatar is sent as null.
    reply.json(200, {{"data",
                      {{"id", u->id},
                       {"name", u->name},
                       {"email", u->email},
                       {"avatar", u->avatar ? nlohmann::json(*u->avatar) : nlohmann::json()},
                       {"account_id", who->account_id},
                       {"accounts", accounts}}}});
  });

  routes.add("GET", "/api/project", [&state](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    nlohmann::json list = nlohmann::json::array();
    const auto u = state.user(who->user_id);
    // Stays empty when the token's account is not among the user's accounts; the projects are
    // listed all the same.
    std::string account_name;
    if (u)
      for (const auto& a : u->accounts)
        if (a.id == who->account_id) account_name = a.name;
    for (const auto& p : state.projects_of(who->account_id))
      list.push_back({{"id", p.id},
                      {"name", p.name},
                      {"account_name", account_name},
                      {"permission", {{"role", p.role}, {"edit", p.edit}}}});
    reply.json(200, {{"data", list}});
  });

  routes.add("GET", "/api/agent/version", [&state](const Call& call, Reply& reply) {
    if (!check_no_authorization(call, reply)) return;
    // Without a configured minimum the key is still present, with the value null.
    const auto min = state.min_version();
    reply.json(200, {{"data", {{"min_version", min ? nlohmann::json(*min) : nlohmann::json()}}}});
  });
}

}  // namespace quillfern::fake
