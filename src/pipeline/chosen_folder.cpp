#include "pipeline/chosen_folder.h"

#include <fmt/core.h>

#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "pipeline/job_events.h"
#include "platform/file_system_id.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

Err not_available(std::string_view what, const fs::path& folder) {
  return fail(fmt::format("{} {} is not available (the drive may not be connected)", what, shown(folder)));
}

// The nearest folder above `folder` that is there; empty when none is (a relative path whose
// start is gone).
fs::path nearest_existing_above(const fs::path& folder) {
  std::error_code ec;
  for (fs::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
    if (fs::is_directory(up, ec)) return up;
    if (up == up.parent_path()) break;
  }
  return {};
}

// A chosen folder that is gone: where the file system it was last found on still holds the
// folder above it, the drive is in and only the folder was removed; otherwise (the drive out, its
// mount folder removed or a plain folder again, another card there, or nothing known of it) the
// drive is what is missing.
Err missing(Locked<Database>& db, const fs::path& folder, std::string_view what) {
  const fs::path up = nearest_existing_above(folder);
  if (!up.empty()) {
    auto now = platform::place_of(up);
    auto remembered = db.lock()->folder_mount(folder.lexically_normal());
    if (now && remembered && *remembered && !platform::place_is_gone(*now, **remembered))
      return fail(fmt::format("{} {} does not exist", what, shown(folder)));
  }
  return not_available(what, folder);
}

}  // namespace

Status check_chosen_folder(Locked<Database>& db, const fs::path& folder, std::string_view what) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (!fs::exists(st)) {
    // A drive that stopped answering ("Transport endpoint is not connected", an I/O error) is
    // out, whatever its folders were.
    const bool gone = !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    if (!gone) return not_available(what, folder);
    return missing(db, folder, what);
  }
  if (!fs::is_directory(st)) return fail(fmt::format("{} {} is not a folder", what, shown(folder)));
  // Looked up before the store is held: a drive may be slow to answer, and its identity may be
  // read from its device.
  auto now = platform::place_of(folder);
  if (!now) {
    log::warn(kManagerTarget, "{}", now.error());
    return {};
  }
  const fs::path key = folder.lexically_normal();
  auto store = db.lock();
  auto remembered = store->folder_mount(key);
  if (!remembered) {
    log::error(kManagerTarget, "Failed to read the drive of {}: {}", shown(folder), remembered.error());
    return {};
  }
  if (*remembered && platform::place_is_gone(*now, **remembered)) {
    log::warn(kManagerTarget, "{} was on the drive mounted at {} ({}), which is not there now", shown(folder),
              shown((*remembered)->mount_point), text::debug_quote((*remembered)->file_system));
    return not_available(what, folder);
  }
  // First found, or now on a drive mounted inside the one remembered (it was out when the folder
  // was noted): from here on the folder needs this one. A folder noted before identities were
  // keeps its record as it is, so the mount point alone goes on deciding for it.
  if (!*remembered || (*remembered)->mount_point != now->mount_point)
    if (auto kept = store->remember_folder_mount(key, *now); !kept)
      log::error(kManagerTarget, "Failed to store the drive of {}: {}", shown(folder), kept.error());
  return {};
}

void note_chosen_folder(Locked<Database>& db, const fs::path& folder, bool chosen_anew) {
  if (folder.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  auto now = platform::place_of(folder);
  if (!now) return;
  const fs::path key = folder.lexically_normal();
  auto store = db.lock();
  if (!chosen_anew) {
    auto remembered = store->folder_mount(key);
    if (!remembered || *remembered) return;
  }
  if (auto kept = store->remember_folder_mount(key, *now); !kept)
    log::error(kManagerTarget, "Failed to store the drive of {}: {}", shown(folder), kept.error());
}

}  // namespace quillfern
