/*
 * Runs an HTTP server on the loopback address and answers from a route table, with queued faults
 * able to replace, delay or spoil an answer. A request is copied into a Call, matched by method
 * and path segments, checked against the fault queue of its route, answered and then journaled.
 * Paths under /__fake/ branch off before that to the control API and are neither journaled nor
 * counted as in flight. Requests run on pool threads, so one mutex guards scripts, journal,
 * in-flight counts and releases; it is not held while a route handler runs or a delay sleeps.
 * Stopping has to wake held requests before it joins the serving thread.
 */
#include "fakes/fake_cloud.h"

#include "fakes/fake_cloud_upload.h"
#include "fakes/fake_file_host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace quillfern::fake {
namespace {

// Header names compare without regard to case. The casts matter because std::tolower is undefined
// for a negative char, which a byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Repeated headers stay separate and in order, so a caller can tell one value from two.
std::vector<std::string> values_of(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// Starts at index 1 because the path is expected to begin with "/". Empty segments are kept:
// "/api/auth" gives two segments, "/api/auth/" gives three with the last one empty, and so the two
// do not match the same pattern.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Decodes "%2F" to "/", and copies a malformed or truncated escape unchanged, so "100%" stays
// "100%". A "+" is not turned into a space, since this is applied to path segments.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The inode of the TCP socket on 127.0.0.1 from server_port to remote_port, from the kernel's
// table of this process's network namespace; 0 when there is none.
unsigned long socket_inode(int server_port, int remote_port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth column, so the nine before it are read just to get past them. A row
    // that does not parse is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    const auto port_of = [](const std::string& address) {
      // Addresses are written as hexadecimal "address:port", for example "0100007F:1F90", where
      // 1F90 is port 8080.
      const auto colon = address.find(':');
      return colon == std::string::npos ? -1 : static_cast<int>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    // Both ends of a loopback connection have a row in this table. Requiring the server's port on
    // the local side picks the server's end; the client's row has the two ports swapped.
    if (port_of(local) == server_port && port_of(remote) == remote_port) return inode;
  }
  return 0;
}

// Closes the server side of the connection that the request came on, before any answer. The
// socket is found by its inode among the names of the process's descriptors: only reading those
// names, never touching a descriptor, since other threads of the process (an HTTP client under
// test among them) open and close theirs meanwhile and a number may be reused at any moment.
// The one descriptor acted on is this connection's, which the server closes only after this
// request's handler has returned.
void drop_connection(int server_port, int remote_port) {
  const unsigned long inode = socket_inode(server_port, remote_port);
  if (inode == 0) return;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and with them "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero, so the comparison below takes its length from n.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    // shutdown ends the connection in both directions but keeps the descriptor open, so its number
    // cannot be reused before the server closes it itself.
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)) != wanted) continue;
    ::shutdown(fd, SHUT_RDWR);
    break;
  }
  ::closedir(dir);
}

}  // namespace

std::vector<std::string> Call::header_values(std::string_view name) const { return values_of(headers, name); }

// With a repeated header this gives the first value; header_values shows whether there were more.
std::optional<std::string> Call::header(std::string_view name) const {
  auto v = values_of(headers, name);
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::optional<std::string> Call::query_param(const std::string& name) const {
  const auto it = query_params.find(name);
  if (it == query_params.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> JournalEntry::header_values(std::string_view name) const { return values_of(headers, name); }

std::optional<std::string> JournalEntry::header(std::string_view name) const {
  auto v = values_of(headers, name);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// The pattern is split once here, from r.pattern because the parameter has already been moved
// from. Order of registration counts: match returns the first route that fits.
void Routes::add(std::string method, std::string pattern, RouteHandler handler) {
  Route r{std::move(method), std::move(pattern), {}, std::move(handler)};
  r.segments = split_path(r.pattern);
  routes_.push_back(std::move(r));
}

// Returns a pointer into routes_, which a later add may invalidate, or null when nothing fits.
// params is written only on a match. For the pattern "/a/{id}", the path "/a/b%2Fc" yields id
// "b/c", because splitting comes before decoding.
const Routes::Route* Routes::match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>& params) const {
  const auto segments = split_path(path);
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segments.size()) continue;
    // Captures are collected per candidate, so a route that fails at a later segment leaves
    // nothing behind in params.
    std::map<std::string, std::string> found;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& want = r.segments[i];
      // A parameter needs at least one character between the braces; "{}" is compared as literal
      // text. An empty path segment does not fill a parameter.
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        if (segments[i].empty()) ok = false;
        else found[want.substr(1, want.size() - 2)] = percent_decode(segments[i]);
      } else {
        ok = want == segments[i];
      }
    }
    if (ok) {
      params = std::move(found);
      return &r;
    }
  }
  return nullptr;
}

// The route handlers keep references to members of this object, so it must stay at one address for
// as long as they can run; FakeCloud holds it through a unique_ptr.
struct FakeCloud::Impl {
  CloudState state;
  UploadService uploads;
  FileHost files;
  Routes routes;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;  // scripts and journal
  std::map<std::string, std::deque<Fault>> scripts;
  std::vector<JournalEntry> journal;
  // Keyed by route name. An entry stays in the map at zero once its requests are answered, which
  // is why the control API filters on n > 0.
  std::map<std::string, int> in_flight;
  std::map<std::string, int> releases;  // releases of held requests not yet used
  std::condition_variable released;
  // Set under the mutex by stop() so that held requests give up waiting, and cleared again by
  // start().
  bool stopping = false;

  Impl() {
    register_auth_routes(routes, state);
    register_account_routes(routes, state);
    register_media_routes(routes, state, files);
    register_share_routes(routes, state, files);
    register_upload_routes(routes, state, uploads);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Hands out a copy of the front fault and counts down the queued one. With times 2 it serves two
  // requests and is then removed. With times 0 it is never counted down, so it stays in front and
  // faults queued behind it are not reached until the scripts are cleared.
  std::optional<Fault> take_fault(const std::string& route) {
    std::lock_guard lock(mutex);
    auto it = scripts.find(route);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Fault f = it->second.front();
    if (f.times > 0 && --it->second.front().times == 0) it->second.pop_front();
    return f;
  }

  void record(JournalEntry e) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(e));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.target.rfind("/__fake/", 0) == 0) {
      control(req, res);
      return;
    }
    Call call;
    call.method = req.method;
    // The path as sent (percent-encoded): route parameters are decoded segment by segment, so an
    // encoded "/" stays inside its segment.
    const auto q = req.target.find('?');
    // Without a "?" q is npos and substr takes the whole target. "/api/project?page=2" becomes
    // path "/api/project" and query "page=2".
    call.path = req.target.substr(0, q);
    if (q != std::string::npos) call.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) call.query_params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      // Headers that the server adds to a request for its own bookkeeping are not the client's.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
      call.headers.emplace_back(k, v);
    }
    call.body = req.body;
    call.base_url = base_url();

    // The status starts at 0 and is filled in once known. Entries are recorded when the answer is
    // decided, not on arrival, so a delayed request appears in the journal after a quicker one
    // that came later.
    JournalEntry entry{"", call.method, call.path, call.query, call.headers, call.body, 0};
    const Routes::Route* route = routes.match(call.method, call.path, call.params);
    if (!route) {
      entry.status = 404;
      record(std::move(entry));
      res.status = 404;
      res.set_content(R"({"message":"Not found"})", "application/json");
      return;
    }
    entry.route = route->name();
    {
      std::lock_guard lock(mutex);
      ++in_flight[entry.route];
    }
    // Takes the request off the in-flight count on each way out of the function, exceptions
    // included. It holds its own copy of the route name because entry is moved into the journal
    // before the destructor runs. The destructor locks the mutex, so no return below may happen
    // with that mutex still held.
    struct Answered {
      Impl& impl;
      std::string route;
      ~Answered() {
        std::lock_guard lock(impl.mutex);
        --impl.in_flight[route];
      }
    } answered{*this, entry.route};
    Reply reply;
    bool cut_body = false;
    std::chrono::milliseconds drip{0};
    if (auto fault = take_fault(entry.route)) {
      cut_body = fault->cut_body;
      drip = fault->drip;
      // Sleeps without the mutex, so other requests and the control API go on meanwhile.
      if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
      if (fault->hold) {
        std::unique_lock lock(mutex);
        // Releases are counted, so one given before the request arrives is not lost: the predicate
        // is tested first, finds 1 and passes without waiting. While it does wait, the condition
        // variable gives up the mutex.
        released.wait(lock, [&] { return stopping || releases[entry.route] > 0; });
        // A request let through by stop() may have no release to use; the test keeps the count
        // from going below zero.
        if (releases[entry.route] > 0) --releases[entry.route];
      }
      // The entry goes into the journal before the connection ends, so a client that sees the drop
      // finds it there, with status 0. The route's handler does not run, so its state is
      // unchanged.
      if (fault->drop_connection) {
        record(std::move(entry));
        drop_connection(port, req.remote_port);
        return;
      }
      // A scripted status takes the place of the handler, side effects included: a refresh
      // answered with a scripted 500 does not spend its token. Without a status the route runs as
      // usual, and cut_body or drip then act on its real answer.
      if (fault->status) {
        reply.status = *fault->status;
        reply.body = fault->body;
        reply.headers = fault->headers;
      } else {
        route->handler(call, reply);
      }
    } else {
      route->handler(call, reply);
    }
    entry.status = reply.status;
    // Recorded before the response is sent, which happens after this function returns. A test that
    // has its answer can therefore rely on the entry being in the journal.
    record(std::move(entry));
    res.status = reply.status;
    // The response headers are a multimap, so several Set-Cookie headers are kept side by side.
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    if (cut_body) {
      // The length of the whole body is announced; the connection closes after half of it.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The provider is called after this function has returned, so it shares ownership of the
      // body. Returning false makes the server abandon the response: of 10 announced bytes, 5 are
      // sent.
      res.set_content_provider(body->size(), reply.content_type.c_str(),
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
      return;
    }
    if (drip.count() > 0) {
      // A slow link: the whole length is announced, the bytes trickle in small pieces.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // Called again with a growing offset until the announced length is reached. A body of 40
      // bytes goes out as 16, 16 and 8, with one pause before each piece, so it takes about three
      // times drip.
      res.set_content_provider(body->size(), reply.content_type.c_str(),
                               [body, drip](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(drip);
                                 return sink.write(body->data() + offset, std::min<std::size_t>(16, body->size() - offset));
                               });
      return;
    }
    res.set_content(reply.body, reply.content_type.c_str());
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    const auto answer = [&](int status, const nlohmann::json& body) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
    // A request without a body counts as an empty object, so the body.value calls below fall back
    // to their defaults. Parsing is told not to throw and reports bad JSON as a discarded value.
    nlohmann::json body = nlohmann::json::object();
    if (!req.body.empty()) {
      body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return answer(400, {{"message", "body must be a JSON object"}});
    }
    if (req.method == "POST" && req.path == "/__fake/reset") {
      reset_all();
      return answer(200, {{"ok", true}});
    }
    if (req.method == "POST" && req.path == "/__fake/script") {
      if (!body.contains("route") || !body["route"].is_string()) return answer(400, {{"message", "route is required"}});
      Fault f;
      // Left unset when absent, which makes the fault act on the route's own answer rather than
      // replace it.
      if (body.contains("status")) f.status = body["status"].get<int>();
      f.body = body.value("body", "");
      if (body.contains("headers"))
        for (const auto& h : body["headers"]) f.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
      f.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
      f.drop_connection = body.value("drop_connection", false);
      f.cut_body = body.value("cut_body", false);
      f.drip = std::chrono::milliseconds(body.value("drip_ms", 0));
      f.times = body.value("times", 1);
      script(body["route"].get<std::string>(), std::move(f));
      return answer(200, {{"ok", true}});
    }
    if (req.method == "GET" && req.path == "/__fake/in-flight") {
      // The lock lasts until the function returns; answer does not take the mutex, so calling it
      // here cannot deadlock.
      std::lock_guard lock(mutex);
      nlohmann::json counts = nlohmann::json::object();
      for (const auto& [route, n] : in_flight)
        if (n > 0) counts[route] = n;
      return answer(200, counts);
    }
    if (req.path == "/__fake/journal") {
      if (req.method == "DELETE") {
        std::lock_guard lock(mutex);
        journal.clear();
        return answer(200, {{"ok", true}});
      }
      nlohmann::json list = nlohmann::json::array();
      std::lock_guard lock(mutex);
      for (const auto& e : journal) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [k, v] : e.headers) headers.push_back({k, v});
        list.push_back({{"route", e.route}, {"method", e.method}, {"path", e.path}, {"query", e.query},
                        {"headers", headers}, {"body", e.body}, {"status", e.status}});
      }
      return answer(200, list);
    }
    if (req.method == "POST" && req.path == "/__fake/session") {
      // An empty access token is how open_session reports an unknown user.
      const auto s = state.open_session(body.value("email", "editor@quillfern.test"));
      if (s.access_token.empty()) return answer(404, {{"message", "no such user"}});
      return answer(200, {{"access_token", s.access_token}, {"refresh_token", s.refresh_token}});
    }
    if (req.method == "POST" && req.path == "/__fake/expire-access-tokens") {
      state.expire_access_tokens();
      return answer(200, {{"ok", true}});
    }
    if (req.path == "/__fake/hosts") {
      // A relay in front of the part store and the file host (a shaped link) gets their real
      // addresses here, and has the URLs handed out from then on point at itself.
      if (req.method == "POST") {
        // A key that is absent leaves the advertised base of that host as it was.
        if (body.contains("part_store")) uploads.parts().set_advertised_base(body.value("part_store", ""));
        if (body.contains("file_host")) files.set_advertised_base(body.value("file_host", ""));
      }
      return answer(200, {{"part_store", uploads.parts().base_url()}, {"file_host", files.base_url()}});
    }
    // True means that an answer has been written already, so nothing more may be answered here.
    if (files_control(req, body, answer)) return;
    if (req.method == "POST" && req.path == "/__fake/media") {
      const std::string id = body.value("id", "");
      if (id.empty()) return answer(400, {{"message", "id is required"}});
      FakeMedia m{id, body.value("project_id", "proj-1"), body.value("filename", id + ".mov"), std::nullopt, {}, {}};
      if (body.contains("proxy_filename") && body["proxy_filename"].is_string())
        m.proxy_filename = body["proxy_filename"].get<std::string>();
      state.add_media(m);
      // The published name is built from the id: "m1" gives "media/m1/original". Size defaults to
      // 0 and seed to 1.
      const std::string url = files.publish_generated("media/" + id + "/original", body.value("size", std::uint64_t{0}),
                                                      body.value("seed", 1u));
      return answer(200, {{"url", url}});
    }
    int upload_status = 0;
    nlohmann::json upload_answer;
    // Last in the chain: the upload service gets whatever was not recognised above, and its
    // refusal leads to the 404.
    if (uploads.control(req.method, req.path, body, upload_status, upload_answer)) return answer(upload_status, upload_answer);
    answer(404, {{"message", "unknown control request"}});
  }

  // A template because answer is a lambda of control. Returns false only for paths outside
  // /__fake/files/; an unknown path inside gets its 404 here and still returns true.
  template <class Answer>
  bool files_control(const httplib::Request& req, const nlohmann::json& body, const Answer& answer) {
    if (req.path.rfind("/__fake/files/", 0) != 0) return false;
    if (req.method == "POST" && req.path == "/__fake/files/script") {
      std::vector<FileFault> faults;
      // An unknown or absent kind is queued as none(), so the faults after it keep their places in
      // the sequence.
      for (const auto& f : body.value("faults", nlohmann::json::array())) {
        const std::string kind = f.value("kind", "none");
        const std::uint64_t after = f.value("after", std::uint64_t{0});
        if (kind == "cut_after") faults.push_back(FileFault::cut_after(after));
        else if (kind == "stall_after") faults.push_back(FileFault::stall_after(after));
        else if (kind == "ignore_range") faults.push_back(FileFault::ignore_range());
        else if (kind == "wrong_range") faults.push_back(FileFault::wrong_range());
        else if (kind == "status") faults.push_back(FileFault::with_status(f.value("status", 500)));
        else faults.push_back(FileFault::none());
      }
      files.script(body.value("name", ""), std::move(faults));
      answer(200, {{"ok", true}});
    } else if (req.method == "POST" && req.path == "/__fake/files/release") {
      files.release_stalls();
      answer(200, {{"ok", true}});
    } else if (req.method == "POST" && req.path == "/__fake/files/rate") {
      files.set_rate(body.value("bytes_per_second", std::uint64_t{0}));
      answer(200, {{"ok", true}});
    } else if (req.method == "GET" && req.path == "/__fake/files/journal") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& r : files.journal())
        list.push_back({{"method", r.method}, {"name", r.name}, {"query", r.query},
                        {"range", r.range ? nlohmann::json(*r.range) : nlohmann::json(nullptr)},
                        {"had_authorization", r.had_authorization}, {"had_cookie", r.had_cookie},
                        {"status", r.status}, {"sent", r.sent}});
      answer(200, list);
    } else if (req.method == "GET" && req.path == "/__fake/files/bytes") {
      // Query parameters arrive as text. Without a length the answer is an empty hex string.
      const auto offset = std::stoull(req.has_param("offset") ? req.get_param_value("offset") : "0");
      const auto length = std::stoull(req.has_param("length") ? req.get_param_value("length") : "0");
      const auto seed = static_cast<std::uint32_t>(std::stoul(req.has_param("seed") ? req.get_param_value("seed") : "1"));
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      // Two digits per byte, high half first, so 0xA7 becomes "a7". The unsigned type keeps the
      // shift from producing a negative index for bytes above 127.
      for (unsigned char c : FileHost::generated_bytes(offset, length, seed)) {
        hex += kHex[c >> 4];
        hex += kHex[c & 0xF];
      }
      answer(200, {{"hex", hex}});
    } else {
      answer(404, {{"message", "unknown control request"}});
    }
    return true;
  }

  void script(const std::string& route, Fault f) {
    std::lock_guard lock(mutex);
    scripts[route].push_back(std::move(f));
  }

  // The in-flight counts are left alone on purpose: requests still running will subtract
  // themselves, and a cleared count would then drop to -1.
  void reset_all() {
    state.reset();
    uploads.reset();
    files.reset();
    std::lock_guard lock(mutex);
    scripts.clear();
    journal.clear();
  }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {}

// Destroying a thread that is still joinable would terminate the process, so the server is stopped
// first. This does nothing if start was never called or failed to bind.
FakeCloud::~FakeCloud() { stop(); }

Status FakeCloud::start(int port) {
  // A dropped connection makes the server's later write fail; that must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  auto& s = impl_->server;
  // A worker is tied up by a connection for as long as that connection lives, including while a
  // fault delays or holds its request. A large pool leaves workers for the other clients.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_keep_alive_timeout(5);
  // A service keeps a client's connection for many requests (the library's own limit is five);
  // an upload makes a few for each part, and over a real link each new connection costs a round
  // trip.
  s.set_keep_alive_max_count(10'000);
  // Allows request bodies up to 2147483648 bytes (2 GiB).
  s.set_payload_max_length(1ULL << 31);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // The patterns here accept any path, because routing is done in Impl::handle. That way a request
  // that fits no route is journaled too.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Small answers go out at once instead of waiting on Nagle and the client's delayed ACK.
  s.set_tcp_nodelay(true);
  if (port == 0) {
    // Binding happens on the caller's thread, so a failure can be returned and the port is known
    // before start returns.
    const int bound = s.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return fail("fake cloud: could not bind 127.0.0.1");
    impl_->port = bound;
  } else {
    if (!s.bind_to_port("127.0.0.1", port)) return fail("fake cloud: could not bind 127.0.0.1:" + std::to_string(port));
    impl_->port = port;
  }
  // listen_after_bind blocks until the server is stopped, hence the separate thread.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The socket listens already; waiting for the accept loop keeps a quick stop() from missing it.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// The order matters. The serving thread finishes only when its workers do, and a worker with a
// held request waits until stopping is set and signalled, so joining first would hang. A second
// call returns at once, as the thread has been joined.
void FakeCloud::stop() {
  if (!impl_->thread.joinable()) return;
  {
    // Changing the flag under the mutex keeps a waiter from missing the signal between testing its
    // predicate and going to sleep.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// Lets one held request of the route go on, either one waiting now or the next to be held.
void FakeCloud::release(const std::string& route) {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases[route];
  }
  // Waiters of different routes share this condition variable. Waking just one could pick a
  // request of another route, which would go back to sleep.
  impl_->released.notify_all();
}

int FakeCloud::port() const { return impl_->port; }
std::string FakeCloud::base_url() const { return impl_->base_url(); }
CloudState& FakeCloud::state() { return impl_->state; }
UploadService& FakeCloud::uploads() { return impl_->uploads; }
FileHost& FakeCloud::files() { return impl_->files; }

void FakeCloud::script(const std::string& route, Fault fault) { impl_->script(route, std::move(fault)); }

void FakeCloud::unauthorized_once(const std::string& route) {
  // A fault serves one request by default. It joins the end of the queue, so faults scripted
  // earlier for this route come first.
  script(route, Fault::answer(401, R"({"message":"Unauthorized"})"));
}

// A request that has already taken its fault works on a copy and is not affected.
void FakeCloud::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

// Looks the route up without inserting it, so asking about an unknown name gives 0 and leaves the
// map unchanged.
int FakeCloud::in_flight(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->in_flight.find(route);
  return it == impl_->in_flight.end() ? 0 : it->second;
}

// Returns a copy made under the lock, so the caller can walk through it while more requests are
// recorded.
std::vector<JournalEntry> FakeCloud::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

// Compares the full "METHOD pattern" name. An empty string selects the requests that matched no
// route.
std::vector<JournalEntry> FakeCloud::journal(const std::string& route) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<JournalEntry> out;
  for (const auto& e : impl_->journal)
    if (e.route == route) out.push_back(e);
  return out;
}

// Requests still under way add their entries afterwards.
void FakeCloud::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

void FakeCloud::reset() { impl_->reset_all(); }

std::vector<std::string> FakeCloud::route_names() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->routes.all()) out.push_back(r.name());
  return out;
}

}  // namespace quillfern::fake
