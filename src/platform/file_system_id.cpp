#include "platform/file_system_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string_view>

#include <fmt/core.h>

#include "base/file_io.h"

namespace quillfern::platform {
namespace {

namespace fs = std::filesystem;

// The boot sector of the FAT family, exFAT and NTFS is the first; xfs's superblock begins the
// device, ext2/3/4's lies at 1024.
constexpr std::size_t kHeadBytes = 4096;
using Head = std::array<unsigned char, kHeadBytes>;

std::uint32_t le32(const Head& h, std::size_t at) {
  return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
         static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}

bool holds(const Head& h, std::size_t at, std::string_view text) {
  return std::string_view(reinterpret_cast<const char*>(h.data()) + at, text.size()) == text;
}

bool zeros(const Head& h, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i)
    if (h[i] != 0) return false;
  return true;
}

// A FAT or exFAT serial as blkid writes it: "439D-6BDB".
std::string serial32(const Head& h, std::size_t at) {
  if (zeros(h, at, 4)) return {};
  const std::uint32_t v = le32(h, at);
  return fmt::format("{:04X}-{:04X}", v >> 16, v & 0xffff);
}

// A UUID in its usual lowercase form, byte by byte as stored.
std::string uuid_at(const Head& h, std::size_t at) {
  if (zeros(h, at, 16)) return {};
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", h[at + i]);
  }
  return out;
}

std::string volume_id_in(const Head& h) {
  const bool boot_sector = h[510] == 0x55 && h[511] == 0xAA;
  if (boot_sector && holds(h, 3, "EXFAT   ")) return serial32(h, 100);
  if (boot_sector && holds(h, 3, "NTFS    ")) {
    if (zeros(h, 72, 8)) return {};
    return fmt::format("{:08X}{:08X}", le32(h, 76), le32(h, 72));
  }
  // FAT32's extended boot record follows its larger parameter block; FAT12/16's comes sooner.
  // Its signature byte (0x29, or 0x28 from older formatters) says the serial is there.
  if (boot_sector && holds(h, 82, "FAT32   ") && (h[66] == 0x29 || h[66] == 0x28)) return serial32(h, 67);
  if (boot_sector && holds(h, 54, "FAT") && (h[38] == 0x29 || h[38] == 0x28)) return serial32(h, 39);
  if (holds(h, 0, "XFSB")) return uuid_at(h, 32);
  if (h[1024 + 56] == 0x53 && h[1024 + 57] == 0xEF) return uuid_at(h, 1024 + 104);
  return {};
}

// The block device a mount's source names, as its node and number. FUSE drivers of block devices
// and the kernel's own file systems name the device they serve.
struct Device {
  fs::path node;
  dev_t number = 0;
};

bool device_of(const Mount& mount, Device& out) {
  if (mount.source.empty() || mount.source.front() != '/') return false;
  struct stat st {};
  if (::stat(mount.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  out = {mount.source, st.st_rdev};
  return true;
}

// What the desktop's device database recorded of the device when it appeared (and again when its
// medium changed): readable by every user, where the device itself is not.
std::string recorded_volume_id(dev_t number) {
  std::ifstream in(fmt::format("/run/udev/data/b{}:{}", major(number), minor(number)));
  constexpr std::string_view kKey = "E:ID_FS_UUID=";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(kKey) && line.size() > kKey.size()) return line.substr(kKey.size());
  return {};
}

// The kernel's id of the file system, unless it is none (0) or only the device number encoded
// the way the kernel does it (major in bits 8-19, minor's low byte in 0-7, its rest from bit 20).
std::string kernel_id(const fs::path& path) {
  struct statfs sf {};
  struct stat st {};
  if (::statfs(path.c_str(), &sf) != 0 || ::stat(path.c_str(), &st) != 0) return {};
  const auto lo = static_cast<std::uint32_t>(sf.f_fsid.__val[0]);
  const auto hi = static_cast<std::uint32_t>(sf.f_fsid.__val[1]);
  if (lo == 0 && hi == 0) return {};
  const unsigned maj = major(st.st_dev), min = minor(st.st_dev);
  const std::uint32_t encoded = (min & 0xffu) | (maj << 8) | ((min & ~0xffu) << 12);
  if (hi == 0 && (lo == encoded || lo == static_cast<std::uint32_t>(st.st_dev))) return {};
  return fmt::format("fsid:{:08x}{:08x}", hi, lo);
}

}  // namespace

std::string volume_id_of(const fs::path& device) {
  Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return {};
  Head head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < head.size()) return {};
  const std::string id = volume_id_in(head);
  return id.empty() ? id : "uuid:" + id;
}

Result<Place> place_of(const fs::path& path) {
  auto mount = mount_of(path);
  if (!mount) return std::move(mount).take_error();
  return Place{mount->mount_point, file_system_id(*mount, path)};
}

std::string file_system_id(const Mount& mount, const fs::path& path) {
  Device device;
  if (device_of(mount, device)) {
    if (std::string read = volume_id_of(device.node); !read.empty()) return read;
    if (std::string recorded = recorded_volume_id(device.number); !recorded.empty()) return "uuid:" + recorded;
  }
  return kernel_id(path);
}

}  // namespace quillfern::platform
