// Shared by the upload suites: a fake cloud in this process, a signed-in session whose refresh
// token sits in the fallback file of a temporary home, and files of known bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "auth/token_store.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "http/http.h"
#include "queue/job.h"
#include "support/test_support.h"

namespace quillfern::test {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// Bytes that differ from part to part, so that a part sent in the wrong place shows.
inline std::string pattern_bytes(std::uint64_t size, std::uint32_t seed = 7) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (std::uint64_t i = 0; i < size; i += 4) {
    std::uint32_t v = rng();
    for (int k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Scripted answers of the fake cloud.
inline fake::Fault answer_with(int status, std::string body, fake::HeaderList headers = {}) {
  fake::Fault f;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}
inline fake::Fault dropped_connection() {
  fake::Fault f;
  f.drop_connection = true;
  return f;
}
inline fake::Fault delayed_by(std::chrono::milliseconds d) {
  fake::Fault f;
  f.delay = d;
  return f;
}

inline http::Client client_with_timeout(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  auto c = http::Client::create(std::move(options));
  if (!c) throw std::runtime_error(c.error());
  return std::move(c).value();
}

class UploadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    env_home_ = std::make_unique<ScopedEnv>("HOME", home_->path().c_str());
    env_data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home_->path() / "data").c_str());
    env_config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home_->path() / "config").c_str());
    // No keyring of the machine is touched: the token store falls back to its file.
    env_bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfern-test-bus");
    ASSERT_TRUE(cloud_.start().ok());
    auto session = cloud_.state().open_session("editor@quillfern.test");
    access_token_ = session.access_token;
    auth::store_refresh_token(session.refresh_token);
  }

  void TearDown() override {
    cloud_.stop();
    env_bus_.reset();
    env_config_.reset();
    env_data_.reset();
    env_home_.reset();
    home_.reset();
  }

  fake::UploadService& uploads() { return cloud_.uploads(); }
  fake::PartStore& parts() { return cloud_.uploads().parts(); }

  void set_parts(std::uint64_t chunk_size, std::uint64_t batch_size = 10) {
    fake::UploadConfig c;
    c.chunk_size = chunk_size;
    c.batch_size = batch_size;
    uploads().set_config(c);
  }

  // A job whose proxy file holds `bytes`; the source is "<stem>.mov" beside it.
  QueueJob job_with_file(const std::string& bytes, const std::string& stem = "clip") {
    auto dir = home_->path() / "media";
    std::filesystem::create_directories(dir);
    auto proxy = dir / (stem + "_proxy.mp4");
    write_file(proxy, bytes);
    QueueJob job = QueueJob::create(dir / (stem + ".mov"), bytes.size(), "proj-1",
                                    ProcessingMode::Normal, false, JobType::Proxy, std::nullopt,
                                    std::nullopt);
    job.proxy_path = proxy;
    return job;
  }

  std::filesystem::path home() const { return home_->path(); }

  fake::FakeCloud cloud_;
  std::string access_token_;

 private:
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<ScopedEnv> env_home_, env_data_, env_config_, env_bus_;
};

}  // namespace quillfern::test
