// The session of this process: whose it is (its generation), the access token its last renewal
// brought, and the moves that change them: sign-in, account switch, sign-out and renewal.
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
// token it rotates is not stored (the token store writes only under a StoreHold whose
// session_current() is true). No lock is held across a network exchange except by renewals
// waiting for the renewal of their own session.
//
//   auto& session = auth::session();
//   const auto ticket = session.ticket();   // before sending the request that may get 401
//   ... the request is answered 401 ...
//   auto renewal = session.renew(ticket, [&] { return my_exchange(); });
//   if (renewal.access_token) use it (renewal.shared: no exchange of ours was made)
//   // to keep it (say, in the settings), under the settings lock:
//   if (session.generation() == renewal.generation) save it
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quillfern::auth {

// Counts the successful renewals and the session changes of this process; a ticket is the count
// at one moment.
using RenewalTicket = std::uint64_t;

// Changes at every sign-in, account switch and sign-out.
using SessionGeneration = std::uint64_t;

struct Renewal {
  std::optional<std::string> access_token;  // the new access token, none when renewal failed
  bool shared = false;                      // taken from a renewal that finished after the ticket
  SessionGeneration generation = 0;         // the session the access token belongs to
};

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  RenewalTicket ticket() const;
  SessionGeneration generation() const;

  // When a renewal succeeded after the ticket was taken, returns its access token without
  // calling exchange. When the session changed after the ticket, returns no token without
  // calling exchange. When another renewal of this session is on the network, waits for it and
  // looks again. Otherwise runs exchange, with no lock held: it reads the stored refresh token,
  // sends it, stores any rotation and returns the new access token (none when it failed). When
  // the session changed while it ran, its token is dropped and none is returned; when it changed
  // before the exchange reads the stored token, that read (under the store hold, which sessions
  // begin and end between) finds none, so the next session's token is never sent.
  Renewal renew(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange);

  // Ends the session and opens the next one: the generation moves on, renewals of the old
  // session give nothing from now on, and keep_refresh_token (which stores the new session's
  // refresh token) runs while no rotation of the old session can be stored. Returns the new
  // generation.
  SessionGeneration sign_in(const std::function<void()>& keep_refresh_token);
  // The same for an account switch, which takes effect only when the session is still the one
  // it started from; none (and keep_refresh_token not run) otherwise.
  std::optional<SessionGeneration> switch_account(SessionGeneration from,
                                                  const std::function<void()>& keep_refresh_token);
  // Ends the session at once (not waiting for a renewal in flight) and deletes the refresh
  // token everywhere (delete_refresh_token, which notes the removal for a keyring that does not
  // answer). Returns delete_refresh_token's answer: true when no stored refresh token can be
  // read any more.
  bool sign_out();
  // Runs change while no session can begin or end, when the session is still `expected`: a
  // rotated refresh token of that session is stored only while it lasts. False when it ended.
  bool while_current(SessionGeneration expected, const std::function<void()>& change);

  // The user the stored settings name (their user_email; none when they name nobody): start-up
  // names the one of the stored settings and each sign-in the one it stores. A stored refresh
  // token issued for another user is then never sent (get_refresh_token_for), so that a kill
  // between a sign-in's token and its settings cannot leave renewals speaking for another user
  // than the one on screen. Before any naming, no such check is made.
  void name_user(std::optional<std::string> email);
  // None before any naming; otherwise the named user.
  std::optional<std::optional<std::string>> named_user() const;

  // Held by the token store while it reads or changes the stored refresh token; sessions begin
  // and end only between two holds. Inside a renewal exchange, session_current() tells whether
  // the session that exchange serves is still the one in force: when it is not, nothing is
  // stored.
  class StoreHold {
   public:
    StoreHold();
    ~StoreHold();
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    bool session_current() const;
  };

 private:
  friend Session& session();
  Session() = default;

  // Under the store hold: the generation moves on (clearing the renewed token and the exchange
  // slot, and waking the renewals that wait), then change runs.
  SessionGeneration begin_next(const std::function<void()>& change);
  Renewal finish_exchange(SessionGeneration generation, std::optional<std::string> token);

  // Held while the stored refresh token is read or changed, and while a session begins or ends,
  // so that "is the session still the same" and the store write are one step. Recursive: a
  // session change stores (or deletes) the token through the token store, which holds it too.
  // Taken before `mutex_`, never after it.
  std::recursive_mutex store_mutex_;

  mutable std::mutex mutex_;  // guards the fields below; held only for short reads and writes
  std::condition_variable exchange_done_;
  RenewalTicket events_ = 0;               // successful renewals and session changes
  RenewalTicket last_session_change_ = 0;  // the event count of the last session change
  SessionGeneration generation_ = 0;
  std::optional<std::string> last_access_token_;  // of the current generation only
  // The generation whose renewal exchange is on the network, if any. A session change clears
  // it: the new session does not wait for the old one's exchange.
  std::optional<SessionGeneration> exchanging_;
  std::optional<std::optional<std::string>> named_user_;
};

// The session of this process, the one whose refresh token the token store keeps.
Session& session();

// Short forms of its operations, one call of session() each. The program calls the session
// itself; the test suites are written against these names.
inline RenewalTicket renewal_ticket() { return session().ticket(); }
inline SessionGeneration session_generation() { return session().generation(); }
inline Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange) {
  return session().renew(ticket, exchange);
}
inline SessionGeneration begin_session(const std::function<void()>& change) { return session().sign_in(change); }
inline std::optional<SessionGeneration> begin_session_if(SessionGeneration expected,
                                                         const std::function<void()>& change) {
  return session().switch_account(expected, change);
}
inline bool while_session_is(SessionGeneration expected, const std::function<void()>& change) {
  return session().while_current(expected, change);
}
inline bool sign_out() { return session().sign_out(); }

}  // namespace quillfern::auth
