#include "pipeline/proxy_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/content_hash.h"
#include "base/file_io.h"
#include "base/numbered_name.h"
#include "base/place_file.h"

namespace quillfern {
namespace {

constexpr std::size_t kBuffer = 1 << 20;

ssize_t read_some(int fd, char* into, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, into, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Whether the file at `place` is a regular file with exactly the bytes of the open proxy. Any
// trouble reading it counts as "other bytes": it is then left alone.
bool same_bytes(int proxy, const std::filesystem::path& place) {
  Fd other(::open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat a {}, b {};
  if (other.get() < 0 || ::fstat(proxy, &a) != 0 || ::fstat(other.get(), &b) != 0) return false;
  if (!S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  if (::lseek(proxy, 0, SEEK_SET) != 0) return false;
  auto x = std::make_unique<char[]>(kBuffer), y = std::make_unique<char[]>(kBuffer);
  for (;;) {
    const ssize_t n = read_some(proxy, x.get(), kBuffer);
    if (n < 0) return false;
    if (n == 0) return read_some(other.get(), y.get(), 1) == 0;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(n)) {
      const ssize_t m = read_some(other.get(), y.get() + have, static_cast<std::size_t>(n) - have);
      if (m <= 0) return false;
      have += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.get(), y.get(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

}  // namespace

Status sync_file_and_folder(const std::filesystem::path& file) {
  Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return fail("Cannot sync " + shown(file) + ": " + system_text(errno));
  if (const int err = files::sync_descriptor(f.get(), files::SyncDepth::Full); err != 0)
    return fail("Cannot sync " + shown(file) + ": " + system_text(err));
  auto synced = files::sync_folder(file.parent_path());
  if (!synced) return std::move(synced).take_error();
  return {};
}

Result<std::filesystem::path> copy_proxy_to(const std::filesystem::path& proxy, const std::filesystem::path& folder,
                                            const std::string& name) {
  const std::filesystem::path wanted = folder / name;
  Fd in(::open(proxy.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail("Cannot read " + shown(proxy) + ": " + system_text(errno));

  // Written under a name of its own first, so that no cut copy ever stands under the copy's name.
  // The copy is the user's file, made with the mode any other of theirs gets (0666 under the umask).
  auto temp = files::TempFile::create(wanted, 0666);
  if (!temp) return std::move(temp).take_error();
  auto buffer = std::make_unique<char[]>(kBuffer);
  for (;;) {
    const ssize_t n = read_some(in.get(), buffer.get(), kBuffer);
    if (n < 0) return fail("Cannot read " + shown(proxy) + ": " + system_text(errno));
    if (n == 0) break;
    if (auto w = temp->write(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !w) return std::move(w).take_error();
  }
  if (auto done = temp->finish(); !done) return std::move(done).take_error();

  // The cached proxy is this job's alone, so its path names the copy's owner: a placement of this
  // job's that a crash cut short is finished by its next attempt, and nobody else's.
  const files::NewPlaceOptions options(content_hash(proxy.native()));
  for (int n = 1; n <= files::kMaxNumberedNames; ++n) {
    const std::filesystem::path place = files::numbered_name(wanted, n);
    const auto state = files::name_state(place);
    if (state == files::NameState::TooLong) continue;
    if (state == files::NameState::Taken && same_bytes(in.get(), place)) return place;  // this job's earlier copy
    auto placed = files::place_new(*temp, place, options);
    if (!placed) return std::move(placed).take_error();
    if (*placed == files::Placed::Placed) return place;
  }
  return fail("Cannot write " + shown(wanted) + ": " + system_text(EEXIST));
}

}  // namespace quillfern
