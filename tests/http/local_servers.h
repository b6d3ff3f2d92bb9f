// Servers on 127.0.0.1 for the HTTP client's tests: an ordinary one (cpp-httplib) and a raw
// socket one whose connections a test scripts byte by byte (cut answers, stalls, resets).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::test {

// Runs httplib's blocking listen loop on a thread of its own. Routes are set on the public server
// member, and url() is useful only after start(), as the port is 0 until then.
class HttpServer {
 public:
  httplib::Server server;

  ~HttpServer() { stop(); }
  void start() {
    // Binding happens on the caller's thread, so the port is known before the listening thread
    // exists.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // Waits up to 5000 steps of 1 ms for the loop to run, so that requests, or a stop(), meet a
    // running server.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    // Makes a second call harmless: a test may stop the server itself, and the destructor calls
    // stop() again.
    if (!thread_.joinable()) return;
    server.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::thread thread_;
};

// Each connection runs the handler with the socket and the request head it sent.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname() then reads back which it was.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    // The flag and the shutdown get the accept loop to end. Only after its thread is joined are
    // the workers joined, since no new ones can appear then. A handler that does not return holds
    // up this destructor.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }

  static void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program. The client may well hang up first, so an error just ends the
      // sending.
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // Counted before the handler starts, so a client that has its answer is already included.
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        std::string head;
        char buf[4096];
        // Reads until the blank line that ends the head. The string may also hold the beginning of
        // a body, and is incomplete if the client closed early.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        handler_(fd, head);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace quillfern::test
