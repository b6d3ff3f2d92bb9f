// Figures of the queue commands on a store of 10,000 jobs, each against a peer measured in the
// same run, in paired rounds (alternating which side goes first), as the median of the per-round
// ratios:
//   1. add_files_to_queue with 1,000 files (through the dispatcher, in this process) against
//      1,000 bare INSERTs of the same rows in one transaction on the same file;
//   2. get_all_jobs through the browser host's /ipc beyond the command body's own time in the
//      host, which the host reports with each answer (Server-Timing): the transport's cost, from
//      one and the same call. For comparison it also prints the store call alone, the store call
//      with the JSON writing, and the command in this process; those run in another process than
//      the host's command and differ from it by more than the transport costs (the same store
//      call and JSON take ~23 or ~40 ms here, depending on the process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "commands/browser_host_process.h"
#include "host/recording_backend.h"
#include "lib.h"
#include "queue/job.h"
#include "queue/job_batch.h"
#include "queue/persistence.h"
#include "support/test_support.h"

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kStoredJobs = 10'000;
constexpr int kFiles = 1'000;
constexpr int kRounds = 21;

double ms_since(Steady::time_point start) { return std::chrono::duration<double, std::milli>(Steady::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

QueueJob stored_job(int i) {
  QueueJob job = QueueJob::create("/media/footage/clip_" + std::to_string(i) + ".mov", 1'000'000 + i, "project-1",
                                  ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt);
  job.created_at += std::chrono::milliseconds(i);
  job.updated_at = job.created_at;
  job.status = i % 3 ? JobStatus::Complete : JobStatus::Pending;
  return job;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    std::exit(1);
  }
}

// The peer: the rows add_files_to_queue stores, inserted with one prepared statement in one
// transaction.
double bare_inserts(sqlite3* db, const std::vector<QueueJob>& jobs) {
  const char* sql =
      "INSERT INTO jobs (id, source_path, proxy_path, file_size, proxy_file_size, status, progress, error_message, "
      "project_id, upload_id, upload_progress, hardware_encoder, created_at, updated_at, media_id, processing_mode, "
      "process_with_azure, job_type, matched_proxy_id, output_directory, upload_source_after_proxy) "
      "VALUES (?1, ?2, NULL, ?3, NULL, 'pending', 0.0, NULL, ?4, NULL, NULL, NULL, ?5, ?5, NULL, 'normal', 0, 'proxy', "
      "NULL, NULL, 0)";
  const auto start = Steady::now();
  exec(db, "BEGIN");
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  for (const QueueJob& j : jobs) {
    std::string created = to_rfc3339_store(j.created_at);
    sqlite3_bind_text(s, 1, j.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, j.source_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(j.file_size));
    sqlite3_bind_text(s, 4, j.project_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 5, created.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) {
      std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  exec(db, "COMMIT");
  return ms_since(start);
}

void seed(const std::filesystem::path& file, int jobs = kStoredJobs) {
  std::filesystem::create_directories(file.parent_path());
  auto db = Database::open_at(file);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    std::exit(1);
  }
  exec(db->connection(), "BEGIN");
  for (int i = 0; i < jobs; ++i) {
    if (!db->insert_job(stored_job(i))) std::exit(1);
  }
  exec(db->connection(), "COMMIT");
}

void bench_add_files() {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
  const auto store = home / "data" / "com.quillfern.proxy" / "quillfern.db";
  seed(store);
  std::vector<std::string> paths;
  std::filesystem::create_directories(home / "clips");
  for (int i = 0; i < kFiles; ++i) {
    auto p = home / "clips" / ("clip_" + std::to_string(i) + ".mov");
    test::write_file(p, "frames");
    paths.push_back(p.string());
  }
  host::test::TestHost t(host_options());
  if (!t.host->run_setup()) std::exit(1);
  auto state = t.host->state().try_get<AppState>();

  sqlite3* peer = nullptr;
  sqlite3_open(store.c_str(), &peer);
  sqlite3_busy_timeout(peer, 5000);
  // The store's own connection syncs only at checkpoints; the peer's commits must not pay more.
  exec(peer, "PRAGMA synchronous=NORMAL");

  auto clear_ours = [&] {
    auto db = state->db->lock();
    exec(db->connection(), "DELETE FROM jobs WHERE source_path LIKE '%/clips/clip_%'");
  };
  // Each side starts with an empty write-ahead log, so that neither pays by chance for the
  // checkpoint (and its syncs) that the other's writes made due.
  auto start_clean = [&] { exec(peer, "PRAGMA wal_checkpoint(TRUNCATE)"); };
  // The start-up's recovery pass holds the store until it ends; it is not part of adding files.
  if (!t.call("get_all_jobs").ok) std::exit(1);

  const json args = {{"paths", paths}, {"projectId", "project-1"}, {"processingMode", "normal"}, {"processWithAzure", false}};
  std::vector<double> ours, theirs, ratios;
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    auto run_ours = [&] {
      start_clean();
      const auto start = Steady::now();
      host::Answer r = t.call("add_files_to_queue", args);
      a = ms_since(start);
      if (!r.ok) {
        std::fprintf(stderr, "add_files_to_queue: %s\n", r.text.c_str());
        std::exit(1);
      }
      // Each side clears its own rows: a connection whose last write was its own keeps its page
      // cache, and the agent is the only writer of its store.
      clear_ours();
    };
    auto run_peer = [&] {
      start_clean();
      std::vector<QueueJob> rows;
      for (const std::string& p : paths)
        rows.push_back(QueueJob::create(p, 6, "project-1", ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt));
      b = bare_inserts(peer, rows);
      exec(peer, "DELETE FROM jobs WHERE source_path LIKE '%/clips/clip_%'");
    };
    if (round % 2) {
      run_peer();
      run_ours();
    } else {
      run_ours();
      run_peer();
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  // Where the command's time goes: the file checks, making the jobs, storing them, the answer.
  std::vector<double> checks, makes, stores, writes;
  for (int round = 0; round < kRounds; ++round) {
    start_clean();
    auto start = Steady::now();
    // As the command checks them: the shared folder resolved once, then one lstat per file.
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
    std::error_code ec;
    const auto folder = std::filesystem::canonical(std::filesystem::path(paths.front()).parent_path(), ec);
    for (const std::string& p : paths) {
      auto c = folder / std::filesystem::path(p).filename();
      struct stat st {};
      bool regular = ::lstat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      files.emplace_back(c, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
    }
    checks.push_back(ms_since(start));
    start = Steady::now();
    std::vector<QueueJob> rows;
    for (auto& [p, size] : files)
      rows.push_back(QueueJob::create(p, size, "project-1", ProcessingMode::Normal, false, JobType::Proxy, std::nullopt, std::nullopt));
    makes.push_back(ms_since(start));
    start = Steady::now();
    {
      auto db = state->db->lock();
      std::size_t stored = 0;
      if (!insert_jobs(*db, rows, stored)) std::exit(1);
    }
    stores.push_back(ms_since(start));
    start = Steady::now();
    if (!quillfern::json::to_text(rows)) std::exit(1);
    writes.push_back(ms_since(start));
    clear_ours();
  }
  sqlite3_close(peer);
  std::printf("add_files_to_queue, %d files into %d stored jobs: %.1f ms (median of %d)\n", kFiles, kStoredJobs, median(ours), kRounds);
  std::printf("  of which: file checks %.1f ms, making the jobs %.1f ms, storing them %.1f ms, the answer %.1f ms\n",
              median(checks), median(makes), median(stores), median(writes));
  std::printf("  1,000 bare INSERTs in one transaction:          %.1f ms\n", median(theirs));
  std::printf("  ratio (median of the per-round ratios):          %.2fx  (goal: at most 3x)\n", median(ratios));
  for (double r : ratios) std::printf("bench-round | figure=add_files_to_queue 1000 files | ratio=%.3f\n", r);
  std::printf("bench-result | figure=add_files_to_queue 1000 files | ours=%.1f ms | peer=%.1f ms | ratio=%.3f | goal=ratio <= 3\n",
              median(ours), median(theirs), median(ratios));
}

// A page's side of /ipc as a browser engine reads it: one kept connection, the answer read in
// large pieces into a buffer of its announced length. (The test suites' HTTP client reads 4 KiB
// at a time and grows its buffer as it goes, which would be measured as the host's transport.)
class IpcConnection {
 public:
  explicit IpcConnection(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~IpcConnection() { ::close(fd_); }

  // The status and the body of one POST /ipc.
  // The body stays valid until the next call.
  std::pair<int, std::string_view> post(const std::string& body) {
    std::string request = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {0, "send failed"};
      sent += static_cast<std::size_t>(n);
    }
    std::string head;
    std::size_t end = std::string::npos;
    char piece[4096];
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return {0, "no answer"};
      if (head.empty()) first_byte_ = Steady::now();
      head.append(piece, static_cast<std::size_t>(n));
    }
    const int status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos && at < end) length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
    }
    body_ms_ = -1;
    for (const char* key : {"Server-Timing: command;dur=", "server-timing: command;dur="}) {
      if (auto at = head.find(key); at != std::string::npos && at < end) body_ms_ = std::strtod(head.c_str() + at + 27, nullptr);
    }
    if (head.find("Connection: close") < end) {
      std::fprintf(stderr, "the host closed the page's connection\n");
      std::exit(1);
    }
    // The answer goes into one buffer kept across calls, as a page's own reader would keep it:
    // a fresh 5 MiB string per call would add its zero-filling and page faults to the figure.
    const std::size_t have = std::min(head.size() - (end + 4), length);
    if (answer_.size() < length) answer_.resize(length);
    std::memcpy(answer_.data(), head.data() + end + 4, have);
    for (std::size_t got = have; got < length;) {
      ssize_t n = ::recv(fd_, answer_.data() + got, length - got, 0);
      if (n <= 0) return {0, "answer cut short"};
      got += static_cast<std::size_t>(n);
    }
    return {status, std::string_view(answer_.data(), length)};
  }

  // When the first byte of the last answer came.
  Steady::time_point first_byte() const { return first_byte_; }
  // The command body's own time in the host for the last answer (its Server-Timing), or -1.
  double body_ms() const { return body_ms_; }

 private:
  Steady::time_point first_byte_;
  double body_ms_ = -1;
  std::vector<char> answer_;

  int port_;
  int fd_ = -1;
};

// The floor under an answer's transfer: the same number of bytes through a bare loopback TCP
// connection (no HTTP, no host), timed as the /ipc answer is, from its first byte to its last.
double bare_transfer_ms(std::size_t bytes) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 1) != 0 ||
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::exit(1);
  std::thread sender([server, bytes] {
    const std::string payload(bytes, 'j');
    const int fd = ::accept(server, nullptr, nullptr);
    char go = 0;
    if (fd >= 0 && ::recv(fd, &go, 1, 0) == 1)
      for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::send(fd, payload.data() + sent, bytes - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    if (fd >= 0) ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::send(fd, "g", 1, 0) != 1)
    std::exit(1);
  static std::vector<char> answer;  // kept across calls, as the page connection keeps its buffer
  if (answer.size() < bytes) answer.resize(bytes);
  std::size_t got = 0;
  Steady::time_point first{};
  while (got < bytes) {
    const ssize_t n = ::recv(fd, answer.data() + got, bytes - got, 0);
    if (n <= 0) break;
    if (got == 0) first = Steady::now();
    got += static_cast<std::size_t>(n);
  }
  const double ms = ms_since(first);
  ::close(fd);
  sender.join();
  ::close(server);
  if (got != bytes) std::exit(1);
  return ms;
}

void bench_listing(int stored_jobs) {
  test::TempDir home;
  const auto store = home / "data" / "com.quillfern.proxy" / "quillfern.db";
  seed(store, stored_jobs);
  auto db = Database::open_at(store);
  test::BrowserHostProcess host(home.path(), {{"QUILLFERN_LOG", "error"}});
  if (!host.started()) {
    std::fprintf(stderr, "browser host: %s\n", host.stderr_text().c_str());
    std::exit(1);
  }
  host.ipc("get_all_jobs");  // the recovery pass is not measured
  IpcConnection page(host.port());
  if (page.post(R"({"cmd":"get_all_jobs"})").first != 200) std::exit(1);  // nor the first connection
  // The same command through the dispatcher in this process, on the same store: the core's own
  // part of the answer (store call, JSON writing, the task it runs in), without the transport.
  test::ScopedEnv h("HOME", home.path().c_str());
  test::ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
  host::test::TestHost in_process(host_options());
  if (!in_process.host->run_setup()) std::exit(1);
  in_process.call("get_all_jobs");
  std::vector<double> store_ms, store_json_ms, ipc_ms, over, command_ms, over_command, round_ratios, body_ms;
  std::vector<double> host_body_ms, over_host_body, before_first_byte, host_ratios, bare_ms;
  std::size_t answer_bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    double s = 0, sj = 0, i = 0, c = 0;
    auto run_command = [&] {
      auto start = Steady::now();
      host::Answer r = in_process.call("get_all_jobs");
      c = ms_since(start);
      if (!r.ok) std::exit(1);
    };
    auto run_store = [&] {
      auto start = Steady::now();
      auto jobs = db->get_all_jobs();
      s = ms_since(start);
      auto text = quillfern::json::to_text(*jobs);
      sj = ms_since(start);
      if (!text) std::exit(1);
    };
    auto run_ipc = [&] {
      auto start = Steady::now();
      auto [status, body] = page.post(R"({"cmd":"get_all_jobs"})");
      i = ms_since(start);
      body_ms.push_back(ms_since(page.first_byte()));
      if (status != 200 || body.rfind("{\"ok\":[", 0) != 0) std::exit(1);
      const double own = page.body_ms();
      if (own < 0) {
        std::fprintf(stderr, "the host's answer carries no Server-Timing of the command\n");
        std::exit(1);
      }
      host_body_ms.push_back(own);
      over_host_body.push_back(i - own);
      before_first_byte.push_back(std::chrono::duration<double, std::milli>(page.first_byte() - start).count() - own);
      host_ratios.push_back(i / own);
      answer_bytes = body.size();
    };
    if (round % 2) {
      run_ipc();
      run_command();
      run_store();
    } else {
      run_store();
      run_command();
      run_ipc();
    }
    bare_ms.push_back(bare_transfer_ms(answer_bytes));
    store_ms.push_back(s);
    store_json_ms.push_back(sj);
    ipc_ms.push_back(i);
    over.push_back(i - sj);
    command_ms.push_back(c);
    over_command.push_back(i - c);
    round_ratios.push_back(i / c);
  }
  std::printf("get_all_jobs of %d jobs through /ipc:        %.1f ms (median of %d), an answer of %.2f MiB\n", stored_jobs,
              median(ipc_ms), kRounds, answer_bytes / 1048576.0);
  std::printf("  the command's own time in the host:         %.1f ms  (its Server-Timing)\n", median(host_body_ms));
  std::printf("  /ipc beyond the command's own time in the host: %.2f ms  (goal: at most 2 ms)\n", median(over_host_body));
  std::printf("    of which up to the answer's first byte:   %.2f ms\n", median(before_first_byte));
  std::printf("    from the answer's first byte on:          %.2f ms\n", median(body_ms));
  std::printf("  the same bytes through a bare loopback TCP connection, first byte to last: %.2f ms\n", median(bare_ms));
  std::vector<double> beyond_bare;
  for (std::size_t r = 0; r < bare_ms.size(); ++r) beyond_bare.push_back(over_host_body[r] - bare_ms[r]);
  std::printf("  /ipc beyond the command's own time and that bare transfer:      %.2f ms  (the transport's own part)\n",
              median(beyond_bare));
  std::printf("  in this process, for comparison (another process than the host's command):\n");
  std::printf("    the store call alone:                     %.1f ms\n", median(store_ms));
  std::printf("    the store call with the JSON writing:     %.1f ms  (/ipc beyond it: %.1f ms)\n", median(store_json_ms),
              median(over));
  std::printf("    the same command through the dispatcher:  %.1f ms  (/ipc beyond it: %.1f ms)\n", median(command_ms),
              median(over_command));
  for (double r : host_ratios)
    std::printf("bench-round | figure=get_all_jobs via /ipc, %d jobs, beyond the command's own time in the host | ratio=%.3f\n",
                stored_jobs, r);
  std::printf("bench-result | figure=get_all_jobs via /ipc, %d jobs, beyond the command's own time in the host | ours=%.2f ms | "
              "peer=%.1f ms | ratio=%.3f | goal=ours <= 2\n",
              stored_jobs, median(over_host_body), median(host_body_ms), median(host_ratios));
}

}  // namespace

int main() {
  // The program's own memory policy (the window's program and the browser host set it too), so
  // the peers measured here run as the core does there.
  keep_freed_memory();
  bench_add_files();
  bench_listing(100);
  bench_listing(kStoredJobs);
  return 0;
}
