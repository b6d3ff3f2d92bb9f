// The session of this process and the one renewal of its access token at a time.
//
// The service accepts each refresh token once and rotates it. Several parties renew on their
// own (service clients, the uploader, the settings commands); without coordination two of them
// read the same stored refresh token, both send it, and the second is refused, which signs the
// user out. So one renewal exchange runs at a time, and a party that waited while another
// renewal succeeded takes that renewal's access token instead of spending the rotated refresh
// token again.
//
// A sign-in, an account switch and a sign-out end the session: its generation moves on at
// once, without waiting for a renewal that is still on the network. Whatever that renewal
// brings back afterwards belongs to nobody: its access token is handed to no one, and a refresh
// token it rotates is not stored (store_refresh_token drops it, see SessionStoreHold). No lock
// is held across a network exchange except by renewals waiting for the renewal of their own
// session.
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

// Counts the successful renewals and the session changes of this process; a ticket is the count
// at one moment.
using RenewalTicket = std::uint64_t;
RenewalTicket renewal_ticket();

// Changes at every sign-in, account switch and sign-out.
using SessionGeneration = std::uint64_t;
SessionGeneration session_generation();

struct Renewal {
  std::optional<std::string> access_token;  // the new access token, none when renewal failed
  bool shared = false;                      // taken from a renewal that finished after the ticket
  SessionGeneration generation = 0;         // the session the access token belongs to
};

// When a renewal succeeded after the ticket was taken, returns its access token without calling
// exchange. When the session changed after the ticket, returns no token without calling
// exchange. When another renewal of this session is on the network, waits for it and looks
// again. Otherwise runs exchange, with no lock held: it reads the stored refresh token, sends
// it, stores any rotation and returns the new access token (none when it failed). When the
// session changed while it ran, its token is dropped and none is returned.
Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange);

// Ends the session and opens the next one (a sign-in or an account switch taking effect): the
// generation moves on, renewals of the old session give nothing from now on, and change (which
// stores the new session's refresh token) runs while no rotation of the old session can be
// stored. Returns the new generation.
SessionGeneration begin_session(const std::function<void()>& change);
// The same, only when the session is still `expected`; none (and change not run) otherwise.
std::optional<SessionGeneration> begin_session_if(SessionGeneration expected, const std::function<void()>& change);
// Runs change while no session can begin or end, when the session is still `expected`: a
// rotated refresh token of that session is stored only while it lasts. False when it ended.
bool while_session_is(SessionGeneration expected, const std::function<void()>& change);

// Ends the session at once (not waiting for a renewal in flight) and deletes the refresh token
// everywhere (delete_refresh_token, which notes the removal for a keyring that does not
// answer). Returns delete_refresh_token's answer: true when no stored refresh token can be read
// any more.
bool sign_out();

namespace detail {

// Held by the token store while it reads or changes the stored refresh token; sessions begin and
// end only between two holds. Inside a renewal exchange, session_current() tells whether the
// session that exchange serves is still the one in force: when it is not, nothing is stored.
class SessionStoreHold {
 public:
  SessionStoreHold();
  ~SessionStoreHold();
  SessionStoreHold(const SessionStoreHold&) = delete;
  SessionStoreHold& operator=(const SessionStoreHold&) = delete;
  bool session_current() const;
};

}  // namespace detail
}  // namespace quillfern::auth
