// Download throughput against the curl program on the same loopback file host, and the memory
// the download run needs as the file grows.
//
//   bench_download [--size-mib N] [--rounds N] [--memory-small-mib N] [--memory-large-mib N]
//                  [--skip-memory]
//   bench_download --link [--delay-ms N] [--mbit N] [--size-mib N] [--rounds N]
//
// Starts the quillfern-fake-cloud program (its own process, so that its memory is not ours)
// with a generated file of the given size (1 GiB by default). Each round downloads it once
// through the download queue (a pass, the URL request, the transfer into the partial file, the
// final move) and once with `curl -o` into the same folder, alternating which goes first; prints
// both throughputs, the median of the per-round ratios and this process's peak resident memory.
// The download is durable before it says completed and curl's file is not, so it is measured
// against a durable peer as well: curl followed by a sync of its file and folder, in paired
// rounds of their own, first on a quiet disk and then while a child process writes and syncs a
// large file on the same disk (the load under which every sync waits for other programs' data).
// Then it downloads a small and a large file (256 MiB and 4 GiB) and prints the peak resident
// memory after each: a flat transfer keeps the two within a few MB.
//
// With --link, both go through a shaped link instead of loopback (bench_link.h: a relay with a
// delay each way and a rate, 20 ms and 200 Mbit/s by default) in front of the service and the
// file host; the file is 512 MiB by default. The relay is checked first (one curl's rate, one
// request's round trip); each round prints what the link alone would need for the requests it
// saw, and the first round the relay's log of every request. The memory figures are left out
// (the relay's buffers are in this process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../bench_link.h"
#include "../bench_report.h"
#include "../bench_spawn.h"
#include "download/manager.h"
#include "host/event_sink.h"
#include "http/http.h"
#include "queue/persistence.h"
#include "settings.h"

extern char** environ;

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_download: %s\n", why.c_str());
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

  void start() {
    const std::string program = std::string(QUILLFERN_BINARY_DIR) + "/tests/quillfern-fake-cloud";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};
    const int out = bench::spawn_reading_output(pid, program.c_str(), argv, environ, false);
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

nlohmann::json control(const http::Client& client, const std::string& url, const nlohmann::json& body) {
  http::Request req(http::Method::Post, url);
  req.header("Content-Type", "application/json");
  req.body = body.dump();
  auto out = client.send(req);
  if (!out) die(url + ": " + out.error());
  if (!out->success()) die(url + ": " + out->status_text() + " " + out->body);
  return nlohmann::json::parse(out->body);
}

// Waits for the end of one download; counts the progress events on the way.
class EndSink : public host::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    if (name == "download:progress") {
      ++progress_events_;
      return;
    }
    if (name != "download:status") return;
    const auto p = nlohmann::json::parse(payload_json);
    const std::string status = p["status"];
    if (status == "downloading") return;
    std::lock_guard lock(mutex_);
    end_ = status + (p["error"].is_string() ? ": " + p["error"].get<std::string>() : "");
    cv_.notify_all();
  }
  std::string wait_end() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !end_.empty(); });
    std::string out;
    out.swap(end_);
    return out;
  }
  std::uint64_t progress_events() const { return progress_events_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string end_;
  std::atomic<std::uint64_t> progress_events_{0};
};

struct Agent {
  std::shared_ptr<EndSink> sink = std::make_shared<EndSink>();
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<AppSettings>> settings;
  std::shared_ptr<Locked<DownloadManager>> manager;

  Agent(const std::filesystem::path& folder, const std::string& base_url, const std::string& token) {
    auto opened = Database::open_at(folder / "quillfern.db");
    if (!opened) die("store: " + opened.error());
    db = std::make_shared<Locked<Database>>(std::move(opened).value());
    AppSettings s = AppSettings::defaults();
    s.api_endpoint = base_url;
    s.api_key = token;
    settings = std::make_shared<Locked<AppSettings>>(s);
    manager = std::make_shared<Locked<DownloadManager>>(sink, db, settings);
  }

  // Seconds from the queue pass to the stored end.
  double download(const std::string& media_id, const std::filesystem::path& folder) {
    auto m = manager->lock();
    auto jobs = m->queue_downloads({{media_id, media_id + ".bin"}}, "proj-1", folder, "original");
    if (jobs.size() != 1) die("queueing failed");
    const auto started = Steady::now();
    m->process_download_queue();
    const std::string end = sink->wait_end();
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    if (end != "completed") die("the download ended " + end);
    (void)m->clear_completed_downloads();
    return seconds;
  }
};

double run_curl(const std::string& url, const std::filesystem::path& file) {
  std::vector<std::string> args = {"curl", "-sS", "-f", "-o", file.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto started = Steady::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot run curl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  return seconds;
}

// curl, then a sync of its file and folder: the same promise the agent gives before it says
// completed, so the durable limit of any download of these bytes.
double run_curl_durable(const std::string& url, const std::filesystem::path& file) {
  const auto started = Steady::now();
  run_curl(url, file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || dir < 0 || ::fsync(fd) != 0 || ::fsync(dir) != 0) die("cannot sync curl's file");
  ::close(fd);
  ::close(dir);
  return std::chrono::duration<double>(Steady::now() - started).count();
}

// Another program writing to the same disk while the rounds run: a child process that writes a
// large file in 8 MiB pieces and syncs it every 64 MiB, starting it over at 1 GiB.
struct BackgroundWriter {
  pid_t pid = -1;
  explicit BackgroundWriter(const std::filesystem::path& file) {
    pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid > 0) return;
    std::string piece(8 * kMiB, 'w');
    for (;;) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) ::_exit(1);
      for (std::uint64_t written = 0; written < 1024 * kMiB;) {
        if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) ::_exit(1);
        written += piece.size();
        if (written % (64 * kMiB) == 0) ::fdatasync(fd);
      }
      ::close(fd);
    }
  }
  ~BackgroundWriter() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void expect_size(const std::filesystem::path& file, std::uint64_t size) {
  std::error_code ec;
  const auto got = std::filesystem::file_size(file, ec);
  if (ec || got != size) die(file.string() + " does not hold the whole file");
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 0, small_mib = 256, large_mib = 4096;
  int rounds = 0;
  bool memory = true;
  bool link_mode = false;
  bench::LinkShape shape;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::uint64_t {
      if (i + 1 >= argc) die("missing value after " + a);
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--size-mib") size_mib = next();
    else if (a == "--rounds") rounds = static_cast<int>(next());
    else if (a == "--memory-small-mib") small_mib = next();
    else if (a == "--memory-large-mib") large_mib = next();
    else if (a == "--skip-memory") memory = false;
    else if (a == "--link") link_mode = true;
    else if (a == "--delay-ms" && i + 1 < argc) shape.one_way_ms = std::atof(argv[++i]);
    else if (a == "--mbit" && i + 1 < argc) shape.mbit_per_second = std::atof(argv[++i]);
    else die("unknown argument " + a);
  }
  if (size_mib == 0) size_mib = link_mode ? 512 : 1024;
  if (rounds == 0) rounds = link_mode ? 4 : 3;
  if (link_mode) memory = false;
  if (rounds < 1 || shape.one_way_ms < 0 || shape.mbit_per_second <= 0) die("rounds and the link's rate must be positive");
  ::signal(SIGPIPE, SIG_IGN);

  FakeCloudProcess cloud;
  cloud.start();
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  auto client = http::Client::create(options);
  if (!client) die(client.error());
  const std::string token = control(*client, cloud.base_url + "/__fake/session", {{"email", "editor@quillfern.test"}})["access_token"];
  const auto add = [&](const std::string& id, std::uint64_t mib) {
    return control(*client, cloud.base_url + "/__fake/media",
                   {{"id", id}, {"project_id", "proj-1"}, {"filename", id + ".bin"}, {"size", mib * kMiB}, {"seed", 9}})["url"]
        .get<std::string>();
  };

  char pattern[] = "/tmp/quillfern-bench-download-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp failed");
  const std::filesystem::path folder = pattern;

  // The agent's requests and curl's go through the link; the benchmark's own control requests
  // go straight to the fake cloud.
  std::string service_url = cloud.base_url;
  std::unique_ptr<bench::LinkRelay> link;
  if (link_mode) {
    link = std::make_unique<bench::LinkRelay>(shape);
    const auto hosts = control(*client, cloud.base_url + "/__fake/hosts", nlohmann::json::object());
    const int service_port = link->add_route("service", bench::port_of(cloud.base_url));
    const int files_port = link->add_route("file-host", bench::port_of(hosts.at("file_host").get<std::string>()));
    if (service_port < 0 || files_port < 0) die("the relay cannot listen");
    link->start();
    control(*client, cloud.base_url + "/__fake/hosts", {{"file_host", "http://127.0.0.1:" + std::to_string(files_port)}});
    service_url = "http://127.0.0.1:" + std::to_string(service_port);
    std::printf("link: %.0f ms each way (%.0f ms round trip), %.0f Mbit/s, through a relay in front of the service "
                "and the file host\n",
                shape.one_way_ms, shape.round_trip_s() * 1e3, shape.mbit_per_second);
    const std::string check_url = add("link-check", 64);
    bench::check_link(shape, {"-o", "/dev/null", check_url}, 64.0 * kMiB, true, service_url + "/__fake/in-flight",
                      environ);
  }
  Agent agent(folder, service_url, token);

  const std::string url = add("bench", size_mib);
  const std::uint64_t bytes = size_mib * kMiB;
  std::vector<double> ours, peer, ratios, bounds, of_bound;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, c = 0;
    const auto agent_round = [&] {
      a = agent.download("bench", folder);
      expect_size(folder / "bench.bin", bytes);
    };
    const auto curl_round = [&] {
      if (link) {
        // Over the link, curl's own time of its transfer, like the agent's from its first step:
        // the start of the curl program is no part of a GET.
        const auto t = bench::run_curl_timed({"-o", (folder / "curl.bin").string(), url}, environ);
        if (t.empty()) die("curl failed");
        c = t.back().total;
      } else {
        c = run_curl(url, folder / "curl.bin");
      }
      expect_size(folder / "curl.bin", bytes);
    };
    double agent_from = 0, agent_to = 0, curl_from = 0, curl_to = 0;
    const auto timed = [](double& from, double& to, const auto& run) {
      from = bench::LinkRelay::now();
      run();
      to = bench::LinkRelay::now();
    };
    if (r % 2 == 0) {
      timed(agent_from, agent_to, agent_round);
      timed(curl_from, curl_to, curl_round);
    } else {
      timed(curl_from, curl_to, curl_round);
      timed(agent_from, agent_to, agent_round);
    }
    ours.push_back(bytes / a / 1e6);
    peer.push_back(bytes / c / 1e6);
    ratios.push_back(c / a);
    std::printf("round %d: agent %.0f MB/s, curl %.0f MB/s, ratio %.3f\n", r + 1, ours.back(), peer.back(), ratios.back());
    if (link) {
      const auto ours_budget = bench::link_budget(shape, link->requests(agent_from, agent_to));
      const auto curl_budget = bench::link_budget(shape, link->requests(curl_from, curl_to));
      bench::print_budget("agent download", shape, ours_budget, a);
      bench::print_budget("curl GET", shape, curl_budget, c);
      const double best = curl_budget.seconds / ours_budget.seconds;
      std::printf("  the protocol's own bound on the ratio: %.3f (curl's bound / ours); ours reached %.3f of it\n", best,
                  ratios.back() / best);
      bounds.push_back(best);
      of_bound.push_back(ours_budget.seconds / a);
      bench::report_round("download over the link vs the link's own bound for its requests", of_bound.back());
      if (r == 0) {
        std::printf("  relay log of the agent's download (times from the queue pass; * a new connection):\n");
        link->print_log(stdout, agent_from, agent_to);
      }
      link->clear_log();
      bench::report_round("download over the link vs one curl GET over it (throughput)", ratios.back());
    } else {
      bench::report_round("download vs one curl GET (throughput)", ratios.back());
    }
  }
  const auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double median = median_of(ratios);
  if (link) {
    std::printf("file %llu MiB, %d rounds over the link: agent best %.2f MB/s, curl best %.2f MB/s, median ratio %.3f "
                "(goal >= 0.97); the protocol's own bound on the ratio (median) %.3f\n",
                static_cast<unsigned long long>(size_mib), rounds, *std::max_element(ours.begin(), ours.end()),
                *std::max_element(peer.begin(), peer.end()), median, median_of(bounds));
    bench::report_pair("download over the link vs one curl GET over it (throughput)",
                       *std::max_element(ours.begin(), ours.end()), *std::max_element(peer.begin(), peer.end()), "MB/s",
                       median, "ratio >= 0.97");
    // What is ours apart from what the protocol's requests cost on the link by themselves.
    const double fastest = bytes / 1e6 / *std::max_element(ours.begin(), ours.end());
    bench::report_pair("download over the link vs the link's own bound for its requests", fastest,
                       fastest * median_of(of_bound), "s", median_of(of_bound), "ratio >= 0.97");
    std::filesystem::remove_all(folder);
    return 0;
  }
  std::printf("file %llu MiB, %d rounds: agent best %.0f MB/s, curl best %.0f MB/s, median ratio %.3f (goal >= 0.95)\n",
              static_cast<unsigned long long>(size_mib), rounds, *std::max_element(ours.begin(), ours.end()),
              *std::max_element(peer.begin(), peer.end()), median);
  std::printf("progress events: %llu; agent peak resident memory (VmHWM): %.1f MB\n",
              static_cast<unsigned long long>(agent.sink->progress_events()), status_kib("VmHWM:") / 1024.0);
  bench::report_pair("download vs one curl GET (throughput)", *std::max_element(ours.begin(), ours.end()),
                     *std::max_element(peer.begin(), peer.end()), "MB/s", median, "ratio >= 0.95");

  // Against the durable peer (curl, then a sync of its file and folder), quiet and with another
  // program writing to the same disk: paired rounds, the order alternating.
  for (bool loaded : {false, true}) {
    std::unique_ptr<BackgroundWriter> writer;
    if (loaded) writer = std::make_unique<BackgroundWriter>(folder / "background.bin");
    std::vector<double> a_rates, d_rates, d_ratios;
    for (int r = 0; r < rounds; ++r) {
      double a = 0, d = 0;
      const auto agent_round = [&] {
        a = agent.download("bench", folder);
        expect_size(folder / "bench.bin", bytes);
      };
      const auto durable_round = [&] {
        d = run_curl_durable(url, folder / "curl.bin");
        expect_size(folder / "curl.bin", bytes);
      };
      if (r % 2 == 0) {
        agent_round();
        durable_round();
      } else {
        durable_round();
        agent_round();
      }
      a_rates.push_back(bytes / a / 1e6);
      d_rates.push_back(bytes / d / 1e6);
      d_ratios.push_back(d / a);
      std::printf("%s round %d: agent %.0f MB/s, curl then sync %.0f MB/s, ratio %.3f\n",
                  loaded ? "loaded" : "quiet", r + 1, a_rates.back(), d_rates.back(), d_ratios.back());
      const std::string figure = loaded ? "download vs curl then sync, another program writing (throughput)"
                                        : "download vs curl then sync (throughput)";
      bench::report_round(figure.c_str(), d_ratios.back());
    }
    writer.reset();
    std::filesystem::remove(folder / "background.bin");
    const std::string figure = loaded ? "download vs curl then sync, another program writing (throughput)"
                                      : "download vs curl then sync (throughput)";
    bench::report_pair(figure.c_str(), *std::max_element(a_rates.begin(), a_rates.end()),
                       *std::max_element(d_rates.begin(), d_rates.end()), "MB/s", median_of(d_ratios),
                       "ratio >= 0.95");
  }

  if (memory) {
    add("small", small_mib);
    add("large", large_mib);
    agent.download("small", folder);
    expect_size(folder / "small.bin", small_mib * kMiB);
    const double after_small = status_kib("VmHWM:") / 1024.0;
    agent.download("large", folder);
    expect_size(folder / "large.bin", large_mib * kMiB);
    const double after_large = status_kib("VmHWM:") / 1024.0;
    std::printf("peak resident memory after %llu MiB: %.1f MB, after %llu MiB: %.1f MB, growth %.1f MB (goal <= 5)\n",
                static_cast<unsigned long long>(small_mib), after_small, static_cast<unsigned long long>(large_mib),
                after_large, after_large - after_small);
    bench::report_alone("download memory growth from a small to a large file", after_large - after_small, "MB",
                        "ours <= 5");
  }
  std::filesystem::remove_all(folder);
  return 0;
}
