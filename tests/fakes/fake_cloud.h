// A local stand-in for the cloud video service, for tests (in-process) and as the program
// quillfern-fake-cloud. It binds 127.0.0.1 only, checks requests as a strict server would
// (bearer tokens, exactly one refresh-token cookie, no Authorization where none belongs, the
// keys of every JSON body), hands out single-use rotating refresh tokens, keeps a journal of
// every request and answers with scripted statuses and faults where a test asks for them.
//
//   fake::FakeCloud cloud;
//   ASSERT_TRUE(cloud.start());
//   auto session = cloud.state().open_session("editor@quillfern.test");
//   cloud.script("GET /api/project", fake::Fault::answer(500));  // the next request gets 500
//   ... cloud.base_url() ...
//   auto calls = cloud.journal("POST /api/auth/refresh");
//
// Control API of the running server (for tests outside the process):
//   POST /__fake/reset                       state, scripts and journal back to the start
//   POST /__fake/script   {"route": "POST /api/auth/refresh", "status": 500, "body": "...",
//                          "headers": [["Set-Cookie", "..."]], "delay_ms": 0,
//                          "drop_connection": false, "cut_body": false, "times": 1}
//   GET  /__fake/in-flight                   {"<route>": n}: requests that arrived and are not answered yet
//   GET  /__fake/journal                     every request so far (route, method, path, query,
//                                            headers, body, status); DELETE clears it
//   POST /__fake/session  {"email": "..."}   a signed-in session: {"access_token", "refresh_token"}
//   POST /__fake/expire-access-tokens        every access token handed out so far is refused
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {

// An answer or fault that replaces (or delays) a route's own handling.
struct Fault {
  std::optional<int> status;  // answer with this status, body and headers instead of the route
  std::string body;
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // wait before answering (or before the route runs)
  bool drop_connection = false;        // close the connection without any answer
  bool cut_body = false;               // announce the whole body, send half of it, then close
  int times = 1;                       // how many requests it serves; 0: every request

  static Fault answer(int status, std::string body = {}, HeaderList headers = {}) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.headers = std::move(headers);
    return f;
  }
  static Fault delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
  }
  static Fault body_cut_short(int status, std::string body) {
    Fault f = answer(status, std::move(body));
    f.cut_body = true;
    return f;
  }
  static Fault dropped() {
    Fault f;
    f.drop_connection = true;
    return f;
  }
};

struct JournalEntry {
  std::string route;  // "POST /api/auth/refresh"; empty when no route matched
  std::string method;
  std::string path;
  std::string query;
  HeaderList headers;
  std::string body;
  int status = 0;  // the status answered; 0 when the connection was dropped

  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

class UploadService;

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Binds 127.0.0.1 on the port (0: any free one) and serves on a thread of its own.
  Status start(int port = 0);
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing "/"

  CloudState& state();
  UploadService& uploads();

  // Queues a fault for the route ("METHOD pattern"); faults of one route apply in order.
  void script(const std::string& route, Fault fault);
  // The next request of the route is answered 401 once.
  void unauthorized_once(const std::string& route);
  void clear_scripts();

  // How many requests of the route have arrived and are not answered yet (for example one held by
  // a delay), so a test can act while a request is under way.
  int in_flight(const std::string& route) const;

  std::vector<JournalEntry> journal() const;
  std::vector<JournalEntry> journal(const std::string& route) const;
  void clear_journal();

  // State, scripts and journal back to the start.
  void reset();

  // The names of every route served ("METHOD pattern").
  std::vector<std::string> route_names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::fake
