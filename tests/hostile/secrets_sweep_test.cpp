// After a whole session through the browser host against the fake cloud (sign-in, renewals, an
// upload, downloads of a project's medium and of a share link, and failures whose texts are
// stored), none of the secrets the cloud handed out may be found where they do not belong: in
// any file of the agent's folders (logs, the store and its journal, the token and key files),
// on the agent's standard error, in the events the interface keeps as its debug log, or in the
// error texts stored with jobs and downloads. The files that hold secrets are the user's alone.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "commands/browser_host_process.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "fakes/fake_file_host.h"
#include "fakes/fake_part_store.h"
#include "ffmpeg/media_tools.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The value after "name=" in a query or cookie text, up to the next separator.
std::string value_after(const std::string& text, const std::string& name, char separator) {
  const auto at = text.find(name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 1;
  return text.substr(start, text.find(separator, start) - start);
}

class SecretsSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.start().ok());
    host_ = std::make_unique<test::BrowserHostProcess>(
        home_.path(), std::map<std::string, std::string>{{"QUILLFERN_LOG", "trace"},
                                                         {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                         {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    ASSERT_TRUE(host_->started()) << host_->stderr_text();
    host_->open_events();
  }

  json ok(const std::string& cmd, const json& args = json::object()) {
    test::IpcAnswer a = host_->ipc(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    return a.value;
  }

  // Waits until some "download:status" event gives the download this status.
  bool download_reaches(const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : host_->events("download:status"))
        if (e.payload["id"] == id && e.payload["status"] == status) return true;
      host_->wait_events("download:status", host_->events("download:status").size() + 1, std::chrono::seconds(1));
    }
    return false;
  }
  bool job_reaches(const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : host_->events("job-status"))
        if (e.payload["id"] == id && e.payload["status"] == status) return true;
      host_->wait_events("job-status", host_->events("job-status").size() + 1, std::chrono::seconds(1));
    }
    return false;
  }

  // Every secret value the cloud handed out or was sent during the session.
  std::set<std::string> secrets() {
    std::set<std::string> out = {"correct horse", "wrong horse", "share-token-1"};
    for (const std::string& t : cloud_.state().issued_tokens()) out.insert(t);
    for (const fake::JournalEntry& e : cloud_.journal()) {
      for (const std::string& v : e.header_values("authorization"))
        if (v.rfind("Bearer ", 0) == 0) out.insert(v.substr(7));
      for (const std::string& v : e.header_values("cookie")) {
        const auto eq = v.find('=');
        if (eq != std::string::npos) out.insert(v.substr(eq + 1, v.find(';', eq) - eq - 1));
      }
    }
    for (const fake::PutRecord& r : cloud_.uploads().parts().journal())
      if (auto sig = value_after(r.query, "signature", '&'); !sig.empty()) out.insert(sig);
    for (const fake::FileRequest& r : cloud_.files().journal())
      if (auto sig = value_after(r.query, "X-Fake-Signature", '&'); !sig.empty()) out.insert(r.query);
    std::erase_if(out, [](const std::string& s) { return s.size() < 6; });
    return out;
  }

  test::TempDir home_;
  fake::FakeCloud cloud_;
  std::unique_ptr<test::BrowserHostProcess> host_;
};

TEST_F(SecretsSweep, NoSecretOfAWholeSessionIsLeftWhereItDoesNotBelong) {
  const fs::path media = home_ / "media";
  const fs::path downloads = home_ / "downloads";
  fs::create_directories(media);
  fs::create_directories(downloads);
  test::make_clip(media / "take one.mov");

  json settings = ok("get_settings");
  settings["api_endpoint"] = cloud_.base_url();
  fs::create_directories(home_ / "cache" / "proxies");  // a folder the user chose: the agent never makes it
  settings["cache_directory"] = (home_ / "cache" / "proxies").string();
  settings["auto_detect_hardware"] = false;
  settings["hardware_encoder"] = "None";
  ok("save_settings", {{"settings", settings}});

  // A wrong password first: its refusal must not echo it either.
  EXPECT_EQ(ok("sign_in", {{"email", "editor@quillfern.test"}, {"password", "wrong horse"}})["success"], false);
  json signed_in = ok("sign_in", {{"email", "editor@quillfern.test"}, {"password", "correct horse"}});
  ASSERT_EQ(signed_in["success"], true) << signed_in.dump();

  // Renewal: the access token has expired when the next call goes out.
  cloud_.state().expire_access_tokens();
  ok("get_projects");
  ok("get_user_info");

  // An upload, renewed once more on the way.
  cloud_.state().expire_access_tokens();
  json added = ok("add_files_to_queue", {{"paths", {(media / "take one.mov").string()}},
                                          {"projectId", "proj-1"},
                                          {"processingMode", "normal"},
                                          {"processWithAzure", false}});
  ASSERT_EQ(added.size(), 1u);
  ok("start_processing");
  ASSERT_TRUE(job_reaches(added[0]["id"], "complete")) << host_->stderr_text();

  // Downloads: a project's medium, one whose storage refuses it, and the files of a share link.
  cloud_.files().script("media/media-2/original", {fake::FileFault::with_status(403)});
  json queued = ok("queue_downloads", {{"items", {{{"media_id", "media-1"}, {"filename", "clip.mov"}},
                                                  {{"media_id", "media-2"}, {"filename", "interview.mxf"}}}},
                                       {"projectId", "proj-1"},
                                       {"destination", downloads.string()},
                                       {"downloadType", "original"}});
  ASSERT_EQ(queued.size(), 2u);
  ok("start_downloads");
  EXPECT_TRUE(download_reaches(queued[0]["id"], "completed"));
  EXPECT_TRUE(download_reaches(queued[1]["id"], "failed"));

  json shared = ok("resolve_share_link", {{"linkOrToken", "https://app.quillfern.example/shared?token=share-token-1&from=mail"}});
  ASSERT_TRUE(shared.is_array() && !shared.empty()) << shared.dump();
  json items = json::array();
  for (const auto& item : shared) items.push_back({{"filename", item["filename"]}});
  fs::create_directories(downloads / "shared");
  json shared_jobs = ok("queue_shared_downloads", {{"items", items},
                                                   {"shareToken", "share-token-1"},
                                                   {"destination", (downloads / "shared").string()},
                                                   {"downloadType", "original"}});
  ok("start_downloads");
  for (const auto& j : shared_jobs) EXPECT_TRUE(download_reaches(j["id"], "completed")) << j.dump();

  // What the page can read back of stored failures.
  json jobs = ok("get_all_jobs");
  json download_jobs = ok("get_download_jobs");
  host_->stop();

  const std::set<std::string> all = secrets();
  ASSERT_GT(all.size(), 5u);

  std::vector<std::pair<std::string, std::string>> places;  // where, what
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (!e.is_regular_file()) continue;
    // The user's own media and the bytes the cloud sent back are not the agent's writing.
    const fs::path rel = fs::relative(e.path(), home_.path());
    if (*rel.begin() == "media" || *rel.begin() == "downloads") continue;
    places.emplace_back(rel.string(), test::read_file(e.path()));
  }
  for (const auto& e : host_->events()) places.emplace_back("event " + e.name, e.payload.dump());
  for (const auto& j : jobs) places.emplace_back("stored job error", j["error_message"].dump());
  for (const auto& j : download_jobs) places.emplace_back("stored download error", j["error_message"].dump());

  for (const auto& [where, text] : places)
    for (const std::string& secret : all)
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret (" << secret.substr(0, 4) << "...) in " << where;

  // The failed download kept a text of its own.
  bool failure_kept = false;
  for (const auto& j : download_jobs) failure_kept |= j["status"] == "failed" && j["error_message"].is_string();
  EXPECT_TRUE(failure_kept) << download_jobs.dump();

  // Files that hold secrets: the store with its journal, the token file and the protection key.
  int private_files = 0;
  for (const fs::path& folder : {home_ / "data" / "com.quillfern.proxy", home_ / "data" / "quillfern-proxy-client"}) {
    if (!fs::exists(folder)) continue;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (S_ISDIR(st.st_mode)) continue;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
      ++private_files;
    }
  }
  EXPECT_GE(private_files, 2);
}

}  // namespace
}  // namespace quillfern
