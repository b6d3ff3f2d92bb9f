// One job through process_job against the same work done by hand, in paired rounds.
//
//   bench_pipeline [--seconds N] [--rounds N]
//
// Makes a 1920x1080 clip (60 s by default) with ffmpeg's test sources, starts the fake cloud in
// this process, and in each round runs a normal proxy job with process_job (duplicate search,
// metadata, encode, multipart upload to the fake's part store) and, as the peer, the encoder's
// own ffmpeg command followed by one "curl -T" of the proxy to a presigned URL of the same
// store. Which side goes first alternates. Prints each round, and the median of the per-round
// ratios against the goal.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../bench_report.h"
#include "auth/token_store.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_cloud_upload.h"
#include "ffmpeg/encoder.h"
#include "host/event_sink.h"
#include "pipeline/processing.h"
#include "queue/persistence.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace quillfern;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_pipeline: %s\n", why.c_str());
  std::exit(1);
}

void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
}

class NoEvents : public host::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int clip_seconds = 60, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) clip_seconds = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else die("usage: bench_pipeline [--seconds N] [--rounds N]");
  }
  if (clip_seconds < 1 || rounds < 1) die("seconds and rounds must be positive");

  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfern-bench-bus");
  const auto source = dir.path() / "clip.mov";
  const std::string d = std::to_string(clip_seconds);
  std::printf("making a %d s 1920x1080 clip...\n", clip_seconds);
  run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=1920x1080:rate=25:duration=" + d, "-f", "lavfi", "-i",
               "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
               "-shortest", source.string()});

  fake::FakeCloud cloud;
  if (!cloud.start().ok()) die("fake cloud did not start");
  auto session = cloud.state().open_session("editor@quillfern.test");
  auth::store_refresh_token(session.refresh_token);
  auto opened = Database::open_at(dir.path() / "quillfern.db");
  if (!opened) die(opened.error());
  auto db = std::make_shared<Locked<Database>>(std::move(opened).value());
  AppSettings s = AppSettings::defaults();
  s.api_endpoint = cloud.base_url();
  s.api_key = session.access_token;
  s.cache_directory = dir.path() / "cache";
  std::filesystem::create_directories(s.cache_directory);  // a folder the user chose: the agent never makes it
  s.auto_detect_hardware = false;
  s.hardware_encoder = HardwareEncoder::None;
  auto settings = std::make_shared<Locked<AppSettings>>(s);
  auto sink = std::make_shared<NoEvents>();

  auto ours = [&](int round) {
    QueueJob job = QueueJob::create(source, std::filesystem::file_size(source), "proj-1", ProcessingMode::Normal,
                                    false, JobType::Proxy, std::nullopt, std::nullopt);
    if (!db->lock()->insert_job(job).ok()) die("insert failed");
    cloud.uploads().reset();  // no duplicate from the previous round
    const auto t = Steady::now();
    process_job(job, sink, db, settings, std::make_shared<Signal>(false));
    const double took = seconds_since(t);
    auto row = db->lock()->get_job(job.id);
    if (!row || !*row || (*row)->status != JobStatus::Complete) die("job did not complete in round " + std::to_string(round));
    std::filesystem::remove(*(*row)->proxy_path);
    return took;
  };
  auto peer = [&](int round) {
    const auto out = dir.path() / ("peer_" + std::to_string(round) + "_proxy.mp4");
    std::vector<std::string> args = {find_ffmpeg().string()};
    for (auto& a : build_ffmpeg_args(source, out, HardwareEncoder::None)) args.push_back(a);
    const std::string url = cloud.uploads().parts().presign_object("peer-" + std::to_string(round));
    const auto t = Steady::now();
    run_program(args);
    run_program({"curl", "-sS", "-f", "-H", "Expect:", "-o", "/dev/null", "-T", out.string(), url});
    const double took = seconds_since(t);
    std::filesystem::remove(out);
    return took;
  };

  std::vector<double> ratios, ours_s, peer_s;
  for (int round = 1; round <= rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 1) {
      a = ours(round);
      b = peer(round);
    } else {
      b = peer(round);
      a = ours(round);
    }
    ratios.push_back(a / b);
    ours_s.push_back(a);
    peer_s.push_back(b);
    bench::report_round("process_job vs ffmpeg + curl -T", a / b);
    std::printf("round %d: process_job %.2f s, ffmpeg + curl -T %.2f s, ratio %.3f\n", round, a, b, a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("clip %d s 1920x1080, %d round(s)\n", clip_seconds, rounds);
  std::printf("median ratio process_job / by hand: %.3f (goal <= 1.05)\n", median);
  std::sort(ours_s.begin(), ours_s.end());
  std::sort(peer_s.begin(), peer_s.end());
  bench::report_pair("process_job vs ffmpeg + curl -T", ours_s[ours_s.size() / 2], peer_s[peer_s.size() / 2], "s",
                     median, "ratio <= 1.05");
  return 0;
}
