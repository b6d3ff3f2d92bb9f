#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "api/api_client.h"
#include "auth/token_store.h"
#include "base/log.h"
#include "fakes/fake_cloud.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using namespace std::chrono_literals;
using fake::Fault;

constexpr const char* kDownloadUrl = "GET /api/project/{project}/media/{media}/download-url";
constexpr const char* kRefresh = "POST /api/auth/refresh";
constexpr const char* kProjects = "GET /api/project";
constexpr const char* kMediaPath = "/api/project/proj-1/media/media-1/download-url?type=original";

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest()
      : home_("HOME", tmp_.path().c_str()),
        data_("XDG_DATA_HOME", (tmp_.path() / "data").c_str()),
        config_("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str()),
        bus_("DBUS_SESSION_BUS_ADDRESS", nullptr) {}

  void SetUp() override {
    ASSERT_TRUE(cloud_.start().ok());
    session_ = cloud_.state().open_session("editor@quillfern.test");
    auth::store_refresh_token(session_.refresh_token);
  }

  std::shared_ptr<ApiClient> client(std::chrono::milliseconds timeout = 5s) {
    ApiClient::Options o;
    o.timeout = timeout;
    auto c = ApiClient::create(cloud_.base_url() + "/", session_.access_token, o);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  std::size_t calls(const std::string& route) const { return cloud_.journal(route).size(); }

  test::TempDir tmp_;
  test::ScopedEnv home_, data_, config_, bus_;
  fake::FakeCloud cloud_;
  fake::Session session_;
};

TEST(ApiClientBaseUrl, TrailingSlashesGo) {
  struct Case {
    const char* given;
    const char* base;
  };
  const std::vector<Case> cases = {
      {"https://api.q.test//", "https://api.q.test"},
      {"https://api.q.test", "https://api.q.test"},
      {"https://api.q.test/v1/", "https://api.q.test/v1"},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiClient::create(c.given, "t").value()->base_url(), c.base) << c.given;
}

TEST_F(ApiClientTest, AuthorisedRequestCarriesTheBearerToken) {
  auto api = client();
  log::Capture capture;
  auto url = api->get_download_url("proj-1", "media-1", "original");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->filename, "clip.mov");
  EXPECT_EQ(url->type, "original");
  EXPECT_TRUE(url->has_proxy);
  const auto seen = cloud_.journal(kDownloadUrl);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header_values("authorization"), std::vector<std::string>{"Bearer " + session_.access_token});
  EXPECT_EQ(seen[0].query, "type=original");
  const std::string info_url = cloud_.base_url() + "/api/project/proj-1/media/media-1/download-url";
  EXPECT_TRUE(capture.has(log::Level::Info, "get_download_url: Requesting URL: " + info_url)) << "logged without its query";
  EXPECT_TRUE(capture.has(log::Level::Info, "get_download_url: Response status: 200 OK"));
  EXPECT_TRUE(capture.has(log::Level::Info, "get_download_url: Got URL for clip.mov (type=original)"));
  EXPECT_FALSE(capture.contains("X-Fake-Signature")) << "the presigned URL stays out of the log";
}

TEST_F(ApiClientTest, IdsAndTypeAreEncodedForTheirPlaces) {
  auto api = client();
  (void)api->get_download_url("a/b?c&d", "m 1#", "original&x=1");
  const auto seen = cloud_.journal();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/project/a%2Fb%3Fc%26d/media/m%201%23/download-url");
  EXPECT_EQ(seen[0].query, "type=original%26x%3D1");
  EXPECT_EQ(seen[0].route, kDownloadUrl);
}

TEST_F(ApiClientTest, DotIdsStayOneSegmentEach) {
  auto api = client();
  (void)api->get_download_url("..", ".", "proxy");
  const auto seen = cloud_.journal();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/project/%2E%2E/media/%2E/download-url") << "the ids must not climb out of the path";
  EXPECT_EQ(seen[0].route, kDownloadUrl);
}

TEST_F(ApiClientTest, ExpiredTokenIsRenewedAndTheRequestSentOnceMore) {
  cloud_.state().expire_access_tokens();
  auto api = client();
  log::Capture capture;
  auto url = api->get_download_url("proj-1", "media-1", "proxy");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->filename, "clip_proxy.mp4");

  const auto gets = cloud_.journal(kDownloadUrl);
  ASSERT_EQ(gets.size(), 2u) << "exactly one resend";
  EXPECT_EQ(gets[0].status, 401);
  EXPECT_EQ(gets[1].status, 200);
  EXPECT_NE(gets[1].header("authorization"), gets[0].header("authorization"));
  EXPECT_EQ(gets[1].header("authorization"), "Bearer " + api->current_token());

  const auto refresh = cloud_.journal(kRefresh);
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].header_values("cookie"), std::vector<std::string>{"refresh_token=" + session_.refresh_token});
  EXPECT_TRUE(refresh[0].header_values("authorization").empty());
  EXPECT_TRUE(refresh[0].body.empty());

  // The service rotated the refresh token; the store holds the new one.
  EXPECT_EQ(cloud_.state().refresh_token_state(session_.refresh_token), fake::RefreshTokenState::Spent);
  const auto stored = auth::get_refresh_token();
  ASSERT_TRUE(stored);
  EXPECT_EQ(cloud_.state().refresh_token_state(*stored), fake::RefreshTokenState::Valid);

  const std::vector<std::string> order = {
      "Got 401, attempting token refresh...",
      "Calling refresh endpoint: " + cloud_.base_url() + "/api/auth/refresh",
      "Refresh token rotated and stored (ApiClient)",
      "Token refreshed successfully (ApiClient)",
      "Token refreshed, retrying request...",
  };
  std::size_t next = 0;
  for (const auto& r : capture.records())
    if (next < order.size() && r.message == order[next]) ++next;
  EXPECT_EQ(next, order.size()) << "missing or out of order: " << (next < order.size() ? order[next] : "");
  for (const auto& r : capture.records()) {
    if (std::find(order.begin(), order.end(), r.message) != order.end()) {
      EXPECT_EQ(r.target, "quillfern_proxy_client_lib::api") << r.message;
    }
  }
}

TEST_F(ApiClientTest, SecondUnauthorizedAnswerGoesToTheCaller) {
  cloud_.script(kDownloadUrl, Fault::answer(401, R"({"message":"Unauthorized"})"));
  cloud_.script(kDownloadUrl, Fault::answer(401, R"({"message":"still no"})"));
  auto api = client();
  auto answer = api->send_with_refresh(kMediaPath);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, R"({"message":"still no"})");
  EXPECT_EQ(calls(kRefresh), 1u);
  EXPECT_EQ(calls(kDownloadUrl), 2u);
}

TEST_F(ApiClientTest, OtherStatusesComeBackWithoutRenewal) {
  for (int status : {404, 500}) {
    cloud_.script(kProjects, Fault::answer(status, "boom"));
    auto answer = client()->send_with_refresh("/api/project");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, "boom");
  }
  EXPECT_EQ(calls(kRefresh), 0u);
}

TEST_F(ApiClientTest, UnauthorizedOnTheRefreshPathFailsAtOnce) {
  cloud_.state().expire_access_tokens();
  log::Capture capture;
  auto answer = client()->send_with_refresh("/api/project?next=/auth/refresh");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Token refresh failed - please sign in again");
  EXPECT_EQ(calls(kRefresh), 0u);
  EXPECT_FALSE(capture.contains("attempting token refresh"));
}

TEST_F(ApiClientTest, NoStoredRefreshTokenMeansNoExchange) {
  auth::delete_refresh_token();
  cloud_.state().expire_access_tokens();
  log::Capture capture;
  auto url = client()->get_download_url("proj-1", "media-1", "original");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "Token refresh failed - please sign in again");
  EXPECT_EQ(calls(kRefresh), 0u);
  const auto records = capture.records();
  const auto at = [&](const std::string& m) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message == m) return static_cast<int>(i);
    return -1;
  };
  const int calling = at("Calling refresh endpoint: " + cloud_.base_url() + "/api/auth/refresh");
  const int missing = at("No refresh token found for ApiClient refresh");
  ASSERT_GE(calling, 0);
  ASSERT_GT(missing, calling);
  EXPECT_EQ(records[missing].level, log::Level::Error);
}

TEST_F(ApiClientTest, RefusedRefreshStillKeepsTheRotatedToken) {
  cloud_.state().expire_access_tokens();
  cloud_.script(kRefresh, Fault::answer(401, "denied", {{"Set-Cookie", "refresh_token=rotated-on-refusal; Path=/api/auth"}}));
  auto api = client();
  const auto before = api->current_token();
  log::Capture capture;
  auto answer = api->send_with_refresh("/api/project");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Token refresh failed - please sign in again");
  EXPECT_TRUE(capture.has(log::Level::Error, "Token refresh failed (401 Unauthorized): denied"));
  EXPECT_EQ(auth::get_refresh_token(), "rotated-on-refusal");
  EXPECT_EQ(api->current_token(), before);
  EXPECT_EQ(calls(kProjects), 1u);
}

TEST_F(ApiClientTest, UndecodableRefreshAnswerFailsAndLeavesTheTokenAndFlag) {
  cloud_.state().expire_access_tokens();
  cloud_.script(kRefresh, Fault::answer(200, R"({"access":"x"})"));
  auto api = client();
  const auto before = api->current_token();
  auto answer = api->send_with_refresh("/api/project");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "error decoding response body");
  EXPECT_EQ(api->current_token(), before);
  // The renewal is over: the next 401 starts a new exchange instead of waiting for one.
  auto again = api->send_with_refresh("/api/project");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(calls(kRefresh), 2u);
}

TEST_F(ApiClientTest, EveryRotatedValueIsStoredAndTheLastStays) {
  cloud_.state().expire_access_tokens();
  const std::string fresh = cloud_.state().issue_access_token("user-1", "acct-1");
  cloud_.script(kRefresh, Fault::answer(200, nlohmann::json{{"token", fresh}}.dump(),
                                        {{"Set-Cookie", "refresh_token=first; Path=/api/auth"},
                                         {"Set-Cookie", "refresh_token=second; Path=/api/auth"}}));
  auto api = client();
  log::Capture capture;
  auto answer = api->send_with_refresh("/api/project");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(api->current_token(), fresh);
  EXPECT_EQ(auth::get_refresh_token(), "second");
  int rotated = 0;
  for (const auto& r : capture.records()) rotated += r.message == "Refresh token rotated and stored (ApiClient)";
  EXPECT_EQ(rotated, 2);
}

TEST_F(ApiClientTest, ExactlyOneCookieHeaderReachesTheServer) {
  auto api = client();
  for (int round = 0; round < 2; ++round) {
    cloud_.state().expire_access_tokens();
    const auto stored = auth::get_refresh_token();
    ASSERT_TRUE(stored);
    auto answer = api->send_with_refresh("/api/project");
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
    const auto refresh = cloud_.journal(kRefresh);
    ASSERT_EQ(refresh.size(), static_cast<std::size_t>(round + 1));
    // The second refresh also has the cookie the first answer set in the client's jar.
    EXPECT_EQ(refresh.back().header_values("cookie"), std::vector<std::string>{"refresh_token=" + *stored});
  }
  for (const auto& e : cloud_.journal(kProjects)) EXPECT_TRUE(e.header_values("cookie").empty());
}

TEST_F(ApiClientTest, TasksOfOneClientShareOneRenewal) {
  cloud_.state().expire_access_tokens();
  cloud_.script(kRefresh, Fault::delayed(300ms));
  auto api = client();
  log::Capture capture;
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto answer = api->send_with_refresh("/api/project");
      statuses[i] = answer ? answer->status : -1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_EQ(calls(kRefresh), 1u);
  int retries = 0;
  for (const auto& r : capture.records()) retries += r.message == "Token refreshed, retrying request...";
  EXPECT_EQ(retries, 2);
}

TEST_F(ApiClientTest, ConcurrentRenewalsOfSeveralClientsSpendOneRefreshToken) {
  cloud_.state().expire_access_tokens();
  cloud_.script(kRefresh, Fault::delayed(300ms));
  const int spent_before = cloud_.state().spent_refresh_tokens();
  std::vector<std::shared_ptr<ApiClient>> clients = {client(), client(), client()};
  log::Capture capture;
  std::vector<int> statuses(3, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      auto answer = clients[i]->send_with_refresh("/api/project");
      statuses[i] = answer ? answer->status : -1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(calls(kRefresh), 1u);
  EXPECT_EQ(cloud_.state().spent_refresh_tokens() - spent_before, 1);
  int calling = 0;
  for (const auto& r : capture.records()) calling += r.message.rfind("Calling refresh endpoint: ", 0) == 0;
  EXPECT_EQ(calling, 1) << "only the client that exchanges calls the endpoint";
  const auto stored = auth::get_refresh_token();
  ASSERT_TRUE(stored);
  EXPECT_EQ(cloud_.state().refresh_token_state(*stored), fake::RefreshTokenState::Valid) << "the user stays signed in";
}

TEST_F(ApiClientTest, FailedStatusOfTheDownloadUrlRequest) {
  cloud_.script(kDownloadUrl, Fault::answer(403, "Forbidden"));
  log::Capture capture;
  auto url = client()->get_download_url("proj-1", "media-1", "original");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "Failed to get download URL (403 Forbidden): Forbidden");
  EXPECT_TRUE(capture.has(log::Level::Error, "get_download_url: Failed with status=403 Forbidden, body=Forbidden"));

  cloud_.script(kDownloadUrl, Fault::answer(404));
  EXPECT_EQ(client()->get_download_url("proj-1", "media-1", "original").error(), "Failed to get download URL (404 Not Found): ");

  cloud_.script(kDownloadUrl, Fault::answer(200, R"({"url":"https://x","filename":"f"})"));
  EXPECT_EQ(client()->get_download_url("proj-1", "media-1", "original").error(), "error decoding response body");
}

TEST_F(ApiClientTest, TransportFailuresCarryTheClientsText) {
  cloud_.script(kDownloadUrl, Fault::delayed(1s));
  auto url = client(300ms)->get_download_url("proj-1", "media-1", "original");
  ASSERT_FALSE(url.ok());
  const std::string prefix = "error sending request for url (" + cloud_.base_url() + "/api/project/proj-1/media/media-1/download-url): ";
  EXPECT_EQ(url.error().rfind(prefix, 0), 0u) << url.error();

  cloud_.script(kDownloadUrl, Fault::dropped());
  auto dropped = client()->get_download_url("proj-1", "media-1", "original");
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind(prefix, 0), 0u) << dropped.error();
}

TEST_F(ApiClientTest, JsonBodyIsSentWithItsContentType) {
  auto api = client();
  const nlohmann::json body = {{"account", "acct-2"}};
  auto answer = api->send_authorized(http::Method::Post, cloud_.base_url() + "/api/auth/switch", &body);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  const auto seen = cloud_.journal("POST /api/auth/switch");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"account":"acct-2"})");
}

}  // namespace
}  // namespace quillfern
