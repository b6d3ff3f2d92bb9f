// The names a download is saved under: the destination of a name the service gave, kept inside
// the chosen folder; the next free numbered name when the one wanted is taken; the name with the
// characters its drive refuses replaced; and the folder itself, which must be there as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/mounts.h"

namespace quillfern {

// The destination of a file named by the service or a share link inside the chosen folder: the
// name's last component ("/" and "\" both separate), its leading dots replaced by "_" so that no
// name replaces a hidden file there. None for an empty name, ".", "..", or a name holding NUL, so
// that no name can write outside the folder.
std::optional<std::filesystem::path> confined_destination(const std::filesystem::path& folder, std::string_view name);

// The name a run writes under, and how it moves on to the next free one.
struct Naming {
  std::filesystem::path destination;
  std::filesystem::path wanted;  // the numbers count from this name
  int number = 1;                // the number of the last name tried from `wanted`

  // The next numbered name after the ones tried; none when they are used up.
  std::optional<std::filesystem::path> next();
  // The drive cannot hold the name: the numbers count from the name it can hold.
  bool make_drive_safe();
};

// "Destination folder is not available: <folder> (the drive may not be connected)".
std::string folder_missing(const std::filesystem::path& folder);

// The folder must be there as it is: a folder that is gone (a drive pulled, its mount folder
// removed) is never made again on whatever disk lies below it. Given the place its file system
// had when the download was queued, a folder now on a file system mounted above that point is
// not available either: the drive is out and its fixed mount point is a plain folder of the disk
// below, where the file would fill that disk and keep the drive from mounting there. Nor is one
// on another file system at that point: another card of the same label, which must not get the
// file while the card that holds the download's partial file is out (platform::place_is_gone).
// Something at the path that is not a folder: "Destination is not a folder: <path>".
Status folder_available(const std::filesystem::path& folder,
                        const std::optional<platform::Place>& queued_place = std::nullopt);

}  // namespace quillfern
