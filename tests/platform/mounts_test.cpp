// Which mounted file system a path is on: mountinfo's lines, the mounts of real drives (exFAT,
// FAT32, NTFS through their FUSE drivers, xfs) in a folder whose name needs escaping, and a drive
// that is out while its mount folder stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/mounts.h"
#include "support/removable_media.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using platform::Mount;

TEST(Mountinfo, LinesReadIntoTheirFields) {
  struct Case {
    const char* line;
    std::optional<Mount> expected;
  };
  const Case cases[] = {
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", Mount{"/", "ext4", "/dev/vda"}},
      // Optional fields before the separator; the kernel's escapes for a space, a tab, a line
      // feed and a backslash.
      {"46 28 7:0 / /media/my\\040card rw,nosuid shared:12 master:3 - fuseblk /dev/loop0 rw,allow_other",
       Mount{"/media/my card", "fuseblk", "/dev/loop0"}},
      {"47 28 0:41 / /mnt/a\\011b\\012c\\134d rw - fuse.fusefat fusefat rw",
       Mount{"/mnt/a\tb\nc\\d", "fuse.fusefat", "fusefat"}},
      {"50 28 0:45 / /srv/share rw - nfs4 server:/export\\040one rw", Mount{"/srv/share", "nfs4", "server:/export one"}},
      // A backslash without three octal digits after it is kept as it is.
      {"51 28 0:46 / /mnt/x\\4y rw - tmpfs tmpfs rw", Mount{"/mnt/x\\4y", "tmpfs", "tmpfs"}},
      {"", std::nullopt},
      {"28 1 254:0 / /", std::nullopt},
      {"x 1 254:0 / / rw - ext4 /dev/vda rw", std::nullopt},
      {"28 1 254:0 / / rw shared:1 ext4 /dev/vda rw", std::nullopt},  // no separator
      {"28 1 254:0 / / rw shared:1 master:2 -", std::nullopt},        // nothing after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = platform::parse_mountinfo_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->mount.mount_point, c.expected->mount_point);
    EXPECT_EQ(got->mount.type, c.expected->type);
    EXPECT_EQ(got->mount.source, c.expected->source);
  }
}

TEST(Mountinfo, AMountIsGoneOnlyWhenTheFolderFellThroughToAMountAboveIt) {
  struct Case {
    const char* now;
    const char* remembered;
    bool gone;
  };
  const Case cases[] = {
      {"/", "/media/card", true},                // the drive is out, its mount folder is the root disk's
      {"/media", "/media/card", true},           // ... on a disk mounted above it
      {"/media/card", "/media/card", false},     // the same mount point, whatever drive is in
      {"/media/card", "/media/card/", false},    // one mount point, spelled two ways
      {"/", "/media/card/", true},
      {"/media/card", "/", false},               // noted while the drive was out, now it is in
      {"/media/card/inner", "/media/card", false},
      {"/media/ca", "/media/card", false},       // a name's start is no folder that holds it
      {"/mnt/other", "/media/card", false},      // reached another way (a link changed)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " for " + c.remembered);
    EXPECT_EQ(platform::mount_is_gone(c.now, c.remembered), c.gone);
  }
}

TEST(Mounts, AMissingPathSaysWhy) {
  test::TempDir home;
  const fs::path missing = home / "none";
  auto m = platform::mount_of(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Cannot find the drive of " + missing.string() + ": No such file or directory");
}

// Each drive's folders are on its own mount, under the type mountinfo gives its driver, also
// through a link from elsewhere; once the drive is out, its mount folder is on the disk below
// and the drive's mount is gone.
TEST(Mounts, TheMountOfAFolderOnEachDrive) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  test::TempDir home;
  const fs::path work = home / "cards in a box";
  fs::create_directories(work);
  const auto below = platform::mount_of(work);
  ASSERT_TRUE(below) << below.error();
  struct Case {
    test::Drive kind;
    const char* type;
  };
  for (const Case c : {Case{test::Drive::Exfat, "fuseblk"}, Case{test::Drive::Fat32, "fuse.fusefat"},
                       Case{test::Drive::Ntfs, "fuseblk"}, Case{test::Drive::Xfs, "xfs"}}) {
    SCOPED_TRACE(test::drive_name(c.kind));
    auto drive = test::RemovableDrive::make(c.kind, work);
    ASSERT_TRUE(drive) << drive.error();
    const fs::path root = (*drive)->root();
    fs::create_directory(root / "Clips");
    const fs::path link = home / ("to " + std::string(test::drive_name(c.kind)));
    fs::create_directory_symlink(root / "Clips", link);
    for (const fs::path& p : {root, root / "Clips", link}) {
      SCOPED_TRACE(p.string());
      auto m = platform::mount_of(p);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->mount_point, root);
      EXPECT_EQ(m->type, c.type);
    }
    ASSERT_TRUE((*drive)->eject());
    auto out = platform::mount_of(root);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->mount_point, below->mount_point);
    EXPECT_TRUE(platform::mount_is_gone(out->mount_point, root));
  }
}

}  // namespace
}  // namespace quillfern
