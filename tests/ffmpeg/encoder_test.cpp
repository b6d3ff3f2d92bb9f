// The encoder against the real ffmpeg and mediainfo: the argument lists, proxies made from small
// clips, names that are hard to pass, the software retry after a hardware encode, failures, and
// the real encoder probe.
#include "ffmpeg/encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "ffmpeg/encoder_test_job.h"
#include "ffmpeg/media_tools.h"
#include "platform/process.h"
#include "queue/job.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using namespace std::chrono_literals;
using test::PathFirst;
using test::TempDir;

using encoder_test::job_for;
using encoder_test::kJobId;
using encoder_test::kTarget;

// The top-level boxes of an MP4 file, in file order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
  std::string data = test::read_file(file);
  std::vector<std::string> boxes;
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(data[pos + i])); };
    uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    boxes.push_back(data.substr(pos + 4, 4));
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | byte(i);
    } else if (size == 0) {
      size = data.size() - pos;
    }
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

nlohmann::json probe_streams(const std::filesystem::path& file) {
  auto r = platform::run({"ffprobe",
                          {"-v", "error", "-show_entries", "stream=codec_type,codec_name,profile,width,height,pix_fmt",
                           "-of", "json", file.string()},
                          {}});
  EXPECT_TRUE(r.ok() && r->status.success());
  if (!r.ok()) return nullptr;
  return nlohmann::json::parse(r->stdout_bytes)["streams"];
}

std::string mediainfo_general(const std::filesystem::path& file, const std::string& key) {
  auto r = platform::run({"mediainfo", {"--Output=JSON", file.string()}, {}});
  EXPECT_TRUE(r.ok() && r->status.success());
  if (!r.ok()) return "";
  auto v = nlohmann::json::parse(r->stdout_bytes);
  return v["media"]["track"][0].value(key, "");
}

TEST(BuildFfmpegArgs, TheFourEncoders) {
  const std::string in = "/media/clip one.mov";
  const std::string out = "/cache/clip one_3f2a9c1e_proxy.mp4";
  struct Case {
    HardwareEncoder encoder;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {HardwareEncoder::Nvenc,
       {"-hide_banner", "-y", "-hwaccel", "cuda", "-i", in, "-c:v", "h264_nvenc", "-preset", "p4", "-cq", "23", "-vf",
        "scale=1280:720:flags=lanczos", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-progress",
        "pipe:1", out}},
      {HardwareEncoder::Qsv,
       {"-hide_banner", "-y", "-hwaccel", "qsv", "-i", in, "-c:v", "h264_qsv", "-preset", "medium",
        "-global_quality", "23", "-vf", "scale=1280:720:flags=lanczos", "-c:a", "aac", "-b:a", "192k", "-movflags",
        "+faststart", "-progress", "pipe:1", out}},
      {HardwareEncoder::VideoToolbox,
       {"-hide_banner", "-y", "-hwaccel", "videotoolbox", "-i", in, "-c:v", "h264_videotoolbox", "-b:v", "5M", "-vf",
        "scale=1280:720:flags=lanczos", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-progress",
        "pipe:1", out}},
      {HardwareEncoder::None,
       {"-hide_banner", "-y", "-i", in, "-c:v", "libx264", "-crf", "23", "-preset", "medium", "-profile:v", "high",
        "-vf", "scale=1280:720:flags=lanczos", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
        "+faststart", "-progress", "pipe:1", out}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_ffmpeg_args(in, out, c.encoder), c.args) << log_form(c.encoder);
  }
  EXPECT_EQ(build_ffmpeg_args(in, out, HardwareEncoder::Nvenc).size(), 23u);
  EXPECT_EQ(build_ffmpeg_args(in, out, HardwareEncoder::Qsv).size(), 23u);
  EXPECT_EQ(build_ffmpeg_args(in, out, HardwareEncoder::VideoToolbox).size(), 21u);
  EXPECT_EQ(build_ffmpeg_args(in, out, HardwareEncoder::None).size(), 25u);
}

// A relative name that begins with "-" must not reach ffmpeg as an option.
TEST(BuildFfmpegArgs, PathsGoOverAsTheyAreAndRelativeOnesStartWithDotSlash) {
  struct Case {
    std::filesystem::path path;
    std::string argument;
  };
  std::vector<Case> cases = {
      {"/videos/-clip 'one' \"two\" ünï.mov", "/videos/-clip 'one' \"two\" ünï.mov"},
      {"/videos/bad\xff.mov", "/videos/bad\xff.mov"},
      {"-clip.mov", "./-clip.mov"},
      {"concat:a.mov", "./concat:a.mov"},
      {"sub/clip.mov", "./sub/clip.mov"},
  };
  for (const auto& c : cases) {
    auto args = build_ffmpeg_args(c.path, c.path, HardwareEncoder::None);
    EXPECT_EQ(args[3], c.argument) << c.path;
    EXPECT_EQ(args.back(), c.argument) << c.path;
  }
}

class EncodeProxy : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(EncodeProxy, SoftwareEncodeMakesA720pHighProfileProxyWithItsIndexFirst) {
  auto source = dir / "clip.final.mov";
  test::make_clip(source, {.seconds = 2, .audio = true, .size = "320x240"});
  log::Capture capture;
  std::vector<double> progress;
  auto out_dir = dir / "cache";
  auto r = encode_proxy(job_for(source), out_dir, HardwareEncoder::None, [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, out_dir / "clip.final_3f2a9c1e_proxy.mp4");
  ASSERT_TRUE(std::filesystem::exists(*r));

  auto streams = probe_streams(*r);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["profile"], "High");
  EXPECT_EQ(streams[0]["width"], 1280);
  EXPECT_EQ(streams[0]["height"], 720);
  EXPECT_EQ(streams[0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(streams[1]["codec_type"], "audio");
  EXPECT_EQ(streams[1]["codec_name"], "aac");

  auto boxes = top_level_boxes(*r);
  auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);
  EXPECT_EQ(mediainfo_general(*r, "IsStreamable"), "Yes");

  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 100.0);

  EXPECT_TRUE(capture.has(log::Level::Info, "Starting FFmpeg encode: clip.final.mov with None", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Info, "Encoding complete: " + r->string(), kTarget));
  EXPECT_TRUE(capture.has(log::Level::Debug, "FFmpeg path: ffmpeg", kTarget));
  EXPECT_TRUE(capture.has(log::Level::Debug, "Falling back to system ffmpeg in PATH", kTarget));
  EXPECT_TRUE(capture.contains("FFmpeg args: [\"-hide_banner\", \"-y\", \"-i\", \"" + source.string() + "\""));
}

TEST_F(EncodeProxy, SourceWithoutAudio) {
  auto source = dir / "silent.mp4";
  test::make_clip(source, {.seconds = 1, .audio = false, .size = "320x240"});
  auto r = encode_proxy(job_for(source), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  auto streams = probe_streams(*r);
  ASSERT_EQ(streams.size(), 1u) << streams.dump();
  EXPECT_EQ(streams[0]["codec_type"], "video");
  EXPECT_EQ(streams[0]["width"], 1280);
}

TEST_F(EncodeProxy, NameWithSpacesQuotesLeadingDashAndNonAsciiLetters) {
  const std::string name = "-Ünïcödé 'single' \"double\" $HOME; rm.mov";
  auto source = dir / name;
  test::make_clip(source);
  auto r = encode_proxy(job_for(source), dir / "out dir", HardwareEncoder::None, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->filename(), "-Ünïcödé 'single' \"double\" $HOME; rm_3f2a9c1e_proxy.mp4");
  EXPECT_EQ(probe_streams(*r).size(), 2u);

  // The same file and folder given relative to the working folder.
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = encode_proxy(job_for(name), "-relative out", HardwareEncoder::None, nullptr);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / *relative));
}

// A raw H.264 stream carries no duration ("Duration: N/A"): no percent can be computed, so no
// progress is reported at all (never NaN, never past 100), and the encode still succeeds.
TEST_F(EncodeProxy, SourceWithUnknownDuration) {
  auto source = dir / "raw.h264";
  test::make_clip(source, {.seconds = 1, .audio = false, .size = "320x240"});
  std::vector<double> progress;
  auto r = encode_proxy(job_for(source), dir.path(), HardwareEncoder::None, [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(probe_streams(*r).size(), 1u);
  EXPECT_EQ(progress, std::vector<double>{});
}

// The real ffmpeg reading a source of the test's own disk, through a stand-in in front of it on
// the search path that preloads a library making the source's reads fail after a number of
// bytes (a card pulled part-way). Read whole with damage of its own (bytes of the middle
// scrambled, which ffmpeg reports as decode errors and reads past), a clip makes its proxy.
TEST_F(EncodeProxy, OnlyASourceReadToItsEndMakesAProxy) {
  auto source = dir / "C0004.MP4";
  test::make_clip(source, {.seconds = 3, .audio = true, .size = "320x240"});
  std::string damaged = test::read_file(source);
  for (std::size_t at = damaged.size() / 3; at < damaged.size() / 3 + 3000; at += 7) damaged[at] ^= 0x5a;
  const auto damaged_source = dir / "C0005.MP4";
  test::write_file(damaged_source, damaged);
  const auto tools = dir / "tools";
  std::filesystem::create_directory(tools);
  test::write_script(tools, "ffmpeg", std::string("LD_PRELOAD='") + QUILLFERN_FAILING_READS +
                                          "' exec /usr/bin/ffmpeg \"$@\"\n");
  PathFirst path(tools);
  struct Case {
    const char* name;
    std::filesystem::path source;
    const char* fail_after;  // bytes read before the reads fail; "" for never
    std::string error;       // empty: a proxy
  };
  const std::vector<Case> cases = {
      {"reads fail after 40 KB", source, "40000",
       "the source could not be read to its end: Transport endpoint is not connected"},
      {"reads never fail", source, "", ""},
      {"damaged in the middle, read whole", damaged_source, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv failing_path("QUILLFERN_FAILING_PATH", *c.fail_after ? c.source.c_str() : nullptr);
    test::ScopedEnv failing_after("QUILLFERN_FAILING_AFTER", c.fail_after);
    const auto out = dir / "cache" / c.name;
    std::filesystem::create_directories(out);
    auto r = encode_proxy(job_for(c.source), out, HardwareEncoder::None, nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(probe_streams(*r).size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(std::filesystem::is_empty(out)) << "the partial proxy stayed";
    }
  }
}

// A Linux file name is bytes: a source and a folder that are not UTF-8 are handed to ffmpeg
// unchanged. The proxy is named after the file name "unknown", and the log shows U+FFFD.
TEST_F(EncodeProxy, SourceAndFolderThatAreNotUtf8) {
  auto folder = dir / "in\xfe";
  std::filesystem::create_directory(folder);
  auto source = folder / "clip\xff.mov";
  test::make_clip(source);
  auto out_dir = dir / "out\xfd";
  log::Capture capture;
  auto r = encode_proxy(job_for(source), out_dir, HardwareEncoder::None, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, out_dir / "unknown_3f2a9c1e_proxy.mp4");
  EXPECT_EQ(probe_streams(*r).size(), 2u);
  EXPECT_TRUE(capture.has(log::Level::Info, "Starting FFmpeg encode: unknown with None", kTarget));
  EXPECT_TRUE(capture.contains("\"-i\", \"" + dir.path().string() + "/in\xEF\xBF\xBD/clip\xEF\xBF\xBD.mov\""));
  EXPECT_TRUE(capture.has(log::Level::Info,
                          "Encoding complete: " + dir.path().string() + "/out\xEF\xBF\xBD/unknown_3f2a9c1e_proxy.mp4",
                          kTarget));
}

// No hardware encoder works on this machine: the retry in software makes the proxy.
TEST_F(EncodeProxy, FailedHardwareEncodeIsRetriedInSoftware) {
  auto source = dir / "clip.mp4";
  test::make_clip(source);
  log::Capture capture;
  auto r = encode_with_fallback(job_for(source), dir / "cache", HardwareEncoder::Nvenc, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, dir / "cache" / "clip_3f2a9c1e_proxy.mp4");
  auto streams = probe_streams(*r);
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  EXPECT_EQ(streams[0]["width"], 1280);
  bool warned = false;
  for (const auto& record : capture.records()) {
    const std::string head = "Hardware encoding (Nvenc) failed: FFmpeg failed with exit code 1: ";
    const std::string tail = ", falling back to software";
    if (record.level == log::Level::Warn && record.target == kTarget && record.message.rfind(head, 0) == 0 &&
        record.message.size() >= head.size() + tail.size() &&
        record.message.compare(record.message.size() - tail.size(), tail.size(), tail) == 0) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(EncodeProxy, CorruptSourceFails) {
  auto source = dir / "broken.mp4";
  test::write_file(source, "this is not a video\n");
  auto r = encode_proxy(job_for(source), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  // ffmpeg's only complaint ("Invalid data found when processing input") names no "error".
  EXPECT_EQ(r.error(), "FFmpeg failed with exit code 1: ");
}

TEST_F(EncodeProxy, MissingSourceFails) {
  auto r = encode_proxy(job_for(dir / "absent.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FFmpeg failed with exit code 1: ");
}

// This machine has no NVIDIA, Intel or Apple encoder: every hardware encode fails, with the
// lines of ffmpeg's complaint that name an error.
TEST_F(EncodeProxy, HardwareEncodesFailHere) {
  auto source = dir / "clip.mp4";
  test::make_clip(source);
  for (auto encoder : {HardwareEncoder::Nvenc, HardwareEncoder::Qsv, HardwareEncoder::VideoToolbox}) {
    auto r = encode_proxy(job_for(source), dir.path(), encoder, nullptr);
    ASSERT_FALSE(r.ok()) << log_form(encoder);
    const std::string prefix = "FFmpeg failed with exit code 1: ";
    ASSERT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
    std::string lines = r.error().substr(prefix.size());
    EXPECT_TRUE(lines.empty() || lines.back() == '\n') << lines;
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      std::string line = lines.substr(start, end - start);
      EXPECT_TRUE(line.find("Error") != std::string::npos || line.find("error") != std::string::npos) << line;
      start = end + 1;
    }
  }
}

TEST_F(EncodeProxy, UncreatableOutputFolderFailsWithTheSystemText) {
  auto blocker = dir / "file";
  test::write_file(blocker, "x");
  auto r = encode_proxy(job_for(dir / "clip.mov"), blocker / "sub", HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory");
}

// Debian's ffmpeg is built with the NVIDIA and Intel encoders, whatever the hardware: the probe
// only reads the list. The real ffmpeg loads a hundred libraries before it lists anything, which
// on a busy machine can take longer than the program's own limit; the limit has its own test
// (fake_ffmpeg_test.cpp), so here it is generous.
TEST(EncoderProbe, RealFfmpeg) {
  constexpr auto kGenerous = std::chrono::seconds(120);
  EXPECT_TRUE(ffmpeg_has_encoder("libx264", kGenerous));
  EXPECT_TRUE(ffmpeg_has_encoder("h264_qsv", kGenerous));
  EXPECT_EQ(detect_hardware_encoder(kGenerous), HardwareEncoder::Nvenc);
}

}  // namespace
}  // namespace quillfern
