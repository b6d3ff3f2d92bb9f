// A resume from a card reads the parts already sent again before it goes on: on a drive whose
// reads are held to a card reader's rate (16 MB/s) that takes about ten seconds for 150 MiB,
// minutes for a card's worth. A pause meanwhile is taken at once: the drive goes quiet, the row is
// paused at every moment after it, the card shows the check, and the session is kept for the
// next resume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "pipeline/manager.h"
#include "pipeline/processing.h"
#include "pipeline_fixture.h"
#include "support/removable_media.h"
#include "upload/upload_fixture.h"

namespace quillfern {
namespace {

using test::Event;
using test::kMiB;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kRate = 16'000'000;  // bytes a second

class CheckOnDrive : public test::PipelineFixture, public ::testing::WithParamInterface<test::Drive> {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    QUILLFERN_SKIP_WITHOUT_DRIVES();
    if (auto why = test::read_throttle_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto made = test::RemovableDrive::make(GetParam(), home() / "drive", 256 * kMiB);
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
  }
  void TearDown() override {
    slow_.reset();
    drive_.reset();
    PipelineFixture::TearDown();
  }

  // Waits (generously) until the manager's worker has ended and its loop has stopped.
  bool worker_done(QueueManager& manager) {
    const auto deadline = Steady::now() + std::chrono::seconds(120);
    auto done = [&] {
      return !manager.is_running->load() && manager.running_jobs->lock()->empty() &&
             *manager.active_workers->lock() == 0;
    };
    while (!done() && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
  // Waits until the drive's reads have stopped: at the held rate, reads still on their way show
  // within a second.
  std::uint64_t reads_once_quiet() {
    std::uint64_t before = slow_->bytes_read();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::uint64_t now = slow_->bytes_read();
      if (now == before) break;
      before = now;
    }
    return before;
  }

  std::unique_ptr<test::RemovableDrive> drive_;
  std::unique_ptr<test::ThrottledReads> slow_;
};

TEST_P(CheckOnDrive, APauseDuringTheCheckOfTheSentPartsIsTakenAtOnce) {
  // Parts of the size a resume uses for this file, so that the session can go on.
  set_chunk_size(10 * kMiB, 4);
  const auto source = drive_->root() / "C0004.MP4";
  const std::string bytes = test::pattern_bytes(160 * kMiB, 37);
  test::write_file(source, bytes);
  {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);

  // A first run sends 15 of the 16 parts and is paused.
  auto pause = std::make_shared<Signal>(false);
  sink_->on_event([pause](const Event& e) {
    if (e.name == "job-progress" && e.payload["status"] == "uploading" && e.payload["progress"] >= 15.0 / 16 * 100)
      pause->set(true);
  });
  process_job(job, sink_, db_, settings_, pause);
  sink_->on_event(nullptr);
  QueueJob sent = stored(job.id);
  ASSERT_EQ(sent.status, JobStatus::Paused) << sent.error_message.value_or("");
  ASSERT_TRUE(sent.upload_id && sent.upload_progress);
  ASSERT_EQ(sent.upload_progress->completed_parts.size(), 15u);
  const std::size_t puts_before = uploads().parts().journal().size();

  // The card comes back through another reader, which reads it at 16 MB/s, and the job is resumed.
  ASSERT_TRUE(drive_->eject());
  ASSERT_TRUE(drive_->insert());
  auto slow = test::ThrottledReads::start(*drive_, kRate);
  ASSERT_TRUE(slow) << slow.error();
  slow_ = std::move(slow).value();
  sent.status = JobStatus::Pending;
  sent.progress = 0;
  ASSERT_TRUE(db_->lock()->update_job(sent).ok());
  sink_ = std::make_shared<test::RecordingSink>();
  QueueManager manager(sink_, db_, settings_);
  manager.start_loop();

  // The pause comes once the check has read 32 MiB of the 150 MiB.
  const auto deadline = Steady::now() + std::chrono::seconds(120);
  while (slow_->bytes_read() < 32 * kMiB && Steady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(slow_->bytes_read(), 32 * kMiB) << "the resume never read the card";
  const std::uint64_t read_at_pause = slow_->bytes_read();
  const auto t0 = Steady::now();
  manager.pause_job(job.id);
  EXPECT_EQ(stored(job.id).status, JobStatus::Paused) << "a resume now would be refused";

  ASSERT_TRUE(worker_done(manager));
  const double stopped_s = std::chrono::duration<double>(Steady::now() - t0).count();
  // Every read after the pause, those the drive was asked for ahead included, within a second of
  // the drive's own rate.
  const std::uint64_t read_after = reads_once_quiet() - read_at_pause;
  EXPECT_LE(read_after, kRate) << "the drive went on reading " << read_after << " bytes after the pause; the worker ended "
                                << stopped_s << " s after it";
  const QueueJob kept = stored(job.id);
  EXPECT_EQ(kept.status, JobStatus::Paused);
  EXPECT_EQ(kept.upload_id, sent.upload_id);
  EXPECT_EQ(kept.upload_progress, sent.upload_progress);
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"uploading", "paused", "paused"}));
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/get-resume-urls").empty());

  // The card showed the check as it went: how much of the 150 MiB was read, beside the 15 of 16
  // parts sent before.
  std::vector<std::uint64_t> checked;
  for (const auto& e : sink_->named("job-progress")) {
    ASSERT_EQ(e.payload["status"], "uploading");
    ASSERT_EQ(e.payload["progress"], 15.0 / 16 * 100);
    ASSERT_TRUE(e.payload.contains("checked_bytes")) << e.payload.dump();
    EXPECT_EQ(e.payload["check_total_bytes"], 150 * kMiB);
    checked.push_back(e.payload["checked_bytes"]);
  }
  ASSERT_GE(checked.size(), 2u);
  EXPECT_EQ(checked.front(), 0u);
  EXPECT_TRUE(std::is_sorted(checked.begin(), checked.end()));
  EXPECT_LT(checked.back(), 150 * kMiB);

  // Resumed at the card's full speed, the check runs to its end and only the last part is sent.
  slow_.reset();
  QueueJob again = stored(job.id);
  again.status = JobStatus::Pending;
  ASSERT_TRUE(db_->lock()->update_job(again).ok());
  manager.start_loop();
  ASSERT_TRUE(worker_done(manager));
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.upload_id, sent.upload_id);
  EXPECT_TRUE(uploads().object_bytes(*done.upload_id) == bytes);
  const auto puts = uploads().parts().journal();
  ASSERT_EQ(puts.size(), puts_before + 1);
  EXPECT_EQ(puts.back().part, 16u);
}

// A FUSE driver, which reads the device itself, and the kernel's xfs, whose reads are the
// reader's own.
INSTANTIATE_TEST_SUITE_P(Drives, CheckOnDrive, ::testing::Values(test::Drive::Exfat, test::Drive::Xfs),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

}  // namespace
}  // namespace quillfern
