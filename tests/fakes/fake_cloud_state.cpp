/*
 * Keeps the whole state of the fake cloud in memory and decides which tokens are valid. Route
 * handlers may run on several threads, so access to the shared members is guarded by mutex_, and
 * lookups return copies that stay usable after the lock is gone. A token is valid because its full
 * text is a key in one of the maps; its content is never parsed. Issuing adds the entry, and
 * expiring or spending only marks it, so that a used token can still be told from an unknown one.
 */
#include "fakes/fake_cloud_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

#include "support/test_support.h"

namespace quillfern::fake {
namespace {

// Gives two digits per byte, high half first: 0xA7 becomes "a7", and 8 bytes make 16 digits. The
// generator is per thread, so no lock is needed.
std::string random_hex(std::size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xFF);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

// The order of the list is the order of the bytes, and the whole result is held in memory.
std::string join_files(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) out += test::read_file(f);
  return out;
}

CloudState::CloudState() { reset(); }

// Puts back the starting data, also for the constructor. counter_ is left as it is, so ids go on
// counting after a reset, and a registered media listener stays. The media below are stored
// directly and are not reported to that listener.
void CloudState::reset() {
  std::lock_guard lock(mutex_);
  users_.clear();
  projects_.clear();
  media_.clear();
  shares_.clear();
  service_keys_.clear();
  access_tokens_.clear();
  refresh_tokens_.clear();
  interim_tokens_.clear();
  spent_ = 0;
  access_lifetime_ = 3600;
  // The order of the accounts matters: open_session takes the first, here acct-1.
  users_.push_back(FakeUser{"user-1", "editor@quillfern.test", "correct horse", "Eddie Editor",
                            "https://cdn.quillfern.test/avatars/eddie.png",
                            {{"acct-1", "Studio One", "admin"}, {"acct-2", "Second Cut", "editor"}},
                            std::nullopt});
  users_.push_back(FakeUser{"user-2", "second-factor@quillfern.test", "correct horse", "Tess Twofactor",
                            std::nullopt, {{"acct-1", "Studio One", "editor"}}, "123456"});
  projects_.push_back(FakeProject{"proj-1", "acct-1", "Launch Film", "editor", true});
  projects_.push_back(FakeProject{"proj-2", "acct-1", "Archive", "viewer", false});
  // Belongs to another account than the two above, so the download-url route answers 403 for it to
  // a token of acct-1.
  projects_.push_back(FakeProject{"proj-3", "acct-2", "Side Project", "editor", true});
  media_.push_back(FakeMedia{"media-1", "proj-1", "clip.mov", "clip_proxy.mp4",
                             std::string(64 * 1024, 'o'), std::string(16 * 1024, 'p')});
  // Has no proxy, which gives the 404 case of the proxy downloads.
  media_.push_back(FakeMedia{"media-2", "proj-1", "interview.mxf", std::nullopt, std::string(8 * 1024, 'i'), {}});
  shares_.push_back(FakeShare{"share-token-1", {"media-1", "media-2"}, "editor@quillfern.test"});
  service_keys_["qfk_test_service_key"] = Principal{"user-1", "acct-1"};
  min_version_ = "0.1.0";
  min_agent_version_ = "0.1.0";
}

// Whole seconds of the wall clock since the epoch. It takes no lock, so it can be called while
// mutex_ is held.
std::int64_t CloudState::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Changes counter_ without locking, so the caller must hold mutex_. The counter is shared by all
// prefixes: if it stands at 4, the next refresh token is "rt-5-" and 16 hex digits.
std::string CloudState::next_id(const char* prefix) { return std::string(prefix) + std::to_string(++counter_) + "-" + random_hex(8); }

// Opens a session without a password, for the user's first account or an empty account id if there
// is none. An unknown email gives a default Session. No lock is held here, because the called
// methods each take it themselves.
Session CloudState::open_session(const std::string& email) {
  const auto u = user_by_email(email);
  if (!u) return {};
  const std::string account = u->accounts.empty() ? std::string() : u->accounts.front().id;
  return Session{issue_access_token(u->id, account), issue_refresh_token(u->id, account)};
}

// The token has the three dot-separated parts of a JWT, so a client can read its claims. The last
// part is a fixed text with the jti, not a computed signature. The jti also makes two tokens of
// the same user and second differ, which the map needs as the token is its key.
std::string CloudState::issue_access_token(const std::string& user_id, const std::string& account_id) {
  std::lock_guard lock(mutex_);
  const std::int64_t exp = now() + access_lifetime_;
  const std::string jti = next_id("at-");
  const nlohmann::json payload = {{"sub", user_id}, {"acct", account_id}, {"exp", exp}, {"jti", jti}};
  std::string token = test::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + test::base64url(payload.dump()) + "." +
                      test::base64url("fake-signature-" + jti);
  access_tokens_[token] = TokenInfo{{user_id, account_id}, exp, false};
  return token;
}

std::string CloudState::issue_refresh_token(const std::string& user_id, const std::string& account_id) {
  std::lock_guard lock(mutex_);
  std::string token = next_id("rt-");
  // The 0 is no expiry time: nothing compares it for refresh tokens, which stay valid until spent
  // or reset.
  refresh_tokens_[token] = TokenInfo{{user_id, account_id}, 0, false};
  return token;
}

std::string CloudState::issue_interim_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string token = next_id("interim-");
  interim_tokens_[token] = user_id;
  return token;
}

// Marks the tokens instead of erasing them, so issued_tokens still lists them. Tokens issued
// afterwards are valid as usual.
void CloudState::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, info] : access_tokens_) info.spent = true;
}

// Applies to tokens issued from now on, since each one stores its own expiry. With 0 a new token
// is already expired when it is handed out.
void CloudState::set_access_token_lifetime_seconds(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  access_lifetime_ = seconds;
}

std::optional<Principal> CloudState::access_token_principal(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = access_tokens_.find(token);
  // The expiry second itself no longer counts: a token issued at 1000 with a lifetime of 3600 is
  // good through 4599 and refused at 4600.
  if (it == access_tokens_.end() || it->second.spent || it->second.expires_at <= now()) return std::nullopt;
  return it->second.who;
}

std::optional<Principal> CloudState::service_key_principal(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = service_keys_.find(key);
  if (it == service_keys_.end()) return std::nullopt;
  return it->second;
}

// The lookup doesn't use the token up; asking again gives the same user.
std::optional<std::string> CloudState::interim_token_user(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = interim_tokens_.find(token);
  if (it == interim_tokens_.end()) return std::nullopt;
  return it->second;
}

RefreshTokenState CloudState::refresh_token_state(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token);
  if (it == refresh_tokens_.end()) return RefreshTokenState::Unknown;
  return it->second.spent ? RefreshTokenState::Spent : RefreshTokenState::Valid;
}

// The test and the mark happen under one lock, so of two simultaneous calls with the same token
// only one gets the principal. The successor is not issued here; the caller does that with the
// returned principal.
std::optional<Principal> CloudState::spend_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token);
  if (it == refresh_tokens_.end() || it->second.spent) return std::nullopt;
  it->second.spent = true;
  ++spent_;
  return it->second.who;
}

// Counts successful spends since the last reset; a refused second use adds nothing.
int CloudState::spent_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return spent_;
}

// Includes spent and expired tokens, grouped as access, refresh and interim tokens rather than by
// time of issue.
std::vector<std::string> CloudState::issued_tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [token, info] : access_tokens_) out.push_back(token);
  for (const auto& [token, info] : refresh_tokens_) out.push_back(token);
  for (const auto& [token, user] : interim_tokens_) out.push_back(token);
  return out;
}

std::optional<FakeUser> CloudState::user_by_email(const std::string& email) const {
  std::lock_guard lock(mutex_);
  for (const auto& u : users_)
    if (u.email == email) return u;
  return std::nullopt;
}

std::optional<FakeUser> CloudState::user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& u : users_)
    if (u.id == id) return u;
  return std::nullopt;
}

std::vector<FakeProject> CloudState::projects_of(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeProject> out;
  for (const auto& p : projects_)
    if (p.account_id == account_id) out.push_back(p);
  return out;
}

std::optional<FakeProject> CloudState::project(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : projects_)
    if (p.id == id) return p;
  return std::nullopt;
}

// Ids are not checked for duplicates when media are added: the earliest entry wins here, while
// media_of returns them all.
std::optional<FakeMedia> CloudState::media(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& m : media_)
    if (m.id == id) return m;
  return std::nullopt;
}

void CloudState::add_user(FakeUser user) {
  std::lock_guard lock(mutex_);
  users_.push_back(std::move(user));
}

void CloudState::add_project(FakeProject project) {
  std::lock_guard lock(mutex_);
  projects_.push_back(std::move(project));
}

// The listener is copied under the lock and called after it is released, so it may call back into
// this object, and slow file work in it doesn't hold up other requests.
void CloudState::add_media(FakeMedia media) {
  std::function<void(const FakeMedia&)> listener;
  {
    std::lock_guard lock(mutex_);
    // Stores a copy, because the listener still needs the argument below.
    media_.push_back(media);
    listener = media_listener_;
  }
  if (listener) listener(media);
}

// Replaces the previous listener; an empty function turns the reports off. Media already stored
// are not reported, so main registers it after restoring the kept ones, which would otherwise be
// written again.
void CloudState::on_media_added(std::function<void(const FakeMedia&)> listener) {
  std::lock_guard lock(mutex_);
  media_listener_ = std::move(listener);
}

void CloudState::set_min_version(std::optional<std::string> v) {
  std::lock_guard lock(mutex_);
  min_version_ = std::move(v);
}

void CloudState::set_min_agent_version(std::optional<std::string> v) {
  std::lock_guard lock(mutex_);
  min_agent_version_ = std::move(v);
}

std::optional<std::string> CloudState::min_version() const {
  std::lock_guard lock(mutex_);
  return min_version_;
}

std::optional<std::string> CloudState::min_agent_version() const {
  std::lock_guard lock(mutex_);
  return min_agent_version_;
}

// Keeps the order in which the media were added; an unknown project gives an empty list.
std::vector<FakeMedia> CloudState::media_of(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeMedia> out;
  for (const auto& m : media_)
    if (m.project_id == project_id) out.push_back(m);
  return out;
}

// The media ids are not checked here; the share routes skip or pass over those that don't exist.
void CloudState::add_share(FakeShare share) {
  std::lock_guard lock(mutex_);
  shares_.push_back(std::move(share));
}

std::optional<FakeShare> CloudState::share(const std::string& token) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : shares_)
    if (s.token == token) return s;
  return std::nullopt;
}

}  // namespace quillfern::fake
