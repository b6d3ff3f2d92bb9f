#include "download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <map>
#include <system_error>

#include "api/api_client.h"
#include "download/drive_names.h"
#include "base/content_hash.h"
#include "base/log.h"
#include "base/text.h"
#include "http/status.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";
constexpr int kMaxRedirects = 10;

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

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

class PartClaim {
 public:
  PartClaim(const std::filesystem::path& part, const std::string& owner) : key_(claim_key(part)) {
    held_ = part_files().claim(key_, owner);
  }
  ~PartClaim() {
    if (held_) part_files().release(key_);
  }
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// The descriptor of the partial file, closed on every way out.
class File {
 public:
  File() = default;
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // 0, or the errno of a failed close.
  int close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;  // the size after "/", none for "*"
};

// "bytes 100-199/200" or "bytes 100-199/*".
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = parse_decimal(v.substr(0, dash));
  auto last = parse_decimal(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange out{*first, *last, std::nullopt};
  const auto size = v.substr(slash + 1);
  if (size != "*") {
    auto complete = parse_decimal(size);
    if (!complete) return std::nullopt;
    out.complete = complete;
  }
  return out;
}

bool printable(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// A header of the answer that can be kept and sent back: none when absent or holding bytes a
// header may not carry.
std::optional<std::string> kept_header(const http::Response& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !printable(*v)) return std::nullopt;
  return std::string(*v);
}

// The answer's validator for a later If-Range: a strong ETag, else Last-Modified; none when it
// has neither.
std::string validator_of(const http::Response& head) {
  if (auto etag = kept_header(head, "etag"); etag && etag->starts_with('"')) return *etag;
  if (auto date = kept_header(head, "last-modified")) return *date;
  return {};
}

// The rest of the file is of the version the kept bytes came from only when the answer carries
// a validator that equals the recorded one and none that differs from (or is missing in) the
// record: a weak ETag or a date is compared as well as a strong ETag.
bool same_version(const http::Response& head, const PartRecord& record) {
  bool matched = false;
  const auto check = [&](std::string_view name, const std::optional<std::string>& recorded) {
    const auto now = head.header(name);
    if (!now) return true;
    if (!recorded || *now != *recorded) return false;
    matched = true;
    return true;
  };
  const bool etag_ok = check("etag", record.etag);
  const bool date_ok = check("last-modified", record.last_modified);
  return etag_ok && date_ok && matched;
}

bool has_validator(const PartRecord& record) { return record.etag || record.last_modified; }

// One step sync of the partial file's data, through the options' hook when set.
int sync_data(const DownloaderOptions& options, int fd) {
  return files::sync_descriptor(fd, files::SyncDepth::Data, options.sync);
}

std::string not_regular(const std::filesystem::path& part) {
  return "Failed to open file: " + part.string() + " is not a regular file";
}

// Opens the partial file without blocking (a FIFO or a device at the name must never hold the
// task) and never through a link; anything but a regular file is refused.
Result<int> open_part(const std::filesystem::path& part, bool create) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
  const int fd = ::open(part.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err != ENOENT && ::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return fail(not_regular(part));
    return fail("Failed to open file: " + os_error(err));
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

// The record's file facts from the open descriptor; validator and total are kept.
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

// The file is the one the record describes and nothing changed it since the record was taken.
bool unchanged(const struct stat& st, const PartRecord& record) {
  return same_file(st, record) && static_cast<std::uint64_t>(st.st_size) == record.size &&
         static_cast<std::int64_t>(st.st_ctim.tv_sec) == record.changed_sec &&
         static_cast<std::int64_t>(st.st_ctim.tv_nsec) == record.changed_nsec;
}

// The step syncs of a partial file, one at a time on a task of their own, so that the body
// never waits for the disk: each makes the first n bytes durable and then hands the record, with
// that length, to the download's store. The descriptor and the hand-over stay valid until
// wait() returns (the destructor waits too).
class StepSyncer {
 public:
  StepSyncer(const DownloaderOptions& options, int fd, const std::function<void(const PartRecord&)>& on_synced,
             std::uint64_t durable)
      : options_(options), fd_(fd), on_synced_(on_synced), state_(std::make_shared<State>()) {
    state_->durable = durable;
  }
  ~StepSyncer() { (void)wait(); }
  StepSyncer(const StepSyncer&) = delete;
  StepSyncer& operator=(const StepSyncer&) = delete;

  // Starts a sync of the first n bytes, unless one is under way (false then).
  bool start(std::uint64_t n, PartRecord record) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->busy) return false;
      state_->busy = true;
    }
    spawn([state = state_, options = &options_, fd = fd_, on_synced = &on_synced_, n, record]() mutable {
      const int err = sync_data(*options, fd);
      if (err == 0) {
        refresh_record(record, fd);
        record.size = n;
        // A store that throws loses this record, never the download: the next one follows.
        try {
          if (*on_synced) (*on_synced)(record);
        } catch (...) {
          log::error(kTarget, "Failed to store the synced length of a partial file");
        }
      }
      std::lock_guard lock(state->mutex);
      if (err == 0) state->durable = n;
      else state->error = err;
      state->busy = false;
      state->cv.notify_all();
    });
    return true;
  }
  // Waits for the sync under way; the errno of the first that failed, 0 when none did.
  int wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return !state_->busy; });
    return state_->error;
  }
  int error() {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }
  // Only while no sync is under way.
  std::uint64_t durable() {
    std::lock_guard lock(state_->mutex);
    return state_->durable;
  }
  void restart_at(std::uint64_t durable) {
    std::lock_guard lock(state_->mutex);
    state_->durable = durable;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false;
    int error = 0;
    std::uint64_t durable = 0;
  };
  const DownloaderOptions& options_;
  int fd_;
  const std::function<void(const PartRecord&)>& on_synced_;
  std::shared_ptr<State> state_;
};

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

}  // namespace

Result<Downloader> Downloader::create(std::shared_ptr<ApiClient> api, DownloaderOptions options) {
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(300);
  client_options.max_redirects = kMaxRedirects;
  auto client = http::Client::create(client_options);
  if (!client) return fail("Failed to create HTTP client");
  return Downloader(std::move(client).value(), std::move(api), options);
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

namespace {

// Adds the open file's first `length` bytes to the hash; false when they cannot all be read.
// The file is read through a descriptor of its own opened on the same file (the write descriptor
// stays write-only: FAT's FUSE driver refuses writes on a descriptor that was also read).
bool hash_prefix(int write_fd, std::uint64_t length, ContentHash& hasher) {
  File reader;
  reader.reset(::open(("/proc/self/fd/" + std::to_string(write_fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!reader.open()) return false;
  const int fd = reader.fd();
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

// Whether the open file's first record.size bytes are the ones the record's hash names; a record
// kept before hashes were: the same device and inode and nothing changed since. The hash of those
// bytes goes on in `hasher`, to which the rest of the download is added.
bool proven_own(int fd, const struct stat& st, const PartRecord& record, ContentHash& hasher) {
  if (static_cast<std::uint64_t>(st.st_size) < record.size) return false;
  if (!record.hash) return unchanged(st, record) && hash_prefix(fd, record.size, hasher);
  return hash_prefix(fd, record.size, hasher) && hasher.hex() == *record.hash;
}

}  // namespace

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
    File file;
    file.reset(*fd);
    ContentHash hasher;
    if (::fstat(file.fd(), &st) != 0 || !proven_own(file.fd(), st, *record, hasher)) return {};
  }
  if (::unlink(part.c_str()) != 0) return fail(os_error(errno));
  return {};
}

std::optional<PartRecord> own_part_file(const std::filesystem::path& destination, const PartRecord& record) {
  struct stat st {};
  const auto part = part_path(destination);
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto fd = open_part(part, false);
  if (!fd) return std::nullopt;
  File file;
  file.reset(*fd);
  ContentHash hasher;
  if (::fstat(file.fd(), &st) != 0 || !proven_own(file.fd(), st, record, hasher)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > record.size) {
    if (::ftruncate(file.fd(), static_cast<off_t>(record.size)) != 0) return std::nullopt;
    log::info(kTarget, "Partial file {} cut from {} to its stored {} bytes", part.string(), st.st_size, record.size);
  }
  PartRecord now = record;
  refresh_record(now, file.fd());
  now.hash = hasher.hex();
  return now;
}

PartRecord restarted_part_file(const std::filesystem::path& destination, const PartRecord& record) {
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

std::optional<std::filesystem::path> confined_destination(const std::filesystem::path& folder, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::string saved(last);
  for (std::size_t i = 0; i < saved.size() && saved[i] == '.'; ++i) saved[i] = '_';
  std::filesystem::path destination = folder / std::filesystem::path(saved);
  const auto inside = [](const std::filesystem::path& p) { return (p / "").lexically_normal(); };
  if (inside(destination.parent_path()) != inside(folder)) return std::nullopt;
  return destination;
}

namespace {

// The name a run writes under, and how it moves on to the next free one.
struct Naming {
  std::filesystem::path destination;
  std::filesystem::path wanted;  // the numbers count from this name
  int number = 1;                // the number of the last name tried from `wanted`

  // The next numbered name after the ones tried; none when they are used up.
  std::optional<std::filesystem::path> next() {
    while (++number <= kMaxNumberedNames) {
      auto candidate = numbered_name(wanted, number);
      if (candidate != destination) return candidate;
    }
    return std::nullopt;
  }
  // The drive cannot hold the name: the numbers count from the name it can hold.
  bool make_drive_safe() {
    const std::string safe = drive_safe_name(wanted.filename().string());
    if (safe.empty() || safe == wanted.filename().string()) return false;
    wanted = wanted.parent_path() / safe;
    destination = wanted;
    number = 1;
    return true;
  }
};

std::string folder_missing(const std::filesystem::path& folder) {
  return "Destination folder is not available: " + folder.string() + " (the drive may not be connected)";
}

// The folder must be there as it is: a folder that is gone (a drive pulled, its mount folder
// removed) is never made again on whatever disk lies below it.
Status folder_available(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(folder_missing(folder));
  return {};
}

// A failure no retry mends: the partial file can never complete, so it goes.
bool hopeless_write(int error) { return error == EFBIG || error == EPERM; }

}  // namespace

// The run's partial file: the descriptor, the name and what is known of it.
struct Downloader::Part {
  File file;
  std::optional<PartClaim> claim;
  std::filesystem::path path;
  Naming naming;
  std::uint64_t offset = 0;
  PartRecord record;
  ContentHash hasher;  // of the bytes of the file so far
};

// Claims a new partial file beside the destination: created exclusively, so that a name the file
// system already holds, in whatever spelling it compares names, is never written into. Such a
// name (a twin's, another program's, a file of the user's at the destination) moves the run on to
// the next free name; a name the drive refuses to the one it can hold.
Status Downloader::claim_new_part(Part& part, PartState& state) const {
  const auto folder = part.naming.destination.parent_path();
  if (ends_in_dot_or_space(part.naming.wanted.filename().string()) && refuses_windows_names(folder))
    part.naming.make_drive_safe();
  for (bool initial = true;; initial = false) {
    const auto path = part_path(part.naming.destination);
    part.claim.emplace(path, state.owner);
    if (!part.claim->held()) {
      if (initial) return fail("Failed to open file: " + path.string() + " is being written by another download");
    } else {
      struct stat st {};
      const bool destination_taken = ::lstat(part.naming.destination.c_str(), &st) == 0;
      const int fd = destination_taken ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
      if (fd >= 0) {
        part.file.reset(fd);
        part.path = path;
        return {};
      }
      const int err = destination_taken ? EEXIST : errno;
      if (err != EEXIST) {
        if (err == ENOENT && !folder_available(folder)) return fail(folder_missing(folder));
        if (name_refused(err) && has_drive_unsafe_part(part.naming.destination.filename().string())) {
          if (!part.naming.make_drive_safe())
            return fail("Failed to open file: the drive cannot hold the name " +
                        text::debug_quote(part.naming.destination.filename().string()) + ": " + os_error(err));
          log::info(kTarget, "The drive at {} cannot hold the name {}, saving as {}", folder.string(),
                    part.naming.wanted.filename().string(), part.naming.destination.filename().string());
          part.claim.reset();
          continue;
        }
        struct stat at {};
        if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode)) return fail(not_regular(path));
        return fail("Failed to open file: " + os_error(err));
      }
    }
    part.claim.reset();
    auto next = part.naming.next();
    if (!next) return fail("Failed to open file: no free name for " + part.naming.wanted.string());
    part.naming.destination = *next;
  }
}

// Opens the partial file for this run: the one this download left, continued from its durable
// length while its content proves it unchanged, else cut and begun again; or a new one.
Status Downloader::open_run_part(Part& part, PartState& state, std::uint64_t start_offset) const {
  part.offset = start_offset;
  part.record = state.record.value_or(PartRecord{});
  if (state.record) {
    part.path = part_path(part.naming.destination);
    part.claim.emplace(part.path, state.owner);
    if (!part.claim->held())
      return fail("Failed to open file: " + part.path.string() + " is being written by another download");
    auto fd = ::quillfern::open_part(part.path, false);
    if (fd) {
      part.file.reset(*fd);
      struct stat st {};
      if (::fstat(part.file.fd(), &st) != 0) return fail("Failed to open file: " + os_error(errno));
      const bool whole = part.offset > 0 && part.record.size == part.offset &&
                         static_cast<std::uint64_t>(st.st_size) == part.offset;
      if (part.offset > 0 && (!whole || !proven_own(part.file.fd(), st, part.record, part.hasher))) {
        log::info(kTarget, "Partial file {} is not the one this download left at {} bytes, starting from byte 0",
                  part.path.string(), part.offset);
        part.offset = 0;
      } else if (part.offset > 0 && !has_validator(part.record)) {
        // Nothing would tell the rest of a changed file from the rest of this one.
        log::info(kTarget, "The answer that began {} carried no validator, starting from byte 0", part.path.string());
        part.offset = 0;
      } else if (part.offset > 0 && ::lseek(part.file.fd(), static_cast<off_t>(part.offset), SEEK_SET) < 0) {
        return fail("Failed to seek in file: " + os_error(errno));
      }
    } else {
      struct stat st {};
      if (::lstat(part.path.c_str(), &st) == 0) return std::move(fd).take_error();
      if (part.offset > 0) log::info(kTarget, "Partial file {} is missing, starting from byte 0", part.path.string());
      part.offset = 0;
      part.claim.reset();
    }
  } else if (part.offset > 0) {
    log::info(kTarget, "Partial file {} was not written by this download, starting from byte 0",
              part_path(part.naming.destination).string());
    part.offset = 0;
  }
  if (part.offset > 0) return {};
  part.record = PartRecord{};
  part.hasher = ContentHash{};
  if (!part.file.open()) {
    const auto before = part.naming.destination;
    if (auto claimed = claim_new_part(part, state); !claimed) return claimed;
    if (part.naming.destination != before && state.on_renamed) state.on_renamed(part.naming.destination, part.record);
    return {};
  }
  // Only a file that holds bytes is cut: on ext4 a truncation to zero marks the file for a
  // flush of all its data at close (the guard for files replaced by truncating them), which
  // for a fresh partial file of hundreds of MiB holds the end of the download for a
  // fraction of a second or more while the disk is busy.
  struct stat st {};
  if (::fstat(part.file.fd(), &st) != 0) return fail("Failed to open file: " + os_error(errno));
  if ((st.st_size != 0 && ::ftruncate(part.file.fd(), 0) != 0) || ::lseek(part.file.fd(), 0, SEEK_SET) < 0)
    return fail("Failed to open file: " + os_error(errno));
  return {};
}

// Moves the complete, synced partial file onto the first free name: its destination, else the
// next numbered one. Never over a file that is there (the never-replacing move of base/), so a
// name taken meanwhile by the user or by another download keeps its file.
Status Downloader::place(Part& part, PartState& state) const {
  const files::NewPlaceOptions options(state.owner, options_.sync);
  for (;;) {
    auto placed = files::move_new(part.path, part.naming.destination, options);
    if (!placed) return fail("Failed to finalize download: " + placed.error());
    if (*placed == files::Placed::Placed) return {};
    auto next = part.naming.next();
    if (!next) return fail("Failed to finalize download: no free name for " + part.naming.wanted.string());
    log::info(kTarget, "{} is taken, saving as {}", part.naming.destination.string(), next->string());
    part.naming.destination = *next;
  }
}

Result<DownloadOutcome> Downloader::download_file(const std::string& url, const std::filesystem::path& destination,
                                                  std::uint64_t start_offset, std::uint64_t known_total,
                                                  const PauseSignal& pause, const ProgressReporter& report,
                                                  PartState& part_state) const {
  part_state.destination = destination;
  // A stop asked for before the transfer began (a cancel while the URL was fetched) leaves the
  // partial file as it is: neither created nor cut.
  if (pause && pause->get()) {
    log::info(kTarget, "Download paused at {} bytes", start_offset);
    return DownloadOutcome::paused(start_offset);
  }
  const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
  if (auto available = folder_available(folder); !available) return std::move(available).take_error();
  Part p;
  p.naming = Naming{destination, part_state.wanted.empty() ? destination : part_state.wanted};
  if (auto opened = open_run_part(p, part_state, start_offset); !opened) {
    part_state.destination = p.naming.destination;
    return std::move(opened).take_error();
  }
  part_state.destination = p.naming.destination;
  return transfer(p, part_state, url, known_total, pause, report, largest_file(folder));
}

Result<DownloadOutcome> Downloader::transfer(Part& p, PartState& part_state, const std::string& url,
                                             std::uint64_t known_total, const PauseSignal& pause,
                                             const ProgressReporter& report,
                                             std::optional<std::uint64_t> largest) const {
  File& file = p.file;
  const std::filesystem::path& part = p.path;
  std::uint64_t offset = p.offset;
  PartRecord& record = p.record;
  ContentHash& hasher = p.hasher;
  std::uint64_t n = offset;
  // From here on the file at the name is this download's: whatever way the run ends, the record
  // says what it left there.
  const auto leave = [&](auto result) {
    refresh_record(record, file.fd());
    if (record.size == n) record.hash = hasher.hex();
    part_state.record = record;
    return result;
  };
  // A failure no retry mends: the file is removed, and with it the record.
  const auto give_up = [&](std::string text) -> Result<DownloadOutcome> {
    ::unlink(part.c_str());
    part_state.record.reset();
    return fail(std::move(text));
  };

  const auto pause_requested = [&] { return pause && pause->get(); };
  StepSyncer syncer(options_, file.fd(), part_state.on_recorded, offset);
  // The length of the last step sync asked for, and when it was asked.
  std::uint64_t requested = offset;
  Clock& clock = system_clock();
  auto requested_at = clock.now();
  // Syncs what was written, here and now, and stores the record with that length; the errno on
  // failure. Only while no step sync is under way.
  const auto sync_written = [&](std::uint64_t written) {
    if (const int err = sync_data(options_, file.fd()); err != 0) return err;
    syncer.restart_at(written);
    refresh_record(record, file.fd());
    record.size = written;
    record.hash = hasher.hex();
    if (part_state.on_recorded) part_state.on_recorded(record);
    return 0;
  };
  bool too_large = false;
  int write_error = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> complete_size;  // the size the answer promised, when it said
  int status = 0;
  bool paused = false;
  bool restart = false;
  std::optional<std::string> own_error;
  std::optional<http::Outcome> answer;

  // At most two requests: a resume, and once more from byte 0 when the server's file is no
  // longer the one the kept bytes came from.
  for (int attempt = 0; attempt < 2; ++attempt) {
    n = offset;
    requested = offset;
    requested_at = clock.now();
    syncer.restart_at(offset);
    total = 0;
    complete_size.reset();
    status = 0;
    restart = false;
    http::Request request(http::Method::Get, url);
    if (offset > 0) {
      request.header("Range", "bytes=" + std::to_string(offset) + "-");
      // A server whose file changed answers with the whole new file instead of the rest.
      if (!record.validator.empty()) request.header("If-Range", record.validator);
    }
    request.stall_timeouts = http::StallTimeouts{options_.connect_timeout, options_.stall_limit};
    request.on_head = [&](const http::Response& head) {
      status = head.status;
      if (!head.success()) return false;
      const auto length_header = head.header("content-length");
      const auto stated = length_header ? parse_decimal(*length_header) : std::nullopt;
      const bool has_length = stated.has_value();
      const std::uint64_t length = stated.value_or(0);
      const auto range_header = head.header("content-range");
      const auto range = range_header ? parse_content_range(*range_header) : std::nullopt;
      if (offset > 0 && head.status == 206) {
        if (!range || range->first != offset) {
          own_error = "Server returned a range that does not start at byte " + std::to_string(offset) + ": " +
                      range_header.value_or("none");
          return false;
        }
        const bool other_total = record.total > 0 && range->complete && *range->complete != record.total;
        if (other_total || !same_version(head, record)) {
          log::info(kTarget, "The file behind {} changed since byte {} was written, starting from byte 0",
                    part.string(), offset);
          restart = true;
          return false;
        }
        complete_size = range->complete;
        if (record.total == 0 && range->complete) record.total = *range->complete;
      } else {
        if (head.status == 206) {
          // Asked for the whole file: a part of it is only good when it is all of it.
          const bool whole = range && range->first == 0 && range->complete && range->last + 1 == *range->complete;
          if (!whole) {
            own_error = "Server answered a request for the whole file with a part of it: " + range_header.value_or("none");
            return false;
          }
          complete_size = range->complete;
        }
        if (offset > 0) {
          // The whole file instead of its rest: writing it behind the kept bytes would double them.
          log::info(kTarget, "Server sent the whole file to a range request, starting {} from byte 0", part.string());
          if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) < 0) {
            own_error = "Failed to write to file: " + os_error(errno);
            return false;
          }
          n = 0;
          requested = 0;
          hasher = ContentHash{};
          syncer.restart_at(0);
        }
        if (!complete_size && has_length) complete_size = length;
        record.validator = validator_of(head);
        record.etag = kept_header(head, "etag");
        record.last_modified = kept_header(head, "last-modified");
        record.total = complete_size.value_or(0);
      }
      total = known_total > 0 ? known_total : (has_length ? length + n : 0);
      // A file the drive cannot hold fails before its first byte, not gigabytes later.
      const std::uint64_t whole_size = complete_size.value_or(has_length ? length + n : 0);
      if (largest && whole_size > *largest) {
        own_error = "The file is too large for the drive: " + std::to_string(whole_size) +
                    " bytes, and the largest file " + part.parent_path().string() + " can hold is " +
                    std::to_string(*largest) + " bytes";
        too_large = true;
        return false;
      }
      refresh_record(record, file.fd());
      record.size = n;
      record.hash = hasher.hex();
      if (part_state.on_recorded) part_state.on_recorded(record);
      if (pause_requested()) {
        paused = true;
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      if (!write_all(file.fd(), piece)) {
        write_error = errno;
        own_error = "Failed to write to file: " + os_error(errno);
        return false;
      }
      hasher.update(piece);
      n += piece.size();
      if (n - requested >= options_.sync_bytes || clock.now() - requested_at >= options_.sync_interval) {
        if (const int err = syncer.error(); err != 0) {
          own_error = "Failed to write to file: " + os_error(err);
          return false;
        }
        PartRecord at_n = record;
        at_n.hash = hasher.hex();
        if (syncer.start(n, std::move(at_n))) {
          requested = n;
          requested_at = clock.now();
        }
      }
      if (report) report(n, total);
      if (pause_requested()) {
        paused = true;
        return false;
      }
      return true;
    };
    request.should_stop = [&] {
      if (!pause_requested()) return false;
      paused = true;
      return true;
    };

    answer.emplace(client_.send(request));
    // No step sync outlives its attempt: a restart cuts the file, and every end below reads
    // what the disk holds.
    if (const int err = syncer.wait(); err != 0 && !own_error) own_error = "Failed to write to file: " + os_error(err);
    if (!restart) break;
    if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) < 0)
      return leave(fail("Failed to write to file: " + os_error(errno)));
    offset = 0;
    record = PartRecord{};
    hasher = ContentHash{};
  }
  if (too_large || hopeless_write(write_error)) return give_up(*own_error);
  if (own_error) return leave(fail(*own_error));
  if (status != 0 && !(status >= 200 && status <= 299))
    return leave(fail("Server returned error: " + http::status_text(status)));
  if (paused) {
    // The count a pause stores is one the disk holds.
    if (n != syncer.durable())
      if (const int err = sync_written(n); err != 0) return leave(fail("Failed to write to file: " + os_error(err)));
    log::info(kTarget, "Download paused at {} bytes", n);
    return leave(DownloadOutcome::paused(n));
  }
  const http::Outcome& sent = *answer;
  if (!sent) return leave(fail("Failed to start download: " + sent.error()));
  if (sent->body_error) return leave(fail("Download stream error: " + sent->body_error->message));
  if (complete_size && n != *complete_size)
    return leave(fail("Download stream error: the body ended at byte " + std::to_string(n) + " of " +
                      std::to_string(*complete_size)));

  p.offset = n;
  return complete(p, part_state);
}

// The end of a complete body: synced, still the file at the partial name, then moved onto the
// first free name and its folder synced, before anyone is told the download is complete.
Result<DownloadOutcome> Downloader::complete(Part& p, PartState& part_state) const {
  const auto leave = [&](auto result) {
    refresh_record(p.record, p.file.fd());
    part_state.record = p.record;
    return result;
  };
  // The bytes reach the disk before the name does: a power cut after the move must not leave an
  // empty or short file under the destination's name.
  if (const int err = files::sync_descriptor(p.file.fd(), files::SyncDepth::Full, options_.sync); err != 0)
    return leave(fail("Failed to write to file: " + os_error(err)));
  // The move goes by name: the name must still be the file this descriptor wrote. Something
  // else put there (a link, another file) is never moved onto the destination.
  struct stat written {}, at_name {};
  if (::fstat(p.file.fd(), &written) != 0) return leave(fail("Failed to finalize download: " + os_error(errno)));
  refresh_record(p.record, p.file.fd());
  if (::lstat(p.path.c_str(), &at_name) != 0 || at_name.st_dev != written.st_dev || at_name.st_ino != written.st_ino) {
    part_state.record.reset();
    return fail("Failed to finalize download: " + p.path.string() + " is no longer the file that was written");
  }
  if (const int err = p.file.close(); err != 0) return leave(fail("Failed to write to file: " + os_error(err)));
  // A swap between the check above and the move cannot be refused beforehand (no call moves
  // only a given inode); it is caught afterwards and the download is not reported complete.
  // A program ended between the move and the row's write leaves the file under its name and a
  // row that still says downloading: the next start finds no partial file and the download
  // begins again under a new name, never over this one.
  auto placed = place(p, part_state);
  part_state.destination = p.naming.destination;
  if (!placed) {
    part_state.record = p.record;
    return std::move(placed).take_error();
  }
  part_state.record.reset();
  const auto& destination = p.naming.destination;
  if (::lstat(destination.c_str(), &at_name) != 0 || at_name.st_dev != written.st_dev || at_name.st_ino != written.st_ino)
    return fail("Failed to finalize download: " + destination.string() + " is not the file that was written");
  log::info(kTarget, "Download completed: {} ({} bytes)", destination.string(), p.offset);
  return DownloadOutcome::completed();
}

}  // namespace quillfern
