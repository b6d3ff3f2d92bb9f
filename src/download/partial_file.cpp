#include "download/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";

// Partial files being written by downloads of this process, each with the id of the download
// writing it. Two jobs may name the same destination; only one of them may write its partial
// file at a time, and no other may remove it meanwhile.
class PartFiles {
 public:
  bool claim(const std::string& key, const std::string& owner) {
    std::lock_guard lock(mutex_);
    return held_.emplace(key, owner).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
  }
  std::optional<std::string> holder(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> held_;
};

PartFiles& part_files() {
  static PartFiles files;
  return files;
}

std::string claim_key(const std::filesystem::path& part) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(part, ec);
  return (ec ? part : absolute).lexically_normal().string();
}

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kPartSuffix = ".part";

std::string hash_hex(std::string_view s) {
  std::uint32_t h = 2166136261u;  // FNV-1a: the same on every run, so a resume finds the file
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

// Adds the open file's first `length` bytes to the hash; false when they cannot all be read.
// The file is read through a descriptor of its own opened on the same file (the write descriptor
// stays write-only: FAT's FUSE driver refuses writes on a descriptor that was also read).
bool hash_prefix(int write_fd, std::uint64_t length, ContentHash& hasher) {
  Fd reader(::open(("/proc/self/fd/" + std::to_string(write_fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reader.open()) return false;
  const int fd = reader.get();
  constexpr std::size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (std::uint64_t at = 0; at < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
    const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

PartClaim::PartClaim(const std::filesystem::path& part, const std::string& owner) : key_(claim_key(part)) {
  held_ = part_files().claim(key_, owner);
}

PartClaim::~PartClaim() {
  if (held_) part_files().release(key_);
}

std::string not_regular(const std::filesystem::path& part) {
  return "Failed to open file: " + part.string() + " is not a regular file";
}

Result<int> open_part(const std::filesystem::path& part, bool create) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  const int fd = ::open(part.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err != ENOENT && ::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return fail(not_regular(part));
    return fail("Failed to open file: " + system_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(not_regular(part));
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void refresh_record(PartRecord& record, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  record.device = static_cast<std::uint64_t>(st.st_dev);
  record.inode = static_cast<std::uint64_t>(st.st_ino);
  record.size = static_cast<std::uint64_t>(st.st_size);
  record.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  record.changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

bool same_file(const struct stat& st, const PartRecord& record) {
  return static_cast<std::uint64_t>(st.st_dev) == record.device && static_cast<std::uint64_t>(st.st_ino) == record.inode;
}

bool unchanged(const struct stat& st, const PartRecord& record) {
  return same_file(st, record) && static_cast<std::uint64_t>(st.st_size) == record.size &&
         static_cast<std::int64_t>(st.st_ctim.tv_sec) == record.changed_sec &&
         static_cast<std::int64_t>(st.st_ctim.tv_nsec) == record.changed_nsec;
}

bool proven_own(int fd, const struct stat& st, const PartRecord& record, ContentHash& hasher) {
  if (static_cast<std::uint64_t>(st.st_size) < record.size) return false;
  if (!record.hash) return unchanged(st, record) && hash_prefix(fd, record.size, hasher);
  return hash_prefix(fd, record.size, hasher) && hasher.hex() == *record.hash;
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  std::string base = name.empty() || !text::is_valid_utf8(name) ? "download" : name;
  if (base.size() + kPartSuffix.size() > kNameMax) {
    const std::string mark = "~" + hash_hex(base);
    std::size_t cut = kNameMax - kPartSuffix.size() - mark.size();
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    base = base.substr(0, cut) + mark;
  }
  return destination.parent_path() / (base + std::string(kPartSuffix));
}

Status remove_part_file(const std::filesystem::path& destination, std::string_view owner,
                        const std::optional<PartRecord>& record) {
  const auto part = part_path(destination);
  const auto holder = part_files().holder(claim_key(part));
  if (holder && *holder != owner) return {};
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !record || !S_ISREG(st.st_mode)) return {};
  // The owner's own run may be writing it still, and a record that counts no bytes has no
  // content to prove: only the file's identity tells then.
  if (holder || record->size == 0) {
    if (!same_file(st, *record)) return {};
  } else if (!unchanged(st, *record)) {
    // A drive put back since gives the file another device and inode: its content tells.
    if (!record->hash || static_cast<std::uint64_t>(st.st_size) != record->size) return {};
    auto fd = open_part(part, false);
    if (!fd) return {};
    Fd file(*fd);
    ContentHash hasher;
    if (::fstat(file.get(), &st) != 0 || !proven_own(file.get(), st, *record, hasher)) return {};
  }
  if (::unlink(part.c_str()) != 0) return fail(system_text(errno));
  return {};
}

std::optional<PartRecord> own_part_file(const std::filesystem::path& destination, const PartRecord& record) {
  struct stat st {};
  const auto part = part_path(destination);
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto fd = open_part(part, false);
  if (!fd) return std::nullopt;
  Fd file(*fd);
  ContentHash hasher;
  if (::fstat(file.get(), &st) != 0 || !proven_own(file.get(), st, record, hasher)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > record.size) {
    if (::ftruncate(file.get(), static_cast<off_t>(record.size)) != 0) return std::nullopt;
    log::info(kTarget, "Partial file {} cut from {} to its stored {} bytes", part.string(), st.st_size, record.size);
  }
  PartRecord now = record;
  refresh_record(now, file.get());
  now.hash = hasher.hex();
  return now;
}

bool records_whole_file(const PartRecord& record) {
  return record.hash && record.size > 0 && record.total == record.size;
}

bool holds_recorded_bytes(const std::filesystem::path& path, const PartRecord& record) {
  if (!record.hash) return false;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file.open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != record.size)
    return false;
  ContentHash hasher;
  return hash_prefix(file.get(), record.size, hasher) && hasher.hex() == *record.hash;
}

PartRecord adopt_part_file_from_zero(const std::filesystem::path& destination, const PartRecord& record) {
  PartRecord now = record;
  now.size = 0;
  now.hash = ContentHash{}.hex();
  struct stat st {};
  const auto part = part_path(destination);
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    now.device = static_cast<std::uint64_t>(st.st_dev);
    now.inode = static_cast<std::uint64_t>(st.st_ino);
    now.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
    now.changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  }
  return now;
}

}  // namespace quillfern
