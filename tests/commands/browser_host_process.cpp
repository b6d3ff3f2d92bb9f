/*
 * Runs the browser host as a child process and talks to it over HTTP on the loopback address. The
 * constructor starts it and learns its port from the first line it prints; without that port no
 * client is made and commands answer with an error. Commands go through one client, while the
 * event stream has a second client and a thread of its own. That thread and the callers share the
 * collected events under mutex_, and cv_ wakes those who wait for them.
 */
#include "commands/browser_host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace quillfern::test {

BrowserHostProcess::BrowserHostProcess(const std::filesystem::path& home, std::map<std::string, std::string> env) {
  std::filesystem::create_directories(home);
  stderr_file_ = home / "browser-host.stderr";
  env["HOME"] = home.string();
  // Values the caller passed for these two names win over the defaults; HOME is set from the
  // folder in any case.
  if (!env.count("XDG_DATA_HOME")) env["XDG_DATA_HOME"] = (home / "data").string();
  if (!env.count("QUILLFERN_LOG")) env["QUILLFERN_LOG"] = "info";

  // The child's environment is made here: between fork and exec, a child of this threaded process
  // (the fake cloud serves on threads of its own) may call nothing that allocates, or it can wait
  // forever for an allocator lock that a thread of the parent held when it forked.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited entries that env also sets are left out, so the child does not get one name with
    // two values.
    if (!env.count(std::string(entry.substr(0, entry.find('='))))) entries.emplace_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  // envp points into the strings of entries, so entries must not change from here until execve.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = QUILLFERN_BROWSER_HOST;
  char port_flag[] = "--port";
  char any_port[] = "0";
  char* argv[] = {program, port_flag, any_port, nullptr};
  const std::string stderr_path = stderr_file_.string();

  int out[2];
  // pid_ stays -1 and port_ 0, so started() is false and exit_code() gives -1.
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    execve(program, argv, envp.data());
    // Reached only when execve failed; 127 is also what a shell reports for a command it can't
    // find.
    _exit(127);
  }
  // The parent's copy of the write end must go, or the loop below would not end when the host
  // exits without a ready line.
  close(out[1]);
  std::string line;
  char c;
  // The ready line, or the end of the output when the host gives up.
  while (read(out[0], &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  const std::string prefix = "listening on http://127.0.0.1:";
  if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
  if (port_ > 0) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    client_->set_tcp_nodelay(true);
  }
}

BrowserHostProcess::~BrowserHostProcess() { stop(); }

// The process is ended first, which also ends its event stream; then the client is stopped so that
// a pending Get returns and the thread can be joined. A second call finds the exit code set and
// nothing to join.
void BrowserHostProcess::stop() {
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGTERM);
    exit_code();
  }
  if (events_client_) events_client_->stop();
  if (events_thread_.joinable()) events_thread_.join();
}

// Leaves the event thread alone; stop() or the destructor joins it later.
void BrowserHostProcess::kill_now() {
  if (pid_ > 0 && !exit_code_) {
    kill(pid_, SIGKILL);
    exit_code();
  }
}

// Blocks until the process ends. The code is kept because a child can be reaped only once. Death
// by a signal is given as 128 plus its number, so SIGKILL (9) reads as 137.
int BrowserHostProcess::exit_code() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_code_;
}

std::string BrowserHostProcess::stderr_text() const { return read_file(stderr_file_); }

// Status 0 means that no HTTP answer came at all.
std::pair<int, std::string> BrowserHostProcess::raw_ipc(const std::string& body) {
  if (!client_) return {0, "not started"};
  auto r = client_->Post("/ipc", body, "application/json");
  if (!r) return {0, "no answer"};
  return {r->status, r->body};
}

IpcAnswer BrowserHostProcess::ipc(const std::string& cmd, const nlohmann::json& args) {
  auto [status, body] = raw_ipc(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  IpcAnswer a;
  // With exceptions off, bad JSON gives a discarded value, which is no object and so ends up in
  // the error below, for example "HTTP 0: not started".
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (status != 200 || !parsed.is_object()) {
    a.error = "HTTP " + std::to_string(status) + ": " + body;
    return a;
  }
  if (parsed.contains("ok")) {
    a.ok = true;
    a.value = parsed["ok"];
  } else if (parsed.contains("err") && parsed["err"].is_string()) {
    a.error = parsed["err"].get<std::string>();
  }
  return a;
}

// Does nothing when the stream is already open or the host didn't start. The stream keeps its
// request running, so it needs a client apart from the one for commands.
void BrowserHostProcess::open_events() {
  if (events_open_ || !started()) return;
  events_open_ = true;
  events_client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  events_client_->set_read_timeout(60, 0);
  events_thread_ = std::thread([this] { read_events(); });
  // The stream counts once its answer has begun: events sent after this reach it.
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stream_ready_; });
}

void BrowserHostProcess::read_events() {
  events_client_->Get(
      "/events",
      [this](const httplib::Response&) {
        std::lock_guard lock(mutex_);
        stream_ready_ = true;
        cv_.notify_all();
        return true;
      },
      [this](const char* data, size_t size) {
        std::lock_guard lock(mutex_);
        // A chunk may end in the middle of a frame. The rest stays in pending_ until the blank
        // line that closes the frame arrives.
        pending_.append(data, size);
        for (size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
          std::string frame = pending_.substr(0, end);
          pending_.erase(0, end + 2);
          Event e;
          bool has_data = false;
          std::istringstream lines(frame);
          for (std::string l; std::getline(lines, l);) {
            if (l.rfind("event: ", 0) == 0) e.name = l.substr(7);
            if (l.rfind("data: ", 0) == 0) {
              e.payload = nlohmann::json::parse(l.substr(6), nullptr, false);
              has_data = true;
            }
          }
          // A frame that lacks a name or a data line is dropped.
          if (!e.name.empty() && has_data) events_.push_back(std::move(e));
        }
        cv_.notify_all();
        return true;
      });
}

// Counts from the opening of the stream, not from this call: when one such event has already come,
// waiting for the next takes a count of 2.
bool BrowserHostProcess::wait_events(const std::string& name, std::size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const Event& e : events_) n += e.name == name;
    return n >= count;
  });
}

// Gives a copy, since the event thread may append to the list once the lock is released.
std::vector<Event> BrowserHostProcess::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> BrowserHostProcess::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

}  // namespace quillfern::test
