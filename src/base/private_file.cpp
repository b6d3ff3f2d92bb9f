#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillfern::files {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmp = (dir / (path.filename().string() + ".XXXXXX")).string();
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return fail("Failed to create " + tmp + ": " + errno_text(errno));
  const auto give_up = [&](const std::string& what) -> Status {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(what + ": " + errno_text(err));
  };
  // mkostemp already makes it 0600; a umask cannot widen that, but say so explicitly.
  if (::fchmod(f.fd, 0600) != 0) return give_up("Failed to restrict " + tmp);
  if (!write_all(f.fd, bytes) || ::fsync(f.fd) != 0) return give_up("Failed to write " + tmp);
  if (::close(f.release()) != 0) return give_up("Failed to write " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up("Failed to replace " + path.string());
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) {
    return fail("Failed to sync the folder " + dir.string() + ": " + errno_text(errno));
  }
  return {};
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("Failed to read " + path.string() + ": " + errno_text(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read " + path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return fail("Failed to read " + path.string() + ": the file is too large");
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace quillfern::files
