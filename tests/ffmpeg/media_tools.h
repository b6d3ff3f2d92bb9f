// Helpers of the ffmpeg and metadata tests: tiny clips made with ffmpeg's lavfi sources, fake
// tools written as /bin/sh scripts, and a search path that finds the fakes first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "process/process_tools.h"
#include "support/test_support.h"

namespace quillfern::test {

struct ClipShape {
  int seconds = 1;
  bool audio = true;
  std::string size = "320x240";
};

// Makes a small H.264 (+AAC) MP4 at path; fails the test when ffmpeg cannot.
inline void make_clip(const std::filesystem::path& path, ClipShape shape = {}) {
  std::string d = std::to_string(shape.seconds);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=" + shape.size + ":rate=25:duration=" + d};
  if (shape.audio) {
    for (const char* a : {"-f", "lavfi", "-i"}) args.emplace_back(a);
    args.push_back("sine=frequency=440:duration=" + d);
  }
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast"}) args.emplace_back(a);
  if (shape.audio) {
    for (const char* a : {"-c:a", "aac", "-shortest"}) args.emplace_back(a);
  }
  args.push_back(path.string());
  auto r = platform::run({"ffmpeg", args, {}}, [] {
    platform::RunOptions o;
    o.time_limit = std::chrono::seconds(60);
    return o;
  }());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->stderr_bytes;
}

// Waits (up to a generous deadline) until a fake tool has written its pid into the file, and
// gives it; 0 when it never did.
inline pid_t wait_for_pid_file(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = std::filesystem::exists(file) ? read_file(file) : std::string();
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Puts a folder in front of the search path for the lifetime of the object.
class PathFirst {
 public:
  explicit PathFirst(const std::filesystem::path& dir)
      : env_("PATH", (dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str()) {}
  // Only this folder: nothing else on the search path is found.
  struct Only {};
  PathFirst(const std::filesystem::path& dir, Only) : env_("PATH", dir.c_str()) {}

 private:
  ScopedEnv env_;
};

}  // namespace quillfern::test
