// The browser host as a child process with a data folder of its own, reached the way the page
// reaches it: POST /ipc for commands, GET /events for the event stream.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::test {

struct IpcAnswer {
  bool ok = false;
  nlohmann::json value;  // the answer when ok
  std::string error;     // the error text otherwise
};

struct Event {
  std::string name;
  nlohmann::json payload;
};

class BrowserHostProcess {
 public:
  // Starts the host with HOME and XDG_DATA_HOME under `home` and the extra environment given;
  // waits for its ready line. started() is false when it exited first (see exit_code()).
  BrowserHostProcess(const std::filesystem::path& home, std::map<std::string, std::string> env = {});
  ~BrowserHostProcess();
  BrowserHostProcess(const BrowserHostProcess&) = delete;
  BrowserHostProcess& operator=(const BrowserHostProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  // Waits for the process to end (after it failed to start, or after stop()).
  int exit_code();
  // What it wrote on standard error so far (read after it ended).
  std::string stderr_text() const;
  void stop();
  // Ends the process with SIGKILL (nothing of it is cleaned up) and reaps it.
  void kill_now();
  pid_t pid() const { return pid_; }

  IpcAnswer ipc(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Sends a raw /ipc body and gives the HTTP status and body.
  std::pair<int, std::string> raw_ipc(const std::string& body);

  // The event stream, opened once; events are collected from then on.
  void open_events();
  // Waits until `count` events of this name have arrived; gives them all (any name) in order.
  bool wait_events(const std::string& name, std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));
  std::vector<Event> events() const;
  std::vector<Event> events(const std::string& name) const;

 private:
  void read_events();

  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_code_;
  std::filesystem::path stderr_file_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<httplib::Client> events_client_;
  std::thread events_thread_;
  bool events_open_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string pending_;
  bool stream_ready_ = false;
};

}  // namespace quillfern::test
