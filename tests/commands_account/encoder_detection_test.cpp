/*
 * Runs the real encoder probe against shell scripts that pose as ffmpeg and compares the
 * EncoderInfo the command returns. The scripts reach the probe through PATH, which names just
 * their own folder, so an ffmpeg installed on the machine has no say in the result. Further cases
 * cover an empty search path, a throwing probe and an encoder that no script lists.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <stdexcept>

#include "commands/settings.h"
#include "ffmpeg/encoder.h"
#include "support/test_support.h"

namespace quillfern::commands {
namespace {

// A stand-in ffmpeg on the search path that prints a scripted encoder list.
class FakeFfmpeg {
 public:
  explicit FakeFfmpeg(const std::string& script_body) {
    const auto path = dir_ / "ffmpeg";
    test::write_file(path, "#!/bin/sh\n" + script_body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // Must stay declared before path_: members are initialised in this order, and path_ takes its
  // value from dir_.
  test::TempDir dir_;
  test::ScopedEnv path_{"PATH", dir_.path().c_str()};
};

TEST(EncoderDetection, AnswerForEachListing) {
  struct Case {
    const char* what;
    const char* script;
    EncoderInfo expected;
  };
  // The first case lists h264_qsv ahead of h264_nvenc and still expects Nvenc, so preference
  // decides, not listing order. Only standard output counts, and a list printed before exit 3 is
  // still used.
  const Case cases[] = {
      {"both listed", "echo ' V....D h264_qsv'; echo ' V....D h264_nvenc'",
       {HardwareEncoder::Nvenc, "NVIDIA NVENC (5-10x faster)", 2}},
      {"Intel only", "echo ' V....D h264_qsv  H.264 (Intel Quick Sync Video acceleration)'",
       {HardwareEncoder::Qsv, "Intel Quick Sync (3-5x faster)", 3}},
      {"neither", "echo ' V....D libx264'", {HardwareEncoder::None, "Software encoding (libx264)", 1}},
      {"named on standard error only", "echo ' V....D h264_nvenc' >&2",
       {HardwareEncoder::None, "Software encoding (libx264)", 1}},
      {"list with a failing exit code", "echo ' V....D h264_nvenc'; exit 3",
       {HardwareEncoder::Nvenc, "NVIDIA NVENC (5-10x faster)", 2}},
  };
  for (const auto& c : cases) {
    FakeFfmpeg ffmpeg(c.script);
    EXPECT_EQ(detect_hardware_encoder_cmd([] { return run_encoder_probe_blocking(); }), c.expected) << c.what;
  }
}

TEST(EncoderDetection, NoRunnableFfmpegOrAFailingProbeMeansSoftware) {
  const EncoderInfo software{HardwareEncoder::None, "Software encoding (libx264)", 1};
  {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().c_str());
    EXPECT_EQ(detect_hardware_encoder_cmd([] { return run_encoder_probe_blocking(); }), software);
  }
  EXPECT_EQ(detect_hardware_encoder_cmd([]() -> HardwareEncoder { throw std::runtime_error("probe broke"); }), software);
}

TEST(EncoderDetection, EveryEncoderHasItsText) {
  EXPECT_EQ(encoder_info(HardwareEncoder::VideoToolbox),
            (EncoderInfo{HardwareEncoder::VideoToolbox, "Apple VideoToolbox (3-6x faster)", 2}));
}

}  // namespace
}  // namespace quillfern::commands
