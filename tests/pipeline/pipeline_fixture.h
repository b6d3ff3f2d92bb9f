// Shared by the pipeline suites: a fake cloud in this process with a signed-in session, a store
// in a temporary folder, settings that point at the fake, an event sink that records every event
// and lets a test react to one as it is sent, and tiny clips made by the real ffmpeg.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/token_store.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "ffmpeg/media_tools.h"
#include "host/event_sink.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern::test {

struct Event {
  std::string name;
  nlohmann::json payload;
};

// Records events; a hook may act on each one as it is sent (on the sender's thread, possibly
// while the sender holds the store lock: a hook must not take it).
class RecordingSink : public host::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    Event e{std::string(name), nlohmann::json::parse(payload_json)};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(e);
  }

  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // The statuses of "job-status" events of one job, in order.
  std::vector<std::string> statuses(const std::string& id) const {
    std::vector<std::string> out;
    for (auto& e : named("job-status"))
      if (e.payload["id"] == id) out.push_back(e.payload["status"]);
    return out;
  }
  std::vector<std::string> backend_messages() const {
    std::vector<std::string> out;
    for (auto& e : named("backend-log")) out.push_back(e.payload["message"]);
    return out;
  }

  // Waits (with a generous deadline) until the predicate holds over the events.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::seconds deadline = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, deadline, [&] { return pred(events_); });
  }
  bool wait_for_status(const std::string& id, const std::string& status) {
    return wait_until([&](const std::vector<Event>& es) {
      for (auto& e : es)
        if (e.name == "job-status" && e.payload["id"] == id && e.payload["status"] == status) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

class PipelineFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new TempDir;
    make_clip(clips_->path() / "clip.mov", ClipShape{1, true, "320x240"});
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }

  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    env_home_ = std::make_unique<ScopedEnv>("HOME", home_->path().c_str());
    env_data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_->path() / "data").c_str());
    env_config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_->path() / "config").c_str());
    env_bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfern-test-bus");
    ASSERT_TRUE(cloud_.start().ok());
    auto session = cloud_.state().open_session("editor@quillfern.test");
    access_token_ = session.access_token;
    auth::store_refresh_token(session.refresh_token);

    auto opened = Database::open_at(home_->path() / "quillfern.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::make_shared<Locked<Database>>(std::move(opened).value());
    AppSettings s = AppSettings::defaults();
    s.api_endpoint = cloud_.base_url();
    s.api_key = access_token_;
    s.cache_directory = home_->path() / "cache";
    s.auto_detect_hardware = false;
    s.hardware_encoder = HardwareEncoder::None;
    settings_ = std::make_shared<Locked<AppSettings>>(s);
    sink_ = std::make_shared<RecordingSink>();
    std::filesystem::create_directories(media_dir());
    std::filesystem::create_directories(s.cache_directory);  // a folder the user chose: the agent never makes it
  }

  void TearDown() override {
    cloud_.stop();
    env_bus_.reset();
    env_config_.reset();
    env_data_.reset();
    env_home_.reset();
    home_.reset();
  }

  std::filesystem::path home() const { return home_->path(); }
  std::filesystem::path media_dir() const { return home_->path() / "media"; }

  // A copy of the suite's clip under this name in the test's own media folder.
  std::filesystem::path clip(const std::string& name = "clip.mov") {
    auto p = media_dir() / name;
    std::filesystem::copy_file(clips_->path() / "clip.mov", p, std::filesystem::copy_options::overwrite_existing);
    return p;
  }

  // A new pending job for the file, stored.
  QueueJob stored_job(const std::filesystem::path& source, ProcessingMode mode = ProcessingMode::Normal,
                      JobType type = JobType::Proxy) {
    QueueJob job = QueueJob::create(source, std::filesystem::file_size(source), "proj-1", mode, false, type,
                                    std::nullopt, std::nullopt);
    EXPECT_TRUE(db_->lock()->insert_job(job).ok());
    return job;
  }

  QueueJob stored(const std::string& id) {
    auto row = db_->lock()->get_job(id);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : QueueJob{};
  }

  fake::UploadService& uploads() { return cloud_.uploads(); }
  void set_chunk_size(std::uint64_t chunk, std::uint64_t batch = 10) {
    fake::UploadConfig c;
    c.chunk_size = chunk;
    c.batch_size = batch;
    uploads().set_config(c);
  }

  fake::FakeCloud cloud_;
  std::string access_token_;
  SharedDatabase db_;
  std::shared_ptr<Locked<AppSettings>> settings_;
  std::shared_ptr<RecordingSink> sink_;

 private:
  static inline TempDir* clips_ = nullptr;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<ScopedEnv> env_home_, env_data_, env_config_, env_bus_;
};

}  // namespace quillfern::test
