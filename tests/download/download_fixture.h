// Shared by the download suites: a fake cloud in this process (with its file host), a store in
// a temporary folder, settings signed in against the fake, an event sink that records every
// event with the time it was sent, and the page's answer to "download:check-queue".
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "download/manager.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_file_host.h"
#include "host/event_sink.h"
#include "queue/persistence.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern::test {

using namespace std::chrono_literals;
inline constexpr auto kDeadline = 20s;

struct SentEvent {
  std::string name;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingSink : public host::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload_json), std::chrono::steady_clock::now()});
      hook = hook_;
      if (throw_on_ == name) {
        throw_on_.clear();
        cv_.notify_all();
        throw std::runtime_error("the event sink broke");
      }
    }
    cv_.notify_all();
    if (hook) hook(std::string(name));
  }

  std::vector<SentEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SentEvent> events(const std::string& name) const {
    std::vector<SentEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until pred holds for the events so far; false when the deadline passed.
  bool wait(const std::function<bool(const std::vector<SentEvent>&)>& pred,
            std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return pred(events_); });
  }
  // Waits for "download:status" of the job with this status.
  bool wait_status(const std::string& id, const std::string& status) {
    return wait([&](const std::vector<SentEvent>& es) {
      for (const auto& e : es)
        if (e.name == "download:status" && e.payload["id"] == id && e.payload["status"] == status) return true;
      return false;
    });
  }
  void set_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void throw_once_on(std::string name) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(name);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentEvent> events_;
  std::function<void(const std::string&)> hook_;
  std::string throw_on_;
};

inline std::uint64_t file_size_or(const std::filesystem::path& p, std::uint64_t none) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return none;
  return static_cast<std::uint64_t>(st.st_size);
}

// Waits until the file holds exactly `size` bytes (a partial file being written).
inline bool wait_for_size(const std::filesystem::path& p, std::uint64_t size, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (file_size_or(p, 0) == size) return true;
    std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
  }
  return false;
}

// Waits for a log line that holds a text: work a command leaves to a task of its own (the
// removal of a cancelled download's partial file) says so when it is done. The log may still call
// the observer after the watch is gone (it calls observers outside its lock), so what the observer
// touches is shared with it.
class LineWatch {
 public:
  explicit LineWatch(std::string text)
      : state_(std::make_shared<State>(std::move(text))), capture_([state = state_](const log::Record& r) {
          if (r.message.find(state->text) == std::string::npos) return;
          // Told under the lock, so that a waiter that sees the line cannot end the watch while
          // this thread still touches it; the state itself lives as long as a line in flight.
          std::lock_guard lock(state->mutex);
          state->seen = true;
          state->cv.notify_all();
        }) {}
  bool wait(std::chrono::milliseconds deadline = kDeadline) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, deadline, [&] { return state_->seen; });
  }

 private:
  struct State {
    explicit State(std::string t) : text(std::move(t)) {}
    const std::string text;
    std::mutex mutex;
    std::condition_variable cv;
    bool seen = false;
  };
  std::shared_ptr<State> state_;
  log::Capture capture_;
};

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_home_ = std::make_unique<ScopedEnv>("HOME", home_.path().c_str());
    env_data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_.path() / "data").c_str());
    env_bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfern-test-bus");
    ASSERT_TRUE(cloud_.start().ok());
    token_ = cloud_.state().open_session("editor@quillfern.test").access_token;
    auto opened = Database::open_at(home_ / "quillfern.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::make_shared<Locked<Database>>(std::move(opened).value());
    AppSettings s = AppSettings::defaults();
    s.api_endpoint = cloud_.base_url() + "/";
    s.api_key = token_;
    settings_ = std::make_shared<Locked<AppSettings>>(s);
    sink_ = std::make_shared<RecordingSink>();
    manager_ = std::make_shared<Locked<DownloadManager>>(sink_, db_, settings_);
    folder_ = home_ / "downloads";
    std::filesystem::create_directories(folder_);
  }

  void TearDown() override {
    sink_->set_hook(nullptr);
    // Every task ends before the fake and the store go: stalls released, running ones paused.
    cloud_.files().release_stalls();
    {
      auto m = manager_->lock();
      std::shared_lock lock(m->pause_signals->mutex);
      for (auto& [id, entry] : m->pause_signals->value) entry.signal->set(true);
    }
    wait_idle();
    cloud_.stop();
  }

  // The page's habit: every "download:check-queue" is answered with a queue pass.
  void answer_check_queue() {
    std::weak_ptr<Locked<DownloadManager>> weak = manager_;
    sink_->set_hook([weak](const std::string& name) {
      if (name != "download:check-queue") return;
      spawn([weak] {
        if (auto m = weak.lock()) m->lock()->process_download_queue();
      });
    });
  }

  void start_downloads() { manager_->lock()->process_download_queue(); }

  std::size_t active_count() {
    auto m = manager_->lock();
    std::shared_lock lock(m->active_downloads->mutex);
    return m->active_downloads->value.size();
  }

  // Waits until every started task has sent its "download:check-queue".
  void wait_idle() {
    sink_->wait([](const std::vector<SentEvent>& es) {
      int started = 0, ended = 0;
      for (const auto& e : es) {
        if (e.name == "download:status" && e.payload["status"] == "downloading") ++started;
        if (e.name == "download:check-queue") ++ended;
      }
      return ended >= started;
    });
  }

  DownloadJob queue_one(const std::string& media_id, const std::string& filename, const std::string& type = "original") {
    auto jobs = manager_->lock()->queue_downloads({{media_id, filename}}, "proj-1", folder_, type);
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? DownloadJob{} : jobs.front();
  }

  std::optional<DownloadJob> row(const std::string& id) {
    auto r = db_->lock()->get_download_job(id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  // A medium of proj-1 whose original is `size` generated bytes.
  std::string add_media(const std::string& id, std::uint64_t size, std::uint32_t seed = 3) {
    cloud_.state().add_media(fake::FakeMedia{id, "proj-1", id + ".mov", std::nullopt, {}, {}});
    cloud_.files().publish_generated("media/" + id + "/original", size, seed);
    return "media/" + id + "/original";
  }

  TempDir home_;
  std::unique_ptr<ScopedEnv> env_home_, env_data_, env_bus_;
  fake::FakeCloud cloud_;
  std::string token_;
  std::shared_ptr<Locked<Database>> db_;
  std::shared_ptr<Locked<AppSettings>> settings_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<Locked<DownloadManager>> manager_;
  std::filesystem::path folder_;
};

}  // namespace quillfern::test
