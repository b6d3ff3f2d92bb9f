#include "ffmpeg/encoder.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "ffmpeg/progress.h"
#include "platform/process.h"
#include "queue/job.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::ffmpeg::encoder";
constexpr const char* kEncodingCancelled = "Encoding cancelled";

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// The path as ffmpeg must receive it. The bytes go over unchanged (a Linux path is bytes, and any
// re-encoding would name another file).
std::string path_argument(const std::filesystem::path& p) {
  if (p.is_relative() && !p.empty()) return "./" + p.native();
  return p.native();
}

// One line of ffmpeg's standard error: its banner gives the shared parser the total duration,
// and every line naming an error is kept for the failure text.
void read_ffmpeg_stderr_line(std::string_view line, ProgressParser& shared, std::string& error_lines) {
  (void)shared.parse_line(line);
  if (line.find("Error") != std::string_view::npos || line.find("error") != std::string_view::npos) {
    error_lines.append(line);
    error_lines.push_back('\n');
  }
}

}  // namespace

std::filesystem::path find_ffmpeg() {
  if (auto dir = platform::executable_dir()) {
    auto bundled = *dir / "ffmpeg";
    std::error_code ec;
    if (std::filesystem::exists(bundled, ec)) {
      log::debug(kTarget, "Using bundled ffmpeg: {}", shown(bundled));
      return bundled;
    }
    log::warn(kTarget, "Bundled ffmpeg not found at: {}", shown(bundled));
  }
  log::debug(kTarget, "Falling back to system ffmpeg in PATH");
  return "ffmpeg";
}

std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output,
                                           HardwareEncoder encoder) {
  const std::string in = path_argument(input);
  const std::string scale = "scale=1280:720:flags=lanczos";
  std::vector<std::string> args = {"-hide_banner", "-y"};
  std::vector<std::string> middle;
  switch (encoder) {
    case HardwareEncoder::Nvenc:
      middle = {"-hwaccel", "cuda", "-i", in, "-c:v", "h264_nvenc", "-preset", "p4", "-cq", "23", "-vf", scale};
      break;
    case HardwareEncoder::Qsv:
      middle = {"-hwaccel", "qsv",    "-i",      in,       "-c:v",           "h264_qsv",
                "-preset",  "medium", "-global_quality", "23", "-vf",        scale};
      break;
    case HardwareEncoder::VideoToolbox:
      middle = {"-hwaccel", "videotoolbox", "-i", in, "-c:v", "h264_videotoolbox", "-b:v", "5M", "-vf", scale};
      break;
    case HardwareEncoder::None:
      middle = {"-i",          in,     "-c:v", "libx264", "-crf",     "23",     "-preset",
                "medium",      "-profile:v", "high", "-vf", scale, "-pix_fmt", "yuv420p"};
      break;
  }
  args.insert(args.end(), middle.begin(), middle.end());
  for (const char* a : {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-progress", "pipe:1"}) {
    args.emplace_back(a);
  }
  args.push_back(path_argument(output));
  return args;
}

Result<std::filesystem::path> encode_proxy(const QueueJob& job, const std::filesystem::path& output_dir,
                                           HardwareEncoder encoder, const std::function<void(double)>& on_progress,
                                           const platform::CancelToken* cancel) {
  std::error_code ec;
  // An empty folder names the working folder, which exists.
  if (!output_dir.empty()) {
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return fail(ec.message());
  }

  const std::string file_name = job.file_name();
  const std::string stem = std::filesystem::path(file_name).stem().native();
  const std::filesystem::path output = output_dir / fmt::format("{}_{}_proxy.mp4", stem, job.id.substr(0, 8));

  platform::Command command{find_ffmpeg(), build_ffmpeg_args(job.source_path, output, encoder), {}};
  std::vector<std::string> shown_args;
  for (const auto& a : command.args) shown_args.push_back(text::lossy_utf8(a));
  log::info(kTarget, "Starting FFmpeg encode: {} with {}", file_name, log_form(encoder));
  log::debug(kTarget, "FFmpeg path: {}", shown(command.program));
  log::debug(kTarget, "FFmpeg args: {}", text::debug_list(shown_args));

  // Both streams are read by one loop on this thread. Standard error feeds the shared parser
  // (it sees the banner's duration) and the error lines; standard output, with the "-progress"
  // reports, feeds the encode's own parser, which takes the total from the shared one.
  ProgressParser shared;
  ProgressParser own;
  std::string error_lines;
  platform::RunOptions options;
  options.on_stderr_line = [&](std::string_view line) { read_ffmpeg_stderr_line(line, shared, error_lines); };
  options.on_stdout_line = [&](std::string_view line) {
    if (auto percent = own.parse_line(line); percent && on_progress) on_progress(*percent);
    if (!own.total_duration() && shared.total_duration()) own.set_total_duration(*shared.total_duration());
  };
  options.cancel = cancel;
  auto ran = platform::run(command, options);
  if (!ran) return std::move(ran).take_error();
  if (ran->cancelled) {
    log::info(kTarget, "FFmpeg encode cancelled: {}", file_name);
    return fail(kEncodingCancelled);
  }

  // A signal that ended ffmpeg shows as 128 + its number, as a shell would print it.
  if (!ran->status.success()) {
    return fail(fmt::format("FFmpeg failed with exit code {}: {}", ran->status.code, error_lines));
  }
  if (!std::filesystem::exists(output, ec)) return fail("Output file was not created");

  log::info(kTarget, "Encoding complete: {}", shown(output));
  return output;
}

Result<std::filesystem::path> encode_with_fallback(const QueueJob& job, const std::filesystem::path& output_dir,
                                                   HardwareEncoder encoder,
                                                   const std::function<void(double)>& on_progress,
                                                   const platform::CancelToken* cancel) {
  if (encoder == HardwareEncoder::None) return encode_proxy(job, output_dir, HardwareEncoder::None, on_progress, cancel);
  auto hardware = encode_proxy(job, output_dir, encoder, on_progress, cancel);
  if (hardware || (cancel && cancel->cancelled())) return hardware;
  log::warn(kTarget, "Hardware encoding ({}) failed: {}, falling back to software", log_form(encoder),
            hardware.error());
  return encode_proxy(job, output_dir, HardwareEncoder::None, on_progress, cancel);
}

namespace {

enum class Listed { Yes, No, TimedOut };

Listed probe_encoder(std::string_view name, std::chrono::milliseconds limit) {
  platform::RunOptions options;
  options.time_limit = limit;
  auto ran = platform::run({find_ffmpeg(), {"-hide_banner", "-encoders"}, {}}, options);
  if (!ran) return Listed::No;
  if (ran->timed_out) {
    log::warn(kTarget, "FFmpeg did not list its encoders within {} ms; {} counts as not available", limit.count(),
              name);
    return Listed::TimedOut;
  }
  return text::lossy_utf8(ran->stdout_bytes).find(name) != std::string::npos ? Listed::Yes : Listed::No;
}

}  // namespace

bool ffmpeg_has_encoder(std::string_view name, std::chrono::milliseconds limit) {
  return probe_encoder(name, limit) == Listed::Yes;
}

HardwareEncoder detect_hardware_encoder(std::chrono::milliseconds limit) {
  const Listed nvenc = probe_encoder("h264_nvenc", limit);
  if (nvenc == Listed::Yes) return HardwareEncoder::Nvenc;
  if (nvenc == Listed::TimedOut) return HardwareEncoder::None;
  if (probe_encoder("h264_qsv", limit) == Listed::Yes) return HardwareEncoder::Qsv;
  return HardwareEncoder::None;
}

HardwareEncoder run_encoder_probe_blocking() { return detect_hardware_encoder(); }

}  // namespace quillfern
