/*
 * Turns a given name into a path directly inside the chosen folder, moves on to other names when
 * that one cannot be used, and checks the folder itself. Naming carries the state between
 * attempts: next() only advances the number and proposes a path, leaving destination to the
 * caller, while make_drive_safe() replaces both paths and restarts the count. Nothing here creates
 * or reserves a file, so a returned name may still be taken.
 */
#include "download/naming.h"

#include <sys/stat.h>

#include "base/log.h"
#include "base/numbered_name.h"
#include "base/text.h"
#include "download/drive_names.h"
#include "platform/file_system_id.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";

}  // namespace

std::optional<std::filesystem::path> confined_destination(const std::filesystem::path& folder, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::string saved(last);
  // Stops at the first character that is not a dot: "..a.txt" becomes "__a.txt", and "..." becomes
  // "___".
  for (std::size_t i = 0; i < saved.size() && saved[i] == '.'; ++i) saved[i] = '_';
  std::filesystem::path destination = folder / std::filesystem::path(saved);
  // The empty last component gives both paths a trailing slash, so "/d" and "/d/" compare equal;
  // links are not resolved.
  const auto inside = [](const std::filesystem::path& p) { return (p / "").lexically_normal(); };
  if (inside(destination.parent_path()) != inside(folder)) return std::nullopt;
  return destination;
}

std::optional<std::filesystem::path> Naming::next() {
  // Raised before use, so the first call after a start at 1 tries number 2.
  while (++number <= files::kMaxNumberedNames) {
    auto candidate = files::numbered_name(wanted, number);
    if (candidate != destination) return candidate;
  }
  return std::nullopt;
}

bool Naming::make_drive_safe() {
  const std::string safe = drive_safe_name(wanted.filename().string());
  // On false all three fields stay as they were.
  if (safe.empty() || safe == wanted.filename().string()) return false;
  wanted = wanted.parent_path() / safe;
  destination = wanted;
  number = 1;
  return true;
}

std::string folder_missing(const std::filesystem::path& folder) {
  return "Destination folder is not available: " + folder.string() + " (the drive may not be connected)";
}

Status folder_available(const std::filesystem::path& folder, const std::optional<platform::Place>& queued_place) {
  struct stat st {};
  // stat follows links, so a link to a folder passes; any error counts as missing.
  if (::stat(folder.c_str(), &st) != 0) return fail(folder_missing(folder));
  if (!S_ISDIR(st.st_mode)) return fail("Destination is not a folder: " + folder.string());
  if (queued_place) {
    // A mount that cannot be told now (no mount ids on this kernel) is no sign of a drive that
    // is out: the folder is taken as it is.
    auto now = platform::place_of(folder);
    if (now && platform::place_is_gone(*now, *queued_place)) {
      log::warn(kTarget, "{} was on the drive mounted at {} ({}), which is not there now", folder.string(),
                queued_place->mount_point.string(), text::debug_quote(queued_place->file_system));
      return fail(folder_missing(folder));
    }
  }
  return {};
}

}  // namespace quillfern
