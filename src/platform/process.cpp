// Child processes (platform/process.h): started by one long-lived forking thread, both pipes
// drained by one poll loop, waited for, reaped and killed. One file, as every step works on the
// registry of children and its rule that a pid is reaped only under the registry's lock, which
// stays private to it.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/text.h"

extern char** environ;

namespace quillfern::platform {

struct CancelToken::Shared {
  std::atomic<bool> flag{false};
  // Readable once cancelled, so that a waiting run wakes at once; -1 when the system had no
  // descriptor to give (the run then sees the flag at its next regular check).
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;


// One child as the registry knows it. `reaped` and `status` are guarded by the registry mutex.
struct ChildEntry {
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;
};

// Every child started here and not yet reaped. Never destroyed: kill_all_children() may run at
// exit while other threads still hold processes.
struct Registry {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<ChildEntry>> live;
};

Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry;
    std::atexit(kill_all_children);
    return created;
  }();
  return *r;
}

ExitStatus status_from_wait(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
    s.code = 128 + s.signal;
  }
  return s;
}

// Caller holds the registry mutex.
void mark_reaped(Registry& reg, ChildEntry& child, ExitStatus status) {
  child.reaped = true;
  child.status = status;
  reg.live.erase(child.pid);
}

// Reaps the child if it has exited; never blocks. True once the child is reaped.
bool try_reap(ChildEntry& child) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (child.reaped) return true;
  int wait_status = 0;
  pid_t r = ::waitpid(child.pid, &wait_status, WNOHANG);
  if (r == child.pid) {
    mark_reaped(reg, child, status_from_wait(wait_status));
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored by someone): the exit status is lost.
    mark_reaped(reg, child, ExitStatus{-1, 0});
    return true;
  }
  return false;
}

// Waits for the exit without reaping (so the pid cannot be reused while we wait unlocked), then
// reaps under the registry lock.
void wait_blocking(ChildEntry& child) {
  while (!try_reap(child)) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR &&
        errno != ECHILD) {
      // Nothing sensible is left to wait with; try_reap settles it on the next round.
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
}

bool is_cancelled(const CancelToken* cancel) { return cancel && cancel->cancelled(); }

enum class Ended { Exited, TimedOut, Cancelled };

// Waits for the exit until the deadline (if any) or a cancel (if a token is given); never
// reaps a cancelled or timed-out child itself.
Ended wait_for_exit(ChildEntry& child, std::optional<steady_clock::time_point> deadline, const CancelToken* cancel) {
  if (!deadline && !cancel) {
    wait_blocking(child);
    return Ended::Exited;
  }
  const int wake_fd = cancel ? cancel->shared().wake_fd : -1;
  milliseconds nap(2);
  while (!try_reap(child)) {
    if (is_cancelled(cancel)) return Ended::Cancelled;
    auto now = steady_clock::now();
    if (deadline && now >= *deadline) return Ended::TimedOut;
    milliseconds wait = nap;
    if (deadline) wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*deadline - now) + milliseconds(1));
    if (wake_fd >= 0) {
      pollfd p{wake_fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait.count()));
    } else {
      std::this_thread::sleep_for(wait);
    }
    nap = std::min(nap * 2, milliseconds(50));
  }
  return Ended::Exited;
}

void kill_and_reap(ChildEntry& child) {
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Still unreaped, so the pid is still ours.
    if (!child.reaped) ::kill(child.pid, SIGKILL);
  }
  wait_blocking(child);
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string path_variable(const Command& command) {
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") return value;
  }
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

std::optional<std::filesystem::path> search_path(std::string_view name, const std::string& path_value) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string_view dir = std::string_view(path_value).substr(start, end - start);
    // An empty entry means the current folder.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Where a piece of a too-long line may end: before a UTF-8 sequence that the piece would cut.
std::size_t piece_end(std::string_view piece) {
  const std::size_t size = piece.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(piece[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? size - back : size;
  }
  return size;
}

// Splits a stream into lines and hands each over as UTF-8 text. A line longer than
// kMaxLineBytes goes over in pieces, so the splitter never holds more than that.
class LineSplitter {
 public:
  LineSplitter(const LineHandler& handler, bool carriage_return_ends_line)
      : handler_(handler), carriage_return_ends_line_(carriage_return_ends_line) {}

  void feed(const char* data, size_t size) {
    size_t start = 0;
    // The line feed of a carriage return and line feed that two reads split.
    if (after_carriage_return_ && size > 0 && data[0] == '\n') start = 1;
    after_carriage_return_ = false;
    while (start < size) {
      const size_t end = line_end(data, start, size);
      const bool hit = end < size;
      if (hit && pending_.empty() && end - start <= kMaxLineBytes) {
        emit(std::string_view(data + start, end - start), true);
      } else {
        append(data + start, end - start);
        if (hit) {
          emit(pending_, true);
          pending_.clear();
        }
      }
      start = end + 1;
      if (hit && data[end] == '\r') {
        if (start == size) {
          after_carriage_return_ = true;
        } else if (data[start] == '\n') {
          ++start;
        }
      }
    }
  }

  void finish() {
    if (!pending_.empty()) emit(pending_, false);
    pending_.clear();
  }

 private:
  void append(const char* data, size_t size) {
    while (pending_.size() + size > kMaxLineBytes) {
      const size_t room = kMaxLineBytes - pending_.size();
      pending_.append(data, room);
      data += room;
      size -= room;
      const size_t cut = piece_end(pending_);
      std::string rest = pending_.substr(cut);
      pending_.resize(cut);
      emit(pending_, false);
      pending_ = std::move(rest);
    }
    pending_.append(data, size);
  }

  void emit(std::string_view line, bool ended_by_line_feed) {
    if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_valid_utf8(line)) {
      handler_(line);
    } else {
      std::string mended = text::lossy_utf8(line);
      handler_(mended);
    }
  }

  // Where the line that begins at start ends: its line feed (or carriage return), else size.
  size_t line_end(const char* data, size_t start, size_t size) const {
    const void* feed = std::memchr(data + start, '\n', size - start);
    size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - data) : size;
    if (carriage_return_ends_line_) {
      const void* cr = std::memchr(data + start, '\r', end - start);
      if (cr) end = static_cast<size_t>(static_cast<const char*>(cr) - data);
    }
    return end;
  }

  const LineHandler& handler_;
  const bool carriage_return_ends_line_;
  bool after_carriage_return_ = false;
  std::string pending_;
};

// One pipe being drained: into a line handler or into a byte sink.
struct Drain {
  int fd = -1;
  std::optional<LineSplitter> lines;
  std::string* sink = nullptr;

  void take(const char* data, size_t size) {
    if (lines) {
      lines->feed(data, size);
    } else {
      sink->append(data, size);
    }
  }
  void end() {
    close_fd(fd);
    if (lines) lines->finish();
  }
};

// Reads what is there without blocking, up to the end of the stream or an empty pipe.
void drain_available(Drain& d, std::vector<char>& buffer) {
  if (d.fd < 0) return;
  int flags = ::fcntl(d.fd, F_GETFL);
  if (flags >= 0) ::fcntl(d.fd, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    ssize_t n = ::read(d.fd, buffer.data(), buffer.size());
    if (n > 0) {
      d.take(buffer.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  d.end();
}

// Moves fd to a number of 3 or more (so that placing the three standard streams cannot
// overwrite it). Async-signal-safe: runs between fork and exec.
int lift(int fd) { return fd >= 3 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep`, whatever the flags it was opened with: a
// socket or file that some library opened without close-on-exec must not reach the child.
// Async-signal-safe. `open_max` (taken before fork) bounds the loop of kernels without
// close_range.
int close_from_3_except(int keep, int open_max) {
  bool ok = (keep <= 3 || ::close_range(3, static_cast<unsigned>(keep - 1), 0) == 0) &&
            ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
  if (ok) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
  for (int fd = 3; fd < open_max; ++fd)
    if (fd != keep) ::close(fd);
  return 0;
}

int open_max() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur <= (1u << 20))
    return static_cast<int>(lim.rlim_cur);
  return 1 << 16;
}

// Children are forked by one thread that lives as long as the program. The kernel sends the
// parent-death signal when the thread that forked a child ends, not when the process does, and
// the task pool lets idle threads go: a child forked on one of them would be killed with that
// thread while its Process lives on in another.
class Spawner {
 public:
  // Throws std::system_error when the thread cannot be started (it is tried again next time).
  static Spawner& get() {
    static Spawner* spawner = [] {
      auto* created = new Spawner;  // never destroyed: the thread may still wait at exit
      try {
        std::thread([created] { created->loop(); }).detach();
      } catch (...) {
        delete created;
        throw;
      }
      return created;
    }();
    return *spawner;
  }

  // Runs fn on the spawner thread and returns when it has run.
  void run(const std::function<void()>& fn) {
    Job job{&fn};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*job->fn)();
      } catch (...) {
        // Only the bookkeeping after fork can throw (out of memory); the caller finds no pid.
      }
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

}  // namespace

CancelToken::CancelToken() : shared_(std::make_shared<Shared>()) {}

void CancelToken::cancel() const {
  if (shared_->flag.exchange(true)) return;
  if (shared_->wake_fd >= 0) {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(shared_->wake_fd, &one, sizeof one);
    (void)ignored;
  }
}

bool CancelToken::cancelled() const { return shared_->flag.load(); }

struct Process::State {
  std::shared_ptr<ChildEntry> child;
  int out_fd = -1;
  int err_fd = -1;
  bool communicated = false;

  ~State() {
    close_fd(out_fd);
    close_fd(err_fd);
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill();
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { kill(); }

int Process::pid() const { return state_ ? state_->child->pid : -1; }

void Process::kill() {
  if (state_ && state_->child) kill_and_reap(*state_->child);
}

Result<Process> Process::start(const Command& command) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  const std::string& given = command.program.native();
  std::filesystem::path program = command.program;
  if (given.empty()) return fail(system_text(ENOENT));
  if (given.find('/') == std::string::npos) {
    auto found = search_path(given, path_variable(command));
    if (!found) return fail(system_text(ENOENT));
    program = *found;
  }

  std::vector<std::string> arg_storage;
  arg_storage.reserve(command.args.size() + 1);
  arg_storage.push_back(given);
  arg_storage.insert(arg_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Every descriptor is close-on-exec, so children started by other threads meanwhile do not
  // keep our pipes open (which would hold back the end of the stream).
  int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (dev_null < 0) return fail(system_text(errno));
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report_pipe[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(dev_null);
    for (int* p : {out_pipe, err_pipe, report_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out_pipe, O_CLOEXEC) < 0 || ::pipe2(err_pipe, O_CLOEXEC) < 0 ||
      ::pipe2(report_pipe, O_CLOEXEC) < 0) {
    int err = errno;
    close_all();
    return fail(system_text(err));
  }

  const pid_t parent = ::getpid();
  const char* program_path = program.c_str();
  const int fd_limit = open_max();
  auto child = std::make_shared<ChildEntry>();
  int fork_errno = 0;
  const std::function<void()> fork_child = [&] {
    // Holding the registry lock across fork means kill_all_children() never misses a child.
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    pid_t pid = ::fork();
    if (pid == 0) {
      // Dies with the agent; if the agent is already gone, it must not start at all.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &dfl, nullptr);
      int report = lift(report_pipe[1]);
      if (report < 0) child_fail(report_pipe[1]);
      int in = lift(dev_null);
      int out = lift(out_pipe[1]);
      int err = lift(err_pipe[1]);
      if (in < 0 || out < 0 || err < 0) child_fail(report);
      if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        child_fail(report);
      }
      if (close_from_3_except(report, fd_limit) != 0) child_fail(report);
      ::execve(program_path, argv.data(), envp.data());
      child_fail(report);
    }
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    child->pid = pid;
    try {
      reg.live.emplace(pid, child);
    } catch (...) {
      ::kill(pid, SIGKILL);
      int ignored = 0;
      ::waitpid(pid, &ignored, 0);
      child->pid = -1;
      fork_errno = ENOMEM;
    }
  };
  try {
    Spawner::get().run(fork_child);
  } catch (const std::system_error& e) {
    fork_errno = e.code().value() ? e.code().value() : EAGAIN;
  }
  if (fork_errno != 0) {
    close_all();
    return fail(system_text(fork_errno));
  }

  close_fd(dev_null);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report_pipe[1]);

  // The report pipe closes at exec; a number in it is the errno of a failed start.
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    wait_blocking(*child);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return fail(system_text(child_errno));
  }

  auto state = std::make_unique<State>();
  state->child = std::move(child);
  state->out_fd = out_pipe[0];
  state->err_fd = err_pipe[0];
  return Process(std::move(state));
}

Result<RunResult> Process::communicate(const RunOptions& options) {
  if (!state_ || state_->communicated) return fail("the process has already been waited for");
  state_->communicated = true;
  ChildEntry& child = *state_->child;

  RunResult result;
  Drain drains[2];
  drains[0].fd = std::exchange(state_->out_fd, -1);
  drains[1].fd = std::exchange(state_->err_fd, -1);
  if (options.on_stdout_line) {
    drains[0].lines.emplace(options.on_stdout_line, options.carriage_return_ends_line);
  } else {
    drains[0].sink = &result.stdout_bytes;
  }
  if (options.on_stderr_line) {
    drains[1].lines.emplace(options.on_stderr_line, options.carriage_return_ends_line);
  } else {
    drains[1].sink = &result.stderr_bytes;
  }
  // Descriptors still open when this call leaves early (a throwing handler, a failure).
  struct Closer {
    Drain* d;
    ~Closer() {
      close_fd(d[0].fd);
      close_fd(d[1].fd);
    }
  } closer{drains};

  const auto start = steady_clock::now();
  std::optional<steady_clock::time_point> deadline;
  if (options.time_limit) deadline = start + *options.time_limit;
  auto stopped = [&](bool timed_out) -> Result<RunResult> {
    kill_and_reap(child);
    (timed_out ? result.timed_out : result.cancelled) = true;
    return std::move(result);
  };
  const CancelToken* cancel = options.cancel;
  const int wake_fd = cancel ? cancel->shared().wake_fd : -1;
  if (is_cancelled(cancel)) return stopped(false);

  constexpr milliseconds kExitCheck(100);
  std::vector<char> buffer(64 * 1024);
  auto last_exit_check = start;
  while (drains[0].fd >= 0 || drains[1].fd >= 0) {
    auto now = steady_clock::now();
    int timeout_ms = static_cast<int>(kExitCheck.count());
    if (deadline) {
      if (now >= *deadline) return stopped(true);
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - now) + milliseconds(1);
      timeout_ms = static_cast<int>(std::min<milliseconds::rep>(timeout_ms, left.count()));
    }
    pollfd fds[3];
    nfds_t count = 0;
    Drain* order[2];
    // Standard error first when both are ready: a tool's banner there (ffmpeg's duration) is
    // then seen before the progress lines that need it.
    for (Drain* d : {&drains[1], &drains[0]}) {
      if (d->fd < 0) continue;
      fds[count] = pollfd{d->fd, POLLIN, 0};
      order[count++] = d;
    }
    const nfds_t pipes = count;
    if (wake_fd >= 0) fds[count++] = pollfd{wake_fd, POLLIN, 0};
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      kill_and_reap(child);
      return fail(system_text(err));
    }
    if (is_cancelled(cancel)) return stopped(false);
    for (nfds_t i = 0; i < pipes; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      Drain& d = *order[i];
      ssize_t n = ::read(d.fd, buffer.data(), buffer.size());
      if (n > 0) {
        d.take(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        d.end();
      }
    }
    // A child that has exited while someone else (a grandchild) keeps its pipes open: what it
    // wrote is all in the pipes now, so take that and stop reading.
    now = steady_clock::now();
    if (now - last_exit_check >= kExitCheck) {
      last_exit_check = now;
      if (try_reap(child)) {
        for (auto& d : drains) drain_available(d, buffer);
      }
    }
  }

  switch (wait_for_exit(child, deadline, cancel)) {
    case Ended::Exited:
      break;
    case Ended::TimedOut:
      return stopped(true);
    case Ended::Cancelled:
      return stopped(false);
  }
  {
    std::lock_guard lock(registry().mutex);
    result.status = child.status;
  }
  return result;
}

Result<RunResult> run(const Command& command, const RunOptions& options) {
  if (is_cancelled(options.cancel)) {
    RunResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  auto process = Process::start(command);
  if (!process) return std::move(process).take_error();
  return process->communicate(options);
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* p = std::getenv("PATH");
  return search_path(name, p ? p : "");
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

void kill_all_children() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto& [pid, child] : reg.live) ::kill(pid, SIGKILL);
  for (auto& [pid, child] : reg.live) {
    int wait_status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &wait_status, 0);
    } while (r < 0 && errno == EINTR);
    child->reaped = true;
    child->status = r == pid ? status_from_wait(wait_status) : ExitStatus{-1, 0};
  }
  reg.live.clear();
}

}  // namespace quillfern::platform
