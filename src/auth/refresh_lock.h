// One lock for the whole process around every renewal of the access token.
//
// The service accepts each refresh token once and rotates it. Several parties renew on their
// own (service clients, the uploader, the settings commands); without coordination two of them
// read the same stored refresh token, both send it, and the second is refused, which signs the
// user out. Every renewal therefore runs "read the stored refresh token, exchange it, store the
// rotation" under this lock, and a party that waited while another renewal succeeded takes that
// renewal's access token instead of spending the rotated refresh token again.
//
//   const auto ticket = auth::renewal_ticket();   // before sending the request that may get 401
//   ... the request is answered 401 ...
//   auto renewal = auth::renew_access_token(ticket, [&] { return my_exchange(); });
//   if (renewal.access_token) use it (renewal.shared: no exchange of ours was made)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillfern::auth {

// Counts the successful renewals of this process; a ticket is the count at one moment.
using RenewalTicket = std::uint64_t;
RenewalTicket renewal_ticket();

struct Renewal {
  std::optional<std::string> access_token;  // the new access token, none when renewal failed
  bool shared = false;                      // taken from a renewal that finished after the ticket
};

// When a renewal succeeded after the ticket was taken, returns its access token without calling
// exchange. Otherwise runs exchange under the lock: it reads the stored refresh token, sends it,
// stores any rotation and returns the new access token (none when it failed).
Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange);

}  // namespace quillfern::auth
