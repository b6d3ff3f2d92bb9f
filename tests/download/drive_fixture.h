// Shared by the suites that download onto drives: a drive of a kind made for the test with a
// folder "Project" on it, media of their own per drive, and waits on the rows.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "download_fixture.h"
#include "support/removable_media.h"

namespace quillfern::test {

inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class DrivesTest : public DownloadFixture {
 protected:
  // A drive of this kind and size with a folder "Project" on it, where the downloads go.
  void use(Drive kind, std::uint64_t bytes = 64ull << 20) {
    wait_idle();
    drive_.reset();
    auto made = RemovableDrive::make(kind, home_.path() / ("drive-" + std::to_string(++drives_)), bytes);
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
    folder_ = drive_->root() / "Project";
    std::filesystem::create_directory(folder_);
  }
  // A medium of its own for each drive of a test, so that its journal is its alone.
  std::string medium(const std::string& stem) { return stem + "-" + std::to_string(++media_); }
  void TearDown() override {
    slow_.reset();
    DownloadFixture::TearDown();
    drive_.reset();
  }
  // Waits until the row's record counts at least `size` synced bytes (the step syncs go beside
  // the body, and their record reaches the row a little later).
  bool recorded(const std::string& id, std::uint64_t size) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      const auto now = row(id);
      if (now && now->part && now->part->size >= size) return true;
      std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
    }
    return false;
  }
  // The row as a program that ended in the middle of its body leaves it: still downloading.
  void left_running(const std::string& id) {
    auto left = *row(id);
    left.status = DownloadStatus::Downloading;
    ASSERT_TRUE(db_->lock()->update_download_job(left).ok());
  }
  std::unique_ptr<RemovableDrive> drive_;
  std::unique_ptr<ThrottledReads> slow_;
  int media_ = 0;
  int drives_ = 0;
};

}  // namespace quillfern::test
