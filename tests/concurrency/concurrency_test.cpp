// The agent busy on every front at once, through the in-process dispatcher against the fake
// cloud: the upload queue encoding and uploading, downloads running, the page's commands, and
// several parties renewing the access token while the service keeps expiring it. Under the
// thread checker this is the run that shows races between them; in every build it shows that
// they all still end where they should.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_store.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_file_host.h"
#include "ffmpeg/media_tools.h"
#include "host/recording_backend.h"
#include "lib.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kClips = 2;
constexpr int kDownloads = 6;
constexpr std::uint64_t kDownloadSize = 300000;
constexpr int kRounds = 8;
constexpr auto kDeadline = 180s;

// Polls a condition with a generous deadline.
template <class F>
bool eventually(F&& f) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

json answer_of(const host::Answer& a) { return a.ok ? json::parse(a.text) : json(); }

// One command through the dispatcher, waiting for its answer as long as a loaded machine under
// the thread checker may need (the test host's own call gives up after a few seconds).
host::Answer call(host::test::TestHost& t, const std::string& name, json args = json::object()) {
  auto promise = std::make_shared<std::promise<host::Answer>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<host::Answer> future = promise->get_future();
  t.host->dispatch(name, std::move(args), {}, host::Resolver(name, [promise, answered](host::Answer a) {
                     if (!answered->exchange(true)) promise->set_value(std::move(a));
                   }));
  if (future.wait_for(kDeadline) != std::future_status::ready) return host::Answer{false, "<no answer>"};
  return future.get();
}

TEST(Concurrency, QueueDownloadsCommandsAndRenewalsAtOnce) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
  test::ScopedEnv c("XDG_CONFIG_HOME", (home / "config").c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfern-test-bus");

  fake::FakeCloud cloud;
  ASSERT_TRUE(cloud.start().ok());
  const auto session = cloud.state().open_session("editor@quillfern.test");
  auth::store_refresh_token(session.refresh_token);

  host::test::TestHost t(host_options());
  ASSERT_TRUE(t.host->run_setup());
  auto state = t.host->state().try_get<AppState>();
  ASSERT_TRUE(state);
  {
    auto s = state->settings->lock();
    s->api_endpoint = cloud.base_url();
    s->api_key = session.access_token;
    s->cache_directory = home / "cache";
    fs::create_directories(s->cache_directory);  // a folder the user chose: the agent never makes it
    s->auto_detect_hardware = false;
    s->hardware_encoder = HardwareEncoder::None;
  }

  fs::create_directories(home / "clips");
  test::make_clip(home / "clips" / "clip0.mov");
  std::vector<std::string> paths{(home / "clips" / "clip0.mov").string()};
  for (int i = 1; i < kClips; ++i) {
    fs::copy_file(home / "clips" / "clip0.mov", home / "clips" / ("clip" + std::to_string(i) + ".mov"));
    paths.push_back((home / "clips" / ("clip" + std::to_string(i) + ".mov")).string());
  }
  json items = json::array();
  for (int i = 0; i < kDownloads; ++i) {
    const std::string id = "dl-" + std::to_string(i);
    cloud.state().add_media(fake::FakeMedia{id, "proj-1", id + ".mov", std::nullopt, {}, {}});
    cloud.files().publish_generated("media/" + id + "/original", kDownloadSize, 7);
    items.push_back({{"media_id", id}, {"filename", id + ".mov"}});
  }
  cloud.files().set_rate(kDownloadSize);  // each download lasts about a second
  fs::create_directories(home / "downloads");

  std::atomic<int> failures{0};
  const auto expect_ok = [&](const host::Answer& a, const char* what) {
    if (!a.ok) {
      ++failures;
      ADD_FAILURE() << what << ": " << a.text;
    }
  };

  std::vector<std::thread> parties;
  // The upload queue: add, start, and the page pausing and starting it again.
  parties.emplace_back([&] {
    expect_ok(call(t, "add_files_to_queue", {{"paths", paths},
                                            {"projectId", "proj-1"},
                                            {"processingMode", "normal"},
                                            {"processWithAzure", false}}),
              "add_files_to_queue");
    expect_ok(call(t, "start_processing"), "start_processing");
    for (int i = 0; i < kRounds; ++i) {
      expect_ok(call(t, "get_all_jobs"), "get_all_jobs");
      if (i % 3 == 1) {
        expect_ok(call(t, "pause_processing"), "pause_processing");
        expect_ok(call(t, "start_processing"), "start_processing");
      }
    }
  });
  // Downloads: queued, then started again and again as the page does on "download:check-queue".
  parties.emplace_back([&] {
    expect_ok(call(t, "queue_downloads", {{"items", items},
                                         {"projectId", "proj-1"},
                                         {"destination", (home / "downloads").string()},
                                         {"downloadType", "original"}}),
              "queue_downloads");
    for (int i = 0; i < kRounds; ++i) {
      expect_ok(call(t, "start_downloads"), "start_downloads");
      expect_ok(call(t, "get_download_jobs"), "get_download_jobs");
    }
  });
  // Two parties that meet an expired access token and renew it.
  for (int p = 0; p < 2; ++p) {
    parties.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        cloud.state().expire_access_tokens();
        expect_ok(call(t, "get_projects"), "get_projects");
        expect_ok(call(t, "get_user_info"), "get_user_info");
      }
    });
  }
  // The page reading and writing its settings meanwhile.
  parties.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      expect_ok(call(t, "get_settings"), "get_settings");
      expect_ok(call(t, "is_signed_in"), "is_signed_in");
      expect_ok(call(t, "save_last_used_project", {{"projectId", "proj-1"}}), "save_last_used_project");
    }
  });
  for (auto& p : parties) p.join();

  // A request that meets 401 renews the token once and is sent once more; when a party expires
  // the tokens again between that renewal and the second sending, the request fails with the
  // service's 401. That is this test's own doing (the parties have stopped by now): such a
  // download or job is retried, as the user would. Any other failure ends the test.
  const auto refused_by_expiry = [](const json& j) {
    return j.value("status", "") == "failed" && j["error_message"].is_string() &&
           j["error_message"].get<std::string>().find("401 Unauthorized") != std::string::npos;
  };
  std::vector<json> unexpected;
  int retried = 0;
  // Everything ends: the downloads (started once more whenever one waits), and the jobs.
  ASSERT_TRUE(eventually([&] {
    const json jobs = answer_of(call(t, "get_download_jobs"));
    int done = 0;
    for (const auto& j : jobs) {
      if (j.value("status", "") == "completed") {
        ++done;
      } else if (refused_by_expiry(j)) {
        ++retried;
        expect_ok(call(t, "retry_download", {{"jobId", j["id"]}}), "retry_download");
      } else if (j.value("status", "") == "failed") {
        unexpected.push_back(j);
      }
    }
    if (!unexpected.empty()) return true;
    if (done < kDownloads) call(t, "start_downloads");
    return done == kDownloads;
  })) << answer_of(call(t, "get_download_jobs")).dump();
  ASSERT_TRUE(unexpected.empty()) << json(unexpected).dump();
  ASSERT_TRUE(eventually([&] {
    const json jobs = answer_of(call(t, "get_all_jobs"));
    int done = 0;
    for (const auto& j : jobs) {
      if (j.value("status", "") == "complete") {
        ++done;
      } else if (refused_by_expiry(j)) {
        ++retried;
        expect_ok(call(t, "retry_job", {{"jobId", j["id"]}}), "retry_job");
      } else if (j.value("status", "") == "failed" || j.value("status", "") == "cancelled") {
        unexpected.push_back(j);
      }
    }
    return !unexpected.empty() || done == kClips;
  })) << answer_of(call(t, "get_all_jobs")).dump();
  ASSERT_TRUE(unexpected.empty()) << json(unexpected).dump();
  if (retried > 0) std::cout << "retried after a 401 of the expiries: " << retried << "\n";

  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kDownloads; ++i) {
    const std::string id = "dl-" + std::to_string(i);
    EXPECT_TRUE(test::read_file(home / "downloads" / (id + ".mov")) ==
                fake::FileHost::generated_bytes(0, kDownloadSize, 7))
        << id;
  }
  // The renewals of every party were one at a time: no refresh token was sent twice, so none was
  // refused and the session is still signed in.
  const auto refreshes = cloud.journal("POST /api/auth/refresh");
  EXPECT_GE(refreshes.size(), 1u);
  for (const auto& r : refreshes) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(answer_of(call(t, "is_signed_in")), true);
  EXPECT_TRUE(auth::get_refresh_token());
}

}  // namespace
}  // namespace quillfern
