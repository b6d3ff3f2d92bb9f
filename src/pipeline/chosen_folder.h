// Folders the user chose for the agent's files: the cache folder, the folder for kept copies, an
// encode-only job's output folder. The agent never makes one. A folder on a drive that is out
// is either missing (the desktop removed the drive's mount folder, or the folder was inside it)
// or, where the drive has a fixed mount point, that mount point itself, now an empty folder of
// the system disk: files written there would fill the system disk, and the drive would not
// mount there again. So each folder is remembered with the mount point it was found on, and is
// not available once the file system mounted there is gone. Cameras give every card one label,
// and the desktop mounts each at the same folder: the file system's identity (a card's volume
// serial, see platform/file_system_id.h) is remembered beside the mount point, so that a folder
// now on another card is not available either, and nothing is written onto that card.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "queue/persistence.h"

namespace quillfern {

// Whether the folder can take the agent's files now. The place it is on (mount point and file
// system) is remembered the first time it is found; when it is later on a file system mounted
// above that point, or on another file system at that point, the drive it was on is out.
// Errors, `what` being "The cache folder" or "The folder":
//   "<what> <folder> is not available (the drive may not be connected)": not answering, its file
//   system gone, or missing where nothing tells that its drive is in;
//   "<what> <folder> does not exist": missing, while the file system it was last found on holds
//   the folder above it (the drive is in, the folder was removed);
//   "<what> <folder> is not a folder": something else is at its path.
// A folder whose mount cannot be told at all (no /proc) is taken as it is.
Status check_chosen_folder(Locked<Database>& db, const std::filesystem::path& folder, std::string_view what);

// Notes the place of a folder the user has just chosen, while it is there (nothing otherwise).
// `chosen_anew`: the user picked this folder now, also when it is the path picked before, so the
// place it is on now replaces one remembered before; otherwise a folder gets one only when it has
// none yet.
void note_chosen_folder(Locked<Database>& db, const std::filesystem::path& folder, bool chosen_anew);

}  // namespace quillfern
