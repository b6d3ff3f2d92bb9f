#include "support/removable_media.h"

#include <fmt/core.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillfern::test {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a program (found on the search path) with its output going to `log`; its exit status
// decides, and a failure carries what it printed.
Result<std::string> run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                  : "status " + std::to_string(status);
    const std::string said = trimmed(out.str());
    return fail(line + "failed (" + how + ")" + (said.empty() ? ", printing nothing" : ": " + said));
  }
  return out.str();
}

dev_t device_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// What a file of /proc/<pid> holds; empty once the process is gone. Any process on the machine
// may end while it is read, and the read then fails with ESRCH: that is an answer, not an error
// (a stream would throw it out of the destructor that looks for a drive's driver).
std::string read_proc(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A process that ended but nobody reaped (a daemon's parent is gone) counts as ended.
bool alive(int pid) {
  const std::string line = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

std::string_view drive_name(Drive kind) {
  switch (kind) {
    case Drive::Own: return "own";
    case Drive::Exfat: return "exfat";
    case Drive::Fat32: return "fat32";
    case Drive::Ntfs: return "ntfs";
    case Drive::Xfs: return "xfs";
  }
  return "?";
}

std::vector<Drive> all_drives() { return {Drive::Own, Drive::Exfat, Drive::Fat32, Drive::Ntfs, Drive::Xfs}; }
std::vector<Drive> removable_drives() { return {Drive::Exfat, Drive::Fat32, Drive::Ntfs, Drive::Xfs}; }

std::string drives_unavailable() {
  if (::geteuid() != 0) return "making drives (loop devices, mounts) needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "making drives needs /dev/fuse";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "making drives needs /dev/loop-control";
  return {};
}

Result<std::unique_ptr<RemovableDrive>> RemovableDrive::make(Drive kind, const std::filesystem::path& work,
                                                             std::uint64_t bytes) {
  const auto base = std::filesystem::absolute(work);
  std::unique_ptr<RemovableDrive> drive(new RemovableDrive(kind, base, base / ("drive-" + std::string(drive_name(kind)))));
  std::error_code ec;
  std::filesystem::create_directories(drive->root_, ec);
  if (ec) return fail("Cannot make " + drive->root_.string() + ": " + ec.message());
  if (kind == Drive::Own) return drive;
  if (auto why = drives_unavailable(); !why.empty()) return fail(why);

  if (kind == Drive::Xfs && bytes < (300ull << 20)) bytes = 300ull << 20;  // xfs's smallest
  drive->bytes_ = bytes;
  drive->image_ = base / ("drive-" + std::string(drive_name(kind)) + ".img");
  if (auto made = drive->format(); !made) return std::move(made).take_error();
  if (auto a = drive->attach(); !a) return std::move(a).take_error();
  if (auto m = drive->mount(); !m) return std::move(m).take_error();
  return drive;
}

Status RemovableDrive::format() const {
  {
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes_)) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("Cannot make " + image_.string() + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  const auto log = work_ / "drive-tool.log";
  const std::string img = image_.string();
  std::vector<std::string> format;
  switch (kind_) {
    case Drive::Exfat: format = {"mkfs.exfat", "-L", "CARD", img}; break;
    // FAT32's FUSE driver lists a volume label as an entry of the top folder: its cards have
    // none, which all of them share just the same.
    case Drive::Fat32: format = {"mkfs.vfat", "-F", "32", img}; break;
    case Drive::Ntfs: format = {"mkntfs", "-F", "-Q", "-L", "CARD", img}; break;
    case Drive::Xfs: format = {"mkfs.xfs", "-q", "-L", "CARD", img}; break;
    case Drive::Own: return {};
  }
  if (auto made = run_tool(format, log); !made) return std::move(made).take_error();
  if (kind_ == Drive::Ntfs) {
    // mkntfs draws its serial from the clock's second: two cards made in one second would share
    // one, which no two real cards do.
    std::random_device random;
    const auto serial = fmt::format("{:08X}{:08X}", random(), random());
    if (auto set = run_tool({"ntfslabel", "--new-serial=" + serial, img}, log); !set) return std::move(set).take_error();
  }
  return {};
}

Result<std::unique_ptr<RemovableDrive>> RemovableDrive::another_card() {
  if (kind_ == Drive::Own) return fail("The test folder's own file system has no other card");
  std::unique_ptr<RemovableDrive> card(new RemovableDrive(kind_, work_, root_));
  card->bytes_ = bytes_;
  const int number = ++cards_;
  card->image_ = work_ / ("drive-" + std::string(drive_name(kind_)) + "-" + std::to_string(number) + ".img");
  if (auto made = card->format(); !made) return std::move(made).take_error();
  return card;
}

Status RemovableDrive::attach() {
  const auto log = work_ / "drive-tool.log";
  auto first = run_tool({"losetup", "--find", "--show", image_.string()}, log);
  if (!first) return std::move(first).take_error();
  loop_ = trimmed(*first);
  if (loop_ == last_loop_) {
    // The same device as before: take the next one, as another reader would give.
    auto second = run_tool({"losetup", "--find", "--show", image_.string()}, log);
    (void)run_tool({"losetup", "--detach", loop_}, log);
    if (!second) return std::move(second).take_error();
    loop_ = trimmed(*second);
  }
  return {};
}

Status RemovableDrive::mount() {
  const auto log = work_ / "drive-tool.log";
  const std::string at = root_.string();
  std::vector<std::string> mount;
  switch (kind_) {
    case Drive::Exfat: mount = {"mount.exfat-fuse", loop_, at}; break;
    // Named by its device, as the kernel's FAT driver, which desktops use, names its mounts.
    case Drive::Fat32: mount = {"fusefat", "-o", "rw+,fsname=" + loop_ + ",subtype=fusefat", loop_, at}; break;
    case Drive::Ntfs: mount = {"ntfs-3g", loop_, at}; break;
    case Drive::Xfs: mount = {"mount", "-t", "xfs", loop_, at}; break;
    case Drive::Own: return {};
  }
  const dev_t outside = device_of(work_);
  if (auto m = run_tool(mount, log); !m) return std::move(m).take_error();
  // A FUSE driver answers once it serves the mount, but wait for it to show to be sure.
  for (int i = 0; i < 500 && device_of(root_) == outside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (device_of(root_) == outside) return fail("The drive at " + at + " did not appear");
  mounted_ = true;
  return {};
}

int RemovableDrive::driver_pid() const {
  if (kind_ == Drive::Own || kind_ == Drive::Xfs || !mounted_) return 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_proc(it->path() / "cmdline");
    std::vector<std::string> args;
    std::string arg;
    for (char c : cmdline) {
      if (c == '\0') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    bool serves = false, has_loop = false;
    for (const auto& a : args) {
      serves = serves || a == root_.string();
      has_loop = has_loop || a == loop_;
    }
    if (serves && has_loop && alive(std::stoi(name))) return std::stoi(name);
  }
  return 0;
}

DriveStatus RemovableDrive::pull() { return DriveStatus(pull_drive()); }
DriveStatus RemovableDrive::eject() { return DriveStatus(eject_drive()); }
DriveStatus RemovableDrive::insert() { return DriveStatus(insert_drive()); }

Status RemovableDrive::pull_drive() {
  if (kind_ == Drive::Own) return fail("The test folder's own file system cannot be pulled");
  if (!mounted_) return fail("The drive is not mounted");
  if (kind_ == Drive::Xfs) {
    auto shut = run_tool({"xfs_io", "-x", "-c", "shutdown", root_.string()}, work_ / "drive-tool.log");
    if (!shut) return std::move(shut).take_error();
    return {};
  }
  const int pid = driver_pid();
  if (pid == 0) return fail("No driver serves " + root_.string());
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (alive(pid)) return fail("The driver of " + root_.string() + " did not end");
  return {};
}

Status RemovableDrive::detach_lazily() {
  if (kind_ == Drive::Own) return fail("The test folder's own file system cannot be detached");
  if (!mounted_) return fail("The drive is not mounted");
  const int driver = driver_pid();
  if (auto lazy = run_tool({"umount", "-l", root_.string()}, work_ / "drive-tool.log"); !lazy)
    return std::move(lazy).take_error();
  mounted_ = false;
  detached_ = true;
  detached_driver_ = driver;
  return {};
}

Status RemovableDrive::eject_drive() {
  if (kind_ == Drive::Own) return {};
  const auto log = work_ / "drive-tool.log";
  // A FUSE driver writes what it still holds to the device as it ends, after the unmount has
  // returned: the device is let go only once it has ended, or the next insert would read an image
  // the driver is still writing.
  const int driver = detached_ ? detached_driver_ : driver_pid();
  detached_ = false;
  if (mounted_) {
    if (auto u = run_tool({"umount", root_.string()}, log); !u) {
      // A pulled drive, or a file still open on it: detach it from the folder tree anyway.
      if (auto lazy = run_tool({"umount", "-l", root_.string()}, log); !lazy) return std::move(lazy).take_error();
    }
    mounted_ = false;
  }
  for (int i = 0; driver != 0 && i < 3000 && alive(driver); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (driver != 0 && alive(driver)) return fail("The driver of " + root_.string() + " did not end after the unmount");
  if (!loop_.empty()) {
    Result<std::string> detached = fail("");
    for (int i = 0; i < 200; ++i) {
      detached = run_tool({"losetup", "--detach", loop_}, log);
      if (detached) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!detached) return std::move(detached).take_error();
    last_loop_ = loop_;
    loop_.clear();
  }
  return {};
}

Status RemovableDrive::insert_drive() {
  if (kind_ == Drive::Own) return {};
  if (mounted_) return fail("The drive is still in");
  if (auto a = attach(); !a) return std::move(a).take_error();
  return mount();
}

RemovableDrive::~RemovableDrive() {
  const int pid = driver_pid();
  (void)eject_drive();
  if (pid != 0 && alive(pid)) ::kill(pid, SIGKILL);
  std::error_code ec;
  if (!image_.empty()) std::filesystem::remove(image_, ec);
}

namespace {

constexpr const char* kBlkio = "/sys/fs/cgroup/blkio";

// Writes the text to a control file of the kernel; its refusal is the system's text.
Status write_control(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(file.string() + ": " + std::strerror(errno));
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return fail(file.string() + " <- " + text + ": " + std::strerror(err));
  return {};
}

// The blkio group a process is in ("/" for the top), from /proc/<pid>/cgroup; empty when it is
// gone.
std::string blkio_group_of(int pid) {
  std::istringstream lines(read_proc("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // "7:blkio:/path"
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string c; std::getline(controllers, c, ',');)
      if (c == "blkio") return line.substr(second + 1);
  }
  return {};
}

// Sectors (512 bytes) read from the block device, from /sys/block/<name>/stat.
std::uint64_t sectors_read(const std::string& name) {
  std::istringstream fields(read_proc("/sys/block/" + name + "/stat"));
  std::uint64_t ios = 0, merges = 0, sectors = 0;
  fields >> ios >> merges >> sectors;
  return sectors;
}

}  // namespace

std::string read_throttle_unavailable() {
  if (::geteuid() != 0) return "holding a drive's reads to a rate needs root";
  if (::access((std::string(kBlkio) + "/blkio.throttle.read_bps_device").c_str(), W_OK) != 0)
    return "holding a drive's reads to a rate needs the blkio controller of cgroup v1 at /sys/fs/cgroup/blkio";
  return {};
}

Result<std::unique_ptr<ThrottledReads>> ThrottledReads::start(const RemovableDrive& drive,
                                                               std::uint64_t bytes_per_second) {
  if (auto why = read_throttle_unavailable(); !why.empty()) return fail(why);
  if (drive.device().empty()) return fail("The drive has no device (ejected, or the test folder's own)");
  struct stat st {};
  if (::stat(drive.device().c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return fail(drive.device() + " is no block device");
  static std::atomic<int> made{0};
  std::unique_ptr<ThrottledReads> t(new ThrottledReads);
  t->device_name_ = std::filesystem::path(drive.device()).filename().string();
  t->group_ = std::filesystem::path(kBlkio) /
              ("quillfern-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
  if (::mkdir(t->group_.c_str(), 0755) != 0) {
    const std::string why = std::strerror(errno);
    t->group_.clear();
    return fail("Cannot make the group " + t->group_.string() + ": " + why);
  }
  const std::string rule = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) + " " +
                           std::to_string(bytes_per_second);
  if (auto set = write_control(t->group_ / "blkio.throttle.read_bps_device", rule); !set)
    return std::move(set).take_error();
  std::vector<int> pids{static_cast<int>(::getpid())};
  if (const int driver = drive.driver_pid(); driver != 0) pids.push_back(driver);
  for (const int pid : pids) {
    const std::string from = blkio_group_of(pid);
    if (from.empty()) return fail("Cannot tell the blkio group of process " + std::to_string(pid));
    if (auto moved = write_control(t->group_ / "cgroup.procs", std::to_string(pid)); !moved)
      return std::move(moved).take_error();
    t->moved_.emplace_back(pid, from);
  }
  // The count from here on: reads before (the drive's mount) are not the test's.
  t->sectors_at_start_ = sectors_read(t->device_name_);
  return t;
}

std::uint64_t ThrottledReads::bytes_read() const {
  return (sectors_read(device_name_) - sectors_at_start_) * 512;
}

ThrottledReads::~ThrottledReads() {
  if (group_.empty()) return;
  for (const auto& [pid, from] : moved_)
    (void)write_control(std::filesystem::path(kBlkio) / from.substr(1) / "cgroup.procs", std::to_string(pid));
  // Whatever else is still in the group (a program the test started meanwhile) goes to the top.
  std::istringstream left(read_proc((group_ / "cgroup.procs").string()));
  for (std::string pid; std::getline(left, pid);)
    if (!pid.empty()) (void)write_control(std::filesystem::path(kBlkio) / "cgroup.procs", pid);
  for (int i = 0; i < 200 && ::rmdir(group_.c_str()) != 0 && errno == EBUSY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace quillfern::test
