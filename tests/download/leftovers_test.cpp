// What a download made on a drive (its partial file, and on drives without a non-replacing move
// the claim and empty placeholder at its name) goes with the row that ends it: a Clear, a Cancel
// while the drive is out (once the drive is back: at the next start, or when a download next
// touches the folder), and a forced eject in the middle of the body never makes the download
// forget its file. Nothing of another profile's on the same card is ever taken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "download/partial_file.h"
#include "drive_fixture.h"
#include "queue/persistence.h"

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

// Files of the user's folder that are not the claims a placement keeps beside a name.
std::set<std::string> visible_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& name : names_in(folder))
    if (!name.starts_with(".")) names.insert(name);
  return names;
}

class LeftoversTest : public DrivesTest {
 protected:
  // A download of `name` held in the middle of its body, then paused: it holds its partial file
  // of 256 KiB (and, where the drive needs them, the claim and placeholder at its name).
  DownloadJob paused_midway(const std::string& id, const std::string& name, std::uint32_t seed) {
    const auto media = add_media(id, 1 << 20, seed);
    cloud_.files().script(media, {fake::FileFault::stall_after(256 << 10)});
    auto job = queue_one(id, name);
    start_downloads();
    EXPECT_TRUE(wait_for_size(part_path(job.destination_path), 256 << 10));
    EXPECT_TRUE(manager_->lock()->pause_download(job.id).ok());
    EXPECT_TRUE(sink_->wait_status(job.id, "paused"));
    wait_idle();
    cloud_.files().script(media, {});
    return *row(job.id);
  }
  // Waits until the store holds no record of what ended downloads left (each is forgotten just
  // after its files are released).
  bool none_left() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (leftovers() == 0) return true;
      std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
    }
    return false;
  }
  std::size_t leftovers() {
    auto all = db_->lock()->get_download_leftovers();
    EXPECT_TRUE(all.ok()) << all.error();
    return all.ok() ? all->size() : 0;
  }
};

// A pending row that ran once (paused, then resumed while every place was taken) and is cleared
// leaves nothing on its drive, and the clip queued again is saved under its own name.
TEST_F(LeftoversTest, AClearedRowLeavesNothingOfItsDownloadBehind) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("clear");
    const auto job = paused_midway(id, "clip.mov", 21);
    manager_->lock()->max_concurrent_downloads = 0;  // every place taken: it waits as pending
    ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
    ASSERT_EQ(row(job.id)->status, DownloadStatus::Pending);
    LineWatch removed("Removed the partial file " + part_path(job.destination_path).string() + " of cleared download " +
                      job.id);
    ASSERT_TRUE(manager_->lock()->clear_pending_downloads().ok());
    EXPECT_FALSE(row(job.id).has_value());
    EXPECT_TRUE(removed.wait());
    EXPECT_TRUE(none_left());
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});

    manager_->lock()->max_concurrent_downloads = MAX_CONCURRENT_DOWNLOADS;
    const auto again = queue_one(id, "clip.mov");
    EXPECT_EQ(again.destination_path, folder_ / "clip.mov");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(again.id, "completed")) << row(again.id)->error_message.value_or("");
    wait_idle();
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 1 << 20, 21));
  }
}

// A row cancelled or cleared while its drive is out keeps what its download made recorded, and
// it goes once the drive is back: at the next start, or when the queue and a download next touch
// the folder (the clip queued again is then saved under its own name, not "(2)" beside them).
TEST_F(LeftoversTest, WhatARowEndedWithItsDriveOutLeftGoesWhenTheDriveIsBack) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  enum class End { Cancel, Clear };
  enum class Back { Start, QueuedAgain };
  struct Case {
    End end;
    Back back;
    const char* label;
  };
  const Case cases[] = {{End::Cancel, Back::Start, "cancel, start"},
                        {End::Cancel, Back::QueuedAgain, "cancel, queued again"},
                        {End::Clear, Back::Start, "clear, start"}};
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(drive_name(kind)) + ", " + c.label);
      use(kind);
      const auto id = medium("out");
      const auto job = paused_midway(id, "clip.mov", 22);
      const auto left = names_in(folder_);
      ASSERT_TRUE(left.count("clip.mov.part"));
      if (c.end == End::Clear) {
        manager_->lock()->max_concurrent_downloads = 0;
        ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
      }
      ASSERT_TRUE(drive_->eject());
      {
        LineWatch kept("download " + job.id + " left in " + folder_.string() + " until its drive is back");
        if (c.end == End::Cancel) {
          ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
        } else {
          ASSERT_TRUE(manager_->lock()->clear_pending_downloads().ok());
        }
        ASSERT_TRUE(kept.wait());
      }
      manager_->lock()->max_concurrent_downloads = MAX_CONCURRENT_DOWNLOADS;
      EXPECT_FALSE(row(job.id).has_value());
      EXPECT_EQ(leftovers(), 1u);
      ASSERT_TRUE(drive_->insert());
      ASSERT_EQ(names_in(folder_), left) << "the drive came back without what the download made";

      if (c.back == Back::Start) {
        LineWatch removed("Removed the partial file " + part_path(job.destination_path).string());
        spawn_crash_recovery(db_, db_->lock());
        ASSERT_TRUE(removed.wait());
        ASSERT_TRUE(none_left());
        EXPECT_EQ(names_in(folder_), std::set<std::string>{});
      } else {
        const auto again = queue_one(id, "clip.mov");
        EXPECT_EQ(again.destination_path, folder_ / "clip.mov");
        start_downloads();
        ASSERT_TRUE(sink_->wait_status(again.id, "completed")) << row(again.id)->error_message.value_or("");
        wait_idle();
        EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
        EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 1 << 20, 22));
        EXPECT_EQ(leftovers(), 0u);
      }
    }
  }
}

// Two profiles download into one folder of a card. Profile A's download is cancelled with the
// card out; the user removes what it left; profile B (a data folder of its own) downloads a clip
// of the same name there. When A next starts, nothing of B's goes (its partial file, its claim
// and placeholder), A's record of its leftovers does, and B's download completes. Not FAT32:
// its FUSE driver here gives a resumed file a wrong body once files of the folder were removed
// (with or without A's start).
TEST_F(LeftoversTest, AnotherProfilesFilesAtTheSameNamesStay) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("a");
    const auto job = paused_midway(id, "clip.mov", 23);
    const auto away = home_.path() / ("away-" + id);
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->eject());
    } else {
      fs::rename(folder_, away);
    }
    {
      LineWatch kept("until its drive is back");
      ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
      ASSERT_TRUE(kept.wait());
    }
    if (drive_->removable()) {
      ASSERT_TRUE(drive_->insert());
    } else {
      fs::rename(away, folder_);
    }
    for (const auto& name : names_in(folder_)) fs::remove(folder_ / name);

    // Profile B: its own data folder and store, the same card and folder, another clip's bytes.
    const auto b_home = home_.path() / ("profile-b-" + id);
    fs::create_directories(b_home);
    std::set<std::string> b_names;
    std::string b_part_bytes;
    std::shared_ptr<Locked<DownloadManager>> b_manager;
    std::string b_id;
    {
      ScopedEnv b_data("XDG_DATA_HOME", b_home.c_str());
      auto b_db = Database::open_at(b_home / "quillfern.db");
      ASSERT_TRUE(b_db.ok()) << b_db.error();
      b_manager = std::make_shared<Locked<DownloadManager>>(
          sink_, std::make_shared<Locked<Database>>(std::move(b_db).value()), settings_);
      const auto b_medium = medium("b");
      const auto b_media = add_media(b_medium, 1 << 20, 24);
      cloud_.files().script(b_media, {fake::FileFault::stall_after(512 << 10)});
      auto queued = b_manager->lock()->queue_downloads({{b_medium, "clip.mov"}}, "proj-1", folder_, "original");
      ASSERT_EQ(queued.size(), 1u);
      b_id = queued[0].id;
      ASSERT_EQ(queued[0].destination_path, folder_ / "clip.mov");
      b_manager->lock()->process_download_queue();
      ASSERT_TRUE(wait_for_size(folder_ / "clip.mov.part", 512 << 10));
      ASSERT_TRUE(b_manager->lock()->pause_download(b_id).ok());
      ASSERT_TRUE(sink_->wait_status(b_id, "paused"));
      wait_idle();
      cloud_.files().script(b_media, {});
      b_names = names_in(folder_);
      b_part_bytes = read_file(folder_ / "clip.mov.part");
    }

    LineWatch kept("Kept " + part_path(job.destination_path).string());
    spawn_crash_recovery(db_, db_->lock());
    ASSERT_TRUE(kept.wait());
    ASSERT_TRUE(none_left());
    EXPECT_EQ(names_in(folder_), b_names);
    EXPECT_TRUE(read_file(folder_ / "clip.mov.part") == b_part_bytes);

    ScopedEnv b_data("XDG_DATA_HOME", b_home.c_str());
    ASSERT_TRUE(b_manager->lock()->resume_download(b_id).ok());
    ASSERT_TRUE(sink_->wait_status(b_id, "completed"))
        << (*b_manager->lock()->db->lock()->get_download_job(b_id))->error_message.value_or("");
    wait_idle();
    EXPECT_EQ(visible_names(folder_), std::set<std::string>{"clip.mov"});
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 1 << 20, 24));
  }
}

// A card ejected by force while its partial file is written (a lazy unmount: the open file stays
// writable, its name is gone with the mount): the download fails as one whose drive is not there
// and keeps its record, so once the card is back a Retry proves its file and saves the clip under
// its own name, and a Cancel removes it.
TEST_F(LeftoversTest, AForcedEjectInTheMiddleOfTheBodyKeepsTheDownloadsFile) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  const std::uint64_t held_at = 500000;
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs, Drive::Xfs}) {
    for (bool retry : {true, false}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (retry ? ", retry" : ", cancel"));
      use(kind);
      const auto id = medium("e");
      const auto media = add_media(id, 1 << 20, 25);
      cloud_.files().script(media, {fake::FileFault::stall_after(held_at)});
      const auto job = queue_one(id, "A001C002.MOV");
      start_downloads();
      ASSERT_TRUE(wait_for_size(part_path(job.destination_path), held_at));
      ASSERT_TRUE(drive_->detach_lazily());
      cloud_.files().release_stalls();
      ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
      wait_idle();
      EXPECT_EQ(row(job.id)->error_message,
                "Destination folder is not available: " + folder_.string() + " (the drive may not be connected)");
      ASSERT_TRUE(row(job.id)->part.has_value());
      ASSERT_TRUE(drive_->eject());
      ASSERT_TRUE(drive_->insert());
      ASSERT_EQ(file_size_or(part_path(job.destination_path), 0), 1u << 20) << "the card kept no body";
      if (retry) {
        ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
        ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
        wait_idle();
        EXPECT_EQ(row(job.id)->destination_path, job.destination_path);
        EXPECT_EQ(names_in(folder_), std::set<std::string>{"A001C002.MOV"});
        EXPECT_TRUE(read_file(job.destination_path) == fake::FileHost::generated_bytes(0, 1 << 20, 25));
      } else {
        LineWatch removed("Removed the partial file " + part_path(job.destination_path).string());
        ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
        ASSERT_TRUE(removed.wait());
        EXPECT_EQ(names_in(folder_), std::set<std::string>{});
      }
    }
  }
}

}  // namespace
}  // namespace quillfern::test
