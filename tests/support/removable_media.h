// The drives video people carry their files on, made for one test: an image file formatted
// exFAT, FAT32, NTFS or xfs, attached to a loop device and mounted through its driver (the FUSE
// drivers exfat-fuse, fusefat and ntfs-3g; the kernel's xfs), or a plain folder of the test's own
// file system. A drive can be ejected and put back (through another loop device, as another card
// reader would give it another device number) and pulled while files on it are open. Every drive
// has one label ("CARD"; none on FAT32), as a camera gives every card, and a serial of its own.
//
// Making drives needs root and /dev/fuse (the test run has both); elsewhere the tests that need
// them skip with the reason. Everything a drive made is unmounted and detached when it goes, also
// when its test fails.
//
//   for (Drive kind : all_drives()) {
//     SCOPED_TRACE(drive_name(kind));
//     auto drive = RemovableDrive::make(kind, tmp.path());
//     ASSERT_TRUE(drive) << drive.error();
//     ... (*drive)->root() ...
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"

namespace quillfern::test {

enum class Drive { Own, Exfat, Fat32, Ntfs, Xfs };

std::string_view drive_name(Drive kind);

// Every kind, the test folder's own first; removable_drives() without it.
std::vector<Drive> all_drives();
std::vector<Drive> removable_drives();

// Why drives cannot be made on this machine (not root, no /dev/fuse); empty when they can.
std::string drives_unavailable();

// Skips the test when drives cannot be made here.
#define QUILLFERN_SKIP_WITHOUT_DRIVES()                                          \
  do {                                                                          \
    if (auto why = ::quillfern::test::drives_unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// What eject(), insert() and pull() give: a Status that an assertion prints with its text, the
// failing tool's own words among it (ASSERT_TRUE(drive->insert()) says why it failed).
class DriveStatus {
 public:
  explicit DriveStatus(Status status) : status_(std::move(status)) {}
  bool ok() const { return status_.ok(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return status_.error(); }
  operator ::testing::AssertionResult() const {
    if (ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error();
  }

 private:
  Status status_;
};

class RemovableDrive {
 public:
  // Makes, formats and mounts a drive of `bytes` in the folder `work` (its image and mount point
  // go there). Own: a folder "drive" there, nothing mounted.
  static Result<std::unique_ptr<RemovableDrive>> make(Drive kind, const std::filesystem::path& work,
                                                      std::uint64_t bytes = 64ull << 20);
  ~RemovableDrive();
  RemovableDrive(const RemovableDrive&) = delete;
  RemovableDrive& operator=(const RemovableDrive&) = delete;

  Drive kind() const { return kind_; }
  // The drive's top folder (its mount point).
  const std::filesystem::path& root() const { return root_; }
  bool removable() const { return kind_ != Drive::Own; }

  // Unmounts it (its written data reach the image) and detaches its loop device; the mount
  // point stays, empty. Own: nothing.
  DriveStatus eject();
  // Puts it back: attached to another loop device than before and mounted at the same place.
  DriveStatus insert();
  // Another card for this drive's reader: of its kind, size and label, with its own image and
  // serial, mounted at this drive's root when it is put in. It is made out: eject this drive,
  // then insert() the other (which another card in the same reader then sees the same way).
  Result<std::unique_ptr<RemovableDrive>> another_card();
  // Takes it away from under whatever reads or writes it: the FUSE driver is killed (every call
  // on the mount then answers "Transport endpoint is not connected"), xfs is shut down ("Input/
  // output error"). Own: an error. The drive can be put back with eject() and insert().
  DriveStatus pull();
  // Ejects it by force while files on it are open (umount -l, what a desktop's eject of a busy
  // drive gives): it leaves the folder tree at once, its mount point is a plain folder again,
  // and what is open on it stays open and writable until closed. eject() then waits for it to
  // let go and detaches it. Own: an error.
  Status detach_lazily();
  // The pid of the FUSE driver serving the mount; 0 for xfs and Own.
  int driver_pid() const;
  // The loop device it is attached to ("/dev/loop3"); empty when ejected, and for Own.
  const std::string& device() const { return loop_; }

 private:
  RemovableDrive(Drive kind, std::filesystem::path work, std::filesystem::path root)
      : kind_(kind), work_(std::move(work)), root_(std::move(root)) {}
  Status format() const;
  Status attach();
  Status mount();
  Status eject_drive();
  Status insert_drive();
  Status pull_drive();

  Drive kind_;
  std::uint64_t bytes_ = 0;
  int cards_ = 1;  // the cards made for this drive's reader, for their images' names
  std::filesystem::path work_;
  std::filesystem::path root_;
  std::filesystem::path image_;
  std::string loop_;       // the loop device it is attached to; empty when detached
  std::string last_loop_;  // the one before, which insert() does not take again
  bool mounted_ = false;
  bool detached_ = false;   // detached lazily: the kernel lets it go once nothing holds it open
  int detached_driver_ = 0;  // the FUSE driver that still serves it then
};

// Why reads of a drive cannot be held to a rate on this machine; empty when they can. The kernel
// here offers the blkio controller of cgroup v1 (mounted at /sys/fs/cgroup/blkio), and not the io
// controller of cgroup v2, so only the first is used.
std::string read_throttle_unavailable();

// Reads of a drive held to a rate while this lasts, as a slow card or card reader gives them:
//
//   auto slow = test::ThrottledReads::start(*drive, 16'000'000);   // bytes a second
//   ASSERT_TRUE(slow) << slow.error();
//   ... (*slow)->bytes_read() ...
//
// A blkio throttle on the drive's loop device, for the reads of this test process and of the
// drive's FUSE driver (a FUSE drive's device is read by its driver). Both go into a group of their
// own, and back where they were when this ends, when the group is removed. It holds the drive's
// device as it is now: after an eject and insert the drive has another one. Buffered writes are
// not held (the kernel writes them back from threads of its own, outside the group).
class ThrottledReads {
 public:
  static Result<std::unique_ptr<ThrottledReads>> start(const RemovableDrive& drive, std::uint64_t bytes_per_second);
  ~ThrottledReads();
  ThrottledReads(const ThrottledReads&) = delete;
  ThrottledReads& operator=(const ThrottledReads&) = delete;

  // The bytes read from the drive's device since the start, by anyone (the device's own count).
  std::uint64_t bytes_read() const;

 private:
  ThrottledReads() = default;

  std::filesystem::path group_;
  std::string device_name_;  // "loop3"
  std::uint64_t sectors_at_start_ = 0;
  std::vector<std::pair<int, std::string>> moved_;  // pid, the group it came from
};

}  // namespace quillfern::test
