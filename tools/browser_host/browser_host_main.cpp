// quillfern-browser-host [--port N]: the agent's host over HTTP on 127.0.0.1, serving the embedded
// web interface to an ordinary browser, for browser tests and development. Never shipped.
//
//   GET /, asset paths   the embedded interface with the window's CSP; pages get the HTTP bridge
//   POST /ipc            {"cmd", "args", "call"?} -> {"ok": value} or {"err": text}; the answer
//                        of a command body carries "Server-Timing: command;dur=<ms>", its time
//   GET /events          text/event-stream of the events, with a marker at each answer's place
//                        (the frames, the Quillfern-Sequence header and the order the page keeps
//                        are described at the top of src/host/page/bridge.js)
//   POST /__test/dialog  answers for the next dialogs ({"kind"?, "answer"} or a list of them)
//   GET /__test/dialogs  the dialogs shown so far
//   POST /__test/drop    {"paths": [...]}: a file drop on the window
//   GET /__test/opened   what the opener was asked to open or reveal (nothing is opened)
//   POST /__test/emit    {"event", "payload"} or {"events": [...]}: events as if the core sent them
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/memory.h"
#include "host/app_config.h"
#include "host/assets.h"
#include "host/host.h"
#include "host/page_scripts.h"
#include "lib.h"
#include "test_backend.h"

namespace {

using nlohmann::json;
using namespace quillfern;

constexpr const char* kBridgePath = "/__quillfern/bridge.js";
// The sequence number of an /ipc answer's place among the events (see TestBackend).
constexpr const char* kSequenceHeader = "Quillfern-Sequence";
constexpr const char* kTimingHeader = "Server-Timing";

// "command;dur=<milliseconds>", the metric syntax of Server-Timing.
std::string server_timing(std::chrono::nanoseconds body_time) {
  char text[64];
  std::snprintf(text, sizeof text, "command;dur=%.3f", std::chrono::duration<double, std::milli>(body_time).count());
  return text;
}

volatile sig_atomic_t g_stop_requested = 0;

void send_json(httplib::Response& res, const json& value, int status = 200) {
  res.status = status;
  // A text that is not valid UTF-8 (a path from the file system) still makes a JSON answer.
  res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// A classic script right after <head> runs before the page's module scripts.
std::string with_bridge(std::string html) {
  std::string tag = std::string("<script src=\"") + kBridgePath + "\"></script>";
  std::string lower = html;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = 0;
  if (size_t head = lower.find("<head"); head != std::string::npos) {
    size_t end = lower.find('>', head);
    if (end != std::string::npos) at = end + 1;
  }
  html.insert(at, tag);
  return html;
}

struct BrowserHost {
  std::shared_ptr<browser_host::TestBackend> backend = std::make_shared<browser_host::TestBackend>();
  std::shared_ptr<host::Host> app;
  host::AppConfig config;
  httplib::Server server;
  int port = 0;

  bool allowed_peer(const httplib::Request& req) const {
    std::string p = std::to_string(port);
    std::string h = req.get_header_value("Host");
    if (h != "127.0.0.1:" + p && h != "localhost:" + p) return false;
    if (req.has_header("Origin")) {
      std::string o = req.get_header_value("Origin");
      if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p) return false;
    }
    return true;
  }

  void routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // An answer's headers and body leave in separate writes: without this the body of a small
    // answer waits for the peer's delayed acknowledgement of the headers.
    server.set_tcp_nodelay(true);
    // A page calls /ipc many times over its kept connections; closing each after a handful of
    // calls would add a new connection to every few answers.
    server.set_keep_alive_max_count(100'000);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (allowed_peer(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });

    server.Post("/ipc", [this](const httplib::Request& req, httplib::Response& res) { ipc(req, res); });

    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      auto stream = backend->subscribe();
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [stream](size_t, httplib::DataSink& sink) {
            std::string frames;
            if (stream->pop(frames, std::chrono::seconds(10))) return sink.write(frames.data(), frames.size());
            if (stream->closed()) return false;
            static const std::string keep_alive = ": keep-alive\n\n";
            return sink.write(keep_alive.data(), keep_alive.size());
          },
          [this, stream](bool) { backend->unsubscribe(stream); });
    });

    server.Post("/__test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return send_json(res, {{"error", "body is not JSON"}}, 400);
      if (body.is_array()) {
        for (const json& e : body) backend->script_dialog(e);
      } else {
        backend->script_dialog(body);
      }
      send_json(res, json::object());
    });
    server.Get("/__test/dialogs", [this](const httplib::Request&, httplib::Response& res) {
      send_json(res, backend->dialogs_shown());
    });
    server.Post("/__test/drop", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
        return send_json(res, {{"error", "expected {\"paths\": [...]}"}}, 400);
      std::vector<std::string> paths;
      for (const json& p : body["paths"]) {
        if (p.is_string()) paths.push_back(p.get<std::string>());
      }
      using T = host::DragDrop::Type;
      app->drag_drop({T::Enter, paths});
      app->drag_drop({T::Over, {}});
      app->drag_drop({T::Drop, paths});
      send_json(res, json::object());
    });
    server.Get("/__test/opened", [this](const httplib::Request&, httplib::Response& res) {
      send_json(res, backend->opened());
    });
    server.Post("/__test/emit", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return send_json(res, {{"error", "body is not a JSON object"}}, 400);
      json events = body.contains("events") ? body["events"] : json::array({body});
      // A page that just loaded may still be opening its event stream.
      size_t clients = backend->wait_for_streams(std::chrono::seconds(5));
      for (const json& e : events) {
        if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) continue;
        app->emit(e["event"].get<std::string>(), e.contains("payload") ? e["payload"].dump() : "null");
      }
      send_json(res, {{"clients", clients}});
    });

    server.Get(kBridgePath, [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(host::page_script(host::PageTransport::Http), "text/javascript");
    });
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      auto served = host::serve_asset(*config.assets, req.path, config.csp);
      if (!served) {
        res.status = 404;
        res.set_content("Not found", "text/plain");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      if (served->csp) {
        res.set_header("Content-Security-Policy", *served->csp);
        served->body = with_bridge(std::move(served->body));
      }
      res.set_content(served->body, served->mime_type);
    });
  }

  void ipc(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      return send_json(res, {{"err", "expected {\"cmd\": <name>, \"args\": {...}}"}}, 400);
    std::string cmd = body["cmd"].get<std::string>();
    std::string call = body.contains("call") && body["call"].is_string() ? body["call"].get<std::string>() : "";
    // The answer takes its place among the events at the moment the core gives it.
    auto answer = std::make_shared<std::promise<std::pair<host::Answer, uint64_t>>>();
    auto future = answer->get_future();
    host::Resolver resolver(cmd, [answer, call, backend = backend](host::Answer a) {
      uint64_t place = backend->mark_answer(call);
      answer->set_value({std::move(a), place});
    });
    app->dispatch(cmd, body.contains("args") ? body["args"] : json::object(), host::CallOrigin{"main", true},
                  std::move(resolver));
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (!server.is_running()) return send_json(res, {{"err", "The host is shutting down"}});
    }
    auto [a, place] = future.get();
    res.set_header(kSequenceHeader, std::to_string(place));
    // The command body's own time, when the dispatcher timed it: what /ipc adds to a call is
    // then measurable from the call itself (the same work in another process takes its own time).
    if (a.body_time.count() > 0) res.set_header(kTimingHeader, server_timing(a.body_time));
    if (!a.ok) return send_json(res, {{"err", a.text}});
    // An answer is JSON by construction (the core's writer, the host's own dumps), and it may be
    // megabytes (the job list): it is neither parsed again nor copied, only framed as it is sent.
    send_ok_envelope(res, std::make_shared<const std::string>(std::move(a.text)));
  }

  static void send_ok_envelope(httplib::Response& res, std::shared_ptr<const std::string> value) {
    static constexpr std::string_view kHead = "{\"ok\":";
    static constexpr std::string_view kTail = "}";
    const size_t total = kHead.size() + value->size() + kTail.size();
    res.set_content_provider(total, "application/json", [value](size_t offset, size_t length, httplib::DataSink& sink) {
      const std::string_view parts[] = {kHead, *value, kTail};
      size_t start = 0;
      for (std::string_view part : parts) {
        if (length == 0) break;
        if (offset < start + part.size()) {
          const size_t from = offset - start;
          const size_t n = std::min(length, part.size() - from);
          if (!sink.write(part.data() + from, n)) return false;
          offset += n;
          length -= n;
        }
        start += part.size();
      }
      return true;
    });
  }
};

int parse_port(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a.starts_with("--port=")) {
      port = std::atoi(a.c_str() + 7);
    } else {
      std::cerr << "usage: quillfern-browser-host [--port N]\n";
      std::exit(2);
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "quillfern-browser-host: port out of range\n";
    std::exit(2);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  int wanted = parse_port(argc, argv);
  // The same memory policy as the window's program, so the core answers here as it does there.
  keep_freed_memory();
  log::init_from_env();

  // SIGINT and SIGTERM end the host cleanly: the handler only raises a flag that a thread watches.
  struct sigaction stop_action {};
  stop_action.sa_handler = [](int) { g_stop_requested = 1; };
  sigemptyset(&stop_action.sa_mask);
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The same lock as the window's program: one agent per data folder, whichever host it runs in.
  if (Status claimed = claim_data_folder(); !claimed) {
    std::cerr << claimed.error() << "\n";
    return 1;
  }

  BrowserHost bh;
  bh.config = host::build_app_config();
  // The same core as the window: its dispatcher and setup step.
  bh.app = host::Host::create(host_options(), bh.config, bh.backend);
  if (Status s = bh.app->run_setup(); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }

  bh.routes();
  bh.port = wanted == 0 ? bh.server.bind_to_any_port("127.0.0.1") : (bh.server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (bh.port <= 0) {
    std::cerr << "quillfern-browser-host: cannot listen on 127.0.0.1:" << wanted << "\n";
    bh.app->shutdown();
    return 1;
  }

  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      if (g_stop_requested) {
        bh.backend->close_streams();
        bh.server.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread announce([&] {
    while (!bh.server.is_running() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done) return;
    std::printf("listening on http://127.0.0.1:%d/\n", bh.port);
    std::fflush(stdout);
  });
  bool ok = bh.server.listen_after_bind();
  done = true;
  announce.join();
  stopper.join();
  bh.app->shutdown();
  return ok ? 0 : 1;
}
