// The two exchanges that open a session: e-mail and password, and the second-factor code that
// the service may ask for afterwards. Each is one request and the reading of its answer; the
// refresh token that a completed sign-in sets as a cookie is stored here. No lock is taken and
// no setting is changed (the settings commands do that with the result). Log target
// "quillfern_proxy_client_lib::auth".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "events.h"

namespace quillfern::auth {

// POST {base}/api/auth with {"email", "password"}. A refused sign-in or a second-factor demand
// is a result (success false); an error is a request that could not be made or a 2xx answer
// that cannot be read.
Result<SignInResult> sign_in(std::string_view base_url, std::string_view email, std::string_view password);

// POST {base}/api/auth/otp with {"jwt", "code"}.
Result<SignInResult> verify_2fa(std::string_view base_url, std::string_view jwt, std::string_view code);

// The failure text of a refused sign-in: the JSON body's "message" text, else the body itself;
// a body that is no JSON but an HTML page gives "Server error ({status}): Check API logs for
// details".
std::string sign_in_failure_text(int status, const std::string& body);

}  // namespace quillfern::auth
