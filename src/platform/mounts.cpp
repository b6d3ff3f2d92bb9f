#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "base/text.h"

namespace quillfern::platform {
namespace {

namespace fs = std::filesystem;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, tab, line feed and backslash in a field as "\" and three octal digits.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<MountLine> read_mountinfo() {
  std::vector<MountLine> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (auto m = parse_mountinfo_line(line)) mounts.push_back(std::move(*m));
  return mounts;
}

// Whether `inner` is `outer` or lies inside it, compared by whole path components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const fs::path& part : outer) {
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

// "/media/card/" and "/media/card" are one mount point.
fs::path without_trailing_slash(const fs::path& p) {
  return p.has_filename() ? p.lexically_normal() : p.parent_path().lexically_normal();
}

}  // namespace

std::optional<MountLine> parse_mountinfo_line(std::string_view line) {
  // "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields...] - <type> <source> <super options>"
  const std::vector<std::string_view> f = fields_of(line);
  if (f.size() < 9) return std::nullopt;
  MountLine out;
  const auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), out.id);
  if (ec != std::errc() || end != f[0].data() + f[0].size()) return std::nullopt;
  std::size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 2 >= f.size()) return std::nullopt;
  out.mount.mount_point = unescape(f[4]);
  out.mount.type = unescape(f[dash + 1]);
  out.mount.source = unescape(f[dash + 2]);
  return out;
}

Result<Mount> mount_of(const fs::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0)
    return fail("Cannot find the drive of " + shown(path) + ": " + system_text(errno));
  // Kernels before 5.8 give no mount id; a mount point guessed from the path's spelling could
  // name a mount that a later one hides.
  if (!(sx.stx_mask & STATX_MNT_ID))
    return fail("Cannot find the drive of " + shown(path) + ": the system does not say which mount holds it");
  for (const MountLine& m : read_mountinfo())
    if (static_cast<std::uint64_t>(m.id) == sx.stx_mnt_id) return m.mount;
  // Inside a changed root (a chroot, a build box) whose top folder is no mount point of its own,
  // the file system holding that folder is mounted outside the root, and mountinfo lists only
  // mounts the process can reach: a path on it is on the mount of "/" as seen here, of a type
  // nobody names.
  struct statx root {};
  if (::statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) == 0 && (root.stx_mask & STATX_MNT_ID) &&
      root.stx_mnt_id == sx.stx_mnt_id)
    return Mount{"/", "", ""};
  return fail("Cannot find the drive of " + shown(path) + ": no mount holds it");
}

bool mount_is_gone(const fs::path& now, const fs::path& remembered) {
  const fs::path a = without_trailing_slash(now), b = without_trailing_slash(remembered);
  return a != b && within(b, a);
}

bool place_is_gone(const Place& now, const Place& remembered) {
  if (mount_is_gone(now.mount_point, remembered.mount_point)) return true;
  if (remembered.file_system.empty()) return false;
  // At the same point, the identity decides. One that cannot be told now where it could be then
  // counts as another file system: the same card is read the same way each time, so the likely
  // cause is a drive of another kind at that folder, and nothing may be written onto it.
  return without_trailing_slash(now.mount_point) == without_trailing_slash(remembered.mount_point) &&
         now.file_system != remembered.file_system;
}

}  // namespace quillfern::platform
