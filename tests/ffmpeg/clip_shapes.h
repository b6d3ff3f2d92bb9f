// Clips of the shapes cameras and editing programs write (start offsets, timecode tracks, extra
// sound tracks, low frame rates, other containers), made by the real ffmpeg, and the byte
// offsets where their last seconds begin, for sources that are cut there or whose reads fail there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"

namespace quillfern::test {

using Args = std::vector<std::string>;

// Joins argument lists into one.
inline Args args(std::initializer_list<Args> lists) {
  Args all;
  for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  return all;
}

inline std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A moving test picture of the seconds at the rate.
inline Args picture(double seconds, int rate = 25, const std::string& size = "320x240") {
  return {"-f", "lavfi", "-i",
          "testsrc=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + number(seconds)};
}

// A tone of the seconds; the layout ("stereo") when given, else mono.
inline Args sound(double seconds, const std::string& layout = "", int sample_rate = 44100) {
  std::string graph = "sine=frequency=440:sample_rate=" + std::to_string(sample_rate) + ":duration=" + number(seconds);
  if (!layout.empty()) graph += ",aformat=channel_layouts=" + layout;
  return {"-f", "lavfi", "-i", graph};
}

inline const Args kH264 = {"-c:v", "libx264", "-preset", "ultrafast"};
inline const Args kAac = {"-c:a", "aac"};

// Runs ffmpeg quietly with the arguments and the output path; fails the test when it cannot.
inline void make_media(const std::filesystem::path& out, const Args& arguments) {
  Args all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  all.push_back(out.string());
  platform::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  auto r = platform::run({"ffmpeg", all, {}}, options);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->status.success()) << r->stderr_bytes;
}

// Makes the FLV's metadata state the duration, as a recorder does that writes the length it
// planned or estimated rather than the one it recorded.
inline void state_flv_duration(const std::filesystem::path& file, double seconds) {
  std::string bytes = read_file(file);
  const std::string key("\x00\x08"
                        "duration\x00",
                        11);
  const auto at = bytes.find(key);
  ASSERT_NE(at, std::string::npos) << "no duration in the metadata of " << file;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  for (int i = 0; i < 8; ++i) bytes[at + key.size() + i] = static_cast<char>(bits >> (56 - 8 * i));
  write_file(file, bytes);
}

struct Packet {
  std::string kind;  // "video", "audio"
  double pts = 0;
  double duration = 0;
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

// The packets of the file as ffmpeg's reader finds them, with their place in the file.
inline std::vector<Packet> packets_of(const std::filesystem::path& file) {
  platform::RunOptions options;
  options.time_limit = std::chrono::seconds(120);
  auto r = platform::run({"ffprobe",
                          {"-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time,pos,size",
                           "-of", "csv=p=0", file.string()},
                          {}},
                         options);
  EXPECT_TRUE(r.ok() && r->status.success());
  std::vector<Packet> out;
  if (!r.ok()) return out;
  std::istringstream lines(r->stdout_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string v;
    while (std::getline(fields, v, ',')) f.push_back(v);
    if (f.size() < 5 || f[1] == "N/A" || f[4] == "N/A") continue;
    Packet p;
    p.kind = f[0];
    p.pts = std::stod(f[1]);
    p.duration = f[2] == "N/A" ? 0 : std::stod(f[2]);
    p.size = std::stoull(f[3]);
    p.pos = std::stoull(f[4]);
    out.push_back(p);
  }
  return out;
}

// Where the packets of the file's last seconds begin: the first byte of the earliest-placed
// packet whose time lies within them.
inline std::uint64_t start_of_last(const std::filesystem::path& file, double seconds) {
  const auto packets = packets_of(file);
  double end = 0;
  for (const auto& p : packets) end = std::max(end, p.pts + p.duration);
  std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
  for (const auto& p : packets)
    if (p.pts >= end - seconds) at = std::min(at, p.pos);
  EXPECT_NE(at, std::numeric_limits<std::uint64_t>::max()) << file;
  return at;
}

// The first byte after the last packet of that kind.
inline std::uint64_t end_of_last(const std::filesystem::path& file, const std::string& kind) {
  std::uint64_t at = 0;
  for (const auto& p : packets_of(file))
    if (p.kind == kind) at = std::max(at, p.pos + p.size);
  EXPECT_GT(at, 0u) << file;
  return at;
}

}  // namespace quillfern::test
