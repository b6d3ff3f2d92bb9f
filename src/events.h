// Payloads of the job events and the result records of the commands, as the page receives them.
// Keys are the field names, in field order; an absent optional value is written as null, except
// JobStatusPayload::proxy_file_size, whose key is left out when the size is not known, and the
// check figures of JobProgressPayload, left out when no check runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "queue/job.h"
#include "settings.h"

namespace quillfern {

// Event names.
inline constexpr const char* kJobStatusEvent = "job-status";
// The names are matched as plain text, so changing one needs the same change wherever the page
// listens for it.
inline constexpr const char* kJobProgressEvent = "job-progress";
inline constexpr const char* kJobCreatedEvent = "job-created";
inline constexpr const char* kAuthExpiredEvent = "auth-expired";
inline constexpr const char* kBackendLogEvent = "backend-log";

// A default payload is Pending with an empty id and its three optionals absent, so a sender fills
// in only what it knows. Equality goes member by member: an absent error equals another absent
// one, but not a present empty string.
struct JobStatusPayload {
  std::string id;
  JobStatus status = JobStatus::Pending;
  std::optional<std::string> error;
  std::optional<std::string> media_id;
  std::optional<std::uint64_t> proxy_file_size;

  bool operator==(const JobStatusPayload&) const = default;
};

// The scale differs from the download progress in download/run.cpp, which sends a fraction: half
// done is 50.0 here and 0.5 there. The type doesn't clamp the value, so the sender has to keep it
// in range.
struct JobProgressPayload {
  std::string id;
  double progress = 0.0;  // percent, 0 to 100
  JobStatus status = JobStatus::Pending;
  // While a resume reads the parts already sent (both keys left out otherwise): the bytes read
  // so far and the bytes it reads in all.
  std::optional<std::uint64_t> checked_bytes;
  // Goes together with checked_bytes: a check that has read 30 of 120 bytes carries 30 and 120,
  // and one figure without the other gives no ratio to show.
  std::optional<std::uint64_t> check_total_bytes;

  bool operator==(const JobProgressPayload&) const = default;
};

// All three are free strings, not enums, so a misspelled level or source compiles and reaches the
// page as it stands.
struct BackendLogPayload {
  std::string level;    // "info", "warn" or "error"
  std::string message;  // the log line's text
  std::string source;   // "queue", "metadata", "encoding", "upload"

  bool operator==(const BackendLogPayload&) const = default;
};

// With every member optional, a user about whom nothing is known is still a valid value, written
// as three keys that each hold null.
struct UserInfo {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> avatar;

  bool operator==(const UserInfo&) const = default;
};

struct EncoderInfo {
  HardwareEncoder encoder = HardwareEncoder::None;
  std::string description;
  std::uint64_t max_concurrent = 0;

  bool operator==(const EncoderInfo&) const = default;
};

// The role may be absent while can_edit always has a definite value; it starts false, so editing
// has to be granted explicitly.
struct CachedProject {
  std::string id;
  std::string name;
  std::optional<std::string> role;
  bool can_edit = false;

  bool operator==(const CachedProject&) const = default;
};

// One from_cache flag covers the whole list, so cached and fresh projects can't be told apart
// within one result. Equality depends on order: the same projects in another sequence compare
// unequal.
struct ProjectsResult {
  std::vector<CachedProject> projects;
  bool from_cache = false;

  bool operator==(const ProjectsResult&) const = default;
};

// The status is text to be compared, not a flag; the third form carries a number, as in "HTTP
// 503". A default value holds an empty status, which is none of the three forms.
struct ConnectionTestResult {
  std::string status;  // "success", "auth_failed", "HTTP {}"
  std::optional<std::string> min_agent_version;
  bool update_required = false;

  bool operator==(const ConnectionTestResult&) const = default;
};

struct SignInResult {
  bool success = false;
  std::optional<std::string> token;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> user_avatar;
  std::optional<std::string> account_id;
  std::optional<std::string> account_name;
  std::optional<std::string> error;
  bool requires_2fa = false;

  bool operator==(const SignInResult&) const = default;
};

// The type doesn't tie has_match to the two proxy fields, so code that fills it must keep them in
// step. The default means no match and no offer.
struct ProxyMatchResult {
  bool has_match = false;
  std::optional<std::string> proxy_media_id;
  std::optional<std::string> proxy_filename;
  bool offer_create_proxy = false;

  bool operator==(const ProxyMatchResult&) const = default;
};

}  // namespace quillfern

// Pairs each JSON key with a member pointer, so the struct must be complete before this point. The
// keys are literals: renaming a member leaves the JSON unchanged, and a new member is not sent
// until it gets an entry here. A known size of 0 is still written, since only an absent one drops
// the key.
template <>
struct quillfern::json::Describe<quillfern::JobStatusPayload> {
  using P = quillfern::JobStatusPayload;
  static constexpr const char* name = "JobStatusPayload";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &P::id), json::required("status", &P::status),
      json::optional("error", &P::error), json::optional("media_id", &P::media_id),
      json::optional("proxy_file_size", &P::proxy_file_size).skip_if_none());
};

// Both check figures need skip_if_none(); without it an ordinary progress event would carry them
// as null instead of leaving them out.
template <>
struct quillfern::json::Describe<quillfern::JobProgressPayload> {
  using P = quillfern::JobProgressPayload;
  static constexpr const char* name = "JobProgressPayload";
  static constexpr auto fields =
      std::make_tuple(json::required("id", &P::id), json::required("progress", &P::progress),
                      json::required("status", &P::status),
                      json::optional("checked_bytes", &P::checked_bytes).skip_if_none(),
                      json::optional("check_total_bytes", &P::check_total_bytes).skip_if_none());
};

template <>
struct quillfern::json::Describe<quillfern::BackendLogPayload> {
  using P = quillfern::BackendLogPayload;
  static constexpr const char* name = "BackendLogPayload";
  static constexpr auto fields =
      std::make_tuple(json::required("level", &P::level), json::required("message", &P::message),
                      json::required("source", &P::source));
};

template <>
struct quillfern::json::Describe<quillfern::UserInfo> {
  using U = quillfern::UserInfo;
  static constexpr const char* name = "UserInfo";
  static constexpr auto fields =
      std::make_tuple(json::optional("name", &U::name), json::optional("email", &U::email),
                      json::optional("avatar", &U::avatar));
};

template <>
struct quillfern::json::Describe<quillfern::EncoderInfo> {
  using E = quillfern::EncoderInfo;
  static constexpr const char* name = "EncoderInfo";
  static constexpr auto fields = std::make_tuple(
      json::required("encoder", &E::encoder), json::required("description", &E::description),
      json::required("max_concurrent", &E::max_concurrent));
};

// Also shapes each element of ProjectsResult::projects, so a key changed here changes that result
// as well.
template <>
struct quillfern::json::Describe<quillfern::CachedProject> {
  using C = quillfern::CachedProject;
  static constexpr const char* name = "CachedProject";
  static constexpr auto fields =
      std::make_tuple(json::required("id", &C::id), json::required("name", &C::name),
                      json::optional("role", &C::role), json::required("can_edit", &C::can_edit));
};

template <>
struct quillfern::json::Describe<quillfern::ProjectsResult> {
  using P = quillfern::ProjectsResult;
  static constexpr const char* name = "ProjectsResult";
  static constexpr auto fields = std::make_tuple(json::required("projects", &P::projects),
                                                 json::required("from_cache", &P::from_cache));
};

template <>
struct quillfern::json::Describe<quillfern::ConnectionTestResult> {
  using C = quillfern::ConnectionTestResult;
  static constexpr const char* name = "ConnectionTestResult";
  static constexpr auto fields =
      std::make_tuple(json::required("status", &C::status),
                      json::optional("min_agent_version", &C::min_agent_version),
                      json::required("update_required", &C::update_required));
};

// Seven of the nine entries are optional strings, so a key paired with the wrong member still
// compiles; check each pair by eye when editing.
template <>
struct quillfern::json::Describe<quillfern::SignInResult> {
  using S = quillfern::SignInResult;
  static constexpr const char* name = "SignInResult";
  static constexpr auto fields = std::make_tuple(
      json::required("success", &S::success), json::optional("token", &S::token),
      json::optional("user_name", &S::user_name), json::optional("user_email", &S::user_email),
      json::optional("user_avatar", &S::user_avatar), json::optional("account_id", &S::account_id),
      json::optional("account_name", &S::account_name), json::optional("error", &S::error),
      json::required("requires_2fa", &S::requires_2fa));
};

// The two proxy keys are present even without a match, then as null, because they don't use
// skip_if_none().
template <>
struct quillfern::json::Describe<quillfern::ProxyMatchResult> {
  using P = quillfern::ProxyMatchResult;
  static constexpr const char* name = "ProxyMatchResult";
  static constexpr auto fields = std::make_tuple(
      json::required("has_match", &P::has_match),
      json::optional("proxy_media_id", &P::proxy_media_id),
      json::optional("proxy_filename", &P::proxy_filename),
      json::required("offer_create_proxy", &P::offer_create_proxy));
};
