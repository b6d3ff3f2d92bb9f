/*
 * Finds out what the file system under a folder can hold, mostly by asking it. Name rules come
 * from creating a throwaway file and reading errno, free room from statvfs, and the largest file
 * from the mount's type. The cleaning of names is pure string work and touches no drive.
 */
#include "download/drive_names.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/uuid.h"
#include "platform/mounts.h"

namespace quillfern {
namespace {

constexpr std::string_view kRefused = ":?*\"<>|";
constexpr std::uint64_t kFatLargest = 4294967295ull;  // 4 GiB - 1: FAT keeps a file's size in 32 bits

}  // namespace

bool has_drive_unsafe_part(std::string_view name) {
  return name.find_first_of(kRefused) != std::string_view::npos || ends_in_dot_or_space(name);
}

bool ends_in_dot_or_space(std::string_view name) { return !name.empty() && (name.back() == '.' || name.back() == ' '); }

// Replacing comes before trimming: "What?. ." becomes "What_", while "..." becomes empty.
std::string drive_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (kRefused.find(c) != std::string_view::npos) c = '_';
  while (ends_in_dot_or_space(out)) out.pop_back();
  return out;
}

bool name_refused(int error) { return error == ENOENT || error == EPERM || error == EINVAL || error == EILSEQ; }

bool refuses_windows_names(const std::filesystem::path& folder) {
  // The fresh UUID and O_EXCL mean the open succeeds only on a file made here, so the unlink
  // cannot remove anyone else's.
  const auto probe = folder / (".quillfern-name-probe-" + new_uuid_v4() + "?");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A full disk (ENOSPC) or missing permission (EACCES) says nothing about the name and gives
  // false.
  if (fd < 0) return name_refused(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

bool takes_plain_names(const std::filesystem::path& folder) {
  const auto probe = folder / (".quillfern-name-probe-" + new_uuid_v4());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::optional<Room> room_on(const std::filesystem::path& folder) {
  struct statvfs st {};
  // A zero f_frsize must not get through, since Room::taken_by divides by it.
  if (::statvfs(folder.c_str(), &st) != 0 || st.f_blocks == 0 || st.f_frsize == 0) return std::nullopt;
  // f_bavail counts units of f_frsize, not f_bsize.
  return Room{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, st.f_frsize};
}

std::optional<std::uint64_t> largest_file_on(std::string_view type) {
  if (type == "vfat" || type == "msdos" || type == "umsdos" || type == "fuse.fusefat") return kFatLargest;
  return std::nullopt;
}

std::optional<std::uint64_t> largest_file(const std::filesystem::path& folder) {
  auto mount = platform::mount_of(folder);
  if (!mount) return std::nullopt;
  return largest_file_on(mount->type);
}

}  // namespace quillfern
