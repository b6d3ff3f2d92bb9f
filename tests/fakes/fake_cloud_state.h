// The data of the fake cloud: users, accounts, projects, media and the tokens it handed out.
// Every method takes the state's lock; routes call them from the server's threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud_routes.h"

namespace quillfern::fake {

struct FakeAccount {
  std::string id;
  std::string name;
  std::string permission;
};

struct FakeUser {
  std::string id;
  std::string email;
  std::string password;
  std::string name;
  std::optional<std::string> avatar;
  std::vector<FakeAccount> accounts;  // the first is the one a sign-in opens
  std::optional<std::string> otp_code;  // set: the sign-in asks for this second factor
};

struct FakeProject {
  std::string id;
  std::string account_id;
  std::string name;
  std::string role;
  bool edit = true;
};

struct FakeMedia {
  std::string id;
  std::string project_id;
  std::string filename;
  std::optional<std::string> proxy_filename;
  std::string original_bytes;
  std::string proxy_bytes;
  // The media of an upload: the parts of the completed upload, joined only when a download asks
  // for the original, so that making the record takes no longer than the record itself.
  std::vector<std::filesystem::path> original_parts = {};
  // The original's size the media list gives when it is not original_bytes' (an upload's parts,
  // or a file the file host generates).
  std::uint64_t original_parts_size = 0;
};

// The files' bytes one after the other (an uploaded object from its parts).
std::string join_files(const std::vector<std::filesystem::path>& files);

// A share link: the media it gives access to without signing in.
struct FakeShare {
  std::string token;
  std::vector<std::string> media_ids;
  std::optional<std::string> email;  // who shared it
};

// Who a valid access token or service key speaks for.
struct Principal {
  std::string user_id;
  std::string account_id;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
};

enum class RefreshTokenState { Unknown, Valid, Spent };

class CloudState {
 public:
  CloudState();

  // Back to the seed data: the users, accounts, projects and media below; no token is valid.
  //   editor@quillfern.test / "correct horse": accounts acct-1 "Studio One" (admin) and
  //     acct-2 "Second Cut" (editor); projects proj-1 "Launch Film" (editor, edit) and
  //     proj-2 "Archive" (viewer, no edit) in acct-1, proj-3 "Side Project" in acct-2;
  //     media media-1 "clip.mov" with proxy "clip_proxy.mp4" and media-2 "interview.mxf" in proj-1.
  //   second-factor@quillfern.test / "correct horse" asks for the code "123456"; account acct-1.
  //   service key "qfk_test_service_key" for acct-1; minimum versions "0.1.0".
  //   share link token "share-token-1" (shared by editor@quillfern.test) with media-1 and media-2.
  void reset();

  // Sessions as a sign-in opens them (also for tests that start signed in).
  Session open_session(const std::string& email);
  std::string issue_access_token(const std::string& user_id, const std::string& account_id);
  std::string issue_refresh_token(const std::string& user_id, const std::string& account_id);
  std::string issue_interim_token(const std::string& user_id);

  // Every access token handed out so far is refused from now on (as after their expiry).
  void expire_access_tokens();
  void set_access_token_lifetime_seconds(std::int64_t seconds);

  std::optional<Principal> access_token_principal(const std::string& token) const;
  std::optional<Principal> service_key_principal(const std::string& key) const;
  std::optional<std::string> interim_token_user(const std::string& token) const;
  RefreshTokenState refresh_token_state(const std::string& token) const;
  // Spends a valid refresh token once; none when it is unknown or spent already.
  std::optional<Principal> spend_refresh_token(const std::string& token);
  // How many refresh tokens have been spent (each exchange spends one).
  int spent_refresh_tokens() const;
  // Every access, refresh and interim token handed out so far, spent or not (for secret sweeps).
  std::vector<std::string> issued_tokens() const;

  std::optional<FakeUser> user_by_email(const std::string& email) const;
  std::optional<FakeUser> user(const std::string& id) const;
  std::vector<FakeProject> projects_of(const std::string& account_id) const;
  std::optional<FakeProject> project(const std::string& id) const;
  std::optional<FakeMedia> media(const std::string& id) const;

  void add_user(FakeUser user);
  void add_project(FakeProject project);
  void add_media(FakeMedia media);
  // Called with every medium added from now on (outside the state's lock); reset keeps it.
  void on_media_added(std::function<void(const FakeMedia&)> listener);
  std::vector<FakeMedia> media_of(const std::string& project_id) const;
  void add_share(FakeShare share);
  std::optional<FakeShare> share(const std::string& token) const;
  void set_min_version(std::optional<std::string> v);
  void set_min_agent_version(std::optional<std::string> v);
  std::optional<std::string> min_version() const;
  std::optional<std::string> min_agent_version() const;

 private:
  struct TokenInfo {
    Principal who;
    std::int64_t expires_at = 0;
    bool spent = false;
  };
  std::int64_t now() const;
  std::string next_id(const char* prefix);

  mutable std::mutex mutex_;
  std::function<void(const FakeMedia&)> media_listener_;
  std::vector<FakeUser> users_;
  std::vector<FakeProject> projects_;
  std::vector<FakeMedia> media_;
  std::vector<FakeShare> shares_;
  std::map<std::string, Principal> service_keys_;
  std::map<std::string, TokenInfo> access_tokens_;
  std::map<std::string, TokenInfo> refresh_tokens_;
  std::map<std::string, std::string> interim_tokens_;
  std::optional<std::string> min_version_;
  std::optional<std::string> min_agent_version_;
  std::int64_t access_lifetime_ = 3600;
  std::uint64_t counter_ = 0;
  int spent_ = 0;
};

}  // namespace quillfern::fake
