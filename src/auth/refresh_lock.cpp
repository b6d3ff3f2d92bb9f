#include "auth/refresh_lock.h"

#include <mutex>

#include "auth/token_store.h"

namespace quillfern::auth {
namespace {

struct RenewalState {
  std::mutex mutex;             // held for a whole renewal and for a sign-out
  std::mutex count_mutex;       // guards the fields below for short reads
  RenewalTicket events = 0;     // successful renewals and sign-outs
  RenewalTicket last_sign_out = 0;  // the event count of the last sign-out
  SessionGeneration generation = 0;
  std::optional<std::string> last_access_token;
};

RenewalState& state() {
  static RenewalState s;
  return s;
}

}  // namespace

RenewalTicket renewal_ticket() {
  auto& s = state();
  std::lock_guard lock(s.count_mutex);
  return s.events;
}

SessionGeneration session_generation() {
  auto& s = state();
  std::lock_guard lock(s.count_mutex);
  return s.generation;
}

Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange) {
  auto& s = state();
  std::lock_guard renewal(s.mutex);
  SessionGeneration generation = 0;
  {
    std::lock_guard lock(s.count_mutex);
    generation = s.generation;
    // The session this request belonged to has ended: nothing of it is renewed.
    if (s.last_sign_out > ticket) return Renewal{std::nullopt, false, generation};
    if (s.events > ticket && s.last_access_token) return Renewal{s.last_access_token, true, generation};
  }
  // Sign-out waits for this lock, so the generation cannot change while the exchange runs.
  std::optional<std::string> token = exchange();
  if (token) {
    std::lock_guard lock(s.count_mutex);
    ++s.events;
    s.last_access_token = *token;
  }
  return Renewal{std::move(token), false, generation};
}

bool sign_out() {
  auto& s = state();
  std::lock_guard renewal(s.mutex);
  const bool deleted = delete_refresh_token();
  std::lock_guard lock(s.count_mutex);
  ++s.events;
  s.last_sign_out = s.events;
  ++s.generation;
  s.last_access_token.reset();
  return deleted;
}

}  // namespace quillfern::auth
