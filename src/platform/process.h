// Child processes: external programs (ffmpeg, mediainfo) started from an argument vector, never
// through a shell.
//
// Every child gets /dev/null as standard input (an inherited terminal would let it read keys:
// a 'q' typed into the agent's terminal ends an ffmpeg encode) and two pipes for standard output
// and standard error, which its owner drains to the end while waiting; no other descriptor of
// the agent (sockets, files) reaches it. A child never outlives the agent: it is killed
// (SIGKILL) when the agent dies, it is killed and reaped when its owner lets go of it, and
// kill_all_children() ends every child still running when the program exits.
//
// Threads: a Process may be started on one thread and handed to another; its child lives until
// its owner reaps or kills it, whatever becomes of the starting thread. One thread at a time
// owns (waits for, moves, destroys) a Process. Another thread stops a run through the
// CancelToken that the run was given.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillfern::platform {

struct Command {
  // A name without "/" is looked up on the search path (PATH) when the child starts; anything
  // else is used as it stands.
  std::filesystem::path program;
  // The arguments after the program name, handed over unchanged (no quoting, no shell).
  std::vector<std::string> args;
  // Variables added to (or replacing those of) the agent's own environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct ExitStatus {
  int code = 0;    // the exit code; 128 + the signal number when a signal ended the child
  int signal = 0;  // the signal that ended the child, 0 after a normal exit
  bool success() const { return code == 0 && signal == 0; }
};

// Receives one line of output: the text up to a line feed, without it and without a carriage
// return right before it (a carriage return elsewhere stays in the line, unless the run says
// that carriage returns end lines too). Bytes that are not UTF-8 are replaced by U+FFFD, so such
// a line never stops the reading.
using LineHandler = std::function<void(std::string_view line)>;

// A line longer than this (a tool that separates its status updates by carriage returns only,
// or one that never ends a line) is handed over in pieces of at most this many bytes, cut
// between characters, so that reading a child's output takes bounded memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Lets any thread stop runs: cancel() kills the child of every run that was given the token,
// at once, and a run started after it does not start its child at all. Copies share one state.
class CancelToken {
 public:
  CancelToken();
  // Any thread, any number of times.
  void cancel() const;
  bool cancelled() const;

  struct Shared;
  const Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

struct RunOptions {
  // With a handler, that stream is handed over line by line (the last line also when it lacks a
  // line feed) and not collected; without one, its bytes are collected in the result.
  LineHandler on_stdout_line;
  LineHandler on_stderr_line;
  // Carriage returns end lines as line feeds do (a carriage return and the line feed right after
  // it end one line): for a tool that rewrites its status line in place, whose next message
  // would otherwise be read as the end of that line.
  bool carriage_return_ends_line = false;
  // Without a limit the wait lasts as long as the child runs. With one, a child still running
  // when it passes is killed and reaped, and the result says timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // Without a token the run cannot be stopped from outside. With one, its cancel() kills the
  // child and reaps it, and the result says cancelled. The token must outlive the run.
  const CancelToken* cancel = nullptr;
};

struct RunResult {
  ExitStatus status;       // meaningless when timed_out or cancelled
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_bytes;  // raw bytes, when no stdout handler was given
  std::string stderr_bytes;  // raw bytes, when no stderr handler was given
};

class Process {
 public:
  // Starts the program. Fails with the operating system's text ("No such file or directory"
  // when the program cannot be found, "Permission denied" when it cannot be run, ...).
  static Result<Process> start(const Command& command);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed and reaped.
  ~Process();

  int pid() const;

  // Drains both pipes to their ends while waiting for the child to exit, then reaps it. Can be
  // called once. Fails only when the operating system refuses to poll, read or wait.
  Result<RunResult> communicate(const RunOptions& options = {});

  // Kills the child (SIGKILL) and reaps it; nothing when it is already reaped.
  void kill();

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// start() followed by communicate(); with a token that is already cancelled, nothing is
// started and the result says cancelled.
Result<RunResult> run(const Command& command, const RunOptions& options = {});

// The file that a program name resolves to on the search path (PATH of the agent's
// environment): the first folder holding an executable regular file of that name.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The folder of the running executable (from /proc/self/exe), or nothing when unknown.
std::optional<std::filesystem::path> executable_dir();

// Kills (SIGKILL) and reaps every child started through this layer that is still running. The
// program calls it on its way out; it is also registered to run at exit. Safe to call from any
// thread and more than once.
void kill_all_children();

}  // namespace quillfern::platform
