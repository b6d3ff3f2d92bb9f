#include "auth/refresh_lock.h"

#include <condition_variable>
#include <mutex>

#include "auth/token_store.h"
#include "base/log.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";

struct SessionState {
  // Held while the stored refresh token is read or changed, and while a session begins or ends,
  // so that "is the session still the same" and the store write are one step. Recursive: a
  // session change stores (or deletes) the token through the token store, which holds it too.
  // Taken before `mutex`, never after it.
  std::recursive_mutex store_mutex;

  std::mutex mutex;  // guards the fields below; held only for short reads and writes
  std::condition_variable exchange_done;
  RenewalTicket events = 0;              // successful renewals and session changes
  RenewalTicket last_session_change = 0;  // the event count of the last session change
  SessionGeneration generation = 0;
  std::optional<std::string> last_access_token;  // of the current generation only
  // The generation whose renewal exchange is on the network, if any. A session change clears it:
  // the new session does not wait for the old one's exchange.
  std::optional<SessionGeneration> exchanging;
};

SessionState& state() {
  static SessionState s;
  return s;
}

// The session that the renewal exchange running on this thread serves; none outside one.
thread_local std::optional<SessionGeneration> exchange_generation;

struct ExchangeScope {
  explicit ExchangeScope(SessionGeneration g) { exchange_generation = g; }
  ~ExchangeScope() { exchange_generation.reset(); }
};

// With store_mutex held.
SessionGeneration change_session(const std::function<void()>& change) {
  auto& s = state();
  SessionGeneration generation = 0;
  {
    std::lock_guard lock(s.mutex);
    ++s.events;
    s.last_session_change = s.events;
    generation = ++s.generation;
    s.last_access_token.reset();
    s.exchanging.reset();
  }
  s.exchange_done.notify_all();
  change();
  return generation;
}

// The slot is freed and the result recorded in one hold of the lock: a renewal that waited for
// this one must find either its token or a free slot, never a free slot without the token.
Renewal finish_exchange(SessionGeneration generation, std::optional<std::string> token) {
  auto& s = state();
  bool current = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.exchanging == generation) s.exchanging.reset();
    current = s.generation == generation;
    if (current && token) {
      ++s.events;
      s.last_access_token = *token;
    }
  }
  s.exchange_done.notify_all();
  if (!current) {
    if (token) log::info(kTarget, "Dropped a renewed access token: its session has ended");
    return Renewal{std::nullopt, false, generation};
  }
  return Renewal{std::move(token), false, generation};
}

}  // namespace

RenewalTicket renewal_ticket() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.events;
}

SessionGeneration session_generation() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.generation;
}

Renewal renew_access_token(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  while (true) {
    // The session this request belonged to has ended: nothing of it is renewed.
    if (s.last_session_change > ticket) return Renewal{std::nullopt, false, s.generation};
    if (s.events > ticket && s.last_access_token) return Renewal{s.last_access_token, true, s.generation};
    if (!s.exchanging) break;
    // Another renewal of this session is under way: its result (or its failure) decides.
    s.exchange_done.wait(lock);
  }
  const SessionGeneration generation = s.generation;
  s.exchanging = generation;
  lock.unlock();

  std::optional<std::string> token;
  try {
    const ExchangeScope scope(generation);
    token = exchange();
  } catch (...) {
    (void)finish_exchange(generation, std::nullopt);
    throw;
  }
  return finish_exchange(generation, std::move(token));
}

SessionGeneration begin_session(const std::function<void()>& change) {
  std::lock_guard hold(state().store_mutex);
  return change_session(change);
}

std::optional<SessionGeneration> begin_session_if(SessionGeneration expected, const std::function<void()>& change) {
  std::lock_guard hold(state().store_mutex);
  if (session_generation() != expected) return std::nullopt;
  return change_session(change);
}

bool while_session_is(SessionGeneration expected, const std::function<void()>& change) {
  std::lock_guard hold(state().store_mutex);
  if (session_generation() != expected) return false;
  change();
  return true;
}

bool sign_out() {
  bool deleted = false;
  begin_session([&] { deleted = delete_refresh_token(); });
  return deleted;
}

namespace detail {

SessionStoreHold::SessionStoreHold() { state().store_mutex.lock(); }
SessionStoreHold::~SessionStoreHold() { state().store_mutex.unlock(); }

bool SessionStoreHold::session_current() const {
  if (!exchange_generation) return true;
  return session_generation() == *exchange_generation;
}

}  // namespace detail
}  // namespace quillfern::auth
