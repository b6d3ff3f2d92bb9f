// The records of the cloud service's answers to sign-in, second factor, token refresh, account
// switch, user information, the project list, the agent version and the connection test. They
// are only read; the JSON keys are the service's and must not change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace quillfern {

// POST /api/auth and POST /api/auth/otp. Object form only: unknown keys are kept in `extra`
// (code that copies or destroys the record needs <nlohmann/json.hpp> for the map's values).
struct SignInResponse {
  std::optional<std::string> id;
  // Even a decoded answer may carry no token, since no key of this record is required; test it
  // before use.
  std::optional<std::string> token;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> avatar;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  // A C++ name cannot begin with a digit, hence the different member name. It is also false when
  // the key is absent.
  bool two_fa_required = false;  // key "2fa_required"
  // For the answer {"token":"t","plan":"x"}, token becomes "t" and plan, which no other entry
  // describes, lands here as extra["plan"].
  std::map<std::string, nlohmann::json> extra;
};

// POST /api/auth/refresh.
struct RefreshResponse {
  std::string token;
};

// POST /api/auth/switch.
struct SwitchResponse {
  std::string token;
};

// The user record of UserResponse (its reader calls it "UserData" too).
struct UserAvatarData {
  std::optional<std::string> avatar;
};

// GET /api/user as the avatar fetch after a sign-in reads it.
struct UserResponse {
  UserAvatarData data;
};

struct ApiAccount {
  std::string id;
  std::string name;
  std::optional<std::string> permission;
};

struct UserData {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> avatar;
  std::optional<std::string> account_id;
  std::vector<ApiAccount> accounts;
};

// GET /api/user as the user-information command reads it.
struct ApiResponse {
  UserData data;
};

struct ProjectPermission {
  std::optional<std::string> role;
  // Three states: unset, false and true. Testing the optional itself asks only whether a value
  // came; the permission is the value inside.
  std::optional<bool> edit;
};

struct ProjectData {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> account_name;
  // Unset when the project has no permission key, which differs from a permission object whose
  // role and edit are both unset.
  std::optional<ProjectPermission> permission;
};

// GET /api/project.
struct ProjectsResponse {
  std::vector<ProjectData> data;
};

struct VersionData {
  std::optional<std::string> min_version;
};

// GET /api/agent/version.
struct VersionResponse {
  // Two levels can be missing: {} leaves data unset, while {"data":{}} sets data but leaves
  // min_version unset. Check both before reading the version; in either case no minimum was
  // stated.
  std::optional<VersionData> data;
};

struct AuthResponseData {
  std::optional<std::string> min_agent_version;
};

// GET /api/auth (the connection test).
struct AuthResponse {
  // Needs the same two checks as VersionResponse, but the inner key here is min_agent_version.
  std::optional<AuthResponseData> data;
};

}  // namespace quillfern

namespace quillfern::json {

// A key not named in this list goes to extra. Adding an entry for a key therefore takes it out of
// the map, and code that looked it up there no longer finds it.
template <>
struct Describe<SignInResponse> {
  static constexpr const char* name = "SignInResponse";
  static constexpr auto fields = std::make_tuple(
      json::optional("id", &SignInResponse::id), json::optional("token", &SignInResponse::token),
      json::optional("name", &SignInResponse::name), json::optional("email", &SignInResponse::email),
      json::optional("avatar", &SignInResponse::avatar),
      json::optional("account_id", &SignInResponse::account_id),
      json::optional("account_name", &SignInResponse::account_name),
      json::defaulted("2fa_required", &SignInResponse::two_fa_required),
      json::extra_keys(&SignInResponse::extra));
};

// An answer without the token key does not decode, so a reader of a decoded record needs no
// presence test, unlike with SignInResponse.
template <>
struct Describe<RefreshResponse> {
  static constexpr const char* name = "RefreshResponse";
  static constexpr auto fields = std::make_tuple(json::required("token", &RefreshResponse::token));
};

template <>
struct Describe<SwitchResponse> {
  static constexpr const char* name = "SwitchResponse";
  static constexpr auto fields = std::make_tuple(json::required("token", &SwitchResponse::token));
};

template <>
struct Describe<UserAvatarData> {
  // The same text as in the description of UserData, though the C++ type is another, so this name
  // alone does not tell the two apart.
  static constexpr const char* name = "UserData";
  static constexpr auto fields = std::make_tuple(json::defaulted("avatar", &UserAvatarData::avatar));
};

// data must be there but the avatar inside it need not: {"data":{}} decodes to no avatar, {}
// fails.
template <>
struct Describe<UserResponse> {
  static constexpr const char* name = "UserResponse";
  static constexpr auto fields = std::make_tuple(json::required("data", &UserResponse::data));
};

// id and name are plain strings with no unset state, so both keys are required; permission may be
// missing.
template <>
struct Describe<ApiAccount> {
  static constexpr const char* name = "ApiAccount";
  static constexpr auto fields = std::make_tuple(json::required("id", &ApiAccount::id),
                                                 json::required("name", &ApiAccount::name),
                                                 json::defaulted("permission", &ApiAccount::permission));
};

// No key is required here, so {"data":{}} is a valid ApiResponse with no name, no account_id and
// zero accounts.
template <>
struct Describe<UserData> {
  static constexpr const char* name = "UserData";
  static constexpr auto fields = std::make_tuple(
      json::defaulted("name", &UserData::name), json::defaulted("email", &UserData::email),
      json::defaulted("avatar", &UserData::avatar), json::defaulted("account_id", &UserData::account_id),
      json::defaulted("accounts", &UserData::accounts));
};

template <>
struct Describe<ApiResponse> {
  static constexpr const char* name = "ApiResponse";
  static constexpr auto fields = std::make_tuple(json::required("data", &ApiResponse::data));
};

template <>
struct Describe<ProjectPermission> {
  static constexpr const char* name = "ProjectPermission";
  static constexpr auto fields = std::make_tuple(json::defaulted("role", &ProjectPermission::role),
                                                 json::defaulted("edit", &ProjectPermission::edit));
};

// Only id is required. A project can come without a name, so code that shows the list has to
// handle that.
template <>
struct Describe<ProjectData> {
  static constexpr const char* name = "ProjectData";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &ProjectData::id), json::optional("name", &ProjectData::name),
      json::defaulted("account_name", &ProjectData::account_name),
      json::defaulted("permission", &ProjectData::permission));
};

// A missing data key is a decoding error, not an empty project list; {"data":[]} is the empty
// list.
template <>
struct Describe<ProjectsResponse> {
  static constexpr const char* name = "ProjectsResponse";
  static constexpr auto fields = std::make_tuple(json::required("data", &ProjectsResponse::data));
};

template <>
struct Describe<VersionData> {
  static constexpr const char* name = "VersionData";
  static constexpr auto fields = std::make_tuple(json::optional("min_version", &VersionData::min_version));
};

template <>
struct Describe<VersionResponse> {
  static constexpr const char* name = "VersionResponse";
  static constexpr auto fields = std::make_tuple(json::optional("data", &VersionResponse::data));
};

template <>
struct Describe<AuthResponseData> {
  static constexpr const char* name = "AuthResponseData";
  static constexpr auto fields =
      std::make_tuple(json::optional("min_agent_version", &AuthResponseData::min_agent_version));
};

template <>
struct Describe<AuthResponse> {
  static constexpr const char* name = "AuthResponse";
  static constexpr auto fields = std::make_tuple(json::optional("data", &AuthResponse::data));
};

}  // namespace quillfern::json
