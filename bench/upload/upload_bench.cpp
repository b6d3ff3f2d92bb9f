// Multipart upload throughput against the bound of the way it must send: its parts one after
// another, each reported to the service and recorded durably before the next one is reported.
//
//   bench_upload [--size-mib N] [--part-mib N] [--rounds N]
//   bench_upload --link [--delay-ms N] [--mbit N] [--size-mib N] [--rounds N]
//
// Starts the quillfern-fake-cloud program (its own process, so that its memory is not ours),
// writes a file of the given size (2 GiB by default) into a temporary folder ($TMPDIR, else
// /tmp) and cuts it into part files, then in each round makes three uploads of it to the same
// part store: upload_multipart, recording each part's state in a job store of its own as the
// agent does (a durable commit of the job's row); the same upload made by libcurl alone, request
// by request on one handle that keeps its connections open (start, each part's PUT read by
// libcurl from its part file, its report, a sync of a small file, the further batches of URLs,
// completion, media record: parts_bound.h); and one PUT of the whole file by the curl program.
// The order alternates (curl's parts, ours, the single PUT; then the other way round), and dirty
// pages are flushed before each. Everything reads from the page cache. The single PUT's time is
// the one curl measures itself (--write-out time_total), from the start of its transfer: the
// start of the curl program (loading its libraries, setting up TLS) is no part of a PUT, and
// upload_multipart's time has no such share. The store keeps its files in memory (/dev/shm) where
// the machine has it, else in the temporary folder: a real store is another machine, and on the
// disk here the writeback of the gigabytes it took made a small file's sync wait for it.
// What each transfer stored is removed before the next one, so that the stored bytes neither
// pile up in memory nor slow the transfer after them (with 2 GiB of the one before still there,
// the second of a pair ran up to twice as long, whichever it was, which made the ratio of a round
// depend on the order).
//
// The figure is the median of the per-round ratios of curl's parts to ours, with their
// quartiles. Each round prints where a part's time went on both sides: for ours the send (the
// hash of the bytes among it), the wait for the answer after the last byte, the report, the
// store write and how much of it the upload waited for; for curl's the PUT, the report and the
// sync. The single PUT is printed beside them: the parts cannot reach it, since each part has
// its own request, answer and report. Last this process's peak resident memory (VmHWM) against
// two parts plus 30 MB.
//
// On loopback a transfer is bound by the processor: ours, curl and the part store share the
// cores they are given, so anything else that runs there (a build, another benchmark, the
// machine's own host taking its share of a virtual processor) moves a round. Rounds of a few
// seconds make a hiccup of a few milliseconds a small part of one, many rounds let the median
// pass over the rounds one hit, and a first round that is not counted takes the costs of a first
// run (the store's folders, the connections, the processor's caches) out of them.
//
// With --link, ours and the single PUT go through a shaped link instead of loopback
// (bench_link.h: a relay with a delay each way and a rate, 20 ms and 200 Mbit/s by default) in
// front of the service and the part store; the file is 512 MiB by default and its parts have the
// size the service's rule gives that file. The relay is checked first (one curl's rate, one
// request's round trip); each round prints what the link alone would need for the requests it
// saw, and the first round the relay's log of every request. The memory figure is left out (the
// relay's buffers are in this process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/http.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "upload/multipart.h"
#include "../bench_link.h"
#include "../bench_report.h"
#include "../bench_spawn.h"
#include "parts_bound.h"

extern char** environ;

namespace {

using namespace quillfern;
using bench_upload::die;
using Steady = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct FakeCloudProcess {
  pid_t pid = -1;
  std::string base_url;

  // The store of the fake cloud keeps its files under store_folder.
  void start(const std::filesystem::path& store_folder) {
    const std::string program = std::string(QUILLFERN_BINARY_DIR) + "/tests/quillfern-fake-cloud";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    env_text.push_back("TMPDIR=" + store_folder.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int out = bench::spawn_reading_output(pid, program.c_str(), argv, env.data(), false);
    if (out < 0) die("cannot start " + program + " (build the tests first)");
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) die("the fake cloud did not start: " + line);
    base_url = line.substr(prefix.size());
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  }

  ~FakeCloudProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A cheap request of the fake cloud for the link's round-trip check: no state, no body.
constexpr const char* kSmallPath = "/__fake/in-flight";

nlohmann::json control(const http::Client& client, const std::string& url, http::Method method,
                       const nlohmann::json& body = nullptr) {
  http::Request req;
  req.method = method;
  req.url = url;
  if (!body.is_null()) {
    req.header("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto out = client.send(req);
  if (!out) die(url + ": " + out.error());
  if (!out->success()) die(url + ": " + out->status_text() + " " + out->body);
  return nlohmann::json::parse(out->body);
}

void write_test_file(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot write " + path.string());
  std::vector<std::uint64_t> block(kMiB / 8);
  std::mt19937_64 rng(42);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("short write");
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
}

// The file cut into files of part bytes each (the last one shorter), for curl's part PUTs.
std::vector<std::filesystem::path> cut_into_parts(const std::filesystem::path& file, std::uint64_t size,
                                                  std::uint64_t part, const std::filesystem::path& folder) {
  std::filesystem::create_directory(folder);
  const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot read " + file.string());
  std::vector<std::filesystem::path> parts;
  std::vector<char> buf(kMiB);
  for (std::uint64_t at = 0; at < size; at += part) {
    parts.push_back(folder / ("part-" + std::to_string(parts.size() + 1)));
    const int out = ::open(parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) die("cannot write " + parts.back().string());
    for (std::uint64_t done = 0, n = std::min(part, size - at); done < n;) {
      const ssize_t got = ::pread(in, buf.data(), std::min<std::uint64_t>(buf.size(), n - done),
                                  static_cast<off_t>(at + done));
      if (got <= 0 || ::write(out, buf.data(), static_cast<std::size_t>(got)) != got) die("cannot cut the parts");
      done += static_cast<std::uint64_t>(got);
    }
    ::fsync(out);
    ::close(out);
  }
  ::close(in);
  return parts;
}

// One upload_multipart with its per-part times.
struct AgentRun {
  double seconds = 0;
  std::string upload_id;
  std::vector<PartTimes> parts;
};

// Uploads the file as the agent's job would: its row in the job store, each state the upload
// reports written back as the agent writes it (the row read, its upload fields replaced, a
// durable commit).
AgentRun run_agent(Database& db, const std::filesystem::path& dir, const std::filesystem::path& file,
                   std::uint64_t size, const std::string& service_url, const std::string& token) {
  QueueJob job = QueueJob::create(dir / "bench.mov", size, "proj-1", ProcessingMode::Normal, false, JobType::Proxy,
                                  std::nullopt, std::nullopt);
  job.proxy_path = file;
  job.status = JobStatus::Uploading;
  if (auto inserted = db.insert_job(job); !inserted) die("cannot store the job: " + inserted.error());
  std::mutex db_mutex;  // the agent's store lock
  const auto store_state = [&](const QueueJob& j) {
    std::lock_guard lock(db_mutex);
    auto row = db.get_job(j.id);
    if (!row || !*row) die("the job's row is gone");
    QueueJob stored = std::move(**row);
    stored.upload_id = j.upload_id;
    stored.upload_progress = j.upload_progress;
    if (auto written = db.update_job_durably(stored); !written) die("cannot store the upload state: " + written.error());
  };
  AgentRun run;
  std::mutex times_mutex;
  UploadTuning tuning;
  tuning.on_part_timed = [&](const PartTimes& t) {
    std::lock_guard lock(times_mutex);
    run.parts.push_back(t);
  };
  ::sync();
  const auto started = Steady::now();
  auto outcome = upload_multipart(job, service_url, token, {}, {}, {}, std::nullopt, false, tuning, store_state);
  run.seconds = std::chrono::duration<double>(Steady::now() - started).count();
  if (!outcome || !outcome->completed()) die("upload failed: " + (outcome ? std::string("paused") : outcome.error()));
  run.upload_id = *job.upload_id;
  return run;
}

double ms_per_part(const std::vector<PartTimes>& parts, std::chrono::nanoseconds PartTimes::*field) {
  if (parts.empty()) return 0;
  double sum = 0;
  for (const auto& p : parts) sum += std::chrono::duration<double, std::milli>(p.*field).count();
  return sum / static_cast<double>(parts.size());
}

// Per part in milliseconds, the medians over the rounds printed at the end.
struct Breakdown {
  std::vector<double> send, hash, answer, report, store, store_wait, ours_rest;
  std::vector<double> put, curl_report, sync, curl_session;

  void add(const AgentRun& ours, const bench_upload::BoundTimes& curl) {
    const double n = static_cast<double>(ours.parts.size());
    send.push_back(ms_per_part(ours.parts, &PartTimes::send));
    hash.push_back(ms_per_part(ours.parts, &PartTimes::hash));
    answer.push_back(ms_per_part(ours.parts, &PartTimes::answer));
    report.push_back(ms_per_part(ours.parts, &PartTimes::report));
    store.push_back(ms_per_part(ours.parts, &PartTimes::store));
    store_wait.push_back(ms_per_part(ours.parts, &PartTimes::store_wait));
    ours_rest.push_back(ours.seconds * 1e3 / n - send.back() - answer.back() - report.back() - store_wait.back());
    const double m = static_cast<double>(curl.parts);
    put.push_back(curl.put * 1e3 / m);
    curl_report.push_back(curl.report * 1e3 / m);
    sync.push_back(curl.sync * 1e3 / m);
    curl_session.push_back(curl.session * 1e3 / m);
  }

  static void print(const char* label, const std::vector<double>& a, const std::vector<double>& b,
                    const std::vector<double>& c, const std::vector<double>& d, const std::vector<double>& e,
                    const std::vector<double>& f, const std::vector<double>& g, std::size_t at) {
    const auto pick = [&](const std::vector<double>& v) { return at == SIZE_MAX ? median(v) : v[at]; };
    std::printf("  %s ours per part: send %.2f ms (hash %.2f of it), answer %.2f, report %.2f, store write %.2f "
                "(waited for %.2f), the rest %.2f\n",
                label, pick(a), pick(b), pick(c), pick(d), pick(e), pick(f), pick(g));
  }

  void print_round(std::size_t at, const char* label) const {
    print(label, send, hash, answer, report, store, store_wait, ours_rest, at);
    const auto pick = [&](const std::vector<double>& v) { return at == SIZE_MAX ? median(v) : v[at]; };
    std::printf("  %s curl's per part: PUT %.2f ms, report %.2f, sync %.2f, the session's requests %.2f\n", label,
                pick(put), pick(curl_report), pick(sync), pick(curl_session));
  }
};

struct Options {
  std::uint64_t size_mib = 0, part_mib = 0;
  // The transfer that goes first in a round can fare differently from the second; an even count
  // gives each order as many rounds. Over the link a round takes most of a minute and moves less
  // from round to round.
  int rounds = 0;
  bool link_mode = false;
  bench::LinkShape shape;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) o.size_mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--part-mib" && i + 1 < argc) o.part_mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) o.rounds = std::atoi(argv[++i]);
    else if (a == "--link") o.link_mode = true;
    else if (a == "--delay-ms" && i + 1 < argc) o.shape.one_way_ms = std::atof(argv[++i]);
    else if (a == "--mbit" && i + 1 < argc) o.shape.mbit_per_second = std::atof(argv[++i]);
    else
      die("usage: bench_upload [--size-mib N] [--part-mib N] [--rounds N] | --link [--delay-ms N] [--mbit N] "
          "[--size-mib N] [--rounds N]");
  }
  if (o.size_mib == 0) o.size_mib = o.link_mode ? 512 : 2048;
  if (o.rounds == 0) o.rounds = o.link_mode ? 4 : 20;
  // Over the link the parts are those a real upload of this file gets: the service's size rule.
  if (o.part_mib == 0) o.part_mib = o.link_mode ? resume_part_size(o.size_mib * kMiB) / kMiB : 20;
  if (o.part_mib == 0 || o.rounds < 1 || o.shape.one_way_ms < 0 || o.shape.mbit_per_second <= 0)
    die("sizes, rounds and the link's rate must be positive");
  return o;
}

// Puts the relay in front of the service and the part store, checks it, and gives the
// service's URL through it.
std::string start_link(bench::LinkRelay& link, const Options& o, const http::Client& client,
                       const std::string& cloud_url, const std::filesystem::path& dir,
                       const std::filesystem::path& store) {
  const auto hosts = control(client, cloud_url + "/__fake/hosts", http::Method::Get);
  const int service_port = link.add_route("service", bench::port_of(cloud_url));
  const int store_port = link.add_route("part-store", bench::port_of(hosts.at("part_store").get<std::string>()));
  if (service_port < 0 || store_port < 0) die("the relay cannot listen");
  link.start();
  control(client, cloud_url + "/__fake/hosts", http::Method::Post,
          {{"part_store", "http://127.0.0.1:" + std::to_string(store_port)}});
  const std::string service_url = "http://127.0.0.1:" + std::to_string(service_port);
  std::printf("link: %.0f ms each way (%.0f ms round trip), %.0f Mbit/s, through a relay in front of the service "
              "and the part store\n",
              o.shape.one_way_ms, o.shape.round_trip_s() * 1e3, o.shape.mbit_per_second);
  const std::filesystem::path check_file = dir / "link_check.bin";
  write_test_file(check_file, 64 * kMiB);
  const std::string check_url =
      control(client, cloud_url + "/__fake/upload/presign-object", http::Method::Post, {{"name", "link-check"}})
          .at("url");
  bench::check_link(o.shape, {"-H", "Expect:", "-o", "/dev/null", "-T", check_file.string(), check_url}, 64.0 * kMiB,
                    false, service_url + kSmallPath, environ);
  std::filesystem::remove(check_file);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
    if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  return service_url;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::uint64_t size = o.size_mib * kMiB;
  const std::uint64_t part = o.part_mib * kMiB;

  std::string tmpl = (std::filesystem::temp_directory_path() / "quillfern-bench-upload-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("no temporary folder");
  const std::filesystem::path dir = tmpl;
  bench_upload::remove_when_dying(dir);
  const std::filesystem::path file = dir / "bench_proxy.mp4";
  // The part store's bytes go to memory where the machine has a memory file system: a real
  // store is another machine, whose writes never queue beside the agent's syncs of its own
  // records. On the disk, the gigabytes it writes back make a small file's sync wait tens of
  // milliseconds, at times seconds, for their turn, which would time the disk's writeback, not
  // the upload.
  std::string store_tmpl = (std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm") : dir) /
                           "quillfern-bench-store-XXXXXX";
  if (!::mkdtemp(store_tmpl.data())) die("no folder for the part store");
  const std::filesystem::path store = store_tmpl;
  bench_upload::remove_when_dying(store);
  write_test_file(file, size);
  std::vector<std::filesystem::path> part_files;
  if (!o.link_mode) part_files = cut_into_parts(file, size, part, dir / "parts");
  auto db = Database::open_at(dir / "agent.db");
  if (!db) die("cannot open the job store: " + db.error());

  FakeCloudProcess cloud;
  cloud.start(store);
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  auto client = http::Client::create(options);
  if (!client) die(client.error());
  const auto session = control(*client, cloud.base_url + "/__fake/session", http::Method::Post,
                               {{"email", "editor@quillfern.test"}});
  const std::string token = session.at("access_token");
  control(*client, cloud.base_url + "/__fake/upload/config", http::Method::Post,
          {{"chunk_size", part}, {"batch_size", 10}});

  // The agent's requests and curl's go through the link; the benchmark's own control requests
  // go straight to the fake cloud.
  std::string service_url = cloud.base_url;
  std::unique_ptr<bench::LinkRelay> link;
  if (o.link_mode) {
    link = std::make_unique<bench::LinkRelay>(o.shape);
    service_url = start_link(*link, o, *client, cloud.base_url, dir, store);
  }

  // What one transfer stored is removed before the next one begins (see the top).
  const auto clear_store = [&] {
    std::vector<std::filesystem::path> stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
      if (entry.is_regular_file()) stored.push_back(entry.path());
    for (const auto& f : stored) std::filesystem::remove(f);
  };

  const std::uint64_t rss_before_kib = status_kib("VmRSS:");
  double best_agent = 1e300, best_curl = 1e300, best_parts = 1e300;
  std::vector<double> ratios, part_ratios, bounds, of_bound;
  Breakdown breakdown;
  // On loopback a first round goes before the counted ones (see the top).
  for (int round = link ? 1 : 0; round <= o.rounds; ++round) {
    const bool curl_first = round % 2 == 1;
    double curl_s = 0, curl_from = 0, curl_to = 0;
    const auto curl_round = [&] {
      const std::string url = control(*client, cloud.base_url + "/__fake/upload/presign-object", http::Method::Post,
                                      {{"name", "whole-" + std::to_string(round)}})
                                  .at("url");
      ::sync();
      curl_from = bench::LinkRelay::now();
      curl_s = bench_upload::run_curl({"-H", "Expect:", "-T", file.string(), url}, {}).seconds;
      curl_to = bench::LinkRelay::now();
      clear_store();
    };
    // Both multipart uploads must have stored the whole file.
    const auto check_assembled = [&](const std::string& upload_id) {
      for (const auto& u : control(*client, cloud.base_url + "/__fake/upload/uploads", http::Method::Get))
        if (u.at("upload_id") == upload_id && u.value("object_size", std::uint64_t{0}) == size) return;
      die("the uploaded object does not have the file's size");
    };
    bench_upload::BoundTimes bound;
    const auto parts_round = [&] {
      if (link) return;
      ::sync();
      bound = bench_upload::curl_parts_upload(service_url, token, part_files, size, dir / "record");
      check_assembled(bound.upload_id);
      clear_store();
    };
    if (curl_first) {
      parts_round();
    } else {
      curl_round();
    }

    const double agent_from = bench::LinkRelay::now();
    const AgentRun ours = run_agent(*db, dir, file, size, service_url, token);
    const double agent_to = bench::LinkRelay::now();
    check_assembled(ours.upload_id);
    clear_store();
    if (curl_first) {
      curl_round();
    } else {
      parts_round();
    }
    const double agent_s = ours.seconds;

    if (round == 0) {
      std::printf("first round, not counted: upload_multipart %.3f s, curl's parts %.3f s, curl single PUT %.3f s\n",
                  agent_s, bound.total(), curl_s);
      continue;
    }
    best_agent = std::min(best_agent, agent_s);
    best_curl = std::min(best_curl, curl_s);
    ratios.push_back(curl_s / agent_s);
    if (!link) {
      best_parts = std::min(best_parts, bound.total());
      part_ratios.push_back(bound.total() / agent_s);
      breakdown.add(ours, bound);
      std::printf("round %d: upload_multipart %.3f s (%.1f MiB/s), curl's parts %.3f s (%.1f MiB/s), curl single PUT "
                  "%.3f s (%.1f MiB/s)\n",
                  round, agent_s, o.size_mib / agent_s, bound.total(), o.size_mib / bound.total(), curl_s,
                  o.size_mib / curl_s);
      breakdown.print_round(part_ratios.size() - 1, "");
      bench::report_round("upload_multipart vs curl's parts one after another (throughput)", part_ratios.back());
      continue;
    }
    std::printf("round %d: upload_multipart %.3f s (%.1f MiB/s), curl single PUT %.3f s (%.1f MiB/s)\n", round,
                agent_s, o.size_mib / agent_s, curl_s, o.size_mib / curl_s);
    const auto ours_budget = bench::link_budget(o.shape, link->requests(agent_from, agent_to));
    const auto curl_budget = bench::link_budget(o.shape, link->requests(curl_from, curl_to));
    bench::print_budget("upload_multipart", o.shape, ours_budget, agent_s);
    bench::print_budget("curl single PUT", o.shape, curl_budget, curl_s);
    const double best = curl_budget.seconds / ours_budget.seconds;
    std::printf("  the protocol's own bound on the ratio: %.3f (curl's bound / ours); ours reached %.3f of it\n", best,
                ratios.back() / best);
    bounds.push_back(best);
    of_bound.push_back(ours_budget.seconds / agent_s);
    if (round == 1) {
      std::printf("  relay log of upload_multipart (times from its start; * a new connection):\n");
      link->print_log(stdout, agent_from, agent_to);
    }
    link->clear_log();
    bench::report_round("upload over the link vs one curl PUT over it (throughput)", ratios.back());
    bench::report_round("upload over the link vs the link's own bound for its requests", of_bound.back());
  }
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  const double agent_rate = o.size_mib / best_agent, curl_rate = o.size_mib / best_curl;
  const double limit_mib = 2.0 * o.part_mib + 30.0;

  std::printf("file %llu MiB, parts of %llu MiB, %d round(s), best of each\n",
              static_cast<unsigned long long>(o.size_mib), static_cast<unsigned long long>(o.part_mib), o.rounds);
  std::printf("upload_multipart: %.1f MiB/s\n", agent_rate);
  if (!link) std::printf("curl's parts:     %.1f MiB/s\n", o.size_mib / best_parts);
  std::printf("curl single PUT:  %.1f MiB/s\n", curl_rate);
  const double median_ratio = median(ratios);
  if (link) {
    std::printf("ratio: %.3f of the best rounds, median of the per-round ratios %.3f (goal >= 0.95)\n",
                agent_rate / curl_rate, median_ratio);
    std::printf("the protocol's own bound on that ratio (median): %.3f; upload_multipart took %.3f of its time on "
                "the link's own bound (median)\n",
                median(bounds), median(of_bound));
    bench::report_pair("upload over the link vs one curl PUT over it (throughput)", agent_rate, curl_rate, "MiB/s",
                       median_ratio, "ratio >= 0.95");
    // What is ours apart from what the protocol's requests cost on the link by themselves.
    bench::report_pair("upload over the link vs the link's own bound for its requests", best_agent,
                       best_agent * median(of_bound), "s", median(of_bound), "ratio >= 0.97");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::remove_all(store, ec);
    return 0;
  }
  std::vector<double> sorted = part_ratios;
  std::sort(sorted.begin(), sorted.end());
  std::printf("against curl's parts: median of the per-round ratios %.3f (goal >= 0.95), their quartiles %.3f and "
              "%.3f\n",
              median(part_ratios), sorted[sorted.size() / 4], sorted[(3 * sorted.size()) / 4]);
  breakdown.print_round(SIZE_MAX, "median:");
  std::printf("against one curl PUT of the whole file (no bound of a multipart upload): median of the per-round "
              "ratios %.3f\n",
              median_ratio);
  std::printf("peak resident memory (VmHWM): %.1f MiB (before the uploads %.1f MiB; goal < %.0f MiB)\n",
              peak_kib / 1024.0, rss_before_kib / 1024.0, limit_mib);
  bench::report_pair("upload_multipart vs curl's parts one after another (throughput)", agent_rate,
                     o.size_mib / best_parts, "MiB/s", median(part_ratios), "ratio >= 0.95");
  const std::string memory_goal = "ours < " + std::to_string(static_cast<int>(limit_mib));
  bench::report_alone("upload peak resident memory", peak_kib / 1024.0, "MiB", memory_goal.c_str());

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove_all(store, ec);
  return 0;
}
