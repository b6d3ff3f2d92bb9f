// A shaped link for the transfer benchmarks: a TCP relay on loopback that stands between the
// client side (the agent, curl) and a server (the fake cloud, its part store, its file host) and
// forwards each direction the way a WAN link would, after a fixed one-way delay and no faster
// than a fixed rate. The kernel here has no traffic shaping of its own, so the delay and the rate
// live in the relay.
//
//   bench::LinkRelay link({20.0, 200.0});                 // 20 ms each way, 200 Mbit/s
//   const int api = link.add_route("service", cloud_port);  // 127.0.0.1:api -> 127.0.0.1:cloud_port
//   link.start();
//   ... requests to http://127.0.0.1:<api>/ ...
//   link.print_log(stdout, since);  // one line per request, where the time went
//
// The model, per direction, one link shared by every connection: a piece read from the sender
// starts onto the link once the link is free (never before it was read), takes bytes / rate on
// it, and reaches the receiver one delay after it left. A new connection's first byte towards the
// server leaves one round trip after the connection was accepted, in place of the handshake that
// loopback makes at once. The relay holds at most a few times the bandwidth-delay product per
// direction and connection, and stops reading from a sender that has that much waiting, as a
// receive window would. It does not model TCP's congestion control across the link (slow start,
// losses): its two legs are loopback connections.
//
// The relay parses the HTTP/1.1 it forwards just enough to log each request: its method and path
// (never the query, which holds signatures), its size, when it left and arrived, when its answer
// started and arrived, and how long the link towards the server stayed idle after it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_spawn.h"

namespace bench {

struct LinkShape {
  double one_way_ms = 20.0;
  double mbit_per_second = 200.0;

  double bytes_per_second() const { return mbit_per_second * 1e6 / 8.0; }
  double round_trip_s() const { return 2.0 * one_way_ms / 1000.0; }
};

// One request seen by the relay. Times are seconds of the steady clock.
struct LinkRequest {
  int connection = 0;
  bool new_connection = false;  // the first request of its connection
  std::string route;
  std::string method;
  std::string path;  // without the query
  std::uint64_t request_bytes = 0;   // head and body
  double leaves = 0;                 // its first byte starts onto the link
  double sent = 0;                   // its last byte has left onto the link
  double arrives = 0;                // its last byte reaches the server
  int status = 0;                    // 0: no answer seen
  std::uint64_t answer_bytes = 0;    // head and body
  double answer_starts = 0;          // the server's first byte of the answer reached the relay
  double answer_arrives = 0;         // the answer's last byte reaches the client
  double idle_after = -1;            // the link towards servers idle until the next request (-1: last)
};

class LinkRelay {
 public:
  explicit LinkRelay(LinkShape shape) : shape_(shape) {}
  ~LinkRelay() { stop(); }
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  // Listens on a free loopback port whose connections go on to 127.0.0.1:upstream_port; gives
  // the port, or -1. Call before start().
  int add_route(const std::string& name, int upstream_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    listeners_.push_back({fd, name, upstream_port});
    return ntohs(addr.sin_port);
  }

  void start() {
    running_ = true;
    thread_ = std::thread([this] { loop(); });
  }

  void stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) close_connection(*c);
    connections_.clear();
    for (auto& l : listeners_) ::close(l.fd);
    listeners_.clear();
  }

  const LinkShape& shape() const { return shape_; }

  static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // The requests whose first byte left between `from` and `to`, in the order they left, with the
  // idle time of the link towards the servers after each (up to the next of them).
  std::vector<LinkRequest> requests(double from = 0, double to = 1e300) const {
    std::vector<LinkRequest> out;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : log_)
        if (r->leaves >= from && r->leaves <= to) out.push_back(*r);
    }
    std::sort(out.begin(), out.end(), [](const LinkRequest& a, const LinkRequest& b) { return a.leaves < b.leaves; });
    for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].idle_after = std::max(0.0, out[i + 1].leaves - out[i].sent);
    return out;
  }

  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  // One line per request, times in milliseconds from `since`.
  void print_log(std::FILE* out, double since, double to = 1e300) const {
    for (const auto& r : requests(since, to)) {
      std::fprintf(out,
                   "  link log: +%9.1f ms  conn %d%s %-10s %-6s %-44s %10llu B up, sent +%9.1f, at server +%9.1f | "
                   "%3d %9llu B, server %6.1f ms, at client +%9.1f | up idle after %7.1f ms\n",
                   (r.leaves - since) * 1e3, r.connection, r.new_connection ? "*" : " ", r.route.c_str(),
                   r.method.c_str(), r.path.substr(0, 44).c_str(), static_cast<unsigned long long>(r.request_bytes),
                   (r.sent - since) * 1e3, (r.arrives - since) * 1e3, r.status,
                   static_cast<unsigned long long>(r.answer_bytes),
                   r.status ? (r.answer_starts - r.arrives) * 1e3 : 0.0, (r.answer_arrives - since) * 1e3,
                   r.idle_after < 0 ? 0.0 : r.idle_after * 1e3);
    }
  }

 private:
  struct Listener {
    int fd;
    std::string name;
    int upstream_port;
  };

  // What one direction of a connection holds: pieces on their way, each due at the receiver at
  // its time.
  struct Piece {
    double due;
    std::string bytes;
    std::size_t done = 0;  // written so far
  };

  // Just enough of HTTP/1.1 to tell where each message ends.
  struct Scan {
    enum class State { Head, Body, ToClose, Lost } state = State::Head;
    std::string head;
    std::uint64_t body_left = 0;
  };

  struct Direction {
    std::deque<Piece> pieces;
    std::size_t queued = 0;
    bool eof = false;       // the sender closed its side
    double eof_due = 0;     // when the close reaches the receiver
    bool shut = false;      // the close was passed on
    bool blocked = false;   // the receiver took no more at the last try
    Scan scan;
  };

  struct Connection {
    int id = 0;
    std::string route;
    int client = -1;
    int server = -1;
    double accepted = 0;
    bool broken = false;
    Direction up;    // client -> server
    Direction down;  // server -> client
    std::deque<std::shared_ptr<LinkRequest>> awaiting;  // requests whose answer has not ended
    std::shared_ptr<LinkRequest> sending;               // a request whose body goes on
    int requests_seen = 0;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // The most a direction of one connection holds before it stops reading: a few times the
  // bandwidth-delay product, as a receive window of a well-tuned TCP would allow.
  std::size_t hold_limit() const {
    const double bdp = shape_.bytes_per_second() * shape_.round_trip_s();
    return std::max<std::size_t>(256 * 1024, static_cast<std::size_t>(2.0 * bdp));
  }

  void close_connection(Connection& c) {
    if (c.client >= 0) ::close(c.client);
    if (c.server >= 0) ::close(c.server);
    c.client = c.server = -1;
  }

  void accept_from(const Listener& l) {
    for (;;) {
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(l.upstream_port);
      if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (up >= 0) ::close(up);
        ::close(fd);
        continue;
      }
      ::fcntl(up, F_SETFL, ::fcntl(up, F_GETFL) | O_NONBLOCK);
      no_delay(fd);
      no_delay(up);
      auto c = std::make_unique<Connection>();
      c->id = ++connection_count_;
      c->route = l.name;
      c->client = fd;
      c->server = up;
      c->accepted = now();
      connections_.push_back(std::move(c));
    }
  }

  // Reads the head lines it needs; false when the head is not HTTP as expected.
  static bool parse_head(const std::string& head, bool request, std::string& first_a, std::string& first_b,
                         std::uint64_t& length, bool& has_length, bool& chunked) {
    const auto eol = head.find("\r\n");
    const std::string first = head.substr(0, eol);
    const auto sp1 = first.find(' ');
    if (sp1 == std::string::npos) return false;
    const auto sp2 = first.find(' ', sp1 + 1);
    first_a = first.substr(0, sp1);
    first_b = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (request && first_b.find('?') != std::string::npos) first_b = first_b.substr(0, first_b.find('?'));
    has_length = false;
    chunked = false;
    length = 0;
    for (std::size_t at = eol; at != std::string::npos && at + 2 < head.size();) {
      const auto next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") {
        has_length = true;
        length = std::strtoull(value.c_str(), nullptr, 10);
      } else if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
        chunked = true;
      }
    }
    return true;
  }

  // Follows the messages of one direction through a piece that leaves at `leaves`, has left the
  // link at `sent` and reaches its receiver at `due`. Called under mutex_ (the log's entries
  // change here).
  void scan(Connection& c, bool up, const char* data, std::size_t n, double read_at, double leaves, double sent,
            double due) {
    Scan& s = up ? c.up.scan : c.down.scan;
    std::size_t at = 0;
    while (at < n) {
      if (s.state == Scan::State::Lost || s.state == Scan::State::ToClose) {
        if (!up && !c.awaiting.empty()) {
          c.awaiting.front()->answer_bytes += n - at;
          c.awaiting.front()->answer_arrives = due;
        }
        return;
      }
      if (s.state == Scan::State::Body) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.body_left, n - at));
        s.body_left -= take;
        at += take;
        if (up && c.sending) {
          c.sending->request_bytes += take;
          c.sending->sent = sent;
          c.sending->arrives = due;
        }
        if (!up && !c.awaiting.empty()) {
          c.awaiting.front()->answer_bytes += take;
          c.awaiting.front()->answer_arrives = due;
        }
        if (s.body_left == 0) {
          s.state = Scan::State::Head;
          if (up) c.sending.reset();
          else if (!c.awaiting.empty()) c.awaiting.pop_front();
        }
        continue;
      }
      // In a head: gather it up to its blank line.
      const std::size_t before = s.head.size();
      if (before == 0 && up) {
        auto r = std::make_shared<LinkRequest>();
        r->connection = c.id;
        r->new_connection = c.requests_seen++ == 0;
        r->route = c.route;
        r->leaves = leaves;
        c.sending = r;
        c.awaiting.push_back(r);
        log_.push_back(r);
      }
      if (before == 0 && !up && !c.awaiting.empty()) c.awaiting.front()->answer_starts = read_at;
      s.head.append(data + at, n - at);
      const auto end = s.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (up && c.sending) {
          c.sending->request_bytes += n - at;
          c.sending->sent = sent;
          c.sending->arrives = due;
        }
        if (!up && !c.awaiting.empty()) c.awaiting.front()->answer_bytes += n - at;
        if (s.head.size() > 64 * 1024) s.state = Scan::State::Lost;
        return;
      }
      const std::size_t used = end + 4 - before;
      at += used;
      const std::string head = s.head.substr(0, end + 4);
      s.head.clear();
      std::string a, b;
      std::uint64_t length = 0;
      bool has_length = false, chunked = false;
      if (!parse_head(head, up, a, b, length, has_length, chunked)) {
        s.state = Scan::State::Lost;
        continue;
      }
      if (up) {
        if (!c.sending) continue;
        c.sending->method = a;
        c.sending->path = b;
        c.sending->request_bytes += used;
        c.sending->sent = sent;
        c.sending->arrives = due;
        if (chunked) s.state = Scan::State::Lost;
        else if (length > 0) {
          s.state = Scan::State::Body;
          s.body_left = length;
        } else {
          c.sending.reset();
        }
        continue;
      }
      if (c.awaiting.empty()) {
        s.state = Scan::State::Lost;
        continue;
      }
      auto& r = *c.awaiting.front();
      const int status = std::atoi(b.c_str());
      if (status >= 100 && status < 200) continue;  // an interim answer; the real one follows
      r.status = status;
      r.answer_bytes += used;
      r.answer_arrives = due;
      const bool no_body = r.method == "HEAD" || status == 204 || status == 304;
      if (no_body || (has_length && length == 0)) {
        c.awaiting.pop_front();
      } else if (chunked) {
        s.state = Scan::State::Lost;
      } else if (has_length) {
        s.state = Scan::State::Body;
        s.body_left = length;
      } else {
        s.state = Scan::State::ToClose;
      }
    }
  }

  // Takes what the sender has, as pieces on the link. False when the sender is gone.
  bool take_in(Connection& c, bool up) {
    Direction& d = up ? c.up : c.down;
    const int from = up ? c.client : c.server;
    char buf[64 * 1024];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    const double t = now();
    double& link_free = up ? up_free_ : down_free_;
    if (n == 0) {
      d.eof = true;
      d.eof_due = std::max(t + shape_.one_way_ms / 1000.0, d.pieces.empty() ? 0.0 : d.pieces.back().due);
      return true;
    }
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Pieces of at most 16 KiB, so that the pace is even within one read.
    constexpr std::size_t kSlice = 16 * 1024;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kSlice) {
      const std::size_t len = std::min(kSlice, static_cast<std::size_t>(n) - at);
      double leaves = std::max(t, link_free);
      if (up) leaves = std::max(leaves, c.accepted + shape_.round_trip_s());
      const double sent = leaves + static_cast<double>(len) / shape_.bytes_per_second();
      link_free = sent;
      const double due = sent + shape_.one_way_ms / 1000.0;
      {
        std::lock_guard lock(mutex_);
        scan(c, up, buf + at, len, t, leaves, sent, due);
      }
      d.pieces.push_back({due, std::string(buf + at, len)});
      d.queued += len;
    }
    return true;
  }

  // Hands on what is due; false when the receiver is gone.
  bool pass_on(Connection& c, bool up, double t, bool& blocked) {
    Direction& d = up ? c.up : c.down;
    const int to = up ? c.server : c.client;
    blocked = false;
    while (!d.pieces.empty() && d.pieces.front().due <= t) {
      Piece& p = d.pieces.front();
      const ssize_t n = ::send(to, p.bytes.data() + p.done, p.bytes.size() - p.done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      p.done += static_cast<std::size_t>(n);
      if (p.done == p.bytes.size()) {
        d.queued -= p.bytes.size();
        d.pieces.pop_front();
      }
    }
    if (d.eof && !d.shut && d.pieces.empty() && t >= d.eof_due) {
      ::shutdown(to, SHUT_WR);
      d.shut = true;
    }
    return true;
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Connection*, int>> owners;  // connection and its role per fd (0 client, 1 server)
    while (running_) {
      const double t = now();
      double wake = t + 0.05;
      for (auto& c : connections_) {
        if (!pass_on(*c, true, t, c->up.blocked) || !pass_on(*c, false, t, c->down.blocked)) c->broken = true;
        for (Direction* d : {&c->up, &c->down}) {
          // A receiver that takes no more wakes the loop through poll, not through the clock.
          if (!d->pieces.empty() && !d->blocked) wake = std::min(wake, d->pieces.front().due);
          if (d->eof && !d->shut && !d->blocked) wake = std::min(wake, d->eof_due);
        }
      }
      // A connection ends once both sides closed and everything was passed on, or when one side broke.
      std::erase_if(connections_, [&](const std::unique_ptr<Connection>& c) {
        const bool done = c->broken || (c->up.shut && c->down.shut);
        if (done) close_connection(*c);
        return done;
      });

      fds.clear();
      owners.clear();
      for (auto& l : listeners_) {
        fds.push_back({l.fd, POLLIN, 0});
        owners.push_back({nullptr, 0});
      }
      for (auto& c : connections_) {
        short client_events = 0, server_events = 0;
        if (!c->up.eof && c->up.queued < hold_limit()) client_events |= POLLIN;
        if (!c->down.eof && c->down.queued < hold_limit()) server_events |= POLLIN;
        if (c->up.blocked) server_events |= POLLOUT;
        if (c->down.blocked) client_events |= POLLOUT;
        // A socket with nothing to wait for stays out of the poll, which would report its
        // hang-up again and again.
        fds.push_back({client_events ? c->client : -1, client_events, 0});
        owners.push_back({c.get(), 0});
        fds.push_back({server_events ? c->server : -1, server_events, 0});
        owners.push_back({c.get(), 1});
      }
      const double wait = std::max(0.0, wake - now());
      timespec ts{static_cast<time_t>(wait), static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};
      const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
      if (ready <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (!owners[i].first) {
          accept_from(listeners_[i]);
          continue;
        }
        Connection& c = *owners[i].first;
        const bool client_side = owners[i].second == 0;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          Direction& d = client_side ? c.up : c.down;
          if (!d.eof && !take_in(c, client_side)) c.broken = true;
        }
      }
    }
  }

  LinkShape shape_;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  int connection_count_ = 0;
  double up_free_ = 0, down_free_ = 0;  // when each direction's link is free again
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LinkRequest>> log_;
};

// The port of "http://127.0.0.1:<port>[/...]".
inline int port_of(const std::string& base_url) {
  const auto scheme = base_url.find("://");
  const auto colon = base_url.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  return colon == std::string::npos ? -1 : std::atoi(base_url.c_str() + colon + 1);
}

// curl's own times of one transfer (seconds from its start) and its byte counts.
struct CurlTimes {
  double pretransfer = 0, starttransfer = 0, total = 0;
  double uploaded = 0, downloaded = 0;
};

// Runs curl with the arguments (after "curl -sS -f"), one transfer per URL on the same
// connection where curl can keep it, and gives curl's figures of each transfer; empty when curl
// failed.
inline std::vector<CurlTimes> run_curl_timed(std::vector<std::string> args, char* const envp[]) {
  std::vector<std::string> all = {"curl", "-sS", "-f", "-w",
                                  "%{time_pretransfer} %{time_starttransfer} %{time_total} %{size_upload} "
                                  "%{size_download}\\n"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int out = spawn_reading_output(pid, "curl", argv.data(), envp, true);
  if (out < 0) return {};
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<CurlTimes> times;
  for (std::size_t at = 0; at < text.size();) {
    auto eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    CurlTimes c;
    if (std::sscanf(text.c_str() + at, "%lf %lf %lf %lf %lf", &c.pretransfer, &c.starttransfer, &c.total, &c.uploaded,
                    &c.downloaded) == 5)
      times.push_back(c);
    at = eol + 1;
  }
  return times;
}

// The relay's checks, printed and reported: one curl transfer through it moves at the set rate,
// and a request on a kept connection has its answer one round trip later. `transfer_args` make
// one curl transfer of `bytes` (a GET when `download`, else a PUT); `small_url` answers at once.
inline void check_link(const LinkShape& shape, const std::vector<std::string>& transfer_args, double bytes,
                       bool download, const std::string& small_url, char* const envp[]) {
  const auto moved = run_curl_timed(transfer_args, envp);
  double rate = 0;
  if (!moved.empty()) {
    const CurlTimes& c = moved.back();
    // A GET's body is paced from its first byte on; a PUT's answer comes after its body, and
    // its time holds the handshake's and the answer's round trips, which are the link's delay.
    rate = download ? bytes / (c.total - c.starttransfer) : bytes / (c.total - c.pretransfer - 2 * shape.round_trip_s());
  }
  const double off = std::abs(rate / shape.bytes_per_second() - 1.0) * 100.0;
  std::printf("link check: one curl %s of %.0f MiB through the relay moves %.2f MB/s; the link is set to %.2f MB/s "
              "(%.1f Mbit/s): %.2f %% off (goal: at most 3 %%)\n",
              download ? "GET" : "PUT", bytes / 1048576.0, rate / 1e6, shape.bytes_per_second() / 1e6,
              shape.mbit_per_second, off);
  const auto small = run_curl_timed({"-o", "/dev/null", "-o", "/dev/null", small_url, small_url}, envp);
  double second_ms = -1, first_ms = -1;
  if (small.size() == 2) {
    first_ms = (small[0].starttransfer - small[0].pretransfer) * 1e3;
    second_ms = (small[1].starttransfer - small[1].pretransfer) * 1e3;
  }
  std::printf("link check: a small request's answer came %.1f ms after it on a new connection (handshake and one "
              "round trip: %.0f ms), %.1f ms after it on the kept connection (one round trip: %.0f ms)\n",
              first_ms, 2 * shape.round_trip_s() * 1e3, second_ms, shape.round_trip_s() * 1e3);
  report_alone(download ? "link check: one curl GET through the relay, off the set rate"
                        : "link check: one curl PUT through the relay, off the set rate",
               off, "%", "ours <= 3");
  report_alone("link check: a request's answer on a kept connection beyond one round trip",
               second_ms - shape.round_trip_s() * 1e3, "ms", "ours <= 3");
}

// What one transfer's requests cost on the link by themselves, from the relay's log: the bytes
// at the link's rate both ways, a round trip per request (each waits for the answer of the one
// before: parts go out one after another) and one per new connection. A client and a server
// that took no time at all would need this long.
struct LinkBudget {
  int requests = 0, connections = 0;
  double up_bytes = 0, down_bytes = 0;
  double seconds = 0;          // the whole bound
  double round_trips_s = 0;    // its share of round trips
  double server_s = 0;         // the servers' time (arrival of a request to the start of its answer)
  std::map<std::string, int> count;        // by "METHOD route", e.g. "POST service"
  std::map<std::string, double> idle_s;    // the up link's idle time after requests of that kind
};

inline LinkBudget link_budget(const LinkShape& shape, const std::vector<LinkRequest>& log) {
  LinkBudget b;
  for (const auto& r : log) {
    ++b.requests;
    if (r.new_connection) ++b.connections;
    b.up_bytes += static_cast<double>(r.request_bytes);
    b.down_bytes += static_cast<double>(r.answer_bytes);
    if (r.status) b.server_s += std::max(0.0, r.answer_starts - r.arrives);
    std::string kind = r.method + " " + r.route;
    if (r.route == "service") kind += " " + r.path;
    ++b.count[kind];
    if (r.idle_after > 0) b.idle_s[kind] += r.idle_after;
  }
  b.round_trips_s = (b.requests + b.connections) * shape.round_trip_s();
  b.seconds = (b.up_bytes + b.down_bytes) / shape.bytes_per_second() + b.round_trips_s;
  return b;
}

inline void print_budget(const char* who, const LinkShape& shape, const LinkBudget& b, double measured_s) {
  std::printf("  %s: %.3f s measured; the link's own bound %.3f s = %.1f MiB up and %.1f MiB down at the rate "
              "(%.3f s) + %d requests and %d new connections x %.0f ms round trip (%.3f s); beyond the bound %.3f s "
              "(the servers' own time %.3f s)\n",
              who, measured_s, b.seconds, b.up_bytes / 1048576.0, b.down_bytes / 1048576.0,
              (b.up_bytes + b.down_bytes) / shape.bytes_per_second(), b.requests, b.connections,
              shape.round_trip_s() * 1e3, b.round_trips_s, measured_s - b.seconds, b.server_s);
  for (const auto& [kind, n] : b.count) {
    const auto idle = b.idle_s.find(kind);
    std::printf("    %4d x %-52s up link idle after them %.3f s (%.1f ms each)\n", n, kind.c_str(),
                idle == b.idle_s.end() ? 0.0 : idle->second,
                idle == b.idle_s.end() ? 0.0 : idle->second * 1e3 / n);
  }
}

}  // namespace bench
