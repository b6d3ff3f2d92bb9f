#include "auth/session.h"

#include "auth/token_store.h"
#include "base/log.h"

namespace quillfern::auth {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::auth";

// The session that the renewal exchange running on this thread serves; none outside one.
thread_local std::optional<SessionGeneration> exchange_generation;

struct ExchangeScope {
  explicit ExchangeScope(SessionGeneration g) { exchange_generation = g; }
  ~ExchangeScope() { exchange_generation.reset(); }
};

}  // namespace

Session& session() {
  static Session s;
  return s;
}

RenewalTicket Session::ticket() const {
  std::lock_guard lock(mutex_);
  return events_;
}

SessionGeneration Session::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

SessionGeneration Session::begin_next(const std::function<void()>& change) {
  std::lock_guard hold(store_mutex_);
  SessionGeneration generation = 0;
  {
    std::lock_guard lock(mutex_);
    ++events_;
    last_session_change_ = events_;
    generation = ++generation_;
    last_access_token_.reset();
    exchanging_.reset();
  }
  exchange_done_.notify_all();
  change();
  return generation;
}

// The slot is freed and the result recorded in one hold of the lock: a renewal that waited for
// this one must find either its token or a free slot, never a free slot without the token.
Renewal Session::finish_exchange(SessionGeneration generation, std::optional<std::string> token) {
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    if (exchanging_ == generation) exchanging_.reset();
    current = generation_ == generation;
    if (current && token) {
      ++events_;
      last_access_token_ = *token;
    }
  }
  exchange_done_.notify_all();
  if (!current) {
    if (token) log::info(kTarget, "Dropped a renewed access token: its session has ended");
    return Renewal{std::nullopt, false, generation};
  }
  return Renewal{std::move(token), false, generation};
}

Renewal Session::renew(RenewalTicket ticket, const std::function<std::optional<std::string>()>& exchange) {
  std::unique_lock lock(mutex_);
  while (true) {
    // The session this request belonged to has ended: nothing of it is renewed.
    if (last_session_change_ > ticket) return Renewal{std::nullopt, false, generation_};
    if (events_ > ticket && last_access_token_) return Renewal{last_access_token_, true, generation_};
    if (!exchanging_) break;
    // Another renewal of this session is under way: its result (or its failure) decides.
    exchange_done_.wait(lock);
  }
  const SessionGeneration generation = generation_;
  exchanging_ = generation;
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

SessionGeneration Session::sign_in(const std::function<void()>& keep_refresh_token) {
  return begin_next(keep_refresh_token);
}

std::optional<SessionGeneration> Session::switch_account(SessionGeneration from,
                                                         const std::function<void()>& keep_refresh_token) {
  std::lock_guard hold(store_mutex_);
  if (generation() != from) return std::nullopt;
  return begin_next(keep_refresh_token);
}

bool Session::sign_out() {
  bool deleted = false;
  (void)begin_next([&] { deleted = delete_refresh_token(); });
  return deleted;
}

bool Session::while_current(SessionGeneration expected, const std::function<void()>& change) {
  std::lock_guard hold(store_mutex_);
  if (generation() != expected) return false;
  change();
  return true;
}

void Session::name_user(std::optional<std::string> email) {
  std::lock_guard lock(mutex_);
  named_user_ = std::move(email);
}

std::optional<std::optional<std::string>> Session::named_user() const {
  std::lock_guard lock(mutex_);
  return named_user_;
}

Session::StoreHold::StoreHold() { session().store_mutex_.lock(); }
Session::StoreHold::~StoreHold() { session().store_mutex_.unlock(); }

bool Session::StoreHold::session_current() const {
  if (!exchange_generation) return true;
  return session().generation() == *exchange_generation;
}

}  // namespace quillfern::auth
