#include "auth/refresh_lock.h"

#include <mutex>

namespace quillfern::auth {
namespace {

struct RenewalState {
  std::mutex mutex;             // held for a whole renewal
  std::mutex count_mutex;       // guards the two fields below for short reads
  RenewalTicket successes = 0;
  std::string last_access_token;
};

RenewalState& state() {
  static RenewalState s;
  return s;
}

}  // namespace

RenewalTicket renewal_ticket() {
  auto& s = state();
  std::lock_guard lock(s.count_mutex);
  return s.successes;
}

Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange) {
  auto& s = state();
  std::lock_guard renewal(s.mutex);
  {
    std::lock_guard lock(s.count_mutex);
    if (s.successes > ticket) return Renewal{s.last_access_token, true};
  }
  std::optional<std::string> token = exchange();
  if (token) {
    std::lock_guard lock(s.count_mutex);
    ++s.successes;
    s.last_access_token = *token;
  }
  return Renewal{std::move(token), false};
}

}  // namespace quillfern::auth
