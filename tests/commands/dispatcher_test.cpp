// The command dispatcher: which names it takes, the argument readers' texts, and the answers as
// the page sees them through the browser host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/browser_host_process.h"
#include "commands/command.h"
#include "host/recording_backend.h"
#include "lib.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using nlohmann::json;
using test::IpcAnswer;

// One host process serves all tests of this suite, so what one test stores the others see. A test
// that leaves a job behind would break the check for an empty job list.
class DispatcherThroughBrowserHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made here and not as static objects, so the process starts only when the suite runs.
    home_ = new test::TempDir();
    host_ = new test::BrowserHostProcess(home_->path());
    ASSERT_TRUE(host_->started()) << host_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The host goes first: its destructor stops the process, whose data folder and error output
    // lie under home_.
    delete host_;
    delete home_;
  }
  static test::TempDir* home_;
  static test::BrowserHostProcess* host_;
};
test::TempDir* DispatcherThroughBrowserHost::home_ = nullptr;
test::BrowserHostProcess* DispatcherThroughBrowserHost::host_ = nullptr;

TEST_F(DispatcherThroughBrowserHost, OnlyExactNamesOfTheTableDispatch) {
  // Shows that the exact name works, so the failures below come from the changed names alone.
  EXPECT_TRUE(host_->ipc("get_all_jobs").ok);
  struct Case {
    std::string name;
  } cases[] = {
      {"GET_ALL_JOBS"},
      {"get_all_jobs "},
      {"get_all_job"},
      {"Get_all_jobs"},
      {""},
      {"sign"},
      {std::string(24, 'a')},
      {"upload_processed_jobs_with_settingsX"},  // 36 bytes: longer than any name
      {"upload_processed_jobs_with_setting"},
  };
  for (const Case& c : cases) {
    IpcAnswer a = host_->ipc(c.name);
    EXPECT_FALSE(a.ok) << c.name;
    // The name comes back unchanged in the text, trailing space included; an empty name leaves two
    // spaces in a row.
    EXPECT_EQ(a.error, "Command " + c.name + " not found") << c.name;
  }
}

TEST_F(DispatcherThroughBrowserHost, AnswerWithoutResultIsNullAndListsAreArrays) {
  IpcAnswer cleared = host_->ipc("clear_completed_jobs");
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_TRUE(cleared.value.is_null());
  // The raw body shows what ipc() hides: the ok key is there with an explicit null. This request
  // also has no args key, while ipc() sends an empty object.
  auto [status, body] = host_->raw_ipc(R"({"cmd":"clear_completed_jobs"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"ok":null})");
  IpcAnswer jobs = host_->ipc("get_all_jobs");
  ASSERT_TRUE(jobs.ok);
  // No jobs is an empty array, not null, so the page can loop over it without a check.
  EXPECT_EQ(jobs.value, json::array());
}

// A missing token is a normal answer of false, not an error.
TEST_F(DispatcherThroughBrowserHost, RefreshTokenQuestionWithoutStoredToken) {
  IpcAnswer a = host_->ipc("has_refresh_token");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, false);
}

// Odd callers expect an array and even ones a boolean, so an answer handed to a caller of the
// other command has the wrong type and is not counted.
TEST_F(DispatcherThroughBrowserHost, ManyCallsAtOnceEachGetTheirOwnAnswer) {
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 24; ++i) {
    // i is captured by value, because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      IpcAnswer a = host_->ipc(i % 2 ? "get_all_jobs" : "has_refresh_token");
      if (a.ok && (i % 2 ? a.value.is_array() : a.value.is_boolean())) ++good;
    });
  }
  // The threads use good by reference, so all must have ended before it is read and goes out of
  // scope.
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 24);
}

// A command body's answer carries the body's own time, also when it is an error; answers that no
// body gave (the dispatcher's own, a host command's, a refusal) carry none.
TEST_F(DispatcherThroughBrowserHost, BodyAnswersCarryTheBodysOwnTime) {
  struct Case {
    const char* body;
    // Whether the answer must have a Server-Timing header.
    bool timed;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"get_all_jobs"})", true},
      {R"({"cmd":"retry_job","args":{}})", true},  // the body's own argument error
      {R"({"cmd":"has_refresh_token"})", false},
      {R"({"cmd":"plugin:app|version"})", false},
      {R"({"cmd":"get_all_job"})", false},
  };
  // A client of its own, since ipc() and raw_ipc() don't pass on the response headers.
  httplib::Client client("127.0.0.1", host_->port());
  // "command;dur=<ms with three decimals>". Read by hand: a std::regex here would put the
  // thread checker's copies of the regular-expression templates under the HTTP library's own
  // (unchecked) use of them, which the checker then reports.
  const auto duration_of = [](const std::string& value) -> std::optional<double> {
    const std::string prefix = "command;dur=";
    if (!value.starts_with(prefix)) return std::nullopt;
    const std::string number = value.substr(prefix.size());
    const auto dot = number.find('.');
    // Needs a digit before the first dot and exactly three characters after it. "0.123" passes;
    // ".123" and "1.23" don't. "1.2.3" also has three characters after its first dot, so the
    // search for a second dot is what refuses it. A minus sign fails the check for digits.
    if (dot == std::string::npos || dot == 0 || number.size() - dot - 1 != 3 ||
        number.find_first_not_of("0123456789.") != std::string::npos || number.find('.', dot + 1) != std::string::npos)
      return std::nullopt;
    return std::stod(number);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The clock starts before the request is sent and is read after the answer has come, so the
    // body's time lies inside this span and can't exceed it.
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Post("/ipc", c.body, "application/json");
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    if (!c.timed) {
      // The header must be absent altogether; a zero duration would not do.
      EXPECT_FALSE(r->has_header("Server-Timing"));
      continue;
    }
    const std::string value = r->get_header_value("Server-Timing");
    const auto parsed = duration_of(value);
    ASSERT_TRUE(parsed) << value;
    const double dur = *parsed;
    // A value of 0.000 fails, so a header that is written but never measured is noticed.
    EXPECT_GT(dur, 0.0);
    EXPECT_LE(dur, wall_ms);
  }
}

// The readers on their own: the exact texts the page gets for a bad argument.
TEST(ArgumentReaders, Texts) {
  struct Case {
    const char* what;
    json args;
    std::string expected;  // empty: reads
  } text_cases[] = {
      {"present", {{"jobId", "j1"}}, ""},
      {"missing", json::object(), "invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId"},
      {"null", {{"jobId", nullptr}}, "invalid args `jobId` for command `cancel_job`: invalid type: null, expected a string"},
      {"number", {{"jobId", 5}}, "invalid args `jobId` for command `cancel_job`: invalid type: integer `5`, expected a string"},
      {"list", {{"jobId", json::array()}}, "invalid args `jobId` for command `cancel_job`: invalid type: sequence, expected a string"},
      {"arguments not an object", json::array({"j1"}), "invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId"},
      {"other letter case", {{"jobid", "j1"}}, "invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId"},
  };
  for (const Case& c : text_cases) {
    // The reader gets null for the last two members, so it must work from the command name and the
    // arguments alone.
    commands::Call call{"cancel_job", c.args, nullptr, nullptr};
    auto r = commands::text_arg(call, "jobId");
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, "j1");
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
  }
}

// A required argument refuses null, while an optional one takes null or a missing key as no value.
// An optional argument of the wrong type is still an error.
TEST(ArgumentReaders, FlagsListsAndOptionals) {
  const std::string cmd = "add_files_to_queue";
  auto call_with = [&](const json& args) { return commands::Call{cmd, args, nullptr, nullptr}; };
  // One mistake for each reader, all in one object: a reader must report its own key and ignore
  // the bad values next to it.
  json args = {{"processWithAzure", "yes"},
               {"paths", nullptr},
               {"outputDirectory", nullptr},
               {"uploadSourceAfterProxy", 1},
               {"jobIds", json::array({"a", 2})}};
  auto c = call_with(args);
  EXPECT_EQ(commands::flag_arg(c, "processWithAzure").error(),
            "invalid args `processWithAzure` for command `add_files_to_queue`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(commands::texts_arg(c, "paths").error(),
            "invalid args `paths` for command `add_files_to_queue`: invalid type: null, expected a sequence");
  // The text describes the bad element, the integer 2, and not the list, though the key named is
  // that of the list.
  EXPECT_EQ(commands::texts_arg(c, "jobIds").error(),
            "invalid args `jobIds` for command `add_files_to_queue`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(commands::optional_flag_arg(c, "uploadSourceAfterProxy").error(),
            "invalid args `uploadSourceAfterProxy` for command `add_files_to_queue`: invalid type: integer `1`, expected a boolean");
  // Two levels: the outer result says whether reading worked, the inner optional whether there was
  // a value.
  auto none = commands::optional_text_arg(c, "outputDirectory");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto absent = commands::optional_flag_arg(c, "notThere");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The same readers with proper values, to show that they give back what was passed and don't
  // just refuse.
  json good = {{"processWithAzure", true}, {"paths", json::array({"/a", "/b"})}, {"outputDirectory", "/out"}};
  auto g = call_with(good);
  EXPECT_EQ(*commands::flag_arg(g, "processWithAzure"), true);
  EXPECT_EQ(*commands::texts_arg(g, "paths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(**commands::optional_text_arg(g, "outputDirectory"), "/out");
  EXPECT_EQ(commands::flag_arg(g, "missing").error(),
            "invalid args `missing` for command `add_files_to_queue`: command add_files_to_queue missing required key missing");
}

// In the process: the refresh-token question is answered before the dispatcher returns, and a
// command before setup is refused instead of left hanging.
TEST(DispatcherInProcess, RefreshTokenAnsweredAtOnceAndNoStateIsARefusal) {
  test::TempDir home;
  // The variables are set before the host is made and, as locals are destroyed in reverse order,
  // outlive it.
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
  host::test::TestHost t(host_options());

  bool answered = false;
  // The callback writes to a local of this test, which is sound because the answer must come while
  // dispatch runs.
  host::Resolver resolver("has_refresh_token", [&](host::Answer a) {
    answered = true;
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "false");
  });
  t.host->dispatch("has_refresh_token", json::object(), {}, resolver);
  // Checked right after dispatch with no waiting, so an answer given later from another thread
  // would fail here.
  EXPECT_TRUE(answered);

  host::Answer before_setup = t.call("get_all_jobs");
  EXPECT_FALSE(before_setup.ok);
  // ok being false is not enough: the text must also show that an answer was given.
  EXPECT_NE(before_setup.text, "<no answer>");

  // The same call on the same host now succeeds, so the refusal came from the missing setup and
  // not from the command.
  ASSERT_TRUE(t.host->run_setup());
  host::Answer after_setup = t.call("get_all_jobs");
  EXPECT_TRUE(after_setup.ok) << after_setup.text;
  EXPECT_EQ(after_setup.text, "[]");
}

}  // namespace
}  // namespace quillfern
