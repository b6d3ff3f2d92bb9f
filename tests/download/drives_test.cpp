// Downloads onto the drives people carry their work on (exFAT, FAT32, NTFS through their FUSE
// drivers on loop images, and the test folder's own file system): never over a file the download
// did not write, never into a twin spelled otherwise, never onto the computer's own disk when the
// drive is gone, under a name and of a size the drive can hold, and resumed from the bytes a
// drive put back still holds, whose check holds up neither the start nor a pause on a slow card.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "download/downloader.h"
#include "download/recovery.h"
#include "queue/persistence.h"
#include "download_fixture.h"
#include "support/removable_media.h"

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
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
    fs::create_directory(folder_);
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

// A file of the user's at the name stays; the download takes the next free name, when it is
// queued and again when the name is taken while it runs.
TEST_F(DrivesTest, TheUsersFileStaysAndTheDownloadTakesTheNextFreeName) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("m");
    const auto media = add_media(id, 200000, 4);
    write_file(folder_ / "interview.mxf", "the user's own");
    const auto first = queue_one(id, "interview.mxf");
    EXPECT_EQ(first.destination_path, folder_ / "interview (2).mxf");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(first.id, "completed")) << row(first.id)->error_message.value_or("");
    wait_idle();
    // The same medium again is a new file; a name taken while it runs gives the next one.
    cloud_.files().script(media, {fake::FileFault::stall_after(50000)});
    const auto second = queue_one(id, "interview.mxf");
    EXPECT_EQ(second.destination_path, folder_ / "interview (3).mxf");
    start_downloads();
    ASSERT_TRUE(wait_for_size(part_path(second.destination_path), 50000));
    write_file(folder_ / "interview (3).mxf", "taken meanwhile");
    cloud_.files().release_stalls();
    ASSERT_TRUE(sink_->wait_status(second.id, "completed")) << row(second.id)->error_message.value_or("");
    wait_idle();
    EXPECT_EQ(read_file(folder_ / "interview.mxf"), "the user's own");
    EXPECT_EQ(read_file(folder_ / "interview (3).mxf"), "taken meanwhile");
    const auto bytes = fake::FileHost::generated_bytes(0, 200000, 4);
    EXPECT_TRUE(read_file(folder_ / "interview (2).mxf") == bytes);
    EXPECT_EQ(row(second.id)->destination_path, folder_ / "interview (4).mxf");
    EXPECT_TRUE(read_file(folder_ / "interview (4).mxf") == bytes);
    EXPECT_EQ(names_in(folder_), (std::set<std::string>{"interview.mxf", "interview (2).mxf", "interview (3).mxf",
                                                        "interview (4).mxf"}));
  }
}

// Names that differ only in letter case are one name on exFAT and FAT32: two downloads of them,
// at once or one after the other, end as two whole files, each of its own medium.
TEST_F(DrivesTest, NamesOfOtherCaseNeverJoinOneFile) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    for (bool at_once : {true, false}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (at_once ? ", at once" : ", one after the other"));
      use(kind);
      const auto upper_id = medium("upper"), lower_id = medium("lower");
      const auto upper = add_media(upper_id, 300000, 5);
      add_media(lower_id, 300000, 6);
      if (at_once) cloud_.files().script(upper, {fake::FileFault::stall_after(100000)});
      const auto a = queue_one(upper_id, "Clip.MOV");
      start_downloads();
      if (at_once) {
        ASSERT_TRUE(wait_for_size(part_path(a.destination_path), 100000));
      } else {
        ASSERT_TRUE(sink_->wait_status(a.id, "completed")) << row(a.id)->error_message.value_or("");
        wait_idle();
      }
      const auto b = queue_one(lower_id, "clip.mov");
      start_downloads();
      ASSERT_TRUE(sink_->wait_status(b.id, "completed")) << row(b.id)->error_message.value_or("");
      cloud_.files().release_stalls();
      ASSERT_TRUE(sink_->wait_status(a.id, "completed")) << row(a.id)->error_message.value_or("");
      wait_idle();
      const auto a_path = row(a.id)->destination_path, b_path = row(b.id)->destination_path;
      EXPECT_TRUE(read_file(a_path) == fake::FileHost::generated_bytes(0, 300000, 5)) << a_path;
      EXPECT_TRUE(read_file(b_path) == fake::FileHost::generated_bytes(0, 300000, 6)) << b_path;
      EXPECT_EQ(names_in(folder_).size(), 2u);
    }
  }
}

// A drive that is not there: its folder is never made on the disk below, and the download
// completes on a retry once the drive is back.
TEST_F(DrivesTest, AFolderThatIsGoneFailsAndARetryAfterItIsBackCompletes) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("m");
    add_media(id, 100000, 7);
    const auto job = queue_one(id, "clip.mov");
    const auto kept = home_.path() / ("away-" + id);
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->eject());
    } else {
      fs::rename(folder_, kept);
    }
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    wait_idle();
    EXPECT_EQ(row(job.id)->error_message,
              "Destination folder is not available: " + folder_.string() + " (the drive may not be connected)");
    EXPECT_FALSE(fs::exists(folder_));
    // FAT32's FUSE driver here does not always keep what was written before an unmount (a folder
    // made just before the eject was gone once it was back): its drive is not put back.
    if (kind == Drive::Fat32) continue;
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->insert());
    } else {
      fs::rename(kept, folder_);
    }
    ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 100000, 7));
  }
}

// Names with characters a drive refuses are saved under the name it can hold; where the drive
// holds them, they stay as they are.
TEST_F(DrivesTest, NamesTheDriveRefusesAreSavedUnderOnesItHolds) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  struct Case {
    Drive kind;
    std::string name;
    std::string saved;
  };
  const std::vector<Case> cases = {
      {Drive::Exfat, "take 1: <best>?.mov", "take 1_ _best__.mov"},
      {Drive::Exfat, "notes.", "notes"},
      {Drive::Fat32, "a*b|c\".mov", "a_b_c_.mov"},
      {Drive::Fat32, "scene 4 ", "scene 4"},
      {Drive::Ntfs, "take 1: <best>?.mov", "take 1: <best>?.mov"},
      {Drive::Ntfs, "notes.", "notes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(drive_name(c.kind)) + ": " + c.name);
    use(c.kind);
    const auto id = medium("n");
    add_media(id, 70000, 8);
    const auto job = queue_one(id, c.name);
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_EQ(row(job.id)->destination_path, folder_ / c.saved);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{c.saved});
    EXPECT_TRUE(read_file(folder_ / c.saved) == fake::FileHost::generated_bytes(0, 70000, 8));
  }
}

// A file larger than the drive holds fails before its first byte, and leaves no partial file.
TEST_F(DrivesTest, AFileLargerThanTheDriveHoldsFailsAtOnce) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  const std::uint64_t size = 4608ull << 20;  // 4.5 GiB, announced by the head; never sent whole
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("big");
    const auto media = add_media(id, size, 9);
    cloud_.files().script(media, {fake::FileFault::cut_after(100000)});
    const auto job = queue_one(id, "big.mov");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    wait_idle();
    if (kind == Drive::Fat32) {
      EXPECT_EQ(row(job.id)->error_message, "The file is too large for the drive: 4831838208 bytes, and the largest file " +
                                                folder_.string() + " can hold is 4294967295 bytes");
      EXPECT_TRUE(names_in(folder_).empty());
    } else {
      // Drives that hold it take its bytes until the body breaks.
      EXPECT_TRUE(row(job.id)->error_message->starts_with("Download stream error: ")) << *row(job.id)->error_message;
    }
  }
}

// A partial file on a drive ejected and put back (another loop device: new device and inode
// numbers) continues from its stored length while its bytes are unchanged, through a pause and
// through a restart of the program. One whose bytes changed is not proven the download's: it is
// left as it is, and the download starts again from byte 0 under the next free name.
// FAT32's FUSE driver is left out: in a mount other than the one that wrote a file, a write at
// the file's end when its length is a whole number of clusters lands at its second cluster
// instead (512 KiB kept, 512 KiB written after it: a file of 512 KiB + 512 bytes, no error),
// however the write is placed (O_APPEND, lseek, pwrite, a read-write descriptor). The kernel's
// FAT driver, not this one, is what users' drives go through.
TEST_F(DrivesTest, APartialFileOnADrivePutBackContinuesWhileUnchanged) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Exfat, Drive::Ntfs}) {
    for (bool changed : {false, true}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (changed ? ", changed" : ", unchanged"));
      use(kind);
      const auto id = medium("r");
      const auto media = add_media(id, 1 << 20, 10);
      cloud_.files().script(media, {fake::FileFault::stall_after(512 << 10)});
      const auto job = queue_one(id, "reel.mov");
      start_downloads();
      ASSERT_TRUE(wait_for_size(part_path(job.destination_path), 512 << 10));
      ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
      ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
      wait_idle();
      ASSERT_EQ(row(job.id)->bytes_downloaded, 512u << 10);
      ASSERT_TRUE(drive_->eject());
      ASSERT_TRUE(drive_->insert());
      if (changed) {
        auto bytes = read_file(part_path(job.destination_path));
        bytes[1000] ^= 0x55;
        write_file(part_path(job.destination_path), bytes);
      }
      // As after a restart of a program that ended while the download ran: the start checks the
      // partial file against its record and keeps it only when its bytes are the recorded ones.
      {
        auto left = *row(job.id);
        auto store = db_->lock();
        left.status = DownloadStatus::Downloading;
        ASSERT_TRUE(store->update_download_job(left).ok());
        ASSERT_TRUE(recover_interrupted_downloads(*store).ok());
      }
      // The start reads sizes only: the content is proven when the download runs.
      EXPECT_EQ(row(job.id)->bytes_downloaded, 512u << 10);
      const auto left = read_file(part_path(job.destination_path));
      ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
      ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
      wait_idle();
      const auto saved = folder_ / (changed ? "reel (2).mov" : "reel.mov");
      EXPECT_EQ(row(job.id)->destination_path, saved);
      EXPECT_TRUE(read_file(saved) == fake::FileHost::generated_bytes(0, 1 << 20, 10));
      const auto requests = cloud_.files().journal(media);
      ASSERT_EQ(requests.size(), 2u);
      if (changed) {
        EXPECT_FALSE(requests[1].range.has_value());
        EXPECT_TRUE(read_file(part_path(job.destination_path)) == left);
      } else {
        EXPECT_EQ(requests[1].range, "bytes=524288-");
        EXPECT_FALSE(fs::exists(part_path(job.destination_path)));
      }
    }
  }
}

// A cancel removes the partial file the download left on a drive put back, proven its own by its
// content; one whose bytes changed since is not proven the download's and stays. Not FAT32: its
// FUSE driver here does not always keep a drive's writes across an unmount.
TEST_F(DrivesTest, ACancelRemovesThePartialFileLeftOnADrivePutBack) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Ntfs}) {
    for (bool changed : {false, true}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (changed ? ", changed" : ", unchanged"));
      use(kind);
      const auto id = medium("c");
      const auto media = add_media(id, 1 << 20, 11);
      cloud_.files().script(media, {fake::FileFault::stall_after(256 << 10)});
      const auto job = queue_one(id, "take.mov");
      const auto part = part_path(job.destination_path);
      start_downloads();
      ASSERT_TRUE(wait_for_size(part, 256 << 10));
      ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
      ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
      wait_idle();
      if (drive_->removable()) {
        ASSERT_TRUE(drive_->eject());
        ASSERT_TRUE(drive_->insert());
      }
      if (changed) {
        auto bytes = read_file(part);
        bytes[1000] ^= 0x55;
        write_file(part, bytes);
      }
      {
        auto left = *row(job.id);
        auto store = db_->lock();
        left.status = DownloadStatus::Downloading;
        ASSERT_TRUE(store->update_download_job(left).ok());
        ASSERT_TRUE(recover_interrupted_downloads(*store).ok());
      }
      ASSERT_EQ(row(job.id)->bytes_downloaded, 256u << 10);
      LineWatch done("of cancelled download " + job.id);
      ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
      EXPECT_FALSE(row(job.id).has_value());
      ASSERT_TRUE(done.wait());
      EXPECT_EQ(names_in(folder_), changed ? std::set<std::string>{"take.mov.part"} : std::set<std::string>{});
    }
  }
}

// A drive pulled out in the middle of a body and put back (a card taken out of its reader): the
// file at the partial name has new device and inode numbers, and the driver kept bytes written
// after the last sync, so it holds more than the download's last record. Its first bytes are the
// recorded ones, so it is the download's own: a Retry starts it again under its own name (never
// "(2)" beside the old file), a Cancel removes it.
TEST_F(DrivesTest, APartialFileLeftByAPulledDriveIsTheDownloadsOwn) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  // One step sync, a little after 400,000 bytes; the body is held at 500,000.
  manager_->lock()->downloader_options.sync_bytes = 400000;
  const std::uint64_t held_at = 500000;
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    for (bool retry : {true, false}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (retry ? ", retry" : ", cancel"));
      use(kind);
      const auto id = medium("p");
      const auto media = add_media(id, 1 << 20, 12);
      cloud_.files().script(media, {fake::FileFault::stall_after(held_at)});
      const auto job = queue_one(id, "A001C002.MOV");
      const auto part = part_path(job.destination_path);
      start_downloads();
      ASSERT_TRUE(wait_for_size(part, held_at));
      ASSERT_TRUE(recorded(job.id, 400000));
      ASSERT_TRUE(drive_->pull());
      cloud_.files().release_stalls();
      ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
      wait_idle();
      ASSERT_TRUE(drive_->eject());
      ASSERT_TRUE(drive_->insert());
      ASSERT_GT(file_size_or(part, 0), row(job.id)->part->size) << "the driver kept no byte written after the last sync";
      if (retry) {
        ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
        ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
        wait_idle();
        EXPECT_EQ(row(job.id)->destination_path, job.destination_path);
        EXPECT_TRUE(read_file(job.destination_path) == fake::FileHost::generated_bytes(0, 1 << 20, 12));
        EXPECT_EQ(names_in(folder_), std::set<std::string>{"A001C002.MOV"});
      } else {
        LineWatch removed("of cancelled download " + job.id);
        ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
        EXPECT_TRUE(removed.wait(5s));
        EXPECT_EQ(names_in(folder_), std::set<std::string>{});
      }
    }
  }
}

// The program ended in the middle of a body and started again while the drive was out: the
// download keeps its record and its count, and once the drive is back its resume proves the
// partial file and goes on from the durable length.
TEST_F(DrivesTest, AStartWithoutTheDriveKeepsThePartialFile) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  const std::uint64_t held_at = 500000;
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("s");
    const auto media = add_media(id, 1 << 20, 13);
    cloud_.files().script(media, {fake::FileFault::stall_after(held_at)});
    const auto job = queue_one(id, "clip.mov");
    start_downloads();
    ASSERT_TRUE(wait_for_size(part_path(job.destination_path), held_at));
    // The ended program's task goes (a pause syncs and records what it wrote); its row stays as
    // that program left it.
    ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
    wait_idle();
    ASSERT_EQ(row(job.id)->bytes_downloaded, held_at);
    left_running(job.id);
    const auto left = row(job.id)->part;
    const auto kept = home_.path() / ("away-" + id);
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->eject());
    } else {
      fs::rename(folder_, kept);
    }
    recover_crashed_jobs(db_);
    const auto recovered = row(job.id);
    EXPECT_EQ(recovered->status, DownloadStatus::Paused);
    EXPECT_EQ(recovered->bytes_downloaded, held_at);
    ASSERT_TRUE(recovered->part && left);
    EXPECT_EQ(part_record_text(*recovered->part), part_record_text(*left));
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->insert());
    } else {
      fs::rename(kept, folder_);
    }
    ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 1 << 20, 13));
    const auto requests = cloud_.files().journal(media);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=500000-");
  }
}


// A card in a slow reader (its reads held to 16 MB/s) with the partial files of two downloads the
// program left in the middle: the start reads none of their bytes, and the check of the kept
// bytes, which reads them all, runs in the download's task when it is resumed. A pause or a cancel
// in the middle of it is taken at once: the drive goes quiet within a second of its rate, the
// paused download keeps its record and later goes on from its durable length, the cancelled one's
// file goes.
TEST_F(DrivesTest, TheCheckOfKeptBytesOnASlowCardWaitsForTheResumeAndYieldsAtOnce) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  if (auto why = read_throttle_unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr std::uint64_t kMiB = 1 << 20, kRate = 16'000'000, kSize = 128 * kMiB, kKept = 96 * kMiB;
  use(Drive::Exfat, 320 * kMiB);
  const auto a = medium("slow"), b = medium("slow");
  const auto media_a = add_media(a, kSize, 31), media_b = add_media(b, kSize, 32);
  cloud_.files().script(media_a, {fake::FileFault::stall_after(kKept)});
  cloud_.files().script(media_b, {fake::FileFault::stall_after(kKept)});
  const auto job_a = queue_one(a, "A001C007.MOV"), job_b = queue_one(b, "A001C008.MOV");
  start_downloads();
  for (const auto& job : {job_a, job_b}) ASSERT_TRUE(wait_for_size(part_path(job.destination_path), kKept, 120s));
  for (const auto& job : {job_a, job_b}) {
    ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
  }
  wait_idle();
  const auto left_a = row(job_a.id), left_b = row(job_b.id);
  ASSERT_EQ(left_a->bytes_downloaded, kKept);
  ASSERT_EQ(left_b->bytes_downloaded, kKept);
  left_running(job_a.id);
  left_running(job_b.id);

  // The card goes into the slow reader (nothing of it is cached any more), and the program starts.
  ASSERT_TRUE(drive_->eject());
  ASSERT_TRUE(drive_->insert());
  auto slow = ThrottledReads::start(*drive_, kRate);
  ASSERT_TRUE(slow) << slow.error();
  slow_ = std::move(slow).value();
  recover_crashed_jobs(db_);
  EXPECT_LT(slow_->bytes_read(), kMiB) << "the start read the partial files";
  for (const auto& id : {job_a.id, job_b.id}) {
    EXPECT_EQ(row(id)->status, DownloadStatus::Paused);
    EXPECT_EQ(row(id)->bytes_downloaded, kKept);
  }

  // Resumed, each is stopped once its check has read 32 MiB of the card; the check's own count
  // goes on by at most a second of the card's rate after that.
  auto checked_of = [&](const std::string& id) {
    std::vector<std::uint64_t> checked;
    for (const auto& e : sink_->events("download:progress")) {
      if (e.payload["id"] != id) continue;
      EXPECT_TRUE(e.payload.contains("checked_bytes")) << e.payload.dump();
      if (!e.payload.contains("checked_bytes")) continue;
      EXPECT_EQ(e.payload["check_total_bytes"], kKept);
      EXPECT_EQ(e.payload["bytes_downloaded"], kKept);
      checked.push_back(e.payload["checked_bytes"]);
    }
    return checked;
  };
  sink_->clear();
  for (const auto& job : {job_a, job_b}) {
    const bool pause = job.id == job_a.id;
    SCOPED_TRACE(pause ? "paused" : "cancelled");
    LineWatch removed("Removed the partial file " + part_path(job.destination_path).string());
    const std::uint64_t read_before = slow_->bytes_read();
    ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (slow_->bytes_read() < read_before + 32 * kMiB && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
    ASSERT_GE(slow_->bytes_read(), read_before + 32 * kMiB) << "the resume never read the card";
    const auto at_stop = checked_of(job.id);
    ASSERT_FALSE(at_stop.empty()) << "the check never showed itself";
    const std::uint64_t read_at_stop = slow_->bytes_read();
    const auto t0 = std::chrono::steady_clock::now();
    if (pause) {
      ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
      ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
    } else {
      ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
      EXPECT_FALSE(row(job.id).has_value());
    }
    wait_idle();
    const double stopped_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto checked = checked_of(job.id);
    EXPECT_EQ(checked.front(), 0u);
    EXPECT_TRUE(std::is_sorted(checked.begin(), checked.end()));
    EXPECT_LE(checked.back(), at_stop.back() + kRate) << "the check went on; its task ended " << stopped_s << " s after";
    EXPECT_EQ(cloud_.files().journal(pause ? media_a : media_b).size(), 1u) << "the server was asked again";
    if (pause) {
      // Every read after the pause, those the drive was asked for ahead included.
      std::uint64_t quiet = slow_->bytes_read();
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(1s);  // the drive's count, read until it stays put
        if (slow_->bytes_read() == quiet) break;
        quiet = slow_->bytes_read();
      }
      EXPECT_LE(quiet - read_at_stop, kRate) << "the drive went on reading after the pause";
      const auto paused = row(job.id);
      EXPECT_EQ(paused->status, DownloadStatus::Paused);
      EXPECT_EQ(paused->bytes_downloaded, kKept);
      EXPECT_EQ(part_record_text(*paused->part), part_record_text(*left_a->part));
    } else {
      // The file is proven the download's own before it goes: at the card's full rate.
      slow_.reset();
      EXPECT_TRUE(removed.wait(120s));
      EXPECT_FALSE(fs::exists(part_path(job.destination_path)));
    }
    sink_->clear();
  }

  // The paused one, resumed, goes on from its durable length.
  ASSERT_TRUE(manager_->lock()->resume_download(job_a.id).ok());
  ASSERT_TRUE(sink_->wait_status(job_a.id, "completed")) << row(job_a.id)->error_message.value_or("");
  wait_idle();
  const auto requests = cloud_.files().journal(media_a);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kKept) + "-");
  EXPECT_TRUE(read_file(folder_ / "A001C007.MOV") == fake::FileHost::generated_bytes(0, kSize, 31));
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"A001C007.MOV"});
}

}  // namespace
}  // namespace quillfern::test
