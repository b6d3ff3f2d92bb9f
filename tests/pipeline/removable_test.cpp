// Jobs whose source or cache folder sits on a removable drive (exFAT, FAT32 and NTFS through
// their FUSE drivers, xfs; the test folder's own file system where it tells something): a card
// pulled while it is encoded, a cache folder on a drive that is not plugged in, folders chosen on
// a drive whose mount folder stays when it is out, and the cache trim in a folder that also holds
// the user's copies.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/log.h"
#include "pipeline/cache_trim.h"
#include "pipeline/processing.h"
#include "pipeline_fixture.h"
#include "support/removable_media.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using test::Drive;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// A clip of noise, about 2 MB a second: a file far larger than what the drive's driver reads
// ahead, so a pull a moment into the encode leaves most of it unread.
void make_noisy_clip(const fs::path& path, int seconds) {
  const std::string d = std::to_string(seconds);
  platform::RunOptions o;
  o.time_limit = std::chrono::seconds(60);
  auto r = platform::run({"ffmpeg",
                          {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=320x240:rate=25:duration=" + d + ",noise=alls=40:allf=t", "-f", "lavfi",
                           "-i", "sine=duration=" + d, "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac", "-shortest",
                           path.string()},
                          {}},
                         o);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->stderr_bytes;
}

class OnDrive : public test::PipelineFixture, public ::testing::WithParamInterface<Drive> {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    if (GetParam() != Drive::Own) QUILLFERN_SKIP_WITHOUT_DRIVES();
    auto made = test::RemovableDrive::make(GetParam(), home() / "drive");
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
  }
  void TearDown() override {
    drive_.reset();
    PipelineFixture::TearDown();
  }
  void run(const QueueJob& job) {
    process_job(job, sink_, db_, settings_, std::make_shared<Signal>(false));
    wait_for_token_saves();
  }

  std::unique_ptr<test::RemovableDrive> drive_;
};

class PulledOnDrive : public OnDrive {};

// The card is pulled once ffmpeg reports its first position: the clip (6 MB) is far from read.
TEST_P(PulledOnDrive, CardPulledWhileItIsEncodedFailsTheJobAndLeavesNoProxy) {
  const fs::path source = drive_->root() / "C0003.MP4";
  make_noisy_clip(source, 3);
  ASSERT_GT(fs::file_size(source), 4u << 20);
  QueueJob job = stored_job(source);
  std::atomic<bool> pulled{false};
  sink_->on_event([&](const test::Event& e) {
    if (e.name != "job-progress" || e.payload["status"] != "encoding" || e.payload["progress"] >= 100.0) return;
    if (pulled.exchange(true)) return;
    EXPECT_TRUE(drive_->pull());
  });
  run(job);
  sink_->on_event({});
  ASSERT_TRUE(pulled) << "the encode reported no position before it ended";
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Failed);
  const std::string reason = GetParam() == Drive::Xfs ? "Input/output error" : "Transport endpoint is not connected";
  EXPECT_EQ(done.error_message, "Encoding failed: the source could not be read to its end: " + reason);
  EXPECT_FALSE(done.proxy_path);
  EXPECT_EQ(names_in(settings_->lock()->cache_directory), std::set<std::string>{}) << "the partial proxy stayed";
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/start-upload").empty());
}

INSTANTIATE_TEST_SUITE_P(Drives, PulledOnDrive, ::testing::ValuesIn(test::removable_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

class AbsentCacheDrive : public OnDrive {};

// The chosen cache folder is on a drive that was unplugged, its mount folder gone as the desktop
// removes it: the job fails naming the folder, and nothing is made at the drive's place.
TEST_P(AbsentCacheDrive, ChosenCacheFolderOnAnAbsentDriveFailsTheJobAndMakesNothing) {
  const fs::path cache = drive_->root() / "Quillfern" / "cache";
  fs::create_directories(cache);
  settings_->lock()->cache_directory = cache;
  ASSERT_TRUE(drive_->eject());
  fs::remove(drive_->root());
  QueueJob job = stored_job(clip());
  run(job);
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Failed);
  EXPECT_EQ(done.error_message, "Encoding failed: The cache folder " + cache.string() +
                                    " is not available (the drive may not be connected)");
  EXPECT_FALSE(fs::exists(drive_->root())) << "the drive's folder path was made again on the test's disk";
  ASSERT_TRUE(fs::create_directory(drive_->root()));  // the drive goes back where it was mounted
  ASSERT_TRUE(drive_->insert());
  // Nothing in the cache folder (FAT32's FUSE driver here may not have kept the folder itself
  // across the unmount).
  EXPECT_TRUE(!fs::exists(cache) || names_in(cache).empty());
}

INSTANTIATE_TEST_SUITE_P(Drives, AbsentCacheDrive, ::testing::ValuesIn(test::removable_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

// The default cache folder is the agent's own: it is made with every missing parent.
class DefaultCache : public test::PipelineFixture {};

TEST_F(DefaultCache, DefaultCacheFolderIsMadeWithItsParents) {
  const fs::path cache = AppSettings::defaults().cache_directory;
  ASSERT_FALSE(fs::exists(cache.parent_path()));
  settings_->lock()->cache_directory = cache;
  QueueJob job = QueueJob::create(clip(), 1, "proj-1", ProcessingMode::ProcessOnly, false, JobType::Proxy,
                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(db_->lock()->insert_job(job));
  process_job(job, sink_, db_, settings_, std::make_shared<Signal>(false));
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
  ASSERT_TRUE(done.proxy_path);
  EXPECT_EQ(done.proxy_path->parent_path(), cache);
}

// Where a drive's mount folder stays when the drive is out (a fixed mount point), a folder the
// user chose on it (the mount folder itself, or a folder at the drive's top) is then a plain
// folder of the disk below, or missing.
class FixedMountPoint : public OnDrive {
 protected:
  QueueJob encode_only(const fs::path& source, const fs::path& out) {
    QueueJob job = QueueJob::create(source, fs::file_size(source), "proj-1", ProcessingMode::ProcessOnly, false,
                                    JobType::Proxy, std::nullopt, out);
    EXPECT_TRUE(db_->lock()->insert_job(job));
    return job;
  }
  QueueJob retried(const std::string& id) {
    QueueJob job = stored(id);
    job.status = JobStatus::Pending;
    job.error_message.reset();
    EXPECT_TRUE(db_->lock()->update_job(job));
    return job;
  }
};

// The job fails naming the cache folder, nothing is written below the drive (which would keep it
// from mounting there again), and once it is back a Retry makes the proxy on it.
TEST_P(FixedMountPoint, ACacheFolderOnADriveThatIsOutFailsTheJobAndWritesNothingBelow) {
  for (const std::string sub : {"", "Proxies"}) {
    SCOPED_TRACE(sub.empty() ? "the mount folder" : "a folder at the drive's top");
    const fs::path cache = sub.empty() ? drive_->root() : drive_->root() / sub;
    fs::create_directories(cache);
    settings_->lock()->cache_directory = cache;
    // Names of their own: the service refuses a second proxy of one name.
    const std::string row = sub.empty() ? "M" : "T";
    const QueueJob first = stored_job(clip(row + "001.mov"));
    run(first);
    ASSERT_EQ(stored(first.id).status, JobStatus::Complete) << stored(first.id).error_message.value_or("");

    ASSERT_TRUE(drive_->eject());
    const QueueJob second = stored_job(clip(row + "002.mov"));
    run(second);
    const QueueJob failed = stored(second.id);
    EXPECT_EQ(failed.status, JobStatus::Failed);
    EXPECT_EQ(failed.error_message, "Encoding failed: The cache folder " + cache.string() +
                                        " is not available (the drive may not be connected)");
    EXPECT_EQ(names_in(drive_->root()), std::set<std::string>{}) << "written on the disk below the drive";
    ASSERT_TRUE(drive_->insert());
    // FAT32's FUSE driver here does not always keep a folder made before an unmount.
    if (!sub.empty() && GetParam() == Drive::Fat32) continue;
    run(retried(second.id));
    const QueueJob done = stored(second.id);
    EXPECT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
    ASSERT_TRUE(done.proxy_path);
    EXPECT_EQ(done.proxy_path->parent_path(), cache);
  }
}

// Another card of the same label, mounted at the same folder in its place, is not the drive the
// cache folder was found on: the job fails as for a drive that is out and writes nothing on that
// card; with the first card back, a Retry makes the proxy on it.
TEST_P(FixedMountPoint, ACacheFolderOnAnotherCardOfTheSameLabelIsNotAvailable) {
  auto other = drive_->another_card();
  ASSERT_TRUE(other) << other.error();
  for (const std::string sub : {"", "Proxies"}) {
    SCOPED_TRACE(sub.empty() ? "the mount folder" : "a folder at the drive's top");
    const fs::path cache = sub.empty() ? drive_->root() : drive_->root() / sub;
    fs::create_directories(cache);
    settings_->lock()->cache_directory = cache;
    const std::string row = sub.empty() ? "C" : "D";
    const QueueJob first = stored_job(clip(row + "001.mov"));
    run(first);
    ASSERT_EQ(stored(first.id).status, JobStatus::Complete) << stored(first.id).error_message.value_or("");

    ASSERT_TRUE(drive_->eject());
    ASSERT_TRUE((*other)->insert());
    fs::create_directories(cache);  // the camera made the same folders on it
    const auto on_other = names_in(drive_->root());
    const QueueJob second = stored_job(clip(row + "002.mov"));
    run(second);
    const QueueJob failed = stored(second.id);
    EXPECT_EQ(failed.status, JobStatus::Failed);
    EXPECT_EQ(failed.error_message, "Encoding failed: The cache folder " + cache.string() +
                                        " is not available (the drive may not be connected)");
    EXPECT_EQ(names_in(drive_->root()), on_other) << "written onto the other card";
    EXPECT_EQ(names_in(cache), std::set<std::string>{}) << "written onto the other card";
    ASSERT_TRUE((*other)->eject());
    ASSERT_TRUE(drive_->insert());
    // FAT32's FUSE driver here does not always keep a folder made before an unmount.
    if (!sub.empty() && GetParam() == Drive::Fat32) continue;
    run(retried(second.id));
    const QueueJob done = stored(second.id);
    EXPECT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
    ASSERT_TRUE(done.proxy_path);
    EXPECT_EQ(done.proxy_path->parent_path(), cache);
  }
}

// An encode-only job's output folder (the mount folder) fails the job; the folder for kept copies
// (at the drive's top) costs a normal job only its copy. Nothing is written below the drive.
TEST_P(FixedMountPoint, CopiesIntoAFolderOnADriveThatIsOutAreNeverWrittenBelow) {
  const fs::path out = drive_->root();
  const fs::path kept = drive_->root() / "Kept";
  fs::create_directory(kept);
  {
    auto s = settings_->lock();
    s->save_proxy_locally = true;
    s->proxy_save_location = ProxySaveLocation::Custom;
    s->custom_proxy_folder = kept;
  }
  const QueueJob product = encode_only(clip("A001.mov"), out);
  run(product);
  ASSERT_EQ(stored(product.id).status, JobStatus::Processed) << stored(product.id).error_message.value_or("");
  ASSERT_TRUE(fs::exists(out / "A001_proxy.mp4"));

  ASSERT_TRUE(drive_->eject());
  const QueueJob later = encode_only(clip("A002.mov"), out);
  run(later);
  EXPECT_EQ(stored(later.id).status, JobStatus::Failed);
  EXPECT_EQ(stored(later.id).error_message, "Failed to save proxy locally: The folder " + out.string() +
                                                " is not available (the drive may not be connected)");
  log::Capture logs;
  const QueueJob normal = stored_job(clip("A003.mov"));
  run(normal);
  EXPECT_EQ(stored(normal.id).status, JobStatus::Complete) << stored(normal.id).error_message.value_or("");
  EXPECT_TRUE(logs.contains("Failed to save proxy locally: The folder " + kept.string() +
                            " is not available (the drive may not be connected)"));
  EXPECT_EQ(names_in(drive_->root()), std::set<std::string>{}) << "written on the disk below the drive";
  EXPECT_TRUE(drive_->insert());
}

INSTANTIATE_TEST_SUITE_P(Drives, FixedMountPoint, ::testing::ValuesIn(test::removable_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

class TrimOnDrive : public OnDrive {};

// The cache folder is also where the user keeps copies and where an encode-only job writes its
// product, and it held a file of the user's in the encoder's form before any job. Sources named
// with a hex word or a date give copies in that form too. Trims to the smallest limit, also after
// the jobs are cleared, remove only what the encoder made for jobs that no longer need it.
TEST_P(TrimOnDrive, TheTrimRemovesOnlyWhatTheEncoderRecordedAlsoAfterAClear) {
  const fs::path cache = drive_->root() / "Proxies";
  fs::create_directory(cache);
  {
    auto s = settings_->lock();
    s->cache_directory = cache;
    s->cache_max_size_gb = 0;
    s->save_proxy_locally = true;
    s->proxy_save_location = ProxySaveLocation::Custom;
    s->custom_proxy_folder = cache;
  }
  test::write_file(cache / "C0002_deadbeef_proxy.mp4", "the user's own");
  QueueJob product = QueueJob::create(clip("trip-01.mov"), 1, "proj-1", ProcessingMode::ProcessOnly, false,
                                      JobType::Proxy, std::nullopt, cache);
  ASSERT_TRUE(db_->lock()->insert_job(product));
  const QueueJob hex = stored_job(clip("C0001_1a2b3c4d.MOV"));
  const QueueJob dated = stored_job(clip("interview_20240315.mov"));
  for (const QueueJob& job : {product, hex, dated}) {
    run(job);
    trim_cache(*db_, *settings_);  // as the queue does when a job ends
  }
  EXPECT_EQ(stored(product.id).status, JobStatus::Processed) << stored(product.id).error_message.value_or("");
  EXPECT_EQ(stored(hex.id).status, JobStatus::Complete) << stored(hex.id).error_message.value_or("");
  EXPECT_EQ(stored(dated.id).status, JobStatus::Complete) << stored(dated.id).error_message.value_or("");
  const std::set<std::string> copies = {"C0002_deadbeef_proxy.mp4", "trip-01_proxy.mp4", "C0001_1a2b3c4d_proxy.mp4",
                                        "interview_20240315_proxy.mp4"};
  std::set<std::string> with_product = copies;
  with_product.insert("trip-01_" + product.id.substr(0, 8) + "_proxy.mp4");
  // The encode-only job may still be uploaded: its cache proxy stays. The complete jobs' went.
  EXPECT_EQ(names_in(cache), with_product);

  ASSERT_TRUE(db_->lock()->delete_finished_jobs());
  trim_cache(*db_, *settings_);
  EXPECT_EQ(names_in(cache), with_product);
  ASSERT_TRUE(db_->lock()->delete_job(product.id));
  trim_cache(*db_, *settings_);
  EXPECT_EQ(names_in(cache), copies);
  EXPECT_EQ(test::read_file(cache / "C0002_deadbeef_proxy.mp4"), "the user's own");
}

INSTANTIATE_TEST_SUITE_P(Drives, TrimOnDrive, ::testing::ValuesIn(test::all_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

}  // namespace
}  // namespace quillfern
