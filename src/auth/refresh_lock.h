// One lock for the whole process around every renewal of the access token, and the session
// that sign-out ends.
//
// The service accepts each refresh token once and rotates it. Several parties renew on their
// own (service clients, the uploader, the settings commands); without coordination two of them
// read the same stored refresh token, both send it, and the second is refused, which signs the
// user out. Every renewal therefore runs "read the stored refresh token, exchange it, store the
// rotation" under this lock, and a party that waited while another renewal succeeded takes that
// renewal's access token instead of spending the rotated refresh token again.
//
// Sign-out takes the same lock: a renewal in flight finishes (and stores its rotation) first,
// then the token is deleted and the session generation ends. A renewal whose ticket was taken
// before a sign-out neither exchanges nor hands out a token of the ended session.
//
//   const auto ticket = auth::renewal_ticket();   // before sending the request that may get 401
//   ... the request is answered 401 ...
//   auto renewal = auth::renew_access_token(ticket, [&] { return my_exchange(); });
//   if (renewal.access_token) use it (renewal.shared: no exchange of ours was made)
//   // to keep it (say, in the settings), under the settings lock:
//   if (auth::session_generation() == renewal.generation) save it
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillfern::auth {

// Counts the successful renewals and the sign-outs of this process; a ticket is the count at
// one moment.
using RenewalTicket = std::uint64_t;
RenewalTicket renewal_ticket();

// Changes at every sign-out.
using SessionGeneration = std::uint64_t;
SessionGeneration session_generation();

struct Renewal {
  std::optional<std::string> access_token;  // the new access token, none when renewal failed
  bool shared = false;                      // taken from a renewal that finished after the ticket
  SessionGeneration generation = 0;         // the session the access token belongs to
};

// When a renewal succeeded after the ticket was taken, returns its access token without calling
// exchange. When a sign-out came after the ticket, returns no token without calling exchange.
// Otherwise runs exchange under the lock: it reads the stored refresh token, sends it, stores
// any rotation and returns the new access token (none when it failed).
Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange);

// Signs out under the renewal lock: waits for a renewal in flight, deletes the refresh token
// everywhere (delete_refresh_token, which notes the removal for a keyring that does not answer),
// ends the session generation and forgets the last renewed access token. Returns
// delete_refresh_token's answer: true when no stored refresh token can be read any more.
bool sign_out();

}  // namespace quillfern::auth
