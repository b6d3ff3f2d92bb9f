// Downloads onto the drives people carry their work on (exFAT, FAT32, NTFS through their FUSE
// drivers on loop images, and the test folder's own file system): never over a file the download
// did not write, never into a twin spelled otherwise, never onto the computer's own disk when the
// drive is gone, under a name and of a size the drive can hold, and resumed from the bytes a
// drive put back still holds, whose check holds up neither the start nor a pause on a slow card.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/place_file.h"
#include "download/downloader.h"
#include "download/drive_names.h"
#include "download/recovery.h"
#include "drive_fixture.h"
#include "platform/paths.h"
#include "queue/persistence.h"
#include "support/removable_media.h"

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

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
    use(kind, 5ull << 30);  // room for all of it (the image file is sparse)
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
// file at the partial name has new device and inode numbers, and the driver may have kept bytes
// written after the last sync, so it may hold more than the download's last record. Its first bytes are the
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
      // At least the recorded bytes; more where the driver wrote back some of those after them
      // before it was killed.
      ASSERT_GE(file_size_or(part, 0), row(job.id)->part->size);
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

// What a download holds at its destination for the final move (a claim and an empty placeholder,
// on drives that need them) goes with its partial file: at a cancel, and at a Retry after a
// failure, also where a program ended inside the move left them; never a file the user has since
// saved under the name.
TEST_F(DrivesTest, CancelAndRetryTakeAwayWhatTheDownloadHeldForItsFinalMove) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  enum class Then { Cancel, UserSavesThenCancel, FailThenRetry };
  const std::pair<Then, const char*> thens[] = {
      {Then::Cancel, "cancel"}, {Then::UserSavesThenCancel, "the user saves, cancel"}, {Then::FailThenRetry, "retry"}};
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    for (const auto& [then, label] : thens) {
      SCOPED_TRACE(std::string(drive_name(kind)) + ", " + label);
      use(kind);
      const auto id = medium("h");
      const auto media = add_media(id, 300000, 12);
      const bool fails = then == Then::FailThenRetry;
      cloud_.files().script(media, {fails ? fake::FileFault::cut_after(100000) : fake::FileFault::stall_after(100000)});
      const auto job = queue_one(id, "clip.mov");
      start_downloads();
      if (fails) {
        ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
      } else {
        ASSERT_TRUE(wait_for_size(part_path(job.destination_path), 100000));
        ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
        ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
      }
      wait_idle();
      // What a program ended inside the final move leaves there; the download's own (the owner is
      // its profile's and its id's), so taking it again makes nothing twice.
      const files::NewPlaceOptions owner(files::placement_owner(platform::app_data_dir(), "download", job.id));
      auto held = files::reserve_new(job.destination_path, owner);
      ASSERT_TRUE(held) << held.error();
      ASSERT_EQ(*held, files::Reserved::Held);
      if (then == Then::UserSavesThenCancel) write_file(job.destination_path, "the user's own");

      if (fails) {
        ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
        ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
        wait_idle();
        EXPECT_EQ(row(job.id)->destination_path, job.destination_path);
        EXPECT_TRUE(read_file(job.destination_path) == fake::FileHost::generated_bytes(0, 300000, 12));
        EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
      } else {
        LineWatch done("of cancelled download " + job.id);
        ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
        EXPECT_FALSE(row(job.id).has_value());
        ASSERT_TRUE(done.wait());  // its partial file is proven and removed in a task of its own
        if (then == Then::UserSavesThenCancel) {
          EXPECT_EQ(read_file(job.destination_path), "the user's own");
          EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
        } else {
          EXPECT_EQ(names_in(folder_), std::set<std::string>{});
        }
      }
    }
  }
}

// A drive with less room than the download needs fails it before its first byte, also where all
// it lacks is the room the final move takes (on exFAT the claim's cluster, a clip exactly the
// size of the free room), and leaves nothing of it; with room made, a Retry completes. Not FAT32:
// its FUSE driver here says nothing of its room (no blocks at all), so nothing is known before
// the body; the kernel's FAT driver, which users' drives go through, says.
TEST_F(DrivesTest, ADriveWithoutRoomForTheDownloadFailsBeforeItsFirstByte) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Exfat, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto room = [&] {
      struct statvfs st {};
      EXPECT_EQ(::statvfs(folder_.c_str(), &st), 0);
      return std::make_pair(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, static_cast<std::uint64_t>(st.f_frsize));
    };
    // The drive filled but for about 4 MiB.
    const auto filler = drive_->root() / "filler";
    {
      const std::string chunk(1 << 20, 'f');
      Fd f(::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      ASSERT_TRUE(f.open());
      const std::uint64_t fill = room().first - (4 << 20);
      for (std::uint64_t written = 0; written + chunk.size() <= fill; written += chunk.size())
        ASSERT_TRUE(write_all(f.get(), chunk));
      ASSERT_EQ(::fsync(f.get()), 0);
    }
    const auto [free, block] = room();
    // exFAT: exactly the room (its claim's cluster is what it lacks); NTFS needs no claim: one
    // block more than the room.
    const std::uint64_t size = kind == Drive::Exfat ? free : free + block;
    const auto id = medium("full");
    add_media(id, size, 13);
    const auto job = queue_one(id, "clip.mov");
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    wait_idle();
    const std::uint64_t free_then = kind == Drive::Exfat ? free - block : free;
    EXPECT_EQ(row(job.id)->error_message, "Not enough free space on the drive: the download needs " +
                                              std::to_string(size) + " more bytes, and " + folder_.string() +
                                              " has " + std::to_string(free_then) + " bytes free");
    for (const auto& e : sink_->events("download:progress"))
      if (e.payload["id"] == job.id) {
        EXPECT_EQ(e.payload["bytes_downloaded"], 0) << "a byte was written";
      }
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});

    ASSERT_EQ(::truncate(filler.c_str(), 0), 0);
    ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, size, 13));
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
  }
}

// A drive's fixed mount point stays a folder when the drive is out: a download into it fails as
// for a drive that is not there, writes nothing onto the disk below, and completes on a Retry once
// the drive is back.
TEST_F(DrivesTest, AFolderWhoseDriveIsOutIsNotAvailableThoughItsMountPointStays) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    folder_ = drive_->root();
    const auto id = medium("m");
    add_media(id, 100000, 14);
    const auto job = queue_one(id, "clip.mov");
    ASSERT_TRUE(drive_->eject());
    start_downloads();
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
    wait_idle();
    EXPECT_EQ(row(job.id)->error_message,
              "Destination folder is not available: " + folder_.string() + " (the drive may not be connected)");
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});
    ASSERT_TRUE(drive_->insert());
    ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 100000, 14));
  }
}

// Cameras give every card one label, and the desktop mounts each at the same folder: a download
// paused with one card in is not resumed onto another card put in its place. It fails as for a
// drive that is not there and writes nothing on the other card; with its own card back, a Retry
// completes it there under its own name.
TEST_F(DrivesTest, AnotherCardOfTheSameLabelAtTheFolderIsNotTheDownloadsDrive) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  const std::uint64_t held_at = 500000;
  for (Drive kind : removable_drives()) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    auto other = drive_->another_card();
    ASSERT_TRUE(other) << other.error();
    const auto id = medium("c");
    const auto media = add_media(id, 1 << 20, 15);
    cloud_.files().script(media, {fake::FileFault::stall_after(held_at)});
    const auto job = queue_one(id, "clip.mov");
    start_downloads();
    ASSERT_TRUE(wait_for_size(part_path(job.destination_path), held_at));
    ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
    wait_idle();
    ASSERT_TRUE(drive_->eject());
    ASSERT_TRUE((*other)->insert());
    fs::create_directory(folder_);  // the camera made the same folders on it
    ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "failed"))
        << download_status_text(row(job.id)->status) << " as " << row(job.id)->destination_path;
    wait_idle();
    EXPECT_EQ(row(job.id)->error_message,
              "Destination folder is not available: " + folder_.string() + " (the drive may not be connected)");
    EXPECT_EQ(names_in(folder_), std::set<std::string>{}) << "written onto the other card";
    ASSERT_TRUE((*other)->eject());
    ASSERT_TRUE(drive_->insert());
    ASSERT_TRUE(manager_->lock()->retry_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
    wait_idle();
    EXPECT_EQ(row(job.id)->destination_path, folder_ / "clip.mov");
    EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, 1 << 20, 15));
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
  }
}

// A destination that is a file is no folder, and the download says so.
TEST_F(DrivesTest, ADestinationThatIsAFileSaysItIsNoFolder) {
  const auto plain = folder_ / "plain.txt";
  write_file(plain, "notes");
  add_media("m", 1000, 15);
  auto jobs = manager_->lock()->queue_downloads({{"m", "clip.mov"}}, "proj-1", plain, "original");
  ASSERT_EQ(jobs.size(), 1u);
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(jobs[0].id, "failed"));
  wait_idle();
  EXPECT_EQ(row(jobs[0].id)->error_message, "Destination is not a folder: " + plain.string());
  EXPECT_EQ(read_file(plain), "notes");
}

// A name a drive refuses though nothing in it is a character drives refuse (FAT32's FUSE driver
// here refuses every name beyond ASCII) fails with a text that names it; drives that hold it save
// it as it is.
TEST_F(DrivesTest, ANameTheDriveRefusesInItsSafeFormIsNamedInTheFailure) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (Drive kind : {Drive::Exfat, Drive::Fat32, Drive::Ntfs}) {
    SCOPED_TRACE(drive_name(kind));
    use(kind);
    const auto id = medium("n");
    add_media(id, 50000, 16);
    const auto job = queue_one(id, "café.mov");
    start_downloads();
    if (kind == Drive::Fat32) {
      ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
      wait_idle();
      EXPECT_EQ(row(job.id)->error_message,
                "Failed to open file: the drive cannot hold the name \"café.mov\": Operation not permitted");
      EXPECT_EQ(names_in(folder_), std::set<std::string>{});
    } else {
      ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
      wait_idle();
      EXPECT_EQ(names_in(folder_), std::set<std::string>{"café.mov"});
      EXPECT_TRUE(read_file(folder_ / "café.mov") == fake::FileHost::generated_bytes(0, 50000, 16));
    }
  }
}

// A limit only where the file system has one that is known: the FAT family's 4 GiB - 1. The types
// are mountinfo's; a FUSE driver of a block device shows as "fuseblk", whatever it serves.
TEST(LargestFile, KnownOnlyForTheFatFamily) {
  const std::optional<std::uint64_t> fat = 4294967295ull;
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"vfat", fat},        {"msdos", fat},         {"fuse.fusefat", fat}, {"exfat", std::nullopt},
      {"fuseblk", std::nullopt}, {"ntfs3", std::nullopt}, {"tmpfs", std::nullopt}, {"nfs", std::nullopt},
      {"nfs4", std::nullopt},    {"cifs", std::nullopt},  {"smb3", std::nullopt},  {"zfs", std::nullopt},
      {"overlay", std::nullopt}, {"ecryptfs", std::nullopt}, {"ext4", std::nullopt}, {"xfs", std::nullopt},
      {"btrfs", std::nullopt},   {"fuse.sshfs", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [type, limit] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(largest_file_on(type), limit);
  }
}

// tmpfs holds files far over 2 GiB (glibc's pathconf answers 32 bits for it, as for every file
// system it has no entry for): a download of 3,000,000,000 bytes into a folder on it starts, and
// takes its bytes until the body breaks.
TEST_F(DrivesTest, AFileOver2GiBStartsInAFolderOnTmpfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mounted = home_.path() / "tmpfs";
  fs::create_directory(mounted);
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4g"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  folder_ = mounted / "Project";
  fs::create_directory(folder_);
  EXPECT_EQ(largest_file(folder_), std::nullopt);
  const auto media = add_media("big", 3000000000ull, 9);
  cloud_.files().script(media, {fake::FileFault::cut_after(100000)});
  const auto job = queue_one("big", "big.mov");
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
  wait_idle();
  EXPECT_TRUE(row(job.id)->error_message->starts_with("Download stream error: ")) << *row(job.id)->error_message;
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
