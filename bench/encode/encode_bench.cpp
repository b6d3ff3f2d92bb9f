// Prints how long encode_proxy takes against the same ffmpeg command run directly by a shell,
// on a 10-second 1920x1080 clip made at the start, in alternating rounds; and the time of
// extract_metadata against mediainfo run directly.
//   bench_encode [rounds]   (default 3)
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ffmpeg/encoder.h"
#include "metadata.h"
#include "platform/process.h"
#include "queue/job.h"
#include "support/test_support.h"
#include "../bench_report.h"

namespace {

using namespace quillfern;
using Clock = std::chrono::steady_clock;

// Inside single quotes the shell expands nothing, but it can't escape a single quote there either.
// Each one therefore closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. An empty string becomes '', so it still counts as one argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A failed run ends the program with status 1, so its time never reaches the medians.
double seconds_of(const std::function<bool()>& work) {
  auto start = Clock::now();
  if (!work()) {
    fmt::print(stderr, "run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's rounds in order. The vector must not be empty. With
// an even count the two middle values are averaged: {4, 1, 10, 2} gives (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and the lower bound of 1 turns that into one round,
  // which keeps the medians and back() valid.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempDir dir;
  auto source = dir / "source.mp4";
  fmt::print("making a 10 s 1920x1080 clip...\n");
  auto made = platform::run({"ffmpeg",
                             {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=1920x1080:rate=25:duration=10", "-f", "lavfi", "-i",
                              "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac",
                              "-shortest", source.string()},
                             {}});
  if (!made || !made->status.success()) {
    fmt::print(stderr, "could not make the clip\n");
    return 1;
  }

  QueueJob job;
  job.id = "bench000-0000-4000-8000-000000000000";
  job.source_path = source;
  auto ours_dir = dir / "ours";
  auto direct_dir = dir / "direct";
  // ffmpeg does not create the folder its output goes into, so the direct run needs this one
  // beforehand.
  std::filesystem::create_directories(direct_dir);
  auto direct_out = direct_dir / "source_bench000_proxy.mp4";
  std::string direct_command = shell_quote(find_ffmpeg().string());
  for (const auto& a : build_ffmpeg_args(source, direct_out, HardwareEncoder::None)) {
    direct_command += ' ';
    direct_command += shell_quote(a);
  }
  // Added unquoted so that the shell acts on it. Without the redirected input ffmpeg could read
  // keys from the terminal.
  direct_command += " </dev/null >/dev/null 2>&1";

  std::vector<double> ours, direct, ratios;
  for (int round = 1; round <= rounds; ++round) {
    // Alternate which goes first, so neither always meets a warm or a cold machine.
    auto run_ours = [&] {
      int reports = 0;
      ours.push_back(seconds_of([&] {
        return encode_proxy(job, ours_dir, HardwareEncoder::None, [&](double) { ++reports; }).ok();
      }));
      fmt::print("round {}: encode_proxy {:.3f} s ({} progress reports)\n", round, ours.back(), reports);
    };
    auto run_direct = [&] {
      direct.push_back(seconds_of([&] { return std::system(direct_command.c_str()) == 0; }));
      fmt::print("round {}: ffmpeg directly {:.3f} s\n", round, direct.back());
    };
    if (round % 2) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
    // Both vectors have just grown by one, so back() is this round on each side. Above 1 means
    // encode_proxy took longer.
    ratios.push_back(ours.back() / direct.back());
    bench::report_round("encode_proxy vs ffmpeg run directly (time)", ratios.back());
  }
  fmt::print("encode: encode_proxy median {:.3f} s, ffmpeg directly median {:.3f} s, ratio {:.4f} (total ratio {:.4f}; goal <= 1.02)\n",
             median(ours), median(direct), median(ours) / median(direct), sum(ours) / sum(direct));
  // Passes the median of the per-round ratios, which can differ from the two ratios printed above.
  // With ours 10, 12, 11 and direct 10, 10, 11 it is 1.0, while the medians give 1.1 and the
  // totals about 1.06.
  bench::report_pair("encode_proxy vs ffmpeg run directly (time)", median(ours), median(direct), "s", median(ratios),
                     "ratio <= 1.02");

  std::vector<double> meta_ours, meta_direct;
  auto mediainfo = platform::find_on_path("mediainfo");
  for (int round = 1; round <= 5; ++round) {
    meta_ours.push_back(seconds_of([&] { return extract_metadata(source).ok(); }));
    if (mediainfo) {
      std::string command =
          shell_quote(mediainfo->string()) + " --Output=JSON " + shell_quote(source.string()) + " >/dev/null 2>&1";
      meta_direct.push_back(seconds_of([&] { return std::system(command.c_str()) == 0; }));
    }
  }
  // Empty exactly when mediainfo was not found, since a failed run exits; median could not take
  // the empty vector.
  if (meta_direct.empty()) {
    fmt::print("metadata: extract_metadata median {:.4f} s (no mediainfo on the search path)\n", median(meta_ours));
  } else {
    fmt::print("metadata: extract_metadata median {:.4f} s, mediainfo directly median {:.4f} s, ratio {:.4f}\n",
               median(meta_ours), median(meta_direct), median(meta_ours) / median(meta_direct));
  }
  return 0;
}
