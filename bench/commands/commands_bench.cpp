// Figures of the queue commands on a store of 10,000 jobs, each against a peer measured in the
// same run, in paired rounds (alternating which side goes first), as the median of the per-round
// ratios (3 and 4 have a goal of their own and a peer for scale):
//   1. add_files_to_queue with 1,000 files (through the dispatcher, in this process) against
//      1,000 bare INSERTs of the same rows in one transaction on the same file;
//   2. get_all_jobs through the browser host's /ipc beyond the command body's own time in the
//      host, which the host reports with each answer (Server-Timing): the transport's cost, from
//      one and the same call. For comparison it also prints the store call alone, the store call
//      with the JSON writing, and the command in this process; those run in another process than
//      the host's command and differ from it by more than the transport costs (the same store
//      call and JSON take ~23 or ~40 ms here, depending on the process).
//   3. clearing: remove_job for each of the 10,000 finished jobs of a history, one call at a time
//      through /ipc as the screens clear (each answered before the next goes, an event stream
//      open beside), against the same deletes as bare autocommit statements on a copy of the file;
//      goal: all within 10 s.
//   4. memory: the browser host's resident size at rest after 8 clients listed 10,000 jobs at
//      once, against its size at rest after one client's listing; goal: within 2x, within a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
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

// A long history: most jobs complete, some failed or cancelled, a few pending and paused.
QueueJob history_job(int i) {
  QueueJob job = stored_job(i);
  const int kind = i % 20;
  job.status = kind < 15 ? JobStatus::Complete
               : kind < 17 ? JobStatus::Failed
               : kind < 18 ? JobStatus::Cancelled
               : kind < 19 ? JobStatus::Pending
                           : JobStatus::Paused;
  if (job.status != JobStatus::Pending) {
    job.proxy_path = "/cache/clip_" + std::to_string(i) + "_proxy.mp4";
    job.proxy_file_size = 50'000'000;
    job.progress = job.status == JobStatus::Complete ? 100.0 : 40.0;
  }
  if (job.status == JobStatus::Complete) job.media_id = "media-" + std::to_string(i);
  if (job.status == JobStatus::Failed) job.error_message = "Upload failed: 503 Service Unavailable";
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

void seed(const std::filesystem::path& file, int jobs = kStoredJobs, QueueJob (*make)(int) = stored_job) {
  std::filesystem::create_directories(file.parent_path());
  auto db = Database::open_at(file);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    std::exit(1);
  }
  exec(db->connection(), "BEGIN");
  for (int i = 0; i < jobs; ++i) {
    if (!db->insert_job(make(i))) std::exit(1);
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


int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

void bench_clearing() {
  // BENCH_CLEAR_JOBS sets a smaller count (the store holds a tenth more, which stay).
  const int cleared = env_int("BENCH_CLEAR_JOBS", kStoredJobs);
  const int stored = cleared + cleared / 10;
  test::TempDir home;
  const auto store = home / "data" / "com.quillfern.proxy" / "quillfern.db";
  seed(store, stored, history_job);
  const auto peer_file = home / "peer" / "quillfern.db";
  std::filesystem::create_directories(peer_file.parent_path());
  std::filesystem::copy_file(store, peer_file);

  test::BrowserHostProcess host(home.path(), {{"QUILLFERN_LOG", "error"}});
  if (!host.started()) {
    std::fprintf(stderr, "browser host: %s\n", host.stderr_text().c_str());
    std::exit(1);
  }
  test::IpcAnswer listed = host.ipc("get_all_jobs");
  if (!listed.ok || listed.value.size() != static_cast<std::size_t>(stored)) std::exit(1);
  std::vector<std::string> ids;
  for (const json& job : listed.value) {
    if (ids.size() == static_cast<std::size_t>(cleared)) break;
    ids.push_back(job["id"].get<std::string>());
  }
  host.open_events();  // a page listens while it clears
  IpcConnection page(host.port());
  std::vector<double> call_ms;
  call_ms.reserve(ids.size());
  const auto start = Steady::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto call_start = Steady::now();
    const std::string body =
        R"({"cmd":"remove_job","args":{"jobId":")" + ids[i] + R"("},"call":"c)" + std::to_string(i) + R"("})";
    auto [status, answer] = page.post(body);
    if (status != 200 || answer != R"({"ok":null})") {
      std::fprintf(stderr, "remove_job: %d %.*s\n", status, static_cast<int>(answer.size()), answer.data());
      std::exit(1);
    }
    call_ms.push_back(ms_since(call_start));
  }
  const double ours = ms_since(start);
  test::IpcAnswer left = host.ipc("get_all_jobs");
  if (!left.ok || left.value.size() != static_cast<std::size_t>(stored - cleared)) std::exit(1);

  // The peer: the same deletes, each its own commit, on a copy of the file made before.
  sqlite3* peer = nullptr;
  sqlite3_open(peer_file.c_str(), &peer);
  exec(peer, "PRAGMA journal_mode=WAL");
  exec(peer, "PRAGMA synchronous=NORMAL");
  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(peer, "DELETE FROM jobs WHERE id = ?1", -1, &del, nullptr);
  const auto peer_start = Steady::now();
  for (const std::string& id : ids) {
    sqlite3_bind_text(del, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(del) != SQLITE_DONE) std::exit(1);
    sqlite3_reset(del);
  }
  const double theirs = ms_since(peer_start);
  sqlite3_finalize(del);
  sqlite3_close(peer);

  std::vector<double> sorted = call_ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("clearing %d of %d jobs with one remove_job per job through /ipc: %.0f ms in all\n", cleared, stored, ours);
  std::printf("  per call: median %.3f ms, 99th percentile %.3f ms, longest %.3f ms\n", sorted[sorted.size() / 2],
              sorted[sorted.size() * 99 / 100], sorted.back());
  std::printf("  the same deletes as bare autocommit statements: %.0f ms\n", theirs);
  std::printf("bench-result | figure=clearing %d jobs, one remove_job each via /ipc | ours=%.0f ms | peer=%.0f ms | "
              "ratio=%.3f | goal=ours <= 10000\n",
              cleared, ours, theirs, ours / theirs);
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// The resident size after `seconds` of rest, polled once a second; `enough` ends the wait early.
double rest(pid_t pid, int seconds, double enough, int* took) {
  double now = rss_mib(pid);
  for (int s = 1; s <= seconds && now > enough; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    now = rss_mib(pid);
    if (took) *took = s;
  }
  return now;
}

void bench_memory_after_burst() {
  constexpr int kClients = 8;
  constexpr int kRestSeconds = 60;
  test::TempDir home;
  const auto store = home / "data" / "com.quillfern.proxy" / "quillfern.db";
  seed(store, kStoredJobs, history_job);
  test::BrowserHostProcess host(home.path(), {{"QUILLFERN_LOG", "error"}});
  if (!host.started()) std::exit(1);
  if (!host.ipc("get_download_jobs").ok) std::exit(1);  // the recovery pass is over
  const double started = rss_mib(host.pid());
  {
    IpcConnection page(host.port());
    if (page.post(R"({"cmd":"get_all_jobs"})").first != 200) std::exit(1);  // a page's start
  }
  const double after_one = rss_mib(host.pid());
  // At rest: ten seconds without a call.
  const double idle = rest(host.pid(), 10, 0, nullptr);

  std::atomic<int> ready{0};
  std::vector<double> listing_ms(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      IpcConnection page(host.port());
      ready.fetch_add(1);
      while (ready.load() < kClients) std::this_thread::yield();
      const auto start = Steady::now();
      if (page.post(R"({"cmd":"get_all_jobs"})").first != 200) std::exit(1);
      listing_ms[c] = ms_since(start);
    });
  }
  for (auto& t : clients) t.join();
  const double burst = rss_mib(host.pid());
  int took = kRestSeconds;
  const double settled = rest(host.pid(), kRestSeconds, 2 * idle, &took);
  std::printf("browser host with %d stored jobs: %.1f MiB started, %.1f MiB after one listing, %.1f MiB at rest\n",
              kStoredJobs, started, after_one, idle);
  std::printf("  after %d clients listed at once (the slowest answer in %.0f ms): %.1f MiB; %.1f MiB %d s later%s\n",
              kClients, *std::max_element(listing_ms.begin(), listing_ms.end()), burst, settled, took,
              settled <= 2 * idle ? "" : " (the end of the wait)");
  std::printf("bench-result | figure=resident size at rest after %d clients listed %d jobs | ours=%.1f MiB | "
              "peer=%.1f MiB | ratio=%.3f | goal=ratio <= 2\n",
              kClients, kStoredJobs, settled, idle, settled / idle);
}

}  // namespace

// With names (add_files, listing, clearing, memory), only those parts run.
int main(int argc, char** argv) {
  // The program's own memory policy (the window's program and the browser host set it too), so
  // the peers measured here run as the core does there.
  keep_freed_memory();
  auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  if (wanted("add_files")) bench_add_files();
  if (wanted("listing")) {
    bench_listing(100);
    bench_listing(kStoredJobs);
  }
  if (wanted("clearing")) bench_clearing();
  if (wanted("memory")) bench_memory_after_burst();
  return 0;
}
