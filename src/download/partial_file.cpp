#include "download/partial_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/place_file.h"
#include "base/text.h"
#include "platform/paths.h"


namespace quillfern {
namespace {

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

// Adds the first `length` bytes read from `fd` to the hash, telling `hooks` as it goes: Own when
// all were read, NotOwn when the file cannot be read that far, Stopped when asked to stop.
Proof hash_prefix(int fd, std::uint64_t length, ContentHash& hasher, const CheckHooks& hooks) {
  constexpr std::size_t kChunk = 1 << 20;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (std::uint64_t at = 0; at < length;) {
    if (hooks.stop && hooks.stop()) return Proof::Stopped;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - at));
    const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Proof::NotOwn;
    hasher.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
    if (hooks.progress) hooks.progress(at, length);
  }
  return Proof::Own;
}

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> born;
  std::optional<std::uint64_t> generation;
};

std::optional<Identity> identity_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  Identity id;
  id.device = static_cast<std::uint64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
  id.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) id.born = std::make_pair(sx.stx_btime.tv_sec, std::int64_t{sx.stx_btime.tv_nsec});
  // A birth time is as fine as the kernel's clock tick: a file removed and made again within one
  // can have the same one, and the same inode number; its generation, drawn anew, tells them.
  unsigned int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = generation;
  return id;
}

enum class Same { Yes, No, Unknown };

// Whether the file open at `fd` is the one whose identity the record noted: told by its birth
// time and inode generation, where the file system keeps them (the inode number of a file removed
// is often given to the next one made, never with the same generation). Unknown without them:
// device and inode numbers alone tell nothing, not even within one mount (a FUSE driver numbers a
// file anew once the kernel has forgotten it, a second after it was last used; NTFS's driver gives
// a removed file's number to the next one made).
Same same_identity(int fd, const PartRecord& record) {
  const auto now = identity_of(fd);
  if (!now) return Same::Unknown;
  const bool born = record.born_sec && record.born_nsec && now->born;
  const bool generation = record.generation && now->generation;
  if (!born && !generation) return Same::Unknown;
  const bool same = now->inode == record.inode &&
                    (!born || (now->born->first == *record.born_sec && now->born->second == *record.born_nsec)) &&
                    (!generation || *now->generation == *record.generation);
  return same ? Same::Yes : Same::No;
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

bool refresh_record(PartRecord& record, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  note_identity(record, fd);
  record.device = static_cast<std::uint64_t>(st.st_dev);
  record.inode = static_cast<std::uint64_t>(st.st_ino);
  record.size = static_cast<std::uint64_t>(st.st_size);
  record.changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  record.changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return true;
}

void note_identity(PartRecord& record, int fd) {
  const auto id = identity_of(fd);
  if (!id) return;
  record.device = id->device;
  record.inode = id->inode;
  record.born_sec.reset();
  record.born_nsec.reset();
  if (id->born) {
    record.born_sec = id->born->first;
    record.born_nsec = id->born->second;
  }
  record.generation = id->generation;
}

std::string download_owner(std::string_view download_id) {
  return files::placement_owner(platform::app_data_dir(), "download", download_id);
}

bool same_file(const struct stat& st, const PartRecord& record) {
  return static_cast<std::uint64_t>(st.st_dev) == record.device && static_cast<std::uint64_t>(st.st_ino) == record.inode;
}

bool unchanged(const struct stat& st, const PartRecord& record) {
  return same_file(st, record) && static_cast<std::uint64_t>(st.st_size) == record.size &&
         static_cast<std::int64_t>(st.st_ctim.tv_sec) == record.changed_sec &&
         static_cast<std::int64_t>(st.st_ctim.tv_nsec) == record.changed_nsec;
}

PartRecord claim_record() {
  PartRecord record;
  record.hash = ContentHash{}.hex();
  return record;
}

std::uint64_t kept_count(const std::filesystem::path& destination, const PartRecord& record) {
  struct stat st {};
  const auto part = part_path(destination);
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < record.size)
    return 0;
  return record.size;
}

Proof prove_own(int fd, const struct stat& st, const PartRecord& record, const std::filesystem::path& destination,
                std::string_view placer, ContentHash& hasher, const CheckHooks& hooks) {
  // Who made the file comes first: bytes alike prove nothing of a file another writer made (a
  // second profile downloading the same clip into the same folder writes the same bytes).
  const Same same = same_identity(fd, record);
  if (same == Same::No) return Proof::NotOwn;
  if (files::claim_holder(destination, placer) == files::ClaimHolder::Other) return Proof::NotOwn;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of its own that lost bytes (a drive's power cut, a repair tool) is still its own, and
  // only its identity can tell: no hash of the recorded bytes can be taken of it.
  if (size < record.size) return same == Same::Yes ? Proof::Short : Proof::NotOwn;
  if (record.ended.value_or(false) && size > record.size) return Proof::NotOwn;
  if (!record.hash && !unchanged(st, record)) return Proof::NotOwn;
  if (record.size == 0) {
    if (!record.hash) return Proof::Own;  // a record of before hashes, unchanged since
    return same == Same::Yes ? Proof::Own : Proof::NotOwn;
  }
  // A write-only descriptor (a run's) is read through one of its own on the same file: FAT's FUSE
  // driver refuses writes on a descriptor that was also read.
  Fd reader(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reader.open()) return Proof::NotOwn;
  if (hooks.progress) hooks.progress(0, record.size);
  const Proof read = hash_prefix(reader.get(), record.size, hasher, hooks);
  if (read != Proof::Own) return read;
  return !record.hash || hasher.hex() == *record.hash ? Proof::Own : Proof::NotOwn;
}

Proof prove_part(const std::filesystem::path& destination, const PartRecord& record, std::string_view download_id,
                 const CheckHooks& hooks) {
  const auto part = part_path(destination);
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Proof::NotOwn : Proof::Unreachable;
  if (!S_ISREG(st.st_mode)) return Proof::NotOwn;
  Fd file(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.open()) return errno == ENOENT || errno == ELOOP ? Proof::NotOwn : Proof::Unreachable;
  if (::fstat(file.get(), &st) != 0) return Proof::Unreachable;
  if (!S_ISREG(st.st_mode)) return Proof::NotOwn;
  ContentHash hasher;
  return prove_own(file.get(), st, record, destination, download_owner(download_id), hasher, hooks);
}

bool records_whole_file(const PartRecord& record) {
  return record.hash && record.size > 0 && record.total == record.size;
}

Proof holds_recorded_bytes(const std::filesystem::path& path, const PartRecord& record, const CheckHooks& hooks) {
  if (!record.hash || record.size == 0) return Proof::NotOwn;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!file.open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != record.size || same_identity(file.get(), record) == Same::No)
    return Proof::NotOwn;
  // The move onto the name took the file's identity with it; no claim is held once it is placed.
  ContentHash hasher;
  if (hooks.progress) hooks.progress(0, record.size);
  const Proof read = hash_prefix(file.get(), record.size, hasher, hooks);
  if (read != Proof::Own) return read;
  return hasher.hex() == *record.hash ? Proof::Own : Proof::NotOwn;
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  std::string base = name.empty() || !text::is_valid_utf8(name) ? "download" : name;
  if (base.size() + kPartSuffix.size() > kNameMax) {
    std::string mark = hash_hex(base);
    mark.insert(mark.begin(), '~');
    std::size_t cut = kNameMax - kPartSuffix.size() - mark.size();
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    base = base.substr(0, cut) + mark;
  }
  return destination.parent_path() / (base + std::string(kPartSuffix));
}

Result<bool> remove_part_file(const std::filesystem::path& destination, const std::string& owner,
                              const std::optional<PartRecord>& record, bool opened_here) {
  if (!record) return false;
  const auto part = part_path(destination);
  PartClaim claim(part, owner);
  if (!claim.held()) return false;
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!opened_here || !same_file(st, *record)) {
    const Proof proof = prove_part(destination, *record, owner);
    if (proof != Proof::Own && proof != Proof::Short) return false;
  }
  if (::unlink(part.c_str()) != 0) return fail(system_text(errno));
  return true;
}

}  // namespace quillfern
