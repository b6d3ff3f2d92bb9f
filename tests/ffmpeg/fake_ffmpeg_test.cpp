// The encoder and its probe against stand-ins for ffmpeg written as scripts: what is read from
// each stream, exit codes and signals, the software retry, cancels, and the stall and probe
// limits.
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

// Fake ffmpeg programs pin down what is read from each stream.
class FakeFfmpeg : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path tools = dir / "tools";

  void SetUp() override { std::filesystem::create_directory(tools); }
  void fake(const std::string& body) { test::write_script(tools, "ffmpeg", body); }
};

// ffmpeg rewrites its status line in place, ending it with a carriage return: each status is a
// line of its own, and only those naming an error are kept.
TEST_F(FakeFfmpeg, ErrorLinesAreThoseNamingAnError) {
  fake(
      "echo 'Input #0, mov, from x:' >&2\n"
      "echo '  Duration: 00:00:10.00, start: 0.000000' >&2\n"
      "printf 'frame=  1 fps=0\\rframe=  2 error in frame\\r\\n' >&2\n"
      "echo '[h264 @ 0x1] Error while decoding stream #0:0' >&2\n"
      "printf 'bad \\377 byte error\\n' >&2\n"
      "echo 'ERROR upper case is not collected' >&2\n"
      "echo 'Conversion failed!' >&2\n"
      "exit 1\n");
  PathFirst path(tools);
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "FFmpeg failed with exit code 1: frame=  2 error in frame\n"
            "[h264 @ 0x1] Error while decoding stream #0:0\n"
            "bad \xEF\xBF\xBD byte error\n");
}

TEST_F(FakeFfmpeg, OneErrorLineAndExitCodeOne) {
  fake("echo 'Error opening input file x.' >&2\nexit 1\n");
  PathFirst path(tools);
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FFmpeg failed with exit code 1: Error opening input file x.\n");
}

TEST_F(FakeFfmpeg, KilledBySignal) {
  fake("kill -KILL $$\n");
  PathFirst path(tools);
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FFmpeg failed with exit code 137: ");
}

TEST_F(FakeFfmpeg, SuccessWithoutOutputFile) {
  fake("exit 0\n");
  PathFirst path(tools);
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Output file was not created");
}

// Progress lines before the banner's duration give nothing; after it, each gives a percent.
// Lines that are not UTF-8 do not stop the reading.
TEST_F(FakeFfmpeg, ProgressStartsOnceTheDurationIsKnown) {
  fake(
      "echo 'out_time=00:00:02.000000'\n"
      "sleep 0.3\n"
      "echo '  Duration: 00:00:10.00, start: 0.000000' >&2\n"
      "sleep 0.3\n"
      "printf 'junk \\377\\n'\n"
      "echo 'out_time=00:00:05.000000'\n"
      "echo 'progress=continue'\n"
      "echo 'out_time=00:00:10.000000'\n"
      "echo 'progress=end'\n"
      "for a in \"$@\"; do out=\"$a\"; done\n"
      ": > \"$out\"\n");
  PathFirst path(tools);
  std::vector<double> progress;
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None,
                        [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(progress, (std::vector<double>{50.0, 100.0}));
}

TEST_F(FakeFfmpeg, NoFfmpegAnywhere) {
  log::Capture capture;
  PathFirst path(tools, PathFirst::Only{});
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  auto beside = platform::executable_dir();
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(capture.has(log::Level::Warn, "Bundled ffmpeg not found at: " + (*beside / "ffmpeg").string(), kTarget));
}

// Several megabytes on both streams, as a long encode gives: both are drained, every progress
// line is seen, and only the lines naming an error are kept.
TEST_F(FakeFfmpeg, HugeOutputOnBothStreams) {
  fake(
      "echo '  Duration: 00:00:10.00, start: 0.000000' >&2\n"
      "yes 'frame=  100 fps= 25 q=28.0 size=    256kB time=00:00:04.00 bitrate= 524.3kbits/s speed=1x' |"
      " head -n 100000 >&2\n"
      "yes 'out_time=00:00:05.000000' | head -n 100000\n"
      "yes '[h264 @ 0x1] error while decoding MB 1 2' | head -n 20000 >&2\n"
      "exit 1\n");
  PathFirst path(tools);
  size_t reports = 0;
  bool all_half = true;
  auto began = std::chrono::steady_clock::now();
  auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, [&](double p) {
    ++reports;
    all_half = all_half && p == 50.0;
  });
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok());
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "[h264 @ 0x1] error while decoding MB 1 2\n";
  EXPECT_EQ(r.error(), "FFmpeg failed with exit code 1: " + lines);
  // The first progress line only brings the banner's total over to the encode's own parser.
  EXPECT_EQ(reports, 99999u);
  EXPECT_TRUE(all_half);
  EXPECT_LT(took, std::chrono::seconds(60));
}

// An empty output folder is the working folder: nothing is created, and the name goes over as
// "./name".
TEST_F(FakeFfmpeg, EmptyOutputFolderIsTheWorkingFolder) {
  fake(
      "for a in \"$@\"; do out=\"$a\"; done\n"
      "echo \"$out\" > \"$(dirname \"$0\")/out\"\n"
      ": > \"$out\"\n");
  PathFirst path(tools);
  auto work = dir / "work";
  std::filesystem::create_directory(work);
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  auto r = encode_proxy(job_for(dir / "clip.mov"), "", HardwareEncoder::None, nullptr);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "clip_3f2a9c1e_proxy.mp4");
  EXPECT_TRUE(std::filesystem::exists(work / "clip_3f2a9c1e_proxy.mp4"));
  EXPECT_EQ(test::read_file(tools / "out"), "./clip_3f2a9c1e_proxy.mp4\n");
}

// The software retry after a failed hardware encode. The fake records the video encoder of each
// run and fails for the encoders listed in the file "fail".
TEST_F(FakeFfmpeg, EncodeWithFallback) {
  fake(
      "here=\"$(dirname \"$0\")\"\n"
      "prev=; for a in \"$@\"; do [ \"$prev\" = -c:v ] && codec=\"$a\"; prev=\"$a\"; out=\"$a\"; done\n"
      "echo \"$codec\" >> \"$here/runs\"\n"
      "if grep -qx \"$codec\" \"$here/fail\"; then echo \"Error opening $codec\" >&2; exit 1; fi\n"
      ": > \"$out\"\n");
  PathFirst path(tools);
  struct Case {
    HardwareEncoder encoder;
    std::string fail;  // encoders that fail, one a line
    std::string runs;
    std::string error;  // empty: success
    std::string warning;  // empty: none
  };
  const std::string sw = "libx264\n";
  std::vector<Case> cases = {
      {HardwareEncoder::Nvenc, "h264_nvenc\n", "h264_nvenc\n" + sw, "",
       "Hardware encoding (Nvenc) failed: FFmpeg failed with exit code 1: Error opening h264_nvenc\n, falling back "
       "to software"},
      {HardwareEncoder::VideoToolbox, "h264_videotoolbox\n", "h264_videotoolbox\n" + sw, "",
       "Hardware encoding (VideoToolbox) failed: FFmpeg failed with exit code 1: Error opening h264_videotoolbox\n, "
       "falling back to software"},
      {HardwareEncoder::Qsv, "h264_nvenc\n", "h264_qsv\n", "", ""},
      {HardwareEncoder::Qsv, "h264_qsv\nlibx264\n", "h264_qsv\n" + sw,
       "FFmpeg failed with exit code 1: Error opening libx264\n",
       "Hardware encoding (Qsv) failed: FFmpeg failed with exit code 1: Error opening h264_qsv\n, falling back to "
       "software"},
      {HardwareEncoder::None, "libx264\n", sw, "FFmpeg failed with exit code 1: Error opening libx264\n", ""},
      {HardwareEncoder::None, "", sw, "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tools / "runs");
    test::write_file(tools / "fail", c.fail);
    log::Capture capture;
    auto r = encode_with_fallback(job_for(dir / "clip.mov"), dir / "cache", c.encoder, nullptr);
    const std::string name = std::string(log_form(c.encoder)) + " failing " + c.fail;
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << name << r.error();
      EXPECT_EQ(*r, dir / "cache" / "clip_3f2a9c1e_proxy.mp4") << name;
    } else {
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error(), c.error) << name;
    }
    EXPECT_EQ(test::read_file(tools / "runs"), c.runs) << name;
    if (c.warning.empty()) {
      EXPECT_FALSE(capture.contains("Hardware encoding")) << name;
    } else {
      EXPECT_TRUE(capture.has(log::Level::Warn, c.warning, kTarget)) << name;
    }
  }
}

TEST_F(FakeFfmpeg, FallbackWithoutFfmpeg) {
  PathFirst path(tools, PathFirst::Only{});
  log::Capture capture;
  auto r = encode_with_fallback(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::Nvenc, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_TRUE(capture.has(log::Level::Warn,
                          "Hardware encoding (Nvenc) failed: No such file or directory, falling back to software",
                          kTarget));
}

// The encoder probe against fake ffmpeg programs. Each run appends its arguments to a file.
TEST_F(FakeFfmpeg, EncoderProbe) {
  struct Case {
    const char* name;
    std::string body;
    HardwareEncoder expected;
    int runs;
  };
  const std::string record = "echo \"$@\" >> \"$(dirname \"$0\")/runs\"\n";
  std::vector<Case> cases = {
      {"lists both", record + "echo ' V....D h264_nvenc  NVIDIA NVENC'\necho ' V..... h264_qsv   QSV'\n",
       HardwareEncoder::Nvenc, 1},
      {"lists qsv only", record + "echo ' V....D libx264'\necho ' V..... h264_qsv   QSV'\n", HardwareEncoder::Qsv, 2},
      {"lists neither", record + "echo ' V....D libx264'\n", HardwareEncoder::None, 2},
      {"lists nvenc and exits non-zero", record + "echo ' V....D h264_nvenc'\nexit 1\n", HardwareEncoder::Nvenc, 1},
      {"fails without a list", record + "echo 'Unrecognized option' >&2\nexit 1\n", HardwareEncoder::None, 2},
      {"names them on stderr only", record + "echo 'h264_nvenc h264_qsv' >&2\n", HardwareEncoder::None, 2},
  };
  PathFirst path(tools);
  for (const auto& c : cases) {
    std::filesystem::remove(tools / "runs");
    fake(c.body);
    EXPECT_EQ(detect_hardware_encoder(), c.expected) << c.name;
    std::string runs = test::read_file(tools / "runs");
    std::string expected_runs;
    for (int i = 0; i < c.runs; ++i) expected_runs += "-hide_banner -encoders\n";
    EXPECT_EQ(runs, expected_runs) << c.name;
  }
  fake("echo ' V....D h264_qsv'\n");
  EXPECT_EQ(run_encoder_probe_blocking(), HardwareEncoder::Qsv);
  EXPECT_TRUE(ffmpeg_has_encoder("h264_qsv"));
  EXPECT_FALSE(ffmpeg_has_encoder("H264_QSV"));
}

// A driver that hangs inside ffmpeg: the run is killed at the limit, the encoder counts as not
// available, and no second run waits for the same hang. The limit is long enough for the fake
// to have written its list and pid long before it passes, also on a loaded machine.
TEST_F(FakeFfmpeg, HungEncoderProbeEndsAtTheLimit) {
  fake("echo \"$@\" >> \"$(dirname \"$0\")/runs\"\necho ' V....D h264_nvenc'\necho $$ > \"$(dirname \"$0\")/pid\"\n"
       "exec sleep 300\n");
  PathFirst path(tools);
  log::Capture capture;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_hardware_encoder(5s), HardwareEncoder::None);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(test::read_file(tools / "runs"), "-hide_banner -encoders\n");
  EXPECT_TRUE(test::gone_and_reaped(test::wait_for_pid_file(tools / "pid")));
  EXPECT_TRUE(capture.has(log::Level::Warn,
                          "FFmpeg did not list its encoders within 5000 ms; h264_nvenc counts as not available", kTarget));
}

// The pipeline stops an encode from another thread: ffmpeg is killed and reaped, the encode
// fails with its own text, and a cancelled hardware encode is not tried again in software.
TEST_F(FakeFfmpeg, CancelledEncodeStopsFfmpeg) {
  fake("echo \"$@\" >> \"$(dirname \"$0\")/runs\"\necho $$ > \"$(dirname \"$0\")/pid\"\n"
       "echo 'frame=1' >&2\nexec sleep 30\n");
  PathFirst path(tools);
  platform::CancelToken token;
  pid_t pid = 0;
  std::thread canceller([&] {
    pid = test::wait_for_pid_file(tools / "pid");
    token.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = encode_with_fallback(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::Nvenc, nullptr, &token);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Encoding cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::gone_and_reaped(pid));
  const std::string runs = test::read_file(tools / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
}

// ffmpeg may exit with 0 after it failed to finish its output (a full disk at the trailer): the
// file lacks its index and plays nowhere. Such an encode fails, and the partial file is removed
// (on a full disk it holds the space back), also when ffmpeg did exit with an error.
TEST_F(FakeFfmpeg, OutputThatCouldNotBeFinishedFailsAndIsRemoved) {
  struct Case {
    const char* name;
    std::string lines;  // on standard error, after the output file was written
    int exit_code;
    std::string error;  // empty: success
    bool output_kept;
  };
  const std::string out = (dir / "clip_3f2a9c1e_proxy.mp4").string();
  const std::vector<Case> cases = {
      {"trailer and close on a full disk", "Error writing trailer of " + out + ": No space left on device\nError closing file " + out + ": No space left on device\n", 0,
       "FFmpeg could not finish the output file: Error writing trailer of " + out +
           ": No space left on device\nError closing file " + out + ": No space left on device\n",
       false},
      {"close only", "Error closing file " + out + ": Input/output error\n", 0,
       "FFmpeg could not finish the output file: Error closing file " + out + ": Input/output error\n", false},
      // The line names no error, so the failure text has none (as for any failed exit).
      {"a packet that could not be written, exit 1", "av_interleaved_write_frame(): No space left on device\n", 1,
       "FFmpeg failed with exit code 1: ", false},
      {"a decoding error is no output failure", "[h264 @ 0x1] error while decoding MB 3 4\n", 0, "", true},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "lines", c.lines);
    fake("for a in \"$@\"; do out=\"$a\"; done\n"
         "printf 'partial' > \"$out\"\n"
         "cat \"$(dirname \"$0\")/../lines\" >&2\n"
         "exit " + std::to_string(c.exit_code) + "\n");
    PathFirst path(tools);
    auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(out), c.output_kept) << c.name;
  }
}

// An ffmpeg that prints its banner and then hangs is killed once it has shown no progress for
// the limit, and the encode fails with a text saying so; a hardware encode that stalled is not
// tried again (the caller's token is the one that stopped it). The watch runs from the start, so
// the limit is long enough for the fake to have written its files and banner also on a loaded
// machine.
TEST_F(FakeFfmpeg, EncodeWithoutProgressIsStoppedAtTheStallLimit) {
  fake("echo \"$@\" >> \"$(dirname \"$0\")/runs\"\necho $$ > \"$(dirname \"$0\")/pid\"\n"
       "echo 'Input #0, mov, from x:' >&2\necho '  Duration: 00:00:10.00, start: 0.000000' >&2\n"
       "exec sleep 300\n");
  PathFirst path(tools);
  platform::CancelToken token;
  const auto began = std::chrono::steady_clock::now();
  auto r = encode_with_fallback(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::Nvenc, nullptr, &token,
                                EncodeWatch{std::chrono::milliseconds(5000), nullptr});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FFmpeg showed no progress for 5 seconds and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_TRUE(token.cancelled());
  EXPECT_TRUE(test::gone_and_reaped(test::wait_for_pid_file(tools / "pid")));
  const std::string runs = test::read_file(tools / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;

  // Without a token of the caller's the encode stops in the same way.
  auto own = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None, nullptr, nullptr,
                          EncodeWatch{std::chrono::milliseconds(4500), nullptr});
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), "FFmpeg showed no progress for 4500 ms and was stopped");
}

// What counts as progress, on an injected clock that each progress report moves on: a new
// position resets the watch, so an encode whose reports come 4 minutes apart runs to its end
// under the 5-minute limit; 6 minutes after the last new position it is stopped, and so is one
// that keeps repeating the same report 4 minutes apart.
TEST_F(FakeFfmpeg, StallIsCountedFromTheLastNewPosition) {
  struct Case {
    const char* name;
    std::string reports;  // shell lines after the banner
    std::chrono::minutes step;  // the clock moves on this much at each progress report
    std::string error;  // empty: success
  };
  // A report in ffmpeg's order: the size before the position.
  auto at = [](int second) {
    return "echo 'total_size=" + std::to_string(second * 1000) + "'\necho 'out_time=00:00:0" + std::to_string(second) +
           ".000000'\necho 'progress=continue'\nsleep 0.05\n";
  };
  std::string moving;
  for (int s = 1; s <= 8; ++s) moving += at(s);
  std::string repeating = at(1);
  for (int i = 0; i < 200; ++i) repeating += at(1);
  const std::vector<Case> cases = {
      {"new positions 4 minutes apart", moving, 4min, ""},
      {"6 minutes after a new position", at(1) + "exec sleep 300\n", 6min,
       "FFmpeg showed no progress for 5 minutes and was stopped"},
      {"the same position again and again", repeating, 4min,
       "FFmpeg showed no progress for 5 minutes and was stopped"},
  };
  PathFirst path(tools);
  for (const auto& c : cases) {
    // The reports end at the clip's end (8 s): an encode that stops short of it makes no proxy.
    fake("echo '  Duration: 00:00:08.00, start: 0.000000' >&2\n" + c.reports +
         "for a in \"$@\"; do out=\"$a\"; done\n: > \"$out\"\n");
    FakeClock clock;
    int reports = 0;
    auto r = encode_proxy(job_for(dir / "clip.mov"), dir.path(), HardwareEncoder::None,
                          [&](double) {
                            ++reports;
                            clock.advance(c.step);
                          },
                          nullptr, EncodeWatch{kEncodeStallLimit, &clock});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(reports, 8) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// What ffmpeg says about reading its input, for an ffmpeg that exits 0 and leaves an output after
// reporting its last position at the source's end: a read error fails the encode wherever it
// stands, also right after a status line that ends with a carriage return only; damage of the
// clip's own that ffmpeg reads past does not.
TEST_F(FakeFfmpeg, SourceReadToItsEndOrNot) {
  struct Case {
    const char* name;
    std::string lines;  // shell lines after the banner
    std::string error;  // empty: a proxy
  };
  const std::string input = (dir / "clip.mov").string();
  const std::string status = "frame=  238 fps= 47 q=28.0 size=    1024kB time=00:00:09.48 bitrate= 884.7kbits/s speed=1.94x    ";
  const std::vector<Case> cases = {
      {"whole, decode errors on the way",
       "echo 'Error while decoding stream #0:0: Invalid data found when processing input' >&2\n"
       "echo '[h264 @ 0x1] error while decoding MB 19 13' >&2\necho '" + input +
           ": corrupt input packet in stream 0' >&2\n",
       ""},
      {"read error (ffmpeg 5)",
       "echo '" + input + ": Transport endpoint is not connected' >&2\n" +
           "echo 'Error while decoding stream #0:0: Invalid data found when processing input' >&2\n",
       "the source could not be read to its end: Transport endpoint is not connected"},
      {"read error (later ffmpeg)", "echo '[in#0/mov,mp4 @ 0x1] Error during demuxing: Input/output error' >&2\n",
       "the source could not be read to its end: Input/output error"},
      {"read error right after a status line",
       "printf '" + status + "\\r" + input + ": Input/output error\\n' >&2\nprintf '" + status + "\\r\\n' >&2\n",
       "the source could not be read to its end: Input/output error"},
      {"read error after a status line, in the same read as the status lines around it",
       "printf '" + status + "\\r" + status + "\\r" + input + ": Input/output error\\r" + status + "\\n' >&2\n",
       "the source could not be read to its end: Input/output error"},
  };
  PathFirst path(tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake("echo \"Input #0, mov, from '" + input + "':\" >&2\n"
         "echo '  Duration: 00:00:10.00, start: 0.000000' >&2\n" + c.lines +
         "echo 'out_time=00:00:10.000000'\n"
         "for a in \"$@\"; do out=\"$a\"; done\necho proxy > \"$out\"\n");
    const auto out = dir / "cache";
    std::filesystem::create_directories(out);
    auto r = encode_proxy(job_for(dir / "clip.mov"), out, HardwareEncoder::None, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(std::filesystem::is_empty(out)) << "the partial proxy stayed";
    }
    std::filesystem::remove_all(out);
  }
}

// A finished file without a movie index holds no proxy, whatever ffmpeg said: the encode fails
// and the file is removed.
TEST_F(FakeFfmpeg, FinishedFileThatCannotBeReadIsNoProxy) {
  const auto source = dir / "clip.mp4";
  test::make_clip(source, {.seconds = 1, .audio = true, .size = "320x240"});
  fake("echo 'Stream mapping:' >&2\n"
       "echo '  Stream #0:0 -> #0:0 (h264 (native) -> h264 (libx264))' >&2\n"
       "echo '  Stream #0:1 -> #0:1 (aac (native) -> aac (native))' >&2\n"
       "for a in \"$@\"; do out=\"$a\"; done\necho 'not a video' > \"$out\"\n");
  PathFirst path(tools);
  const auto out = dir / "cache";
  auto r = encode_proxy(job_for(source), out, HardwareEncoder::None, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the finished proxy could not be read: it holds no movie index");
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST_F(FakeFfmpeg, EncoderProbeWithoutFfmpeg) {
  PathFirst path(tools, PathFirst::Only{});
  EXPECT_FALSE(ffmpeg_has_encoder("libx264"));
  EXPECT_EQ(detect_hardware_encoder(), HardwareEncoder::None);
}

}  // namespace
}  // namespace quillfern
