// The fake cloud refuses what a strict service refuses, so that the client tests mean something.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>


#include "fakes/fake_cloud.h"
#include "http/http.h"

namespace quillfern::fake {
namespace {

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.start().ok()); }

  http::Response send(http::Method m, const std::string& path, http::Headers headers = {}, std::string body = {}) {
    http::Request req(m, cloud_.base_url() + path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto out = client_.send(req);
    EXPECT_TRUE(out.ok()) << out.error();
    return out ? std::move(out).value() : http::Response{};
  }

  FakeCloud cloud_;
  http::Client client_ = http::Client::create().value();
};

TEST_F(FakeCloudTest, RefreshIsStrictAndSingleUse) {
  const auto session = cloud_.state().open_session("editor@quillfern.test");
  const std::string cookie = "refresh_token=" + session.refresh_token;
  struct Case {
    const char* name;
    http::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no cookie", {}, "", 400},
      {"two Cookie headers", {{"Cookie", cookie}, {"Cookie", cookie}}, "", 400},
      {"another cookie beside it", {{"Cookie", cookie + "; theme=dark"}}, "", 400},
      {"an Authorization header", {{"Cookie", cookie}, {"Authorization", "Bearer " + session.access_token}}, "", 400},
      {"a body", {{"Cookie", cookie}}, "{}", 400},
      {"unknown token", {{"Cookie", "refresh_token=rt-made-up"}}, "", 401},
      {"valid", {{"Cookie", cookie}}, "", 200},
      {"spent", {{"Cookie", cookie}}, "", 401},
  };
  for (const auto& c : cases) {
    const auto r = send(http::Method::Post, "/api/auth/refresh", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      const auto set = r.header("set-cookie");
      ASSERT_TRUE(set);
      EXPECT_EQ(set->rfind("refresh_token=rt-", 0), 0u);
    }
  }
  EXPECT_EQ(cloud_.state().refresh_token_state(session.refresh_token), RefreshTokenState::Spent);
}

TEST_F(FakeCloudTest, SignInChecksItsBody) {
  const http::Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    http::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"right password", json, R"({"email":"editor@quillfern.test","password":"correct horse"})", 200},
      {"wrong password", json, R"({"email":"editor@quillfern.test","password":"nope"})", 401},
      {"an extra key", json, R"({"email":"editor@quillfern.test","password":"correct horse","x":"1"})", 400},
      {"a missing key", json, R"({"email":"editor@quillfern.test"})", 400},
      {"no content type", {}, R"({"email":"editor@quillfern.test","password":"correct horse"})", 415},
  };
  for (const auto& c : cases) EXPECT_EQ(send(http::Method::Post, "/api/auth", c.headers, c.body).status, c.status) << c.name;

  const auto demand = send(http::Method::Post, "/api/auth", json,
                           R"({"email":"second-factor@quillfern.test","password":"correct horse"})");
  const auto answer = nlohmann::json::parse(demand.body);
  EXPECT_EQ(answer["2fa_required"], true);
  EXPECT_FALSE(demand.header("set-cookie"));
  const std::string body = nlohmann::json{{"jwt", answer["token"]}, {"code", "123456"}}.dump();
  const auto verified = send(http::Method::Post, "/api/auth/otp", json, body);
  EXPECT_EQ(verified.status, 200);
  EXPECT_TRUE(verified.header("set-cookie"));
}

TEST_F(FakeCloudTest, ControlApiScriptsJournalsAndResets) {
  send(http::Method::Post, "/__fake/script", {{"Content-Type", "application/json"}},
       R"({"route":"GET /api/agent/version","status":503,"body":"down","times":1})");
  EXPECT_EQ(send(http::Method::Get, "/api/agent/version").status, 503);
  EXPECT_EQ(send(http::Method::Get, "/api/agent/version").status, 200);

  const auto journal = nlohmann::json::parse(send(http::Method::Get, "/__fake/journal").body);
  ASSERT_EQ(journal.size(), 2u) << "control requests stay out of the journal";
  EXPECT_EQ(journal[0]["route"], "GET /api/agent/version");
  EXPECT_EQ(journal[0]["status"], 503);

  const auto session = nlohmann::json::parse(send(http::Method::Post, "/__fake/session", {}, "{}").body);
  const std::string bearer = "Bearer " + session["access_token"].get<std::string>();
  EXPECT_EQ(send(http::Method::Get, "/api/user", {{"Authorization", bearer}}).status, 200);
  send(http::Method::Post, "/__fake/expire-access-tokens");
  EXPECT_EQ(send(http::Method::Get, "/api/user", {{"Authorization", bearer}}).status, 401);

  send(http::Method::Post, "/__fake/reset");
  EXPECT_TRUE(cloud_.journal().empty());
  EXPECT_EQ(cloud_.state().refresh_token_state(session["refresh_token"].get<std::string>()), RefreshTokenState::Unknown);
}

TEST_F(FakeCloudTest, PartSizeGoesByFileSizeUnlessScripted) {
  const auto session = cloud_.state().open_session("editor@quillfern.test");
  const http::Headers headers = {{"Authorization", "Bearer " + session.access_token},
                                 {"Content-Type", "application/json"}};
  auto start = [&](std::uint64_t size) {
    const auto r = send(http::Method::Post, "/api/project/media/start-upload", headers,
                        R"({"fileName":"a_proxy.mp4","projectId":"proj-1","fileSize":)" + std::to_string(size) +
                            R"(,"fileType":"video/mp4"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t file_size, chunk_size, total_chunks;
  };
  const std::vector<Case> cases = {
      {1, 10 * MiB, 1},
      {25 * MiB, 10 * MiB, 3},
      {500 * MiB, 10 * MiB, 50},
      {500 * MiB + 1, 20 * MiB, 26},
      {2048 * MiB, 20 * MiB, 103},
      {2048 * MiB + 1, 50 * MiB, 41},
  };
  for (const auto& c : cases) {
    const auto answer = start(c.file_size);
    EXPECT_EQ(answer["dynamicConfig"]["chunkSize"], c.chunk_size) << c.file_size;
    EXPECT_EQ(answer["totalChunks"], c.total_chunks) << c.file_size;
  }
  // A test that needs small parts says so; a configuration without chunk_size goes back to the rule.
  send(http::Method::Post, "/__fake/upload/config", {{"Content-Type", "application/json"}}, R"({"chunk_size":5242880})");
  EXPECT_EQ(start(25 * MiB)["dynamicConfig"]["chunkSize"], 5 * MiB);
  send(http::Method::Post, "/__fake/upload/config", {{"Content-Type", "application/json"}}, R"({"batch_size":4})");
  EXPECT_EQ(start(25 * MiB)["dynamicConfig"]["chunkSize"], 10 * MiB);
}

TEST_F(FakeCloudTest, VersionRouteTakesNoAuthorization) {
  const auto session = cloud_.state().open_session("editor@quillfern.test");
  EXPECT_EQ(send(http::Method::Get, "/api/agent/version", {{"Authorization", "Bearer " + session.access_token}}).status, 400);
  EXPECT_EQ(send(http::Method::Get, "/api/auth", {{"Authorization", "Basic qfk_test_service_key"}}).status, 200);
  EXPECT_EQ(send(http::Method::Get, "/api/auth", {{"Authorization", "Basic qfk_wrong"}}).status, 401);
}

TEST(FakeCloudProgram, PrintsItsReadyLineAndServes) {
  const std::string program = std::string(QUILLFERN_BINARY_DIR) + "/tests/quillfern-fake-cloud";
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "build the quillfern-fake-cloud target first";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program.c_str(), program.c_str(), "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch = 0;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  const std::string port = line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + 1 && line.back() == '/'
                               ? line.substr(prefix.size(), line.size() - prefix.size() - 1)
                               : std::string();
  const bool ready = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port != "0";
  EXPECT_TRUE(ready) << line;
  if (ready) {
    auto client = http::Client::create().value();
    auto answer = client.send(http::Request(http::Method::Get, "http://127.0.0.1:" + port + "/api/agent/version"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->body, R"({"data":{"min_version":"0.1.0"}})");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace quillfern::fake
