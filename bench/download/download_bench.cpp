// Download throughput against the curl program on the same loopback file host, and the memory
// the download run needs as the file grows.
//
//   bench_download [--size-mib N] [--rounds N] [--memory-small-mib N] [--memory-large-mib N]
//                  [--skip-memory]
//
// Starts the quillfern-fake-cloud program (its own process, so that its memory is not ours)
// with a generated file of the given size (1 GiB by default). Each round downloads it once
// through the download queue (a pass, the URL request, the transfer into the partial file, the
// final move) and once with `curl -o` into the same folder, alternating which goes first; prints
// both throughputs, the median of the per-round ratios and this process's peak resident memory.
// Then it downloads a small and a large file (256 MiB and 4 GiB) and prints the peak resident
// memory after each: a flat transfer keeps the two within a few MB.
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
#include <mutex>
#include <string>
#include <vector>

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

void expect_size(const std::filesystem::path& file, std::uint64_t size) {
  std::error_code ec;
  const auto got = std::filesystem::file_size(file, ec);
  if (ec || got != size) die(file.string() + " does not hold the whole file");
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024, small_mib = 256, large_mib = 4096;
  int rounds = 3;
  bool memory = true;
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
    else die("unknown argument " + a);
  }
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
  Agent agent(folder, cloud.base_url, token);

  const std::string url = add("bench", size_mib);
  const std::uint64_t bytes = size_mib * kMiB;
  std::vector<double> ours, peer, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, c = 0;
    const auto agent_round = [&] {
      a = agent.download("bench", folder);
      expect_size(folder / "bench.bin", bytes);
    };
    const auto curl_round = [&] {
      c = run_curl(url, folder / "curl.bin");
      expect_size(folder / "curl.bin", bytes);
    };
    if (r % 2 == 0) {
      agent_round();
      curl_round();
    } else {
      curl_round();
      agent_round();
    }
    ours.push_back(bytes / a / 1e6);
    peer.push_back(bytes / c / 1e6);
    ratios.push_back(c / a);
    std::printf("round %d: agent %.0f MB/s, curl %.0f MB/s, ratio %.3f\n", r + 1, ours.back(), peer.back(), ratios.back());
    bench::report_round("download vs one curl GET (throughput)", ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("file %llu MiB, %d rounds: agent best %.0f MB/s, curl best %.0f MB/s, median ratio %.3f (goal >= 0.95)\n",
              static_cast<unsigned long long>(size_mib), rounds, *std::max_element(ours.begin(), ours.end()),
              *std::max_element(peer.begin(), peer.end()), median);
  std::printf("progress events: %llu; agent peak resident memory (VmHWM): %.1f MB\n",
              static_cast<unsigned long long>(agent.sink->progress_events()), status_kib("VmHWM:") / 1024.0);
  bench::report_pair("download vs one curl GET (throughput)", *std::max_element(ours.begin(), ours.end()),
                     *std::max_element(peer.begin(), peer.end()), "MB/s", median, "ratio >= 0.95");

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
