#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/media_records.h"
#include "api/records.h"
#include "json/json.h"

namespace quillfern {
namespace {

// The reader's message without its position.
std::string message(const std::string& error) { return error.substr(0, error.find(" at line ")); }

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : message(r.error());
}

struct ErrorCase {
  const char* record;
  std::string text;
  std::string error;  // empty: reads
  std::string (*read)(std::string_view);
};

TEST(ServiceRecords, ReaderMessages) {
  const std::vector<ErrorCase> cases = {
      {"SignInResponse", R"({"2fa_required":null})", "invalid type: null, expected a boolean", &error_of<SignInResponse>},
      {"SignInResponse", "[]", "invalid type: sequence, expected struct SignInResponse", &error_of<SignInResponse>},
      {"SignInResponse", R"({"id":42})", "invalid type: integer `42`, expected a string", &error_of<SignInResponse>},
      {"SignInResponse", "{}", "", &error_of<SignInResponse>},
      {"SignInResponse", R"({"token":"a","token":"b"})", "duplicate field `token`", &error_of<SignInResponse>},
      {"RefreshResponse", R"({"token":"t","other":5})", "", &error_of<RefreshResponse>},
      {"RefreshResponse", R"(["t"])", "", &error_of<RefreshResponse>},
      {"RefreshResponse", "{}", "missing field `token`", &error_of<RefreshResponse>},
      {"SwitchResponse", R"({"Token":"t"})", "missing field `token`", &error_of<SwitchResponse>},
      {"UserResponse", R"({"data":null})", "invalid type: null, expected struct UserData", &error_of<UserResponse>},
      {"UserResponse", R"({"data":[]})", "", &error_of<UserResponse>},
      {"UserResponse", R"([{"avatar":"x"}])", "", &error_of<UserResponse>},
      {"ApiResponse", "{}", "missing field `data`", &error_of<ApiResponse>},
      {"ApiResponse", R"({"data":null})", "invalid type: null, expected struct UserData", &error_of<ApiResponse>},
      {"ApiResponse", R"({"data":{"accounts":null}})", "invalid type: null, expected a sequence", &error_of<ApiResponse>},
      {"ApiAccount", R"({"name":"A"})", "missing field `id`", &error_of<ApiAccount>},
      {"ApiAccount", "{}", "missing field `id`", &error_of<ApiAccount>},
      {"ApiAccount", R"(["a1"])", "invalid length 1, expected struct ApiAccount with 3 elements", &error_of<ApiAccount>},
      {"ApiAccount", "[]", "invalid length 0, expected struct ApiAccount with 3 elements", &error_of<ApiAccount>},
      {"ProjectsResponse", "{}", "missing field `data`", &error_of<ProjectsResponse>},
      {"ProjectsResponse", R"({"data":null})", "invalid type: null, expected a sequence", &error_of<ProjectsResponse>},
      {"ProjectsResponse", R"({"data":[{"id":"p"},{"name":"no id"}]})", "missing field `id`", &error_of<ProjectsResponse>},
      {"ProjectData", R"({"id":5})", "invalid type: integer `5`, expected a string", &error_of<ProjectData>},
      {"ProjectData", R"({"id":"p","name":7})", "invalid type: integer `7`, expected a string", &error_of<ProjectData>},
      {"ProjectData", R"({"id":"p","permission":"x"})", "invalid type: string \"x\", expected struct ProjectPermission",
       &error_of<ProjectData>},
      {"ProjectData", R"({"id":"p","permission":{"edit":"yes"}})", "invalid type: string \"yes\", expected a boolean",
       &error_of<ProjectData>},
      {"ProjectData", R"(["p"])", "invalid length 1, expected struct ProjectData with 4 elements", &error_of<ProjectData>},
      {"ProjectData", R"(["p","Name"])", "", &error_of<ProjectData>},
      {"ProjectPermission", "[]", "", &error_of<ProjectPermission>},
      {"VersionResponse", "[]", "invalid length 0, expected struct VersionResponse with 1 element", &error_of<VersionResponse>},
      {"VersionData", "[]", "invalid length 0, expected struct VersionData with 1 element", &error_of<VersionData>},
      {"AuthResponse", "[]", "invalid length 0, expected struct AuthResponse with 1 element", &error_of<AuthResponse>},
      {"AuthResponseData", "[]", "invalid length 0, expected struct AuthResponseData with 1 element", &error_of<AuthResponseData>},
      {"DownloadUrlApiResponse", R"({"url":"u","filename":"f"})", "missing field `type`", &error_of<DownloadUrlApiResponse>},
      {"DownloadUrlApiResponse", R"({"url":"u","type":"proxy"})", "missing field `filename`", &error_of<DownloadUrlApiResponse>},
      {"DownloadUrlApiResponse", R"({"url":"u","filename":"f","type":"original"})", "", &error_of<DownloadUrlApiResponse>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.record << " " << c.text;
}

TEST(ServiceRecords, UserAnswerWithoutDataNamesItsPosition) {
  auto r = json::from_text<ApiResponse>("{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `data` at line 1 column 2");
}

TEST(ServiceRecords, SignInAnswerKeepsUnknownKeys) {
  auto r = json::from_text<SignInResponse>(R"({"token":"interim","2fa_required":true,"user":{"id":1}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->two_fa_required);
  EXPECT_EQ(r->token, "interim");
  EXPECT_FALSE(r->id || r->name || r->email || r->avatar || r->account_id || r->account_name);
  ASSERT_EQ(r->extra.size(), 1u);
  EXPECT_EQ(r->extra.at("user"), nlohmann::json::parse(R"({"id":1})"));
  EXPECT_FALSE(json::from_text<SignInResponse>("{}")->two_fa_required);
}

TEST(ServiceRecords, AbsentAndNullValues) {
  auto user = json::from_text<ApiResponse>(R"({"data":{}})");
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->data.name || user->data.email || user->data.avatar || user->data.account_id);
  EXPECT_TRUE(user->data.accounts.empty());

  auto account = json::from_text<ApiAccount>(R"(["a1","Alpha"])");
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account->id, "a1");
  EXPECT_FALSE(account->permission);

  auto avatar = json::from_text<UserResponse>(R"({"data":{"avatar":null}})");
  ASSERT_TRUE(avatar.ok());
  EXPECT_FALSE(avatar->data.avatar);
  EXPECT_EQ(json::from_text<UserResponse>(R"({"data":["pic"]})")->data.avatar, "pic");

  auto projects = json::from_text<ProjectsResponse>(
      R"({"data":[{"id":"a"},{"id":"b","permission":null},{"id":"c","permission":{}},)"
      R"({"id":"d","permission":{"role":"editor","edit":false}},{"id":"e","permission":{"edit":null}}]})");
  ASSERT_TRUE(projects.ok()) << projects.error();
  const auto& p = projects->data;
  ASSERT_EQ(p.size(), 5u);
  EXPECT_FALSE(p[0].name || p[0].account_name || p[0].permission);
  EXPECT_FALSE(p[1].permission);
  ASSERT_TRUE(p[2].permission);
  EXPECT_FALSE(p[2].permission->role || p[2].permission->edit);
  EXPECT_EQ(p[3].permission->edit, false);
  EXPECT_EQ(p[3].permission->role, "editor");
  EXPECT_FALSE(p[4].permission->edit);
  EXPECT_TRUE(json::from_text<ProjectsResponse>(R"({"data":[]})")->data.empty());

  EXPECT_FALSE(json::from_text<VersionResponse>("{}")->data);
  EXPECT_FALSE(json::from_text<VersionResponse>(R"({"data":null})")->data);
  auto version = json::from_text<VersionResponse>(R"({"data":{}})");
  ASSERT_TRUE(version->data);
  EXPECT_FALSE(version->data->min_version);
  auto auth = json::from_text<AuthResponse>(R"({"data":{"min_agent_version":"1.2.0","server":"x","n":[1]}})");
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->data->min_agent_version, "1.2.0");

  auto url = json::from_text<DownloadUrlApiResponse>(R"({"url":"u","filename":"f","type":"proxy"})");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->has_proxy);
}

TEST(ServiceRecords, DecodedAnswersOnlySayErrorDecodingResponseBody) {
  EXPECT_EQ(json::from_http_body<SwitchResponse>(R"({"Token":"t"})").error(), "error decoding response body");
  EXPECT_EQ(json::from_http_body<RefreshResponse>("not json").error(), "error decoding response body");
  EXPECT_EQ(json::from_http_body<RefreshResponse>(R"({"token":"t"})")->token, "t");
}

}  // namespace
}  // namespace quillfern
