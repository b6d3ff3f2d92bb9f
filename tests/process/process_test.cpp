/*
 * Starts real child processes and checks what reaches them, what comes back and how they end.
 * Small /bin/sh scripts and the helper program named by kHelper play the children. Tests that need
 * just the result call run(); those that need the pid call Process::start() and then
 * communicate(), and afterwards check with gone_and_reaped() that no process or zombie is left.
 * Several tests change state of the whole test process, such as its environment, its open
 * descriptors or its role as adopter of orphans.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process/process_tools.h"
#include "support/test_support.h"

namespace quillfern::platform {
namespace {

using namespace std::chrono_literals;
using test::gone_and_reaped;
using test::TempDir;
using test::write_script;

const char* kHelper = QUILLFERN_PROCESS_HELPER;

// With no line handlers set, the output is collected whole in stdout_bytes and stderr_bytes.
RunOptions limited(std::chrono::milliseconds limit) {
  RunOptions o;
  o.time_limit = limit;
  return o;
}

// Either handler may be nullptr, as in the tests that follow standard output alone.
RunOptions by_lines(LineHandler out, LineHandler err, std::chrono::milliseconds limit) {
  RunOptions o;
  o.on_stdout_line = std::move(out);
  o.on_stderr_line = std::move(err);
  o.time_limit = limit;
  return o;
}

// Reverses the helper's "args" output, where a NUL follows each argument. An empty argument
// therefore survives as an empty part: "a\0\0" gives "a" and "". Bytes after the last NUL would be
// dropped.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      parts.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// If a shell had a hand in starting the child, the two command substitutions would create the
// marker file, and quotes, globs and variables would arrive altered.
TEST(Process, HostileArgumentsArriveUnchanged) {
  TempDir dir;
  std::string marker = (dir / "touched").string();
  std::vector<std::string> args = {"",        " ",           "two words", "'",  "\"",   "\\",
                                   "$HOME",   "$(touch " + marker + ")", "`touch " + marker + "`",
                                   ";",       "| cat",       "&& ls",     "*",  "~",    "-x",
                                   "--",      "line\nfeed",  "tab\there", "ünï", "%PATH%",
                                   "\xff\xfe not utf-8"};
  // The mode word takes argv[1]; the helper echoes from argv[2] on, so the output must equal args
  // alone.
  std::vector<std::string> helper_args = {"args"};
  helper_args.insert(helper_args.end(), args.begin(), args.end());
  auto r = run({kHelper, helper_args, {}}, limited(10s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(split_nul(r->stdout_bytes), args);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, ExtraEnvironmentIsAddedAndOverrides) {
  test::ScopedEnv base("QUILLFERN_HELPER_VAR", "from parent");
  auto added = run({kHelper, {"env", "QUILLFERN_HELPER_OTHER"}, {{"QUILLFERN_HELPER_OTHER", "added"}}});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->stdout_bytes, "added");
  auto replaced = run({kHelper, {"env", "QUILLFERN_HELPER_VAR"}, {{"QUILLFERN_HELPER_VAR", "replaced"}}});
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced->stdout_bytes, "replaced");
  // With no extra variables the child sees the parent's value again, which shows that the override
  // of the run before did not leak into this process.
  auto inherited = run({kHelper, {"env", "QUILLFERN_HELPER_VAR"}, {}});
  ASSERT_TRUE(inherited.ok()) << inherited.error();
  EXPECT_EQ(inherited->stdout_bytes, "from parent");
}

// The helper compares the device number of descriptor 0 with that of /dev/null and then reads to
// the end, which must yield 0 bytes. Were an open terminal or pipe inherited instead, the read
// could block, and the time limit would end it.
TEST(Process, StandardInputIsDevNull) {
  auto r = run({kHelper, {"stdin"}, {}}, limited(10s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->stdout_bytes, "null 0\n");
}

TEST(Process, BareNameIsFoundOnSearchPath) {
  TempDir dir;
  write_script(dir.path(), "quillfern-probe-tool", "echo found \"$1\"\n");
  // The change is made in the test process itself, because both run() and find_on_path() are
  // expected to search this PATH.
  test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  auto r = run({"quillfern-probe-tool", {"x y"}, {}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_bytes, "found x y\n");
  EXPECT_EQ(find_on_path("quillfern-probe-tool"), dir / "quillfern-probe-tool");
  EXPECT_EQ(find_on_path("quillfern-no-such-tool"), std::nullopt);
}

// A program that can't be executed must show up as an error of run() itself, and not as a child
// that started and then exited with some code.
TEST(Process, StartFailuresGiveTheSystemText) {
  TempDir dir;
  auto not_executable = dir / "plain.txt";
  test::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    std::filesystem::path program;
    std::string error;
  };
  // A bare name found nowhere and a path that does not exist give the same text. A file without
  // execute permission and a folder both count as permission errors.
  std::vector<Case> cases = {
      {"quillfern-no-such-program", "No such file or directory"},
      {dir / "missing", "No such file or directory"},
      {not_executable, "Permission denied"},
      {dir.path(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto r = run({c.program, {}, {}});
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error(), c.error) << c.program;
  }
}

TEST(Process, ExitCodesAndSignals) {
  TempDir dir;
  struct Case {
    std::string body;
    int code;
    int signal;
  };
  // A child killed by a signal reports 128 plus the signal number as its code, so SIGTERM (15)
  // gives 143. Since a plain exit can use codes up to 255, only the signal field, 0 for a normal
  // exit, tells the two apart.
  std::vector<Case> cases = {
      {"exit 0\n", 0, 0},
      {"exit 3\n", 3, 0},
      {"exit 255\n", 255, 0},
      {"kill -TERM $$\n", 128 + SIGTERM, SIGTERM},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto script = write_script(dir.path(), "exit" + std::to_string(i), cases[i].body);
    auto r = run({script, {}, {}}, limited(10s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status.code, cases[i].code) << cases[i].body;
    EXPECT_EQ(r->status.signal, cases[i].signal) << cases[i].body;
  }
}

// A child that fills both pipes (stderr first) finishes only when both are drained together.
TEST(Process, MoreThanAPipeOfOutputOnBothStreamsFinishes) {
  TempDir dir;
  // Standard error gets 3,000,000 and then 2,000,000 bytes, with 3,000,000 bytes of standard
  // output between them. A reader that finished one stream before turning to the other would leave
  // the child blocked on a full pipe.
  auto script = write_script(dir.path(), "flood",
                             "head -c 3000000 /dev/zero | tr '\\000' e >&2\n"
                             "head -c 3000000 /dev/zero | tr '\\000' o\n"
                             "head -c 2000000 /dev/zero | tr '\\000' E >&2\n");
  auto collected = run({script, {}, {}}, limited(60s));
  ASSERT_TRUE(collected.ok()) << collected.error();
  ASSERT_FALSE(collected->timed_out);
  EXPECT_TRUE(collected->status.success());
  EXPECT_EQ(collected->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(collected->stderr_bytes.size(), 5000000u);

  auto lines = write_script(dir.path(), "lines", "yes err | head -n 300000 >&2\nyes out | head -n 300000\n");
  // Only exact matches are counted, so a line that is lost, torn in two or merged with its
  // neighbour lowers the total.
  size_t out_lines = 0, err_lines = 0;
  auto by_line = run({lines, {}, {}}, by_lines([&](std::string_view l) { out_lines += l == "out"; },
                                               [&](std::string_view l) { err_lines += l == "err"; }, 60s));
  ASSERT_TRUE(by_line.ok()) << by_line.error();
  ASSERT_FALSE(by_line->timed_out);
  EXPECT_EQ(out_lines, 300000u);
  EXPECT_EQ(err_lines, 300000u);
}

// Lines end at line feeds, and also at carriage returns when the run asks for it (a tool that
// rewrites its status line in place).
TEST(Process, LinesAreSplitAtLineFeedsAndDecodedLossily) {
  TempDir dir;
  struct Case {
    std::string printf_format;
    std::vector<std::string> lines;
    std::vector<std::string> lines_ended_by_carriage_returns_too;
  };
  // A carriage return right before a line feed belongs to the line ending, so "crlf\r\n" is one
  // line in both modes. In "a\r\rb\r" no line feed follows: by default the text stays one line
  // with its returns, while the other mode gives "a", an empty line and "b", with no empty line
  // after the last return. Each byte that is not valid UTF-8 here becomes one U+FFFD: \377\376
  // gives two, and the lone \303 before a line feed gives one.
  std::vector<Case> cases = {
      {"one\\ntwo\\n", {"one", "two"}, {"one", "two"}},
      {"crlf\\r\\nnext\\n", {"crlf", "next"}, {"crlf", "next"}},
      {"a\\rb\\rc\\n", {"a\rb\rc"}, {"a", "b", "c"}},
      {"a\\r\\rb\\r", {"a\r\rb\r"}, {"a", "", "b"}},
      {"no line feed at the end", {"no line feed at the end"}, {"no line feed at the end"}},
      {"\\n\\nx\\n", {"", "", "x"}, {"", "", "x"}},
      {"ok\\n\\377\\376bad\\nafter\\n", {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad", "after"},
       {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad", "after"}},
      {"caf\\303\\n\\303\\251t\\303\\251\\n", {"caf\xEF\xBF\xBD", "\xC3\xA9t\xC3\xA9"},
       {"caf\xEF\xBF\xBD", "\xC3\xA9t\xC3\xA9"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The doubled backslashes of the table reach the shell as single ones, and its printf turns
    // them into the real bytes. Both streams get the same text, so each must be split
    // independently of the other.
    auto script = write_script(dir.path(), "lines" + std::to_string(i),
                               "printf '" + c.printf_format + "'\nprintf '" + c.printf_format + "' >&2\n");
    for (bool carriage_returns : {false, true}) {
      std::vector<std::string> out, err;
      auto options = by_lines([&](std::string_view l) { out.emplace_back(l); },
                              [&](std::string_view l) { err.emplace_back(l); }, 10s);
      options.carriage_return_ends_line = carriage_returns;
      auto r = run({script, {}, {}}, options);
      ASSERT_TRUE(r.ok()) << r.error();
      const auto& expected = carriage_returns ? c.lines_ended_by_carriage_returns_too : c.lines;
      EXPECT_EQ(out, expected) << c.printf_format << (carriage_returns ? " (carriage returns end lines)" : "");
      EXPECT_EQ(err, expected) << c.printf_format << (carriage_returns ? " (carriage returns end lines)" : "");
    }
  }
}

TEST(Process, TimeLimitKillsAndReaps) {
  TempDir dir;
  // With exec the sleep takes over the shell's pid. Without it the sleep would be a grandchild and
  // could outlive the kill of the shell.
  auto script = write_script(dir.path(), "hang", "echo started\nexec sleep 30\n");
  auto p = Process::start({script, {}, {}});
  ASSERT_TRUE(p.ok()) << p.error();
  pid_t pid = p->pid();
  auto began = std::chrono::steady_clock::now();
  auto r = p->communicate(limited(300ms));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->stdout_bytes, "started\n");
  // The lower bound shows that the child got its full 300 ms; the upper one lies far below the 30
  // seconds the sleep would take. What was written before the kill must still be returned.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(gone_and_reaped(pid));
}

// The limit also covers a child that has closed its pipes but not exited.
TEST(Process, TimeLimitCoversAChildWithClosedPipes) {
  TempDir dir;
  // The redirection drops the last write ends of both pipes, so the reader sees end of file at
  // once while the child runs on. The limit must therefore also apply to the wait for the exit.
  auto script = write_script(dir.path(), "quiet", "exec sleep 30 >/dev/null 2>&1\n");
  auto p = Process::start({script, {}, {}});
  ASSERT_TRUE(p.ok()) << p.error();
  pid_t pid = p->pid();
  auto r = p->communicate(limited(300ms));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(gone_and_reaped(pid));
}

// A grandchild that keeps the pipes open does not hold up the wait for the child.
TEST(Process, ExitedChildIsNotHeldUpByAGrandchildKeepingThePipes) {
  TempDir dir;
  auto script = write_script(dir.path(), "detach", "echo parent\nsleep 5 &\nexit 4\n");
  // No time limit is set: a reader that waited for end of file on the pipes would sit there for
  // the 5 seconds of the background sleep, and the bound below would fail.
  auto began = std::chrono::steady_clock::now();
  auto r = run({script, {}, {}});
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status.code, 4);
  EXPECT_EQ(r->stdout_bytes, "parent\n");
  EXPECT_LT(took, 5s);
}

TEST(Process, DroppingAProcessKillsAndReapsIt) {
  // Declared outside the block, because the pid is checked after the Process object has been
  // destroyed at the closing brace.
  pid_t pid;
  {
    auto p = Process::start({"sleep", {"30"}, {}});
    ASSERT_TRUE(p.ok()) << p.error();
    pid = p->pid();
  }
  EXPECT_TRUE(gone_and_reaped(pid));
}

TEST(Process, KillAllChildrenEndsEveryRunningChild) {
  auto a = Process::start({"sleep", {"30"}, {}});
  auto b = Process::start({"sleep", {"30"}, {}});
  ASSERT_TRUE(a.ok() && b.ok());
  kill_all_children();
  EXPECT_TRUE(gone_and_reaped(a->pid()));
  EXPECT_TRUE(gone_and_reaped(b->pid()));
  // Both children are already reaped here, so communicate() has to report the SIGKILL from a
  // status kept at that time; a new wait for the pid would find no child.
  auto r = a->communicate(limited(5s));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

// A helper starts a grandchild through this layer and is then killed outright: the grandchild
// must die with it. The test process adopts orphans so it can see how the grandchild ended.
TEST(Process, ChildDiesWithItsParent) {
  // Without this the orphaned grandchild would pass to another reaper, and the waitpid() below
  // would fail with ECHILD. The setting is not undone at the end of the test.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t grandchild = -1;
  auto helper = Process::start({kHelper, {"grandchild"}, {}});
  ASSERT_TRUE(helper.ok()) << helper.error();
  pid_t helper_pid = helper->pid();
  auto r = helper->communicate(by_lines(
      [&](std::string_view line) {
        // The helper prints the grandchild's pid and then pauses for ever, so this line is the
        // signal that the grandchild runs and the helper can be killed.
        grandchild = std::stoi(std::string(line));
        ::kill(helper_pid, SIGKILL);
      },
      nullptr, 20s));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  ASSERT_GT(grandchild, 0);

  int status = 0;
  pid_t waited = 0;
  // Polls up to 500 times at 10 ms, about 5 seconds. The grandchild sleeps for 60, so an end
  // within that time can't be its own normal exit.
  for (int i = 0; i < 500 && waited == 0; ++i) {
    waited = ::waitpid(grandchild, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(10ms);
  }
  // Cleans up a survivor; waited stays 0, so the assertion below still reports the failure.
  if (waited == 0) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(waited, grandchild) << "the grandchild outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Descriptors that the agent (or a library inside it) opened without close-on-exec: a socket
// pair like libcurl's and a plain file. The child must hold its three streams and nothing else.
TEST(Process, ChildInheritsOnlyItsThreeStreams) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Opened without O_CLOEXEC, so the descriptor would pass through exec unless the process layer
  // closes it. It and the socket pair stay open until run() has returned, or there would be
  // nothing to inherit.
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  auto r = run({kHelper, {"fds"}, {}}, limited(10s));
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(file);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success());
  // The helper leaves out the descriptor it uses to read /proc/self/fd, so the list holds what it
  // was given at its start.
  EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n");
}

// A line without end (status updates separated by carriage returns only) reaches the handler in
// pieces of at most 64 KiB, each cut between characters; nothing is lost or changed.
TEST(Process, OverlongLinesArriveInBoundedPieces) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  std::string status;
  // The frames come to 228,889 bytes once the last return is removed, which takes at least four
  // pieces of 65,536 bytes.
  for (int i = 0; i < 20000; ++i) status += "frame=" + std::to_string(i) + "\r";
  status.pop_back();  // the carriage return right before the line feed ends the line
  // The single leading byte shifts the two-byte letters to odd offsets. One of them takes bytes
  // 65535 and 65536, counted from 0, so a cut after exactly 65,536 bytes would split it and the
  // piece has to end one byte earlier.
  std::string accented = "a";
  for (int i = 0; i < 100000; ++i) accented += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"carriage returns only", "i=0; while [ $i -lt 20000 ]; do printf 'frame=%d\\r' $i; i=$((i+1)); done\n", status},
      {"two-byte letters across the cut", "printf a; yes \xC3\xA9 | head -n 100000 | tr -d '\\n'\n", accented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first line feed ends the overlong line, and "last" shows that normal splitting resumes
    // after it.
    auto script = write_script(dir.path(), "long", c.script + "printf '\\nlast\\n'\n");
    std::vector<std::string> lines;
    auto r = run({script, {}, {}}, by_lines([&](std::string_view l) { lines.emplace_back(l); }, nullptr, 60s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(r->timed_out);
    // At least two pieces and the closing "last"; fewer would mean the long line was not cut at
    // all.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "last");
    lines.pop_back();
    std::string joined;
    for (const auto& l : lines) {
      EXPECT_LE(l.size(), 65536u);
      // Half a character would be decoded to U+FFFD, and the input contains none of its own.
      EXPECT_EQ(l.find("\xEF\xBF\xBD"), std::string::npos) << "a piece cut a character";
      joined += l;
    }
    // Compared as a plain condition, so a failure prints two sizes and not some 200,000 bytes of
    // text.
    EXPECT_TRUE(joined == c.expected) << joined.size() << " bytes instead of " << c.expected.size();
  }
}

// The kernel's death signal follows the thread that forked, and pool threads end when idle. A
// child started on a thread that has ended since must still be running for its new owner.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  const auto go = dir / "go";
  // The child can't exit before the test creates the file, so it is certain to be running when its
  // starting thread ends.
  auto script = write_script(dir.path(), "wait-for-go", "while [ ! -e \"$1\" ]; do sleep 0.02; done\nexit 7\n");
  std::optional<Process> p;
  pid_t starter = 0;
  std::string start_error;
  std::thread t([&] {
    starter = ::gettid();
    auto started = Process::start({script, {go.string()}, {}});
    // The Process is moved out of the thread, which would otherwise destroy it, and so kill the
    // child, when the lambda returns. The join below makes p, starter and start_error readable
    // here.
    if (started) p.emplace(std::move(started).value());
    else start_error = started.error();
  });
  t.join();
  ASSERT_TRUE(p.has_value()) << start_error;
  // Once the thread's task is gone, its death signal (if any) has been sent.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(starter);
  // join() can return shortly before the kernel has removed the thread's task entry, hence the
  // wait with a limit.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(std::filesystem::exists(task));
  test::write_file(go, "");
  auto r = p->communicate(limited(20s));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(r->timed_out);
  // A death signal would show here as a signal other than 0; code 7 proves that the script ran to
  // its end.
  EXPECT_EQ(r->status.signal, 0);
  EXPECT_EQ(r->status.code, 7);
}

// Another thread stops a run through its token: the child is killed and reaped at once, also
// one that has closed its pipes; a run whose token is already cancelled starts nothing.
TEST(Process, CancelFromAnotherThreadKillsTheChild) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"writing", "echo started\nexec sleep 30\n"},
      {"pipes closed", "echo started\nexec sleep 30 >/dev/null 2>&1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = write_script(dir.path(), "cancel", c.body);
    CancelToken token;
    std::mutex m;
    std::condition_variable cv;
    // Set under the mutex when the child's first line arrives. The canceller waits for it, so the
    // cancel hits a child that is running and not one still being started.
    bool started = false;
    RunOptions o = by_lines(
        [&](std::string_view line) {
          if (line != "started") return;
          std::lock_guard lock(m);
          started = true;
          cv.notify_all();
        },
        nullptr, 60s);
    o.cancel = &token;
    std::thread canceller([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return started; });
      token.cancel();
    });
    auto p = Process::start({script, {}, {}});
    ASSERT_TRUE(p.ok()) << p.error();
    const pid_t pid = p->pid();
    const auto began = std::chrono::steady_clock::now();
    auto r = p->communicate(o);
    // The thread uses the token, mutex and condition variable of this loop turn, so it must end
    // before they do.
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->timed_out);
    // The bound lies below both the 30 second sleep and the 60 second limit, so neither of them
    // can be what ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_TRUE(gone_and_reaped(pid));
  }

  const auto marker = dir / "ran";
  auto toucher = write_script(dir.path(), "toucher", "touch \"$1\"\n");
  CancelToken spent;
  spent.cancel();
  RunOptions o;
  o.cancel = &spent;
  auto r = run({toucher, {marker.string()}, {}}, o);
  // A token cancelled beforehand is not an error: the result is a success with cancelled set, and
  // the absent marker shows that the script did not run.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quillfern::platform
