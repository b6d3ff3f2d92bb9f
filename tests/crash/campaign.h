// Shared by the crash and fault campaigns: the agent (the browser host as a child process) on a
// data folder signed in against a fake cloud in this process, a mixed load of work (encode and
// upload jobs on real ffmpeg clips, direct uploads, downloads), the page's habits the agent relies
// on (answering "download:check-queue" with a queue pass), and the end checks over what the fake
// cloud received and what the agent left on disk.
//
// Both campaigns are short by default (for CI) and run in full with QUILLFERN_CAMPAIGN=full; the
// seed they print replays a run with QUILLFERN_CAMPAIGN_SEED=<seed>.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_store.h"
#include "commands/browser_host_process.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "fakes/fake_file_host.h"
#include "ffmpeg/media_tools.h"
#include "queue/persistence.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern::test::campaign {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr const char* kProject = "proj-1";

struct Options {
  bool full = false;
  std::uint64_t seed = 0;
};

inline Options options(const char* what) {
  Options o;
  const char* mode = std::getenv("QUILLFERN_CAMPAIGN");
  o.full = mode && std::string(mode) == "full";
  if (const char* s = std::getenv("QUILLFERN_CAMPAIGN_SEED"); s && *s) {
    o.seed = std::strtoull(s, nullptr, 10);
  } else {
    o.seed = std::random_device{}();
  }
  std::printf("%s campaign (%s): seed %llu (replay with QUILLFERN_CAMPAIGN_SEED=%llu)\n", what,
              o.full ? "full" : "short", static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(o.seed));
  std::fflush(stdout);
  return o;
}

// Bytes that differ all through the file and from file to file, cheap to make in bulk.
inline std::string generated(std::uint64_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// Polls a condition another process makes true (20 ms steps) until a generous deadline.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// What the campaign asks of the agent.
struct Load {
  int clips = 0;               // encode + upload jobs on real ffmpeg clips
  int clip_seconds = 4;
  std::string clip_size = "640x360";
  std::vector<std::uint64_t> direct_sizes;    // direct uploads of generated files
  std::vector<std::uint64_t> download_sizes;  // downloads of generated originals
};

struct Job {
  std::string id;
  std::string mode;  // "normal" or "direct_upload"
  fs::path source;
};

struct Download {
  std::string id;
  std::string media_id;
  std::string filename;
  std::uint64_t size = 0;
  std::uint32_t seed = 0;
};

// One run of the agent against a fake cloud, with its data folder and its work.
class World {
 public:
  World() {
    EXPECT_TRUE(cloud.start());
    session = cloud.state().open_session("editor@quillfern.test");
    // The fake cloud's own part sizes are the ones an interrupted upload resumes with, so every
    // upload can resume.
    fs::create_directories(media_dir());
    fs::create_directories(downloads_dir());
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
    ScopedEnv b("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    AppSettings s = AppSettings::defaults();
    s.api_endpoint = cloud.base_url();
    s.api_key = session.access_token;
    s.cache_directory = home / "cache";
    fs::create_directories(s.cache_directory);  // a folder the user chose: the agent never makes it
    s.auto_detect_hardware = false;
    s.hardware_encoder = HardwareEncoder::None;
    s.max_concurrent_jobs = 3;
    fs::create_directories(home / "data" / "com.quillfern.proxy");
    auto db = Database::open_at(home / "data" / "com.quillfern.proxy" / "quillfern.db");
    EXPECT_TRUE(db) << db.error();
    if (db) {
      Database store = std::move(db).value();
      EXPECT_TRUE(store.save_settings(s));
    }
    auth::store_refresh_token(session.refresh_token);
  }
  ~World() {
    if (host) host->kill_now();
    host.reset();
    cloud.files().release_stalls();
    cloud.stop();
  }

  fs::path media_dir() const { return home / "media"; }
  fs::path downloads_dir() const { return home / "downloads"; }

  // Starts the agent on the data folder and opens its event stream.
  bool launch() {
    std::map<std::string, std::string> env = launch_env;
    env["DBUS_SESSION_BUS_ADDRESS"] = kNoBus;
    host = std::make_unique<BrowserHostProcess>(home.path(), std::move(env));
    if (!host->started()) {
      ADD_FAILURE() << "the agent did not start: " << host->stderr_text();
      return false;
    }
    host->open_events();
    seen_check_queue_ = 0;
    ++launches;
    return true;
  }

  void kill() {
    host->kill_now();
    logs += host->stderr_text();
  }

  // Makes the files and queues every job and download of the load.
  void add(const Load& load) {
    for (int i = 0; i < load.clips; ++i) {
      fs::path clip = media_dir() / ("scene-" + std::to_string(i + 1) + ".mov");
      make_clip(clip, ClipShape{load.clip_seconds, true, load.clip_size});
      add_jobs({clip}, "normal");
    }
    for (std::size_t i = 0; i < load.direct_sizes.size(); ++i) {
      fs::path file = media_dir() / ("take-" + std::to_string(i + 1) + ".mov");
      write_file(file, generated(load.direct_sizes[i], 100 + i));
      add_jobs({file}, "DIRECT_UPLOAD");
    }
    json items = json::array();
    for (std::size_t i = 0; i < load.download_sizes.size(); ++i) {
      Download d;
      d.media_id = "dl-" + std::to_string(i + 1);
      d.filename = "original-" + std::to_string(i + 1) + ".mov";
      d.size = load.download_sizes[i];
      d.seed = static_cast<std::uint32_t>(200 + i);
      cloud.state().add_media(fake::FakeMedia{d.media_id, kProject, d.filename, std::nullopt, {}, {}});
      cloud.files().publish_generated(file_name(d), d.size, d.seed);
      items.push_back({{"media_id", d.media_id}, {"filename", d.filename}});
      downloads.push_back(d);
    }
    if (!downloads.empty()) {
      auto r = host->ipc("queue_downloads", {{"items", items},
                                             {"projectId", kProject},
                                             {"destination", downloads_dir().string()},
                                             {"downloadType", "original"}});
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.value.size(), downloads.size());
      for (std::size_t i = 0; i < downloads.size(); ++i) downloads[i].id = r.value[i]["id"].get<std::string>();
    }
  }

  // One encode + upload job on a real ffmpeg clip whose source is uploaded after its proxy.
  void add_clip_with_source_upload(const std::string& name) {
    fs::path clip = media_dir() / name;
    make_clip(clip, ClipShape{1, true, "320x240"});
    add_jobs({clip}, "normal", true);
  }

  // One direct upload of a generated file.
  void add_direct_upload(const std::string& name, std::uint64_t size, std::uint64_t seed) {
    fs::path file = media_dir() / name;
    write_file(file, generated(size, seed));
    add_jobs({file}, "DIRECT_UPLOAD");
  }

  // Counts the follow-up jobs the agent made among the jobs the checks expect; false when there
  // is more than one for a job that asked for one.
  bool expect_follow_ups() {
    std::vector<Job> follow_ups;
    std::set<std::string> added;
    for (const Job& j : added_jobs) added.insert(j.id);
    for (const json& j : jobs())
      if (j["job_type"] == "hires" && !added.count(j["id"].get<std::string>()))
        follow_ups.push_back(Job{j["id"].get<std::string>(), "direct_upload", fs::path(j["source_path"].get<std::string>())});
    if (follow_ups.size() > 1) return false;
    added_jobs.insert(added_jobs.end(), follow_ups.begin(), follow_ups.end());
    return true;
  }

  static std::string file_name(const Download& d) { return "media/" + d.media_id + "/original"; }

  // What the page does when it opens: processing on, and every download set going again (one that
  // an earlier run left "downloading" has no task: pausing it makes it resumable).
  void resume_everything() {
    auto started = host->ipc("start_processing");
    EXPECT_TRUE(started.ok) << started.error;
    auto listed = host->ipc("get_download_jobs");
    ASSERT_TRUE(listed.ok) << listed.error;
    for (const json& d : listed.value) {
      const std::string id = d["id"];
      if (d["status"] == "downloading") {
        auto p = host->ipc("pause_download", {{"jobId", id}});
        EXPECT_TRUE(p.ok) << p.error;
        auto r = host->ipc("resume_download", {{"jobId", id}});
        EXPECT_TRUE(r.ok) << r.error;
      } else if (d["status"] == "paused") {
        auto r = host->ipc("resume_download", {{"jobId", id}});
        EXPECT_TRUE(r.ok) << r.error;
      }
    }
    host->ipc("start_downloads");
  }

  // The page's answer to "download:check-queue": one queue pass per event.
  void react() {
    std::size_t n = host->events("download:check-queue").size();
    for (; seen_check_queue_ < n; ++seen_check_queue_) host->ipc("start_downloads");
  }

  json jobs() {
    auto r = host->ipc("get_all_jobs");
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value : json::array();
  }
  json download_rows() {
    auto r = host->ipc("get_download_jobs");
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value : json::array();
  }

  static bool job_ended(const json& j) { return j["status"] == "complete" || j["status"] == "failed"; }
  static bool download_ended(const json& d) { return d["status"] == "completed" || d["status"] == "failed"; }

  // Keeps answering the page's part until every job and download has ended; false at the deadline.
  bool run_to_the_end(std::chrono::seconds limit, const std::function<void()>& also = {}) {
    return eventually(
        [&] {
          react();
          if (also) also();
          for (const json& j : jobs())
            if (!job_ended(j)) return false;
          for (const json& d : download_rows())
            if (!download_ended(d)) return false;
          return true;
        },
        limit);
  }

  // Counts of what ended how, for the printed figures.
  struct Ends {
    int jobs_complete = 0, jobs_failed = 0, downloads_completed = 0, downloads_failed = 0;
    std::map<std::string, int> failure_texts;
  };

  // The end checks. `must_complete`: every job and download must have completed (the crash
  // campaign); otherwise a failure is allowed when it carries a clear text (the fault campaign).
  Ends check_ends(bool must_complete) {
    Ends e;
    const json listed = jobs();
    std::set<std::string> ids;
    for (const json& j : listed) ids.insert(j["id"].get<std::string>());
    std::set<std::string> added;
    for (const Job& j : added_jobs) added.insert(j.id);
    EXPECT_EQ(ids, added) << "jobs lost or duplicated";
    EXPECT_EQ(listed.size(), added_jobs.size());

    // Every completed upload session, by upload id.
    std::map<std::string, fake::FakeUpload> sessions;
    for (const auto& u : cloud.uploads().uploads()) sessions[u.upload_id] = u;
    std::set<std::string> media_ids;
    for (const json& j : listed) {
      const std::string id = j["id"];
      const std::string status = j["status"];
      SCOPED_TRACE("job " + id + " (" + j["source_path"].get<std::string>() + ")");
      if (status == "complete") {
        ++e.jobs_complete;
        if (!j["upload_id"].is_string()) {
          ADD_FAILURE() << "complete without an upload";
          continue;
        }
        const std::string upload_id = j["upload_id"];
        if (!sessions.count(upload_id)) {
          ADD_FAILURE() << "no such upload " << upload_id;
          continue;
        }
        EXPECT_TRUE(sessions[upload_id].completed);
        // What the service assembled is the file the job uploaded, byte for byte.
        const fs::path sent = j["processing_mode"] == "normal" ? fs::path(j["proxy_path"].get<std::string>())
                                                              : fs::path(j["source_path"].get<std::string>());
        auto object = cloud.uploads().object_bytes(upload_id);
        EXPECT_TRUE(object && *object == read_file(sent)) << "uploaded object differs from " << sent;
        EXPECT_TRUE(j["media_id"].is_string() && media_ids.insert(j["media_id"].get<std::string>()).second)
            << "no media record of its own: " << j["media_id"].dump();
      } else {
        EXPECT_FALSE(must_complete) << "ended " << status << ": " << j["error_message"].dump();
        EXPECT_EQ(status, "failed");
        ++e.jobs_failed;
        const std::string text = j["error_message"].is_string() ? j["error_message"].get<std::string>() : "";
        EXPECT_GE(text.size(), 8u) << "a failure without a clear text: " << j["error_message"].dump();
        ++e.failure_texts["job: " + text];
      }
    }
    // One media record per completed job. Where answers may be lost (must_complete false), a job
    // can fail after the service made its record, but no file gets two.
    std::map<std::string, int> records_per_name;
    for (const auto& m : cloud.uploads().media_records()) ++records_per_name[m.body["file"]["name"].get<std::string>()];
    for (const auto& [file, n] : records_per_name) EXPECT_EQ(n, 1) << "media records of " << file;
    if (must_complete) {
      EXPECT_EQ(cloud.uploads().media_records().size(), static_cast<std::size_t>(e.jobs_complete))
          << "media records created twice or for a failed job";
    }

    const json rows = download_rows();
    EXPECT_EQ(rows.size(), downloads.size()) << "downloads lost or duplicated";
    for (const Download& d : downloads) {
      SCOPED_TRACE("download " + d.filename);
      const json* row = nullptr;
      for (const json& r : rows)
        if (r["id"] == d.id) row = &r;
      if (!row) {
        ADD_FAILURE() << "download row lost";
        continue;
      }
      const fs::path dest = downloads_dir() / d.filename;
      if ((*row)["status"] == "completed") {
        ++e.downloads_completed;
        // (A failed one keeps its partial file until it is retried or cancelled.)
        EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part"))) << "partial file left behind";
        EXPECT_TRUE(read_file(dest) == fake::FileHost::generated_bytes(0, d.size, d.seed))
            << "downloaded file differs";
      } else {
        EXPECT_FALSE(must_complete) << "ended " << (*row)["status"] << ": " << (*row)["error_message"].dump();
        EXPECT_EQ((*row)["status"], "failed");
        ++e.downloads_failed;
        const std::string text = (*row)["error_message"].is_string() ? (*row)["error_message"].get<std::string>() : "";
        EXPECT_GE(text.size(), 8u) << "a failure without a clear text";
        ++e.failure_texts["download: " + text];
        // A failed download never leaves a file that looks finished.
        if (fs::exists(dest)) {
          EXPECT_TRUE(read_file(dest) == fake::FileHost::generated_bytes(0, d.size, d.seed))
              << "a failed download left a damaged file under the final name";
        }
      }
    }
    return e;
  }

  // Parts that were PUT again after the service had taken their chunk report.
  int finished_parts_sent_again() {
    std::map<std::string, fake::FakeUpload> sessions;
    for (const auto& u : cloud.uploads().uploads()) sessions[u.upload_id] = u;
    int again = 0;
    for (const auto& put : cloud.uploads().parts().journal()) {
      if (put.upload_id.empty() || !sessions.count(put.upload_id)) continue;
      const auto& first = sessions[put.upload_id].first_reported;
      auto it = first.find(put.part);
      if (it != first.end() && put.arrived > it->second) {
        ADD_FAILURE() << "part " << put.part << " of " << put.upload_id << " sent again after it was reported";
        ++again;
      }
    }
    return again;
  }

  void print_ends(const Ends& e) {
    std::printf("  jobs: %zu added, %d complete, %d failed; downloads: %zu queued, %d completed, %d failed\n",
                added_jobs.size(), e.jobs_complete, e.jobs_failed, downloads.size(), e.downloads_completed,
                e.downloads_failed);
    std::printf("  upload sessions started: %zu, media records: %zu, part PUTs: %zu\n",
                cloud.uploads().uploads().size(), cloud.uploads().media_records().size(),
                cloud.uploads().parts().journal().size());
    for (const auto& [text, n] : e.failure_texts) std::printf("  failure x%d: %s\n", n, text.c_str());
    std::fflush(stdout);
  }

  TempDir home;
  fake::FakeCloud cloud;
  fake::Session session;
  std::unique_ptr<BrowserHostProcess> host;
  std::vector<Job> added_jobs;
  std::vector<Download> downloads;
  int launches = 0;
  std::string logs;  // standard error of the agent's earlier runs
  std::map<std::string, std::string> launch_env;  // more environment for the next launches

 private:
  static constexpr const char* kNoBus = "unix:path=/nonexistent/quillfern-test-bus";

  void add_jobs(const std::vector<fs::path>& paths, const std::string& mode, bool source_after_proxy = false) {
    json list = json::array();
    for (const auto& p : paths) list.push_back(p.string());
    json args = {{"paths", list}, {"projectId", kProject}, {"processingMode", mode}, {"processWithAzure", false}};
    if (source_after_proxy) args["uploadSourceAfterProxy"] = true;
    auto r = host->ipc("add_files_to_queue", args);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
      added_jobs.push_back(Job{r.value[i]["id"].get<std::string>(), r.value[i]["processing_mode"].get<std::string>(), paths[i]});
  }

  std::size_t seen_check_queue_ = 0;
};

}  // namespace quillfern::test::campaign
