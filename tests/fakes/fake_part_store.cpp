/*
 * Accepts PUT requests on the loopback address at URLs it has signed itself, and stores their
 * bodies as files under a folder. Signing records the exact query for a path; a connection thread
 * then parses each request head, and handle checks the query, picks a scripted fault, reads the
 * body into a temporary file, renames it into place and answers with an ETag. Signatures, ETags,
 * attempt counts, scripts and the journal are shared by all threads under one mutex, while the
 * counters used for holding requests are atomic. A file is reported to the caller only once its
 * ETag has been recorded.
 */
#include "fakes/fake_part_store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillfern::fake {
namespace {

// A connection whose unfinished request head has grown past this size is closed without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
// Read size for bodies without a rate limit.
constexpr std::size_t kBodyBuffer = 1024 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Also drops trailing carriage returns. A value of nothing but blanks becomes empty.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// A signature in the shape storage services use: base64 with "/", "=" and "+" in it, so that a
// client that re-encodes the query (or decodes it) no longer matches.
std::string new_signature() {
  // The generator is shared by callers on different threads and has a mutex of its own, so this
  // can be called with or without the store's mutex.
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // The alphabet has 26 + 26 + 10 = 62 characters.
  for (int i = 0; i < 24; ++i) s += alphabet[rng() % 62];
  // The 24 random characters are split into four groups of six with the escapes between them,
  // which makes 37 characters in all. The plain "+" stands beside the escaped "%2B" because
  // decoding or re-encoding would change one of them.
  return s.substr(0, 6) + "%2F" + s.substr(6, 6) + "+" + s.substr(12, 6) + "%2B" + s.substr(18) +
         "%3D%3D";
}

// Random and not derived from the content, so storing the same bytes twice gives two different
// ETags.
std::string new_etag() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  char buf[40];
  // Two quotes and 32 hex digits make 34 characters, which fit the buffer with the closing zero.
  std::snprintf(buf, sizeof buf, "\"%016llx%016llx\"", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // May send only a part, so the loop drops what went out and goes on. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Returns the first match; the name must be given in lower case.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

}  // namespace

// One thread accepts and each connection has its own. The folder, listening socket and port are
// fixed before the acceptor starts and are read without the mutex; the containers and the read
// rate need it.
struct PartStore::Impl {
  std::filesystem::path folder;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::string advertised_base;  // under mutex
  std::condition_variable stopped_cv;
  // Sockets now being served. Other threads only shut them down; serve alone closes them.
  std::set<int> open_fds;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  // One query per path, so signing a path again makes its earlier URL invalid.
  std::map<std::string, std::string> signatures;  // path -> query it was signed with
  // Keyed by upload and part, or by the full "/objects/..." path and 0 for an object. An entry
  // also marks the stored file as complete, which part_file and object_file rely on.
  std::map<std::pair<std::string, std::uint64_t>, std::string> etags;
  // Same keys as the ETags. Refused requests are counted as well.
  std::map<std::pair<std::string, std::uint64_t>, int> attempt_count;
  // Keyed by part number alone: a script for part 2 applies to part 2 of each upload, counted from
  // that upload's own first attempt.
  std::map<std::uint64_t, std::vector<PartFault>> scripts;
  std::vector<PutRecord> journal;
  // Bytes per second for each body; zero means no limit.
  std::uint64_t read_rate = 0;
  std::atomic<std::uint64_t> temp_counter{0};  // names the temporary file of each PUT
  // Requests that have been read in full and are waiting for a release.
  std::atomic<int> holding{0};
  std::atomic<std::uint64_t> releases{0};  // counts release_holds() calls

  std::filesystem::path part_path(const std::string& upload, std::uint64_t part) const {
    return folder / "parts" / upload / std::to_string(part);
  }
  std::filesystem::path object_path(const std::string& name) const {
    return folder / "objects" / name;
  }

  void accept_loop();
  void serve(int fd);
  // Answers one request; false when the connection is to be closed.
  bool handle(int fd, Request& req, std::string& pending, bool reused);
  bool read_body(int fd, std::string& pending, std::uint64_t length, int out_fd,
                 std::uint64_t& received, std::uint64_t stop_after);
  bool wait_readable(int fd, int timeout_ms);
  void sleep_unless_stopping(std::chrono::milliseconds d);
  // Waits out the delay; false as soon as the client has closed the connection.
  bool hold_while_connected(int fd, std::chrono::milliseconds d);
  void record(PutRecord r) {
    std::lock_guard lock(mutex);
    journal.push_back(std::move(r));
  }
};

PartStore::PartStore(std::filesystem::path folder, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  // Created before the socket, so a folder that cannot be made throws while there is no descriptor
  // to clean up.
  std::filesystem::create_directories(impl_->folder);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("part store: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("part store: cannot listen");
  }
  // Needed for port 0, where the kernel chooses the port that the signed URLs must carry.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// Joining the acceptor first ensures that no connection is added while the others are shut down.
PartStore::~PartStore() {
  impl_->stopping = true;
  impl_->stopped_cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  // Joined outside the mutex, which the ending threads need to remove their sockets and which
  // their timed waits use.
  std::vector<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

std::uint16_t PartStore::port() const { return impl_->port; }
std::string PartStore::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void PartStore::set_advertised_base(std::string base) {
  std::lock_guard lock(impl_->mutex);
  impl_->advertised_base = std::move(base);
}

// Part 3 of upload u1 gets the path "/parts/u1/3" and a query starting "partNumber=3&uploadId=u1".
// The expires value is just text here: handle compares the whole query and looks at no clock.
std::string PartStore::presign_part(const std::string& upload_id, std::uint64_t part) {
  std::string path = "/parts/" + upload_id + "/" + std::to_string(part);
  std::string query = "partNumber=" + std::to_string(part) + "&uploadId=" + upload_id +
                      "&expires=3600&signature=" + new_signature();
  std::lock_guard lock(impl_->mutex);
  impl_->signatures[path] = query;
  return (impl_->advertised_base.empty() ? base_url() : impl_->advertised_base) + path + "?" + query;
}

// Goes into the same map as the parts; the path prefix keeps the two apart.
std::string PartStore::presign_object(const std::string& name) {
  std::string path = "/objects/" + name;
  std::string query = "expires=3600&signature=" + new_signature();
  std::lock_guard lock(impl_->mutex);
  impl_->signatures[path] = query;
  return (impl_->advertised_base.empty() ? base_url() : impl_->advertised_base) + path + "?" + query;
}

std::optional<std::string> PartStore::etag(const std::string& upload_id, std::uint64_t part) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->etags.find({upload_id, part});
  if (it == impl_->etags.end()) return std::nullopt;
  return it->second;
}

// Asks the ETag map and not the disk, so a part stored under a NoEtag fault is not reported unless
// an earlier PUT recorded one.
std::optional<std::filesystem::path> PartStore::part_file(const std::string& upload_id,
                                                          std::uint64_t part) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->etags.count({upload_id, part})) return std::nullopt;
  return impl_->part_path(upload_id, part);
}

// The key must match the one handle builds for objects: the request path and part 0.
std::optional<std::filesystem::path> PartStore::object_file(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->etags.count({"/objects/" + name, 0})) return std::nullopt;
  return impl_->object_path(name);
}

int PartStore::attempts(const std::string& upload_id, std::uint64_t part) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->attempt_count.find({upload_id, part});
  return it == impl_->attempt_count.end() ? 0 : it->second;
}

// Attempts already counted stay counted, so a script set after one attempt starts with its second
// entry for that upload. Set it before the upload, or call reset() first.
void PartStore::script_part(std::uint64_t part, std::vector<PartFault> faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[part] = std::move(faults);
}

// Bodies pick up the rate when they begin, so one that is already being read keeps its old speed.
void PartStore::set_read_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->read_rate = bytes_per_second;
}

int PartStore::held() const { return impl_->holding.load(); }

// Frees only the requests that are waiting now; a later one notes the new number and waits for the
// next call.
void PartStore::release_holds() { ++impl_->releases; }

void PartStore::revoke_upload(const std::string& upload_id) {
  std::lock_guard lock(impl_->mutex);
  // The closing slash keeps a revocation of u1 from also matching u10. A body already being read
  // is not affected, since its query was checked beforehand.
  const std::string prefix = "/parts/" + upload_id + "/";
  for (auto it = impl_->signatures.begin(); it != impl_->signatures.end();) {
    if (it->first.rfind(prefix, 0) == 0) it = impl_->signatures.erase(it);
    else ++it;
  }
}

// Signatures, ETags and stored files survive, so URLs signed earlier still work afterwards.
void PartStore::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->attempt_count.clear();
  impl_->journal.clear();
  impl_->read_rate = 0;
  impl_->advertised_base.clear();
}

// Shuts down every open connection, busy ones included. The descriptors are not closed here: each
// serving thread sees its read end and closes its own.
void PartStore::drop_idle_connections() {
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
}

std::vector<PutRecord> PartStore::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

void PartStore::Impl::accept_loop() {
  while (!stopping) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Kept until the thread is listed, so serve cannot remove its socket from the set before the
    // setup is complete.
    std::lock_guard lock(mutex);
    // With a large kernel buffer the client could hand over much of a body at once and would
    // hardly notice the slow reader. A connection accepted before the rate was set keeps its
    // buffer.
    if (read_rate) {
      int small = 64 * 1024;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    open_fds.insert(fd);
    // Threads of connections that ended are joined here, so a long run does not pile them up.
    for (auto it = connections.begin(); it != connections.end();) {
      // A thread that is still running may be waiting for the mutex held here, so only finished
      // ones are joined.
      if (it->done->load()) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections.push_back({std::thread([this, fd, done] {
                             serve(fd);
                             done->store(true);
                           }),
                           done});
  }
}

// Waits in slices of 100 ms so that stopping is noticed. The timeout is rounded up to whole
// slices, 250 ms becoming three; a negative one waits without limit. True can also mean that the
// client closed, which the following recv then shows.
bool PartStore::Impl::wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int waited = 0;
  while (!stopping) {
    int r = ::poll(&p, 1, 100);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    waited += 100;
    if (timeout_ms >= 0 && waited >= timeout_ms) return false;
  }
  return false;
}

// True means that the time ran out or the store is stopping, so callers have to check stopping
// themselves.
bool PartStore::Impl::hold_while_connected(int fd, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short waits, so that a store being stopped does not wait for the whole delay.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
    // The peek looks without consuming, so bytes of a next request stay in place for serve.
    char probe;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
      return false;
    // Unread bytes make poll return at once, and without this pause the loop would spin.
    sleep_unless_stopping(std::min(left, std::chrono::milliseconds(50)));  // it sent more: still there
  }
  return true;
}

// Takes the mutex, so it must not be called with it held; the wait gives it up until it ends.
void PartStore::Impl::sleep_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  stopped_cv.wait_for(lock, d, [&] { return stopping.load(); });
}

// Reads heads and hands each to handle together with pending, because the first bytes of a body
// often arrive with the head. What handle leaves in pending begins the next request.
void PartStore::Impl::serve(int fd) {
  std::string pending;
  // False only for the first request of a connection, which is what DropIfReused depends on.
  bool reused = false;
  for (;;) {
    // Read one request head.
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      // Gives up on a client that sends nothing for a minute.
      if (pending.size() > kMaxHead || !wait_readable(fd, 60000)) goto done;
      char buf[16 * 1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      Request req;
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      // A request line needs two separate spaces around its target; otherwise the connection is
      // closed unanswered.
      if (sp1 == std::string::npos || sp2 == sp1) goto done;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = req.target.find('?');
      // Without a question mark q is npos, and substr then returns the whole target.
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
      }
      if (!handle(fd, req, pending, reused)) goto done;
      reused = true;
    }
  }
done:
  {
    std::lock_guard lock(mutex);
    // Taken out before the close, since the number may be given to a new connection right after
    // it.
    open_fds.erase(fd);
  }
  ::close(fd);
}

// Reads up to the smaller of length and stop_after, first from pending and then from the socket.
// received is kept up to date on failure too, so the journal can say how far a broken body got.
bool PartStore::Impl::read_body(int fd, std::string& pending, std::uint64_t length, int out_fd,
                                std::uint64_t& received, std::uint64_t stop_after) {
  std::uint64_t limit = std::min(length, stop_after);
  auto write_out = [&](const char* data, std::size_t n) {
    // With a negative out_fd the loop does not run and the bytes are dropped, which counts as
    // success.
    while (out_fd >= 0 && n) {
      ssize_t w = ::write(out_fd, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  if (!pending.empty()) {
    // No more than the limit is taken; what lies beyond belongs to the next request.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), limit));
    if (!write_out(pending.data(), take)) return false;
    pending.erase(0, take);
    received += take;
  }
  std::uint64_t rate;
  {
    std::lock_guard lock(mutex);
    rate = read_rate;
  }
  // Small reads under a rate limit spread the pauses evenly instead of one long wait for each
  // megabyte.
  std::vector<char> buf(rate ? 16 * 1024 : kBodyBuffer);
  auto started = std::chrono::steady_clock::now();
  // Bytes that came with the head are left out of the pacing.
  std::uint64_t first = received;
  while (received < limit) {
    if (!wait_readable(fd, 60000)) return false;
    // Never asks for more than the body still lacks, so the next request is not swallowed.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - received));
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n <= 0) return false;
    if (!write_out(buf.data(), static_cast<std::size_t>(n))) return false;
    received += static_cast<std::uint64_t>(n);
    if (rate) {
      // Counted from the start, so rounding and slow reads do not add up: at 1000000 bytes per
      // second, 500000 bytes are due after half a second.
      auto due = started + std::chrono::microseconds((received - first) * 1000000 / rate);
      auto now = std::chrono::steady_clock::now();
      if (due > now) sleep_unless_stopping(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
    }
  }
  return true;
}

// Checks the request, reads its body, applies the fault and stores the file, in that order.
// Returns false when the connection must be closed.
bool PartStore::Impl::handle(int fd, Request& req, std::string& pending, bool reused) {
  PutRecord rec;
  rec.arrived = std::chrono::steady_clock::now();
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.query;
  rec.had_authorization = req.header("authorization").has_value();
  rec.had_cookie = req.header("cookie").has_value();
  rec.reused_connection = reused;
  if (auto cl = req.header("content-length")) {
    try {
      rec.content_length = std::stoull(*cl);
    } catch (...) {
    }
  }
  const std::uint64_t length = rec.content_length.value_or(0);

  // The record is added before the answer is sent, so a client that has its answer finds it in the
  // journal. Keeping the connection open is right only after the whole body has been read.
  auto answer = [&](int status, const std::string& extra_headers, bool close) {
    rec.status = status;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
                       extra_headers + "Content-Length: 0\r\n" +
                       (close ? "Connection: close\r\n" : "") + "\r\n";
    record(rec);
    return send_all(fd, head) && !close;
  };
  // Refusals answer at once and close, so the unread body cannot be taken for the next request.
  if (req.method != "PUT") return answer(405, "", true);
  // The body is read by its length alone, so a transfer encoding is refused.
  if (!rec.content_length || req.header("transfer-encoding")) return answer(411, "", true);

  // Which object or part this is.
  std::string upload_id;
  std::uint64_t part = 0;
  std::filesystem::path target;
  std::string etag_key_upload;
  if (req.path.rfind("/parts/", 0) == 0) {
    std::string rest = req.path.substr(7);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return answer(404, "", true);
    upload_id = rest.substr(0, slash);
    try {
      part = std::stoull(rest.substr(slash + 1));
    } catch (...) {
      return answer(404, "", true);
    }
    target = part_path(upload_id, part);
    etag_key_upload = upload_id;
  } else if (req.path.rfind("/objects/", 0) == 0) {
    std::string name = req.path.substr(9);
    // The name becomes a file name directly under the objects folder, so it may not be empty,
    // contain a slash or name the parent.
    if (name.empty() || name.find('/') != std::string::npos || name == "..")
      return answer(404, "", true);
    target = object_path(name);
    etag_key_upload = req.path;
  } else {
    return answer(404, "", true);
  }
  rec.upload_id = upload_id;
  rec.part = part;

  using Kind = PartFault::Kind;
  PartFault fault;  // Kind::None: served normally
  bool refused = false;
  {
    std::lock_guard lock(mutex);
    auto sig = signatures.find(req.path);
    const bool signed_ok = sig != signatures.end() && sig->second == req.query;
    refused = !signed_ok || rec.had_authorization || rec.had_cookie;
    // Counted before the refusal, so a request with a wrong signature also uses up its entry in
    // the script.
    const int attempt = attempt_count[{etag_key_upload, part}]++;
    auto it = scripts.find(part);
    // Objects have part 0 and no upload id; the check keeps a script for part 0 from applying to
    // them.
    if (!refused && !upload_id.empty() && it != scripts.end() &&
        attempt < static_cast<int>(it->second.size()))
      fault = it->second[static_cast<std::size_t>(attempt)];
  }
  // A wrong signature or credentials on a presigned URL: refused before the body is read.
  if (refused) return answer(403, "", true);
  // On a fresh connection the entry is spent without effect and the part is stored normally.
  if (fault.kind == Kind::DropIfReused && !reused) fault = PartFault{};

  if (fault.kind == Kind::CloseMidBody) {
    std::uint64_t received = 0;
    // Reads half of the body but at least one byte: 5 of 10, and 1 of 1.
    read_body(fd, pending, length, -1, received, std::max<std::uint64_t>(1, length / 2));
    rec.received = received;
    record(rec);
    linger l{1, 0};  // reset, not a clean close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return false;
  }

  // Answers that store no part read the body into nowhere.
  const bool stores = fault.kind == Kind::None || fault.kind == Kind::Delay || fault.kind == Kind::Hold ||
                      fault.kind == Kind::NoEtag || fault.kind == Kind::RawEtag;
  int out_fd = -1;
  std::filesystem::path temp;
  if (stores) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    temp = target;
    // The number keeps two PUTs of the same part from writing into one file. The file lies in the
    // target's folder, so the rename stays within one file system.
    temp += ".incoming-" + std::to_string(++temp_counter);
    out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) return answer(500, "", true);
  }
  std::uint64_t received = 0;
  const bool whole = read_body(fd, pending, length, out_fd, received, length);
  if (out_fd >= 0) ::close(out_fd);
  rec.received = received;
  if (!whole) {
    // An incomplete body leaves no trace on disk, and a version stored earlier remains as it was.
    if (!temp.empty()) std::filesystem::remove(temp);
    record(rec);
    return false;
  }
  // The whole body was taken, yet the client sees the connection close without a status and cannot
  // tell whether the part was stored.
  if (fault.kind == Kind::DropIfReused || fault.kind == Kind::NoAnswer) {
    record(rec);
    return false;
  }
  // The body has been read, so the connection can stay open for the next request.
  if (fault.kind == Kind::Status) return answer(fault.status, "", false);
  if (fault.kind == Kind::Delay && !hold_while_connected(fd, fault.delay)) {
    // The client gave up meanwhile: nothing is stored, its retry is the one that counts.
    std::filesystem::remove(temp);
    record(rec);
    return false;
  }
  if (fault.kind == Kind::Hold) {
    // Noted before holding goes up: a test that sees held() rise and then calls release_holds() is
    // sure to free this request.
    const std::uint64_t release = releases.load();
    ++holding;
    bool connected = true;
    while (connected && !stopping && releases.load() == release) connected = hold_while_connected(fd, std::chrono::milliseconds(20));
    --holding;
    if (!connected) {
      std::filesystem::remove(temp);
      record(rec);
      return false;
    }
  }
  // The waits above also end when the store stops, and this must not pass for a release: nothing
  // is stored or answered.
  if (stopping) {
    std::filesystem::remove(temp);
    return false;
  }

  // The scripted text is used exactly as given, without adding quotes.
  const std::string etag = fault.kind == Kind::RawEtag ? fault.etag : new_etag();
  std::error_code ec;
  // Replaces an earlier version in one step, so a reader sees either the old file or the complete
  // new one.
  std::filesystem::rename(temp, target, ec);
  if (ec) return answer(500, "", true);
  if (fault.kind != Kind::NoEtag) {
    // Recorded after the rename and before the answer, so whoever finds the ETag also finds the
    // file.
    std::lock_guard lock(mutex);
    etags[{etag_key_upload, part}] = etag;
  }
  // The part is stored and the client is told of success, but it gets no ETag.
  if (fault.kind == Kind::NoEtag) return answer(200, "", false);
  return answer(200, "ETag: " + etag + "\r\n", false);
}

}  // namespace quillfern::fake
