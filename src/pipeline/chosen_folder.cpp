#include "pipeline/chosen_folder.h"

#include <fmt/core.h>

#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "pipeline/job_events.h"
#include "platform/mounts.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;


Err not_available(std::string_view what, const fs::path& folder) {
  return fail(fmt::format("{} {} is not available (the drive may not be connected)", what, shown(folder)));
}

}  // namespace

Status check_chosen_folder(Locked<Database>& db, const fs::path& folder, std::string_view what) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return not_available(what, folder);
  if (!fs::is_directory(st)) return fail(fmt::format("{} {} is not a folder", what, shown(folder)));
  auto now = platform::mount_of(folder);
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
  if (*remembered && platform::mount_is_gone(now->mount_point, **remembered)) {
    log::warn(kManagerTarget, "{} was on the drive mounted at {}, which is not there now", shown(folder),
              shown(**remembered));
    return not_available(what, folder);
  }
  // First found, or now on a drive mounted inside the one remembered (it was out when the folder
  // was noted): from here on the folder needs this one.
  if (!*remembered || **remembered != now->mount_point)
    if (auto kept = store->remember_folder_mount(key, now->mount_point); !kept)
      log::error(kManagerTarget, "Failed to store the drive of {}: {}", shown(folder), kept.error());
  return {};
}

void note_chosen_folder(Locked<Database>& db, const fs::path& folder, bool chosen_anew) {
  if (folder.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  auto now = platform::mount_of(folder);
  if (!now) return;
  const fs::path key = folder.lexically_normal();
  auto store = db.lock();
  if (!chosen_anew) {
    auto remembered = store->folder_mount(key);
    if (!remembered || *remembered) return;
  }
  if (auto kept = store->remember_folder_mount(key, now->mount_point); !kept)
    log::error(kManagerTarget, "Failed to store the drive of {}: {}", shown(folder), kept.error());
}

}  // namespace quillfern
