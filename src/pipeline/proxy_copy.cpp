#include "pipeline/proxy_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "base/uuid.h"

namespace quillfern {
namespace {

constexpr std::size_t kBuffer = 1 << 20;
constexpr int kMaxNames = 999;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }
std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) return fail("Cannot sync the folder " + shown(dir) + ": " + system_text(errno));
  return {};
}

ssize_t read_some(int fd, char* into, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, into, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool write_all(int fd, const char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, from, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    from += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Whether the file at `place` is a regular file with exactly the bytes of the open proxy. Any
// trouble reading it counts as "other bytes": it is then left alone.
bool same_bytes(int proxy, const std::filesystem::path& place) {
  Fd other(::open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat a {}, b {};
  if (other.fd < 0 || ::fstat(proxy, &a) != 0 || ::fstat(other.fd, &b) != 0) return false;
  if (!S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  if (::lseek(proxy, 0, SEEK_SET) != 0) return false;
  auto x = std::make_unique<char[]>(kBuffer), y = std::make_unique<char[]>(kBuffer);
  for (;;) {
    const ssize_t n = read_some(proxy, x.get(), kBuffer);
    if (n < 0) return false;
    if (n == 0) return read_some(other.fd, y.get(), 1) == 0;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(n)) {
      const ssize_t m = read_some(other.fd, y.get() + have, static_cast<std::size_t>(n) - have);
      if (m <= 0) return false;
      have += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.get(), y.get(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

std::filesystem::path numbered(const std::filesystem::path& folder, const std::string& name, int n) {
  if (n == 1) return folder / name;
  const std::filesystem::path p(name);
  return folder / (p.stem().string() + " (" + std::to_string(n) + ")" + p.extension().string());
}

// Moves the finished temporary file to `place` unless something is there: 0, or the errno.
int move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& place) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without that rename: a hard link refuses an existing name the same way.
  if (::link(from.c_str(), place.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Status sync_file_and_folder(const std::filesystem::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0 || ::fsync(f.fd) != 0) return fail("Cannot sync " + shown(file) + ": " + system_text(errno));
  return sync_folder(file.parent_path());
}

Result<std::filesystem::path> copy_proxy_to(const std::filesystem::path& proxy, const std::filesystem::path& folder,
                                            const std::string& name) {
  const std::filesystem::path wanted = folder / name;
  Fd in(::open(proxy.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail("Cannot read " + shown(proxy) + ": " + system_text(errno));

  // Written under a name of its own first, so that no cut copy ever stands under the copy's name.
  // The copy is the user's file, made with the mode any other of theirs gets (0666 under the umask).
  const std::string temporary = (folder / ("." + name + "." + new_uuid_v4() + ".part")).string();
  Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.fd < 0) return fail("Cannot write " + shown(wanted) + ": " + system_text(errno));
  const auto give_up = [&](const std::string& what, int error) -> Result<std::filesystem::path> {
    ::unlink(temporary.c_str());
    return fail(what + ": " + system_text(error));
  };
  auto buffer = std::make_unique<char[]>(kBuffer);
  for (;;) {
    const ssize_t n = read_some(in.fd, buffer.get(), kBuffer);
    if (n < 0) return give_up("Cannot read " + shown(proxy), errno);
    if (n == 0) break;
    if (!write_all(out.fd, buffer.get(), static_cast<std::size_t>(n))) return give_up("Cannot write " + shown(wanted), errno);
  }
  if (::fsync(out.fd) != 0) return give_up("Cannot write " + shown(wanted), errno);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return give_up("Cannot write " + shown(wanted), errno);

  for (int n = 1; n <= kMaxNames; ++n) {
    const std::filesystem::path place = numbered(folder, name, n);
    struct stat st {};
    if (::lstat(place.c_str(), &st) == 0) {
      if (!same_bytes(in.fd, place)) continue;
      ::unlink(temporary.c_str());
      return place;
    }
    const int moved = move_without_replacing(temporary, place);
    if (moved == EEXIST) continue;  // made meanwhile
    if (moved != 0) return give_up("Cannot write " + shown(place), moved);
    if (auto synced = sync_folder(folder); !synced) return std::move(synced).take_error();
    return place;
  }
  return give_up("Cannot write " + shown(wanted), EEXIST);
}

}  // namespace quillfern
