// Which file system a mount is, beside where it is mounted. Cameras give every card one label and
// a desktop mounts each at the folder the label names: by its mount point alone, a second card
// is taken for the first. The identity tells them apart, and stays the same for one card in
// another reader:
//
//   - the volume serial or UUID of the block device mounted, read from its first sectors (exFAT,
//     FAT12/16/32, NTFS, xfs, ext2/3/4) or, where the device cannot be read (a user who is not
//     in the disk group), as the device database of the desktop (udev) recorded it. Both are
//     spelled as blkid spells them, so that either gives one text: "uuid:FB35-F439";
//   - otherwise the kernel's file-system id (statfs), where the kernel derives it from the file
//     system itself: "fsid:c951c623721b90b0" (ext4, btrfs, tmpfs);
//   - otherwise none: an empty text.
//
// The kernel's id is not taken where it is 0 (every FUSE driver: exFAT, NTFS, FAT32) or the
// device number (xfs and others): a device number belongs to the reader, so two cards in one
// reader would share it, and one card in two readers would not.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/mounts.h"

namespace quillfern::platform {

// The place of the existing `path`; mount_of's errors.
Result<Place> place_of(const std::filesystem::path& path);

// The identity of the file system `mount`, which holds the existing `path`; empty when none can
// be told. Reads a few KiB of the mounted device when it may; runs no program.
std::string file_system_id(const Mount& mount, const std::filesystem::path& path);

// The volume id ("uuid:...") that the first sectors of a device or an image file of one of the
// formats above hold; empty for another format, a device that cannot be read, or an id of zeros.
std::string volume_id_of(const std::filesystem::path& device);

}  // namespace quillfern::platform
