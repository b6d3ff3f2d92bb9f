/*
 * Serves published files over HTTP/1.1 on the loopback address and misbehaves where a script tells
 * it to. Publishing stores a file under a name and returns a signed URL; a request for it passes
 * from the accept loop to a thread for its connection, which parses the head and lets handle check
 * it, journal it and send the body. The files, scripts, journal and settings are shared by the
 * caller's thread and the connection threads, under one mutex. handle copies what it needs under
 * that mutex at the start, so a later publish does not change an answer already under way.
 */
#include "fakes/fake_file_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillfern::fake {
namespace {

// A connection whose unfinished request head has grown past this size is closed without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kSendBuffer = 256 * 1024;
// A prime period, so that a piece written at a power-of-two offset from its place shows.
constexpr std::uint64_t kPeriod = 1048573;

// Built on the first call and shared afterwards; initialising a local static is thread-safe, so
// connection threads may race to be first. The fixed generator seed gives the same bytes in each
// run.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(kPeriod, '\0');
    std::mt19937 rng(20240501);
    for (auto& c : b) c = static_cast<char>(rng() & 0xFF);
    return b;
  }();
  return block;
}

// The byte at a given offset depends only on that offset and the seed, so any range can be made
// without producing what comes before it. With seed 1 and offset 1048570 the start is (1048570 +
// 7919) % 1048573 = 7916.
void copy_generated(char* out, std::uint64_t offset, std::size_t length, std::uint32_t seed) {
  const std::string& block = pattern_block();
  // The seed is widened before the multiplication, which could otherwise overflow 32 bits.
  std::uint64_t pos = (offset + static_cast<std::uint64_t>(seed) * 7919) % kPeriod;
  while (length > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPeriod - pos));
    std::memcpy(out, block.data() + pos, take);
    out += take;
    length -= take;
    // Only the first piece can start inside the block. From three bytes before its end, a copy of
    // 10 takes 3 bytes there and then 7 from the beginning.
    pos = 0;
  }
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct File {
  // Empty only in a default-made File, which is how handle recognises a name that was not found.
  std::string signature;
  // Shared and constant, so copying a File is cheap and the copy keeps the bytes alive after the
  // name is published again.
  std::shared_ptr<const std::string> bytes;  // null for a generated file
  std::uint64_t size = 0;
  std::uint32_t seed = 1;
  std::uint64_t version = 0;  // counts publishes: the date a Last-Modified gives this version
};

}  // namespace

// The listening socket and port are set before the acceptor thread starts, and stopping is atomic,
// so these are read without the mutex. The containers and settings declared after the mutex need
// it.
struct FileHost::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::condition_variable cv;  // stalls and the rate's waits
  // Sockets now being served. The destructor shuts them down to wake threads blocked on them;
  // closing them is left to serve.
  std::set<int> open_fds;
  struct Connection {
    std::thread thread;
    // Set by the thread as its last act, so that the accept loop can join it without a real wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;
  std::map<std::string, File> files;
  std::map<std::string, std::vector<FileFault>> scripts;
  std::map<std::string, std::size_t> served;  // requests per name since its script was set
  // Entries go in before their answer is sent (so a client that has its answer finds it here)
  // and are completed as the body goes out.
  std::vector<std::shared_ptr<FileRequest>> journal;
  // A counter and not a flag: one release frees the stalls that began before it, while later ones
  // wait for the next.
  std::uint64_t stall_generation = 0;
  // Bytes per second for each body; zero means no limit.
  std::uint64_t rate = 0;
  Validators validators = Validators::StrongETag;
  // Keeps counting through reset(), so a file published again gets a signature that differs from
  // its earlier ones.
  std::uint64_t signature_counter = 0;

  std::string advertised_base;  // under mutex

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Called under mutex.
  std::string url_of(const std::string& name, const File& f) const {
    return (advertised_base.empty() ? base_url() : advertised_base) + "/files/" + name +
           "?X-Fake-Signature=" + f.signature;
  }

  void accept_loop();
  void serve(int fd);
  bool handle(int fd, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers);
  bool send_all(int fd, const char* data, std::size_t n);
  bool send_body(int fd, const File& f, std::uint64_t from, std::uint64_t count, FileRequest& rec);
  // The journal shares the entry with the thread still sending its body. Fields other than the
  // sent count must be final before this call, because they are written without the mutex.
  void record(const std::shared_ptr<FileRequest>& r) {
    std::lock_guard lock(mutex);
    journal.push_back(r);
  }
};

// The socket already listens when the constructor returns, so a client can connect at once.
FileHost::FileHost(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("file host: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("file host: cannot listen");
  }
  // With port 0 the kernel picks a free port, and only getsockname tells which one the URLs must
  // carry.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the loop reads listen_fd from the first moment.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// The order matters. The acceptor is woken and joined first, so that no connection can be added
// afterwards; then the open sockets are shut down, which ends blocked reads and sends, and their
// threads are joined.
FileHost::~FileHost() {
  impl_->stopping = true;
  impl_->cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  // Moved out and joined without the mutex, because serve needs it to remove its socket before it
  // ends.
  std::vector<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
}

std::string FileHost::base_url() const { return impl_->base_url(); }

// Affects URLs built from now on; an empty base goes back to the server's own address. The
// signature does not depend on the base.
void FileHost::set_advertised_base(std::string base) {
  std::lock_guard lock(impl_->mutex);
  impl_->advertised_base = std::move(base);
}

// Publishing under an existing name replaces the file and its signature, so a URL handed out
// earlier is then answered with 403.
std::string FileHost::publish(const std::string& name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  File f;
  f.version = ++impl_->signature_counter;
  f.signature = "sig-" + std::to_string(f.version);
  // Read before the next line moves the bytes away.
  f.size = bytes.size();
  f.bytes = std::make_shared<const std::string>(std::move(bytes));
  impl_->files[name] = f;
  return impl_->url_of(name, f);
}

// Stores only size and seed. The null bytes pointer makes send_body produce the content piece by
// piece, so a huge file costs no memory.
std::string FileHost::publish_generated(const std::string& name, std::uint64_t size, std::uint32_t seed) {
  std::lock_guard lock(impl_->mutex);
  File f;
  f.version = ++impl_->signature_counter;
  f.signature = "sig-" + std::to_string(f.version);
  f.size = size;
  f.seed = seed;
  impl_->files[name] = f;
  return impl_->url_of(name, f);
}

std::optional<std::string> FileHost::url(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->files.find(name);
  if (it == impl_->files.end()) return std::nullopt;
  return impl_->url_of(name, it->second);
}

bool FileHost::published(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files.count(name) > 0;
}

// Uses the same generator as send_body, so a test can compare a download with it range by range.
std::string FileHost::generated_bytes(std::uint64_t offset, std::uint64_t length, std::uint32_t seed) {
  std::string out(length, '\0');
  copy_generated(out.data(), offset, out.size(), seed);
  return out;
}

// Fault i goes to request i counted from this call: with two faults the first two requests get
// them and the third is served normally.
void FileHost::script(const std::string& name, std::vector<FileFault> faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[name] = std::move(faults);
  impl_->served[name] = 0;
}

void FileHost::release_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    // Changed under the mutex, so a stalled thread cannot miss it between its check and its wait.
    ++impl_->stall_generation;
  }
  impl_->cv.notify_all();
}

void FileHost::set_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->rate = bytes_per_second;
}

void FileHost::set_validators(Validators validators) {
  std::lock_guard lock(impl_->mutex);
  impl_->validators = validators;
}

// Copies the entries themselves under the mutex, so the caller holds a snapshot that a running
// body no longer changes.
std::vector<FileRequest> FileHost::journal() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FileRequest> out;
  for (const auto& r : impl_->journal) out.push_back(*r);
  return out;
}

std::vector<FileRequest> FileHost::journal(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FileRequest> out;
  for (const auto& r : impl_->journal)
    if (r->name == name) out.push_back(*r);
  return out;
}

// Published files and their URLs stay valid, and open connections are kept. Raising the generation
// also frees bodies that are stalled now.
void FileHost::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
    impl_->served.clear();
    impl_->journal.clear();
    impl_->rate = 0;
    impl_->validators = Validators::StrongETag;
    impl_->advertised_base.clear();
    ++impl_->stall_generation;
  }
  impl_->cv.notify_all();
}

void FileHost::Impl::accept_loop() {
  while (!stopping) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      // An interrupted call or a client that left before being accepted is no reason to stop;
      // other errors end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held while the thread is created, so its socket and its Connection are both listed before
    // the thread can take the mutex to remove anything.
    std::lock_guard lock(mutex);
    open_fds.insert(fd);
    for (auto it = connections.begin(); it != connections.end();) {
      // Only finished threads are joined here. A running one may need the mutex held by this loop,
      // and joining it would deadlock.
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

// Answers requests one after another until handle returns false, the client closes or the host
// stops. Bytes read beyond a head stay in pending, so pipelined requests are answered in order.
void FileHost::Impl::serve(int fd) {
  std::string pending;
  for (;;) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || stopping) goto done;
      // The short poll lets the thread notice stopping; an idle connection has no time limit of
      // its own.
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    {
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      const std::size_t line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      // The target lies between the first and the last space. In "GET /files/a HTTP/1.1" these are
      // at 3 and 12, which gives the 8 characters of "/files/a". With fewer than two spaces the
      // connection is closed.
      const auto sp1 = line.find(' ');
      const auto sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) goto done;
      std::vector<std::pair<std::string, std::string>> headers;
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        const std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        const auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        // Names are lower-cased here, so handle must look them up in lower case.
        headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
      }
      if (!handle(fd, line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), headers)) goto done;
    }
  }
done:
  {
    std::lock_guard lock(mutex);
    // Removed before the close: afterwards the kernel may give the same number to a new
    // connection, whose entry would then be lost.
    open_fds.erase(fd);
  }
  ::close(fd);
}

bool FileHost::Impl::send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Sends count bytes starting at from. False means that the client is gone or the host is stopping,
// and the connection must close.
bool FileHost::Impl::send_body(int fd, const File& f, std::uint64_t from, std::uint64_t count, FileRequest& rec) {
  std::vector<char> buf(kSendBuffer);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < count) {
    std::uint64_t limit;
    {
      std::lock_guard lock(mutex);
      // Read again for each piece, so set_rate also takes effect in the middle of a body.
      limit = rate;
    }
    // A limited rate goes out in pieces of a twentieth of a second, so bytes keep moving.
    const std::uint64_t step = limit ? std::clamp<std::uint64_t>(limit / 20, 1, 16 * 1024) : buf.size();
    // At 100000 bytes per second a piece is 5000 bytes; at 10 the quotient 0 is raised to 1, so
    // the loop still advances; at 1000000 the 50000 are cut to 16384.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(step, count - done));
    if (f.bytes) std::memcpy(buf.data(), f.bytes->data() + from + done, piece);
    else copy_generated(buf.data(), from + done, piece, f.seed);
    if (!send_all(fd, buf.data(), piece)) return false;
    done += piece;
    {
      std::lock_guard lock(mutex);
      // Under the mutex because journal() may be copying this entry at the same moment.
      rec.sent += piece;
    }
    if (limit) {
      // Counted from the start of the body, so a late piece does not delay the following ones. At
      // 100000 bytes per second, 5000 bytes are due after 50 ms.
      const auto due = started + std::chrono::microseconds(done * 1000000 / limit);
      std::unique_lock lock(mutex);
      // The condition variable lets the destructor cut the wait short; wake-ups meant for stalls
      // fail the predicate and the wait goes on.
      cv.wait_until(lock, due, [&] { return stopping.load(); });
    }
    if (stopping) return false;
  }
  return true;
}

// Returns true when the connection can take another request. A refusal goes out through simple;
// otherwise the range is settled, the entry recorded, and head and body sent.
bool FileHost::Impl::handle(int fd, const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto header = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  };
  auto entry = std::make_shared<FileRequest>();
  FileRequest& rec = *entry;
  rec.method = method;
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  rec.query = q == std::string::npos ? "" : target.substr(q + 1);
  // A path outside "/files/" is kept whole as the name, so the journal still shows what was asked
  // for.
  rec.name = path.rfind("/files/", 0) == 0 ? path.substr(7) : path;
  rec.range = header("range");
  rec.if_range = header("if-range");
  rec.had_authorization = header("authorization").has_value();
  rec.had_cookie = header("cookie").has_value();
  const bool keep_alive = lower(header("connection").value_or("")) != "close";

  // A HEAD answer states the length of the text but leaves the text out: "no such file" gives
  // Content-Length 12 and no body.
  const auto simple = [&](int status, const std::string& text) {
    rec.status = status;
    record(entry);
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                               "\r\n\r\n" + (method == "HEAD" ? std::string() : text);
    return send_all(fd, answer.data(), answer.size()) && keep_alive;
  };

  File file;
  FileFault fault;
  Validators validators = Validators::StrongETag;
  // A stall waits for a release that comes after its request arrived. Taken here, before any
  // byte goes out: a client that has seen the first bytes and releases at once must not find
  // the body still about to wait for a later release.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex);
    generation = stall_generation;
    validators = this->validators;
    const auto it = files.find(rec.name);
    if (it != files.end()) file = it->second;
    const auto s = scripts.find(rec.name);
    if (s != scripts.end()) {
      // Counted before the checks below, so a request that is refused uses up its place in the
      // script too.
      const std::size_t i = served[rec.name]++;
      if (i < s->second.size()) fault = s->second[i];
    }
  }
  if (method != "GET" && method != "HEAD") return simple(400, "only GET and HEAD");
  if (rec.had_authorization || rec.had_cookie) return simple(400, "storage URLs take no credentials");
  // Comes before the lookup result and the signature, so a status can also be scripted for a name
  // that is not published.
  if (fault.kind == FileFault::Kind::Status) return simple(fault.status, "scripted status");
  if (file.signature.empty()) return simple(404, "no such file");
  // Compared as plain text: a re-encoded or extended query does not match.
  if (rec.query != "X-Fake-Signature=" + file.signature) return simple(403, "signature does not match");

  std::uint64_t from = 0;
  // The last byte, inclusive. An empty file has none, so the 0 is only a placeholder and count is
  // set apart below.
  std::uint64_t last = file.size ? file.size - 1 : 0;
  bool ranged = false;
  // Each publish is a new version of the file: a range asked for an older one gets the whole file.
  const std::string etag = "\"" + file.signature + "\"";
  // One second per version, so that every publish has a date of its own.
  char date[40];
  // The version is split like a number of seconds: 3661 gives 01:01:01.
  std::snprintf(date, sizeof date, "Thu, 01 Jan 2026 %02u:%02u:%02u GMT", static_cast<unsigned>(file.version / 3600 % 24),
                static_cast<unsigned>(file.version / 60 % 60), static_cast<unsigned>(file.version % 60));
  std::string validator_headers;
  bool same_version = true;
  switch (validators) {
    case Validators::StrongETag:
      validator_headers = "ETag: " + etag + "\r\n";
      // Without If-Range the range is honoured. A client that resumes with "sig-2" after the file
      // became "sig-3" gets the whole file with status 200.
      same_version = !rec.if_range || *rec.if_range == etag;
      break;
    case Validators::WeakETag: validator_headers = "ETag: W/" + etag + "\r\n"; break;
    case Validators::LastModified:
      validator_headers = std::string("Last-Modified: ") + date + "\r\n";
      same_version = !rec.if_range || *rec.if_range == date;
      break;
    case Validators::None: break;
  }
  if (rec.range && same_version && fault.kind != FileFault::Kind::IgnoreRange) {
    const std::string& r = *rec.range;
    const auto dash = r.find('-');
    if (r.rfind("bytes=", 0) != 0 || dash == std::string::npos) return simple(400, "bad range");
    try {
      // For "bytes=100-199" the dash is at 9, so this reads "100". With "bytes=100-" last stays at
      // the end of the file; "bytes=-500" leaves nothing to parse and is answered with 400.
      from = std::stoull(r.substr(6, dash - 6));
      if (dash + 1 < r.size()) last = std::min<std::uint64_t>(last, std::stoull(r.substr(dash + 1)));
    } catch (...) {
      return simple(400, "bad range");
    }
    // Also catches any range on an empty file.
    if (from >= file.size) return simple(416, "range not satisfiable");
    // Moves the start by one and reports it truthfully: a request for 100-199 is answered as
    // 101-199 with 99 bytes. A range of a single byte is left alone, so the body does not become
    // empty.
    if (fault.kind == FileFault::Kind::WrongRange && from + 1 <= last) ++from;
    ranged = true;
  }
  // For an empty file the formula would give 0 - 0 + 1 = 1, hence the separate case.
  const std::uint64_t count = file.size ? last - from + 1 : 0;
  rec.status = ranged ? 206 : 200;
  std::string head = "HTTP/1.1 " + std::to_string(rec.status) + " " + reason(rec.status) +
                     "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n" + validator_headers +
                     "Content-Length: " + std::to_string(count) + "\r\n";
  if (ranged)
    head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
            std::to_string(file.size) + "\r\n";
  head += "\r\n";
  record(entry);
  if (!send_all(fd, head.data(), head.size())) return false;
  // Returns before the body faults, which therefore do not touch a HEAD request.
  if (method == "HEAD") return keep_alive;
  bool ok = true;
  if (fault.kind == FileFault::Kind::CutAfter || fault.kind == FileFault::Kind::StallAfter) {
    // Limited to the body, so a fault set past the end strikes after the last byte.
    const std::uint64_t first = std::min(fault.after, count);
    ok = send_body(fd, file, from, first, rec);
    if (ok && fault.kind == FileFault::Kind::CutAfter) {
      // A reset, as a broken network leaves it: no orderly end of the body.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // serve closes the socket on false, and with a linger time of zero that close sends the
      // reset.
      return false;
    }
    if (ok) {
      std::unique_lock lock(mutex);
      // Held until released; a client that gives up closes the connection meanwhile.
      while (!stopping && stall_generation == generation) {
        cv.wait_for(lock, std::chrono::milliseconds(50));
        // Released while the socket is probed, so other connections and release_stalls() are not
        // held up.
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        // Readable can mean either more data or the end of the stream. The peek tells them apart,
        // and leaves a further request in place for serve.
        const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLIN));
        char probe;
        const bool closed = gone && ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        lock.lock();
        if (closed) {
          ok = false;
          break;
        }
      }
    }
    // After the release the rest follows and Content-Length holds: with 1000 bytes and a stall
    // after 300, this sends 700.
    if (ok) ok = send_body(fd, file, from + first, count - first, rec);
  } else {
    ok = send_body(fd, file, from, count, rec);
  }
  return ok && keep_alive;
}

}  // namespace quillfern::fake
