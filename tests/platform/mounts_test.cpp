// Which mounted file system a path is on: mountinfo's lines, the mounts of real drives (exFAT,
// FAT32, NTFS through their FUSE drivers, xfs) in a folder whose name needs escaping, a drive
// that is out while its mount folder stays, and two cards of one label in turn at one folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system_id.h"
#include "platform/mounts.h"
#include "platform/process.h"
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

TEST(Mountinfo, AnotherFileSystemAtTheRememberedPointIsGoneUnlessNoneWasKnown) {
  struct Case {
    const char* what;
    platform::Place now;
    platform::Place remembered;
    bool gone;
  };
  const Case cases[] = {
      {"the same card", {"/media/CARD", "uuid:FB35-F439"}, {"/media/CARD", "uuid:FB35-F439"}, false},
      {"the same card, one mount point spelled two ways", {"/media/CARD", "uuid:FB35-F439"},
       {"/media/CARD/", "uuid:FB35-F439"}, false},
      {"another card of the same label", {"/media/CARD", "uuid:EB26-D439"}, {"/media/CARD", "uuid:FB35-F439"}, true},
      {"a card whose identity cannot be told now", {"/media/CARD", ""}, {"/media/CARD", "uuid:FB35-F439"}, true},
      {"noted before identities: the mount point alone", {"/media/CARD", "uuid:EB26-D439"}, {"/media/CARD", ""}, false},
      {"the card out", {"/", "fsid:c951c623721b90b0"}, {"/media/CARD", "uuid:FB35-F439"}, true},
      {"the card out, noted before identities", {"/", "fsid:c951c623721b90b0"}, {"/media/CARD", ""}, true},
      {"a drive mounted inside the one noted", {"/media/CARD", "uuid:EB26-D439"}, {"/", "fsid:c951c623721b90b0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::place_is_gone(c.now, c.remembered), c.gone);
  }
}

// The volume ids of images of each format, two of one label each: their own, and spelled as
// blkid spells them (the desktop's device database holds blkid's spelling, and either may be the
// one a folder was noted with).
TEST(VolumeIds, EachImageHasItsOwnSpelledAsBlkidSpellsIt) {
  test::TempDir home;
  struct Case {
    const char* name;
    std::vector<std::string> format;  // the image's path follows
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"exfat", {"mkfs.exfat", "-L", "CARD"}, 64ull << 20},
      {"fat32", {"mkfs.vfat", "-F", "32", "-n", "CARD"}, 64ull << 20},
      {"fat16", {"mkfs.vfat", "-F", "16", "-n", "CARD"}, 32ull << 20},
      {"ntfs", {"mkntfs", "-F", "-Q", "-L", "CARD"}, 64ull << 20},
      {"xfs", {"mkfs.xfs", "-q", "-L", "CARD"}, 300ull << 20},
      {"ext4", {"mkfs.ext4", "-q", "-F", "-L", "CARD"}, 64ull << 20},
  };
  const auto tool = [](std::vector<std::string> args) -> Result<std::string> {
    platform::Command c{args.front(), {args.begin() + 1, args.end()}, {}};
    auto r = platform::run(c);
    if (!r) return std::move(r).take_error();
    if (!r->status.success()) return fail(args.front() + " failed: " + r->stderr_bytes);
    return r->stdout_bytes;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> ids;
    for (int n : {1, 2}) {
      const fs::path image = home / (std::string(c.name) + std::to_string(n) + ".img");
      test::write_file(image, "");
      fs::resize_file(image, c.bytes);
      auto args = c.format;
      args.push_back(image.string());
      auto made = tool(args);
      ASSERT_TRUE(made) << made.error();
      if (std::string(c.name) == "ntfs") {
        // mkntfs takes its serial from the clock's second, as two real cards never would share one.
        auto set = tool({"ntfslabel", n == 1 ? "--new-serial=1C2D3E4F5A6B7C8D" : "--new-serial=0123456789ABCDEF",
                         image.string()});
        ASSERT_TRUE(set) << set.error();
      }
      auto blkid = tool({"blkid", "-p", "-o", "value", "-s", "UUID", image.string()});
      ASSERT_TRUE(blkid) << blkid.error();
      std::string want = *blkid;
      while (!want.empty() && want.back() == '\n') want.pop_back();
      ASSERT_FALSE(want.empty());
      const std::string id = platform::volume_id_of(image);
      EXPECT_EQ(id, "uuid:" + want);
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2u) << "two cards of one label share an identity";
  }
  // A file of no known format, and one too short to hold a boot sector.
  const fs::path plain = home / "plain.bin", short_one = home / "short.bin";
  test::write_file(plain, std::string(8192, 'x'));
  test::write_file(short_one, "EXFAT");
  EXPECT_EQ(platform::volume_id_of(plain), "");
  EXPECT_EQ(platform::volume_id_of(short_one), "");
  EXPECT_EQ(platform::volume_id_of(home / "none.img"), "");
}

// Two cards of one label, in turn in one reader at one folder: one mount point, two file
// systems; the first card put back through another reader is the first again. The kernel's own
// id would not tell them (0 on every FUSE drive, the reader's device number on xfs).
TEST(Mounts, TwoCardsOfOneLabelAtOneFolderAreTwoFileSystems) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  test::TempDir home;
  for (test::Drive kind : test::removable_drives()) {
    SCOPED_TRACE(test::drive_name(kind));
    auto first = test::RemovableDrive::make(kind, home / std::string(test::drive_name(kind)));
    ASSERT_TRUE(first) << first.error();
    auto second = (*first)->another_card();
    ASSERT_TRUE(second) << second.error();
    const fs::path root = (*first)->root();
    auto one = platform::place_of(root);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->mount_point, root);
    EXPECT_TRUE(one->file_system.starts_with("uuid:")) << one->file_system;
    ASSERT_TRUE((*first)->eject());
    ASSERT_TRUE((*second)->insert()) << "the other card";
    auto two = platform::place_of(root);
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->mount_point, root);
    EXPECT_NE(two->file_system, one->file_system);
    EXPECT_TRUE(platform::place_is_gone(*two, *one));
    ASSERT_TRUE((*second)->eject());
    ASSERT_TRUE((*first)->insert());
    auto again = platform::place_of(root);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->file_system, one->file_system) << "the same card through another reader";
    EXPECT_FALSE(platform::place_is_gone(*again, *one));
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
