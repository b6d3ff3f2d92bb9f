// Which mounted file system a path is on, from /proc/self/mountinfo.
//
// A drive people plug in (a card, a USB disk) is often mounted at a fixed folder that stays when
// the drive is out: the folder is then an ordinary empty folder of the disk below, and a path in
// it still "exists". Only the mount tells the two apart. A second card of the same label is
// mounted at the same folder: only the file system's identity (platform/file_system_id.h) tells
// that one from the first. A folder the user chose, or a download's, is remembered with its
// place (place_of(folder)); later, place_is_gone() tells whether that file system still holds it:
//
//   auto now = platform::place_of(folder);              // the folder must exist
//   if (now && platform::place_is_gone(*now, remembered))
//     ... "<folder> is not available (the drive may not be connected)" ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::platform {

struct Mount {
  std::filesystem::path mount_point;  // where it is mounted: "/", "/media/card"
  // The file-system type as the kernel names it: "ext4", "vfat", "tmpfs", "fuse.fusefat". Block
  // devices served by a FUSE driver all show as "fuseblk", whatever they hold (exFAT, NTFS).
  std::string type;
  std::string source;  // what is mounted: "/dev/sdb1", "/dev/loop3", a driver's own word
};

// One line of mountinfo: its mount id, and the mount with every field's octal escapes ("\040"
// for a space, "\011", "\012", "\134") decoded. None for a line that does not read as one.
struct MountLine {
  int id = 0;
  Mount mount;
};
std::optional<MountLine> parse_mountinfo_line(std::string_view line);

// The mount that holds the existing `path` (links followed), found by the mount id the kernel
// gives for the path. Errors: "Cannot find the drive of <path>: <system text>" when the path
// cannot be looked at (missing, or its drive stopped answering); "...: no mount holds it" when
// mountinfo does not list its mount (a path on the file system that holds a changed root's top
// folder, which lies outside the root, is on mount point "/" with an empty type); "...: the system does not say which mount holds it" on a
// kernel older than 5.8, which gives no mount ids.
Result<Mount> mount_of(const std::filesystem::path& path);

// Whether the file system that was mounted at `remembered` when a folder was last seen on it is
// gone: the folder is now on a file system mounted above that point (`now` is a folder that
// holds `remembered`), as when a drive is out and its mount point is a plain folder again. A
// folder now on the same mount point, whatever drive is mounted there, or on a file system
// mounted inside it, is not gone. Both are mount points as mount_of gives them.
bool mount_is_gone(const std::filesystem::path& now, const std::filesystem::path& remembered);

// Where a folder is: the mount point of the file system that holds it, and that file system's
// identity (empty: none can be told, or it was recorded before identities were: the mount point
// alone decides).
struct Place {
  std::filesystem::path mount_point;
  std::string file_system;
};

// Whether the file system a folder was found on (`remembered`) is not there now (`now`): the
// folder fell through to a file system mounted above that point (see mount_is_gone), or another
// file system is mounted at the very point, or one whose identity cannot be told where one was
// remembered. A folder now on a file system mounted inside the remembered one is not gone.
bool place_is_gone(const Place& now, const Place& remembered);

}  // namespace quillfern::platform
