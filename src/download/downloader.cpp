#include "download/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "api/api_client.h"
#include "base/log.h"
#include "base/text.h"
#include "http/status.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::downloader";
constexpr int kMaxRedirects = 10;

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

// Partial files written by downloads of this process. Two jobs may name the same destination;
// only one of them may write its partial file at a time.
class PartFiles {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mutex_);
    return held_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    held_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

PartFiles& part_files() {
  static PartFiles files;
  return files;
}

class PartClaim {
 public:
  explicit PartClaim(const std::filesystem::path& part) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(part, ec);
    key_ = (ec ? part : absolute).lexically_normal().string();
    held_ = part_files().claim(key_);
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
  if (!first || !parse_decimal(v.substr(dash + 1, slash - dash - 1))) return std::nullopt;
  ContentRange out{*first, std::nullopt};
  const auto size = v.substr(slash + 1);
  if (size != "*") {
    auto complete = parse_decimal(size);
    if (!complete) return std::nullopt;
    out.complete = complete;
  }
  return out;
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
  const std::string base = name.empty() || !text::is_valid_utf8(name) ? "download" : name;
  return destination.parent_path() / (base + ".part");
}

Status remove_part_file(const std::filesystem::path& destination) {
  const auto part = part_path(destination);
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) return {};
  if (::unlink(part.c_str()) != 0) return fail(os_error(errno));
  return {};
}

std::optional<std::filesystem::path> confined_destination(const std::filesystem::path& folder, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::filesystem::path destination = folder / std::filesystem::path(std::string(last));
  const auto inside = [](const std::filesystem::path& p) { return (p / "").lexically_normal(); };
  if (inside(destination.parent_path()) != inside(folder)) return std::nullopt;
  return destination;
}

Result<DownloadOutcome> Downloader::download_file(const std::string& url, const std::filesystem::path& destination,
                                                  std::uint64_t start_offset, std::uint64_t known_total,
                                                  const PauseSignal& pause, const ProgressReporter& report) const {
  // A stop asked for before the transfer began (a cancel while the URL was fetched) leaves the
  // partial file as it is: neither created nor cut.
  if (pause && pause->get()) {
    log::info(kTarget, "Download paused at {} bytes", start_offset);
    return DownloadOutcome::paused(start_offset);
  }
  const auto part = part_path(destination);
  PartClaim claim(part);
  if (!claim.held()) return fail("Failed to open file: " + part.string() + " is being written by another download");

  File file;
  std::uint64_t offset = start_offset;
  if (offset > 0) {
    // The partial file must hold exactly the bytes the stored count promises: a missing or
    // shorter one would leave a hole, so the download starts again from byte 0; a longer one is
    // cut back to the count. The file is never reached through a symbolic link.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) return fail("Failed to open file: " + os_error(errno));
    if (fd < 0) {
      log::info(kTarget, "Partial file {} is missing, starting from byte 0", part.string());
      offset = 0;
    } else {
      file.reset(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail("Failed to open file: " + os_error(errno));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size < offset) {
        log::info(kTarget, "Partial file {} holds {} of {} bytes, starting from byte 0", part.string(), size, offset);
        offset = 0;
      }
      if (size != offset && ::ftruncate(fd, static_cast<off_t>(offset)) != 0)
        return fail("Failed to seek in file: " + os_error(errno));
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail("Failed to seek in file: " + os_error(errno));
    }
  }
  if (!file.open()) {
    const auto parent = destination.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail("Failed to create directory: " + ec.message());
    }
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("Failed to open file: " + os_error(errno));
    file.reset(fd);
  }

  const auto pause_requested = [&] { return pause && pause->get(); };
  std::uint64_t n = offset;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> complete_size;  // the size the answer promised, when it said
  int status = 0;
  bool paused = false;
  std::optional<std::string> own_error;

  http::Request request(http::Method::Get, url);
  if (offset > 0) request.header("Range", "bytes=" + std::to_string(offset) + "-");
  request.stall_timeouts = http::StallTimeouts{options_.connect_timeout, options_.stall_limit};
  request.on_head = [&](const http::Response& head) {
    status = head.status;
    if (!head.success()) return false;
    const auto length_header = head.header("content-length");
    const std::uint64_t length_value = length_header ? parse_decimal(*length_header).value_or(0) : 0;
    const bool has_length = length_header && parse_decimal(*length_header).has_value();
    if (offset > 0 && head.status == 206) {
      const auto range_header = head.header("content-range");
      const auto range = range_header ? parse_content_range(*range_header) : std::nullopt;
      if (!range || range->first != offset) {
        own_error = "Server returned a range that does not start at byte " + std::to_string(offset) + ": " +
                    range_header.value_or("none");
        return false;
      }
      complete_size = range->complete;
    } else if (offset > 0) {
      // The whole file instead of its rest: writing it behind the kept bytes would double them.
      log::info(kTarget, "Server ignored the range request, starting {} from byte 0", part.string());
      if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) < 0) {
        own_error = "Failed to write to file: " + os_error(errno);
        return false;
      }
      n = 0;
    }
    if (!complete_size && has_length && head.status != 206) complete_size = length_value;
    total = known_total > 0 ? known_total : (has_length ? length_value + n : 0);
    if (pause_requested()) {
      paused = true;
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!write_all(file.fd(), piece)) {
      own_error = "Failed to write to file: " + os_error(errno);
      return false;
    }
    n += piece.size();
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

  http::Outcome answer = client_.send(request);
  if (own_error) return fail(*own_error);
  if (status != 0 && !(status >= 200 && status <= 299)) return fail("Server returned error: " + http::status_text(status));
  if (paused) {
    log::info(kTarget, "Download paused at {} bytes", n);
    return DownloadOutcome::paused(n);
  }
  if (!answer) return fail("Failed to start download: " + answer.error());
  if (answer->body_error) return fail("Download stream error: " + answer->body_error->message);
  if (complete_size && n != *complete_size)
    return fail("Download stream error: the body ended at byte " + std::to_string(n) + " of " +
                std::to_string(*complete_size));
  if (const int err = file.close(); err != 0) return fail("Failed to write to file: " + os_error(err));
  if (::rename(part.c_str(), destination.c_str()) != 0) return fail("Failed to finalize download: " + os_error(errno));
  log::info(kTarget, "Download completed: {} ({} bytes)", destination.string(), n);
  return DownloadOutcome::completed();
}

}  // namespace quillfern
