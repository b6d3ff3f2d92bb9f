// The two exchanges that open a session: e-mail and password, and the second-factor code that
// the service may ask for afterwards. Each is one request and the reading of its answer. No lock
// is taken, nothing is stored and no setting is changed: the settings commands begin the new
// session with the result (keep_sign_in_refresh_token inside auth::session().sign_in). Log target
// "quillfern_proxy_client_lib::auth".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "events.h"

namespace quillfern::auth {

struct SignInExchange {
  SignInResult result;
  // The refresh token that the answer of a completed sign-in set; never shown to the page.
  std::optional<std::string> refresh_token;
};

// POST {base}/api/auth with {"email", "password"}. A refused sign-in or a second-factor demand
// is a result (success false); an error is a request that could not be made or a 2xx answer
// that cannot be read.
Result<SignInExchange> sign_in(std::string_view base_url, std::string_view email, std::string_view password);

// POST {base}/api/auth/otp with {"jwt", "code"}.
Result<SignInExchange> verify_2fa(std::string_view base_url, std::string_view jwt, std::string_view code);

// Stores the refresh token of a completed sign-in at base_url (noting base_url as its issuer and
// owner, the user's e-mail, as its owner), or, when the answer set none, deletes the one of the
// session it replaces.
void keep_sign_in_refresh_token(std::string_view base_url, const std::optional<std::string>& refresh_token,
                                const std::optional<std::string>& owner = std::nullopt);

// The failure text of a refused sign-in: the JSON body's "message" text, else the body itself;
// a body that is no JSON but an HTML page gives "Server error ({status}): Check API logs for
// details".
std::string sign_in_failure_text(int status, const std::string& body);

}  // namespace quillfern::auth
