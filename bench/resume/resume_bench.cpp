// The check a resume makes of the parts already sent, against reading the same bytes with cat.
//
//   bench_resume [--size-mib N] [--rounds N]
//
// Writes a file of the given size (4 GiB by default) into a temporary folder ($TMPDIR, else
// /tmp) and the upload state of a session that has sent all of it in the parts a resume uses for
// that size, with the hash of each part. In each round the file's pages are dropped from the page
// cache (it is synced first), so both read it from the disk: once check_sent_parts reads every
// part and compares its hash, once `cat FILE > /dev/null` reads the same bytes (which of the two
// goes first alternates). Prints both rates (best round) and the median of the per-round ratios;
// the goal is that the check reads at the drive's speed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/content_hash.h"
#include "queue/job.h"
#include "upload/multipart.h"
#include "upload/part_transfer.h"
#include "../bench_report.h"

extern char** environ;

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_resume: %s\n", why.c_str());
  std::exit(1);
}

// Syncs the file and drops its pages, so that the next read comes from the disk.
void drop_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + file.string() + ": " + std::strerror(errno));
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Writes the file, bytes that differ from part to part, and the upload state of all its parts.
UploadProgress write_file(const std::filesystem::path& file, std::uint64_t size, std::uint64_t part_size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("create " + file.string() + ": " + std::strerror(errno));
  UploadProgress p;
  p.total_bytes = size;
  p.part_hashes.emplace();
  std::vector<char> chunk(kMiB);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  std::uint64_t written = 0;
  for (std::uint64_t part = 1; written < size; ++part) {
    ContentHash hash;
    const std::uint64_t end = std::min(size, written + part_size);
    while (written < end) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - written));
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(chunk.data() + i, &state, 8);
      }
      if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) die("write: " + std::string(std::strerror(errno)));
      hash.update(std::string_view(chunk.data(), n));
      written += n;
    }
    p.completed_parts.push_back(part);
    p.part_hashes->push_back(hash.hex());
  }
  p.uploaded_bytes = p.completed_parts.size() * part_size;
  ::close(fd);
  return p;
}

double check_seconds(const std::filesystem::path& file, const UploadProgress& progress) {
  const auto began = Steady::now();
  auto opened = UploadFile::open(file);
  if (!opened) die("open: " + opened.error());
  auto check = check_sent_parts(*opened, progress);
  if (!check) die("check: " + check.error());
  if (!check->differs.empty()) die("check: " + check->differs);
  return std::chrono::duration<double>(Steady::now() - began).count();
}

double cat_seconds(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = file.string();
  char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
  const auto began = Steady::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) die("cannot start cat");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = std::chrono::duration<double>(Steady::now() - began).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cat failed");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 4096;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    else die(std::string("unknown option ") + argv[i]);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                    ("bench_resume." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "take.mov";
  const std::uint64_t size = size_mib * kMiB;
  const UploadProgress progress = write_file(file, size, resume_part_size(size));

  std::vector<double> ratios;
  double best_check = 1e300, best_cat = 1e300;
  for (int r = 0; r < rounds; ++r) {
    double check = 0, cat = 0;
    for (int turn = 0; turn < 2; ++turn) {
      drop_pages(file);
      if ((turn == 0) == (r % 2 == 0)) check = check_seconds(file, progress);
      else cat = cat_seconds(file);
    }
    best_check = std::min(best_check, check);
    best_cat = std::min(best_cat, cat);
    ratios.push_back(cat / check);
    bench::report_round("resume_check_vs_cat", cat / check);
    std::printf("round %d: check %.2f s (%.0f MB/s), cat %.2f s (%.0f MB/s)\n", r + 1, check, size / 1e6 / check,
                cat, size / 1e6 / cat);
  }
  std::sort(ratios.begin(), ratios.end());
  bench::report_pair("resume_check_vs_cat", size / 1e6 / best_check, size / 1e6 / best_cat, "MB/s",
                     ratios[ratios.size() / 2], "ratio >= 0.9");
  std::filesystem::remove_all(dir);
  return 0;
}
