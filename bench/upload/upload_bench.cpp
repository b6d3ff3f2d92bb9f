// Multipart upload throughput against the single-stream limit of the same link.
//
//   bench_upload [--size-mib N] [--part-mib N] [--rounds N]
//   bench_upload --link [--delay-ms N] [--mbit N] [--size-mib N] [--rounds N]
//
// Starts the quillfern-fake-cloud program (its own process, so that its memory is not ours),
// writes a file of the given size (2 GiB by default) into a temporary folder ($TMPDIR, else
// /tmp), then in each round uploads it with upload_multipart and PUTs the whole file in one
// request with the curl program to the same part store (which of the two goes first
// alternates; dirty pages are flushed before each, since the store writes to disk). Both read
// the file from the page cache. curl's time is the one it measures itself (--write-out
// time_total), from the start of its transfer: the start of the curl program (loading its
// libraries, setting up TLS) is no part of a PUT, and upload_multipart's time has no such
// share. The store keeps its files in the temporary folder; what each transfer stored is removed
// before the next one, so that the stored bytes neither pile up in memory (a tmpfs) nor slow the
// transfer after them (with 2 GiB of the one before still there, the second of a pair ran up to
// twice as long, whichever it was, which made the ratio of a round depend on the order). Prints
// both throughputs (best round), the median of the per-round ratios with their quartiles, and
// this process's peak resident memory (VmHWM) against two parts plus 30 MB.
//
// On loopback a transfer is bound by the processor: ours, curl and the part store share the
// cores they are given, so anything else that runs there (a build, another benchmark, the
// machine's own host taking its share of a virtual processor) moves a round. Rounds of a few
// seconds make a hiccup of a few milliseconds a small part of one, many rounds let the median
// pass over the rounds one hit, and a first pair of transfers that is not counted takes the
// costs of a first run (the store's folders, the connections, the processor's caches) out of
// them. What still varies from run to run is the machine's load over the minute or two a run
// takes: a run on busy cores moves both sides, but not by the same share, since ours makes
// about a hundred requests where curl makes one and so waits for the other side more often.
//
// With --link, both go through a shaped link instead of loopback (bench_link.h: a relay with a
// delay each way and a rate, 20 ms and 200 Mbit/s by default) in front of the service and the
// part store; the file is 512 MiB by default and its parts have the size the service's rule
// gives that file. The relay is checked first (one curl's rate, one request's round trip); each
// round prints what the link alone would need for the requests it saw, and the first round the
// relay's log of every request. The memory figure is left out (the relay's buffers are in this
// process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "http/http.h"
#include "queue/job.h"
#include "upload/multipart.h"
#include "../bench_link.h"
#include "../bench_report.h"
#include "../bench_spawn.h"

extern char** environ;

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_upload: %s\n", why.c_str());
  std::exit(1);
}

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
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

// The seconds of curl's transfer, as curl measured them.
double run_curl(const std::string& url, const std::filesystem::path& file) {
  // "Expect:" keeps curl from asking for 100 Continue, which the part store does not send: curl
  // would sit out its one-second wait for it on every run, and our agent sends no Expect.
  std::vector<std::string> args = {"curl", "-sS", "-f", "-H", "Expect:", "-o", "/dev/null",
                                   "-w", "%{time_total}", "-T", file.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int out = bench::spawn_reading_output(pid, "curl", argv.data(), environ, true);
  if (out < 0) die("cannot run curl");
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || seconds <= 0) die("curl gave no transfer time: " + text);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 0, part_mib = 0;
  // The transfer that goes first in a round can fare differently from the second; an even count
  // gives each order as many rounds. Over the link a round takes most of a minute and moves less
  // from round to round.
  int rounds = 0;
  bool link_mode = false;
  bench::LinkShape shape;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) size_mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--part-mib" && i + 1 < argc) part_mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--link") link_mode = true;
    else if (a == "--delay-ms" && i + 1 < argc) shape.one_way_ms = std::atof(argv[++i]);
    else if (a == "--mbit" && i + 1 < argc) shape.mbit_per_second = std::atof(argv[++i]);
    else
      die("usage: bench_upload [--size-mib N] [--part-mib N] [--rounds N] | --link [--delay-ms N] [--mbit N] "
          "[--size-mib N] [--rounds N]");
  }
  if (size_mib == 0) size_mib = link_mode ? 512 : 2048;
  if (rounds == 0) rounds = link_mode ? 4 : 20;
  const std::uint64_t size = size_mib * kMiB;
  // Over the link the parts are those a real upload of this file gets: the service's size rule.
  if (part_mib == 0) part_mib = link_mode ? resume_part_size(size) / kMiB : 20;
  if (part_mib == 0 || rounds < 1 || shape.one_way_ms < 0 || shape.mbit_per_second <= 0)
    die("sizes, rounds and the link's rate must be positive");
  const std::uint64_t part = part_mib * kMiB;

  std::string tmpl = (std::filesystem::temp_directory_path() / "quillfern-bench-upload-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("no temporary folder");
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "bench_proxy.mp4";
  const std::filesystem::path store = dir / "store";
  write_test_file(file, size);
  std::filesystem::create_directory(store);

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
  if (link_mode) {
    link = std::make_unique<bench::LinkRelay>(shape);
    const auto hosts = control(*client, cloud.base_url + "/__fake/hosts", http::Method::Get);
    const int service_port = link->add_route("service", bench::port_of(cloud.base_url));
    const int store_port = link->add_route("part-store", bench::port_of(hosts.at("part_store").get<std::string>()));
    if (service_port < 0 || store_port < 0) die("the relay cannot listen");
    link->start();
    control(*client, cloud.base_url + "/__fake/hosts", http::Method::Post,
            {{"part_store", "http://127.0.0.1:" + std::to_string(store_port)}});
    service_url = "http://127.0.0.1:" + std::to_string(service_port);
    std::printf("link: %.0f ms each way (%.0f ms round trip), %.0f Mbit/s, through a relay in front of the service "
                "and the part store\n",
                shape.one_way_ms, shape.round_trip_s() * 1e3, shape.mbit_per_second);
    const std::filesystem::path check_file = dir / "link_check.bin";
    write_test_file(check_file, 64 * kMiB);
    const std::string check_url = control(*client, cloud.base_url + "/__fake/upload/presign-object",
                                          http::Method::Post, {{"name", "link-check"}})
                                      .at("url");
    bench::check_link(shape, {"-H", "Expect:", "-o", "/dev/null", "-T", check_file.string(), check_url},
                      64.0 * kMiB, false, service_url + kSmallPath, environ);
    std::filesystem::remove(check_file);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
      if (entry.is_regular_file()) std::filesystem::remove(entry.path());
  }

  const std::uint64_t rss_before_kib = status_kib("VmRSS:");
  double best_agent = 1e300, best_curl = 1e300;
  std::vector<double> ratios, bounds, of_bound;
  // On loopback a first pair of transfers goes before the counted rounds (see the top).
  for (int round = link ? 1 : 0; round <= rounds; ++round) {
    const std::string url = control(*client, cloud.base_url + "/__fake/upload/presign-object", http::Method::Post,
                                    {{"name", "whole-" + std::to_string(round)}})
                                .at("url");
    const bool curl_first = round % 2 == 1;
    // What one transfer stored is removed before the next one begins (see the top).
    const auto clear_store = [&] {
      std::vector<std::filesystem::path> stored;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
        if (entry.is_regular_file()) stored.push_back(entry.path());
      for (const auto& f : stored) std::filesystem::remove(f);
    };
    double curl_s = 0, curl_from = 0, curl_to = 0;
    const auto curl_round = [&] {
      ::sync();
      curl_from = bench::LinkRelay::now();
      curl_s = run_curl(url, file);
      curl_to = bench::LinkRelay::now();
      clear_store();
    };
    if (curl_first) curl_round();

    QueueJob job = QueueJob::create(dir / "bench.mov", size, "proj-1", ProcessingMode::Normal, false,
                                    JobType::Proxy, std::nullopt, std::nullopt);
    job.proxy_path = file;
    ::sync();
    const double agent_from = bench::LinkRelay::now();
    const auto started = Steady::now();
    auto outcome = upload_multipart(job, service_url, token, {}, {}, {}, std::nullopt, false);
    const double agent_s = std::chrono::duration<double>(Steady::now() - started).count();
    const double agent_to = bench::LinkRelay::now();
    if (!outcome || !outcome->completed()) die("upload failed: " + (outcome ? std::string("paused") : outcome.error()));
    bool assembled = false;
    for (const auto& u : control(*client, cloud.base_url + "/__fake/upload/uploads", http::Method::Get))
      if (u.at("upload_id") == *job.upload_id && u.value("object_size", std::uint64_t{0}) == size) assembled = true;
    if (!assembled) die("the uploaded object does not have the file's size");
    clear_store();
    if (!curl_first) curl_round();

    if (round == 0) {
      std::printf("first pair, not counted: upload_multipart %.3f s, curl single PUT %.3f s\n", agent_s, curl_s);
      continue;
    }
    std::printf("round %d: upload_multipart %.3f s (%.1f MiB/s), curl single PUT %.3f s (%.1f MiB/s)\n", round,
                agent_s, size_mib / agent_s, curl_s, size_mib / curl_s);
    best_agent = std::min(best_agent, agent_s);
    ratios.push_back(curl_s / agent_s);
    if (link) {
      const auto ours_log = link->requests(agent_from, agent_to);
      const auto curl_log = link->requests(curl_from, curl_to);
      const auto ours_budget = bench::link_budget(shape, ours_log);
      const auto curl_budget = bench::link_budget(shape, curl_log);
      bench::print_budget("upload_multipart", shape, ours_budget, agent_s);
      bench::print_budget("curl single PUT", shape, curl_budget, curl_s);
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
    } else {
      bench::report_round("upload_multipart vs one curl PUT (throughput)", ratios.back());
    }
    best_curl = std::min(best_curl, curl_s);
  }
  const std::uint64_t peak_kib = status_kib("VmHWM:");
  const double agent_rate = size_mib / best_agent, curl_rate = size_mib / best_curl;
  const double limit_mib = 2.0 * part_mib + 30.0;

  std::printf("file %llu MiB, parts of %llu MiB, %d round(s), best of each\n",
              static_cast<unsigned long long>(size_mib), static_cast<unsigned long long>(part_mib), rounds);
  std::printf("upload_multipart: %.1f MiB/s\n", agent_rate);
  std::printf("curl single PUT:  %.1f MiB/s\n", curl_rate);
  std::sort(ratios.begin(), ratios.end());
  const double median_ratio = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                                : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  if (link) {
    const auto median_of = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("ratio: %.3f of the best rounds, median of the per-round ratios %.3f (goal >= 0.95)\n",
                agent_rate / curl_rate, median_ratio);
    std::printf("the protocol's own bound on that ratio (median): %.3f; upload_multipart took %.3f of its time on "
                "the link's own bound (median)\n",
                median_of(bounds), median_of(of_bound));
    bench::report_pair("upload over the link vs one curl PUT over it (throughput)", agent_rate, curl_rate, "MiB/s",
                       median_ratio, "ratio >= 0.95");
    // What is ours apart from what the protocol's requests cost on the link by themselves.
    bench::report_pair("upload over the link vs the link's own bound for its requests", best_agent,
                       best_agent * median_of(of_bound), "s", median_of(of_bound), "ratio >= 0.97");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
  }
  std::printf("ratio: %.3f of the best rounds, median of the per-round ratios %.3f (goal >= 0.95), their "
              "quartiles %.3f and %.3f\n",
              agent_rate / curl_rate, median_ratio, ratios[ratios.size() / 4], ratios[(3 * ratios.size()) / 4]);
  std::printf("peak resident memory (VmHWM): %.1f MiB (before the uploads %.1f MiB; goal < %.0f MiB)\n",
              peak_kib / 1024.0, rss_before_kib / 1024.0, limit_mib);
  bench::report_pair("upload_multipart vs one curl PUT (throughput)", agent_rate, curl_rate, "MiB/s", median_ratio,
                     "ratio >= 0.95");
  const std::string memory_goal = "ours < " + std::to_string(static_cast<int>(limit_mib));
  bench::report_alone("upload peak resident memory", peak_kib / 1024.0, "MiB", memory_goal.c_str());

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
