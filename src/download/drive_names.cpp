#include "download/drive_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/uuid.h"

namespace quillfern {
namespace {

constexpr std::string_view kRefused = ":?*\"<>|";
constexpr long kFuseMagic = 0x65735546;
constexpr std::uint64_t kFatLargest = 4294967295ull;  // 4 GiB - 1: FAT keeps a file's size in 32 bits

// The file system type of the mount whose device is `dev`, from /proc/self/mountinfo ("vfat",
// "fuse.fusefat", "fuseblk", ...); the last mount of the device counts, as it covers the others.
std::string mount_type(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, found;
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno;
    fields >> id >> parent >> devno;
    if (devno != want) continue;
    const auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream rest(line.substr(sep + 3));
    rest >> found;
  }
  return found;
}

bool fat_type(const std::string& type) {
  return type == "vfat" || type == "msdos" || type == "fat" || type == "fuse.fusefat" || type == "fuse.fatfs";
}

}  // namespace

bool has_drive_unsafe_part(std::string_view name) {
  return name.find_first_of(kRefused) != std::string_view::npos || ends_in_dot_or_space(name);
}

bool ends_in_dot_or_space(std::string_view name) { return !name.empty() && (name.back() == '.' || name.back() == ' '); }

std::string drive_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (kRefused.find(c) != std::string_view::npos) c = '_';
  while (ends_in_dot_or_space(out)) out.pop_back();
  return out;
}

bool name_refused(int error) { return error == ENOENT || error == EPERM || error == EINVAL || error == EILSEQ; }

bool refuses_windows_names(const std::filesystem::path& folder) {
  const auto probe = folder / (".quillfern-name-probe-" + new_uuid_v4() + "?");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return name_refused(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

std::optional<std::uint64_t> largest_file(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  if (fat_type(mount_type(st.st_dev))) return kFatLargest;
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) == kFuseMagic) return std::nullopt;
  const long bits = ::pathconf(folder.c_str(), _PC_FILESIZEBITS);
  if (bits <= 0 || bits >= 64) return std::nullopt;
  return (std::uint64_t{1} << (bits - 1)) - 1;
}

}  // namespace quillfern
