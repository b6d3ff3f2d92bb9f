#include "ffmpeg/encoder.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "ffmpeg/media_probe.h"
#include "ffmpeg/progress.h"
#include "ffmpeg/proxy_judge.h"
#include "platform/process.h"
#include "queue/job.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::ffmpeg::encoder";
constexpr const char* kEncodingCancelled = "Encoding cancelled";

// The path as ffmpeg must receive it. The bytes go over unchanged (a Linux path is bytes, and any
// re-encoding would name another file).
std::string path_argument(const std::filesystem::path& p) {
  if (p.is_relative() && !p.empty()) return "./" + p.native();
  return p.native();
}

// The lines ffmpeg writes when it cannot finish its output file. It may still exit with 0 after
// them (a full disk at the trailer), leaving a file without its index.
constexpr std::string_view kOutputFailures[] = {
    "Error writing trailer",
    "Error closing file",
    "av_interleaved_write_frame()",
    "Error muxing a packet",
    "Error submitting a packet to the muxer",
};

bool says_output_failed(std::string_view line) {
  for (std::string_view failure : kOutputFailures)
    if (line.find(failure) != std::string_view::npos) return true;
  return false;
}

// One line of ffmpeg's standard error: its banner gives the shared parser the total duration,
// every line naming an error is kept for the failure text, and those saying that the output
// could not be finished also on their own.
void read_ffmpeg_stderr_line(std::string_view line, ProgressParser& shared, std::string& error_lines,
                             std::string& output_failures) {
  (void)shared.parse_line(line);
  if (line.find("Error") != std::string_view::npos || line.find("error") != std::string_view::npos) {
    error_lines.append(line);
    error_lines.push_back('\n');
  }
  if (says_output_failed(line)) {
    output_failures.append(line);
    output_failures.push_back('\n');
  }
}

// One line of ffmpeg's "Stream mapping:" list, "  Stream #0:1 -> #0:0 (aac (native) -> aac
// (native))": the streams of the source that the encode takes, and where each goes in the proxy.
std::optional<MappedStream> mapped_stream(std::string_view line) {
  static const RE2 re(R"(^\s*Stream #0:(\d+) -> #0:(\d+))");
  int source = 0, proxy = 0;
  if (!RE2::PartialMatch(line, re, &source, &proxy)) return std::nullopt;
  return MappedStream{source, proxy};
}

// What ffmpeg says when it could not read its input, where it then ends the input and exits 0
// with what it had: ffmpeg 5 prints "<input>: <the system's text>", later versions
// "[in#0/... @ 0x...] Error during demuxing: <text>". Damaged data that it reads past is told
// in other words ("<input>: corrupt input packet in stream 0", "Error while decoding stream
// #0:0: ...", "[h264 @ 0x...] error while decoding MB ..."); those are the clip's own and
// leave the read going on.
std::optional<std::string> input_read_error(std::string_view line, std::string_view input) {
  constexpr std::string_view kDemuxing = "Error during demuxing: ";
  if (auto at = line.find(kDemuxing); at != std::string_view::npos && line.starts_with("[in#"))
    return std::string(line.substr(at + kDemuxing.size()));
  if (line.size() <= input.size() + 2 || !line.starts_with(input) || line.substr(input.size(), 2) != ": ")
    return std::nullopt;
  std::string_view rest = line.substr(input.size() + 2);
  if (rest.starts_with("corrupt ")) return std::nullopt;
  return std::string(rest);
}

// "5 minutes", "30 seconds", "250 ms": the limit as the failure text names it.
std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  auto plural = [](long long n, const char* unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); };
  if (ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms % 1000 == 0) return plural(ms / 1000, "second");
  return fmt::format("{} ms", ms);
}

// The position and size lines of ffmpeg's "-progress" reports: a report that repeats them has
// not moved on.
bool is_position_line(std::string_view line) {
  return line.starts_with("out_time=") || line.starts_with("total_size=");
}

// Stops an encode that shows no progress for the limit, by cancelling its token. Its own thread
// looks at the clock a few times a second; progressed() is called from the encode's reader.
class StallWatchdog {
 public:
  StallWatchdog(const platform::CancelToken& token, const EncodeWatch& watch)
      : token_(token),
        limit_(watch.stall_limit),
        clock_(watch.clock ? *watch.clock : system_clock()),
        last_(clock_.now()),
        thread_([this] { watch_loop(); }) {}

  ~StallWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void progressed() {
    std::lock_guard lock(mutex_);
    last_ = clock_.now();
  }

  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  // Real time between looks: an injected clock may jump, so the wait is never the whole rest.
  static constexpr std::chrono::milliseconds kLookInterval{250};

  void watch_loop() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto idle = clock_.now() - last_;
      if (idle >= limit_) {
        fired_ = true;
        lock.unlock();
        token_.cancel();
        return;
      }
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - idle) + std::chrono::milliseconds(1);
      cv_.wait_for(lock, std::min(rest, kLookInterval));
    }
  }

  const platform::CancelToken& token_;
  const std::chrono::milliseconds limit_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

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

std::filesystem::path proxy_output_path(const QueueJob& job, const std::filesystem::path& output_dir) {
  const std::string stem = std::filesystem::path(job.file_name()).stem().native();
  return output_dir / fmt::format("{}_{}_proxy.mp4", stem, job.id.substr(0, 8));
}

namespace {

void remove_output(const std::filesystem::path& output, const char* what) {
  std::error_code ec;
  std::filesystem::remove(output, ec);
  if (ec) log::warn(kTarget, "Failed to remove the {} output {}: {}", what, shown(output), ec.message());
}

Result<std::filesystem::path> encode_once(const QueueJob& job, const std::filesystem::path& output_dir,
                                          HardwareEncoder encoder, const std::function<void(double)>& on_progress,
                                          const platform::CancelToken& token, const EncodeWatch& watch,
                                          SourceReading& source) {
  std::error_code ec;
  // An empty folder names the working folder, which exists. Only the folder itself is made: a
  // missing parent is a drive that is not there, and making its path again would put the proxy
  // on another disk (the caller makes the folders it may make whole).
  if (!output_dir.empty()) {
    std::filesystem::create_directory(output_dir, ec);
    if (ec) return fail(ec.message());
  }

  const std::string file_name = job.file_name();
  const std::filesystem::path output = proxy_output_path(job, output_dir);

  platform::Command command{find_ffmpeg(), build_ffmpeg_args(job.source_path, output, encoder), {}};
  std::vector<std::string> shown_args;
  for (const auto& a : command.args) shown_args.push_back(text::lossy_utf8(a));
  log::info(kTarget, "Starting FFmpeg encode: {} with {}", file_name, log_form(encoder));
  log::debug(kTarget, "FFmpeg path: {}", shown(command.program));
  log::debug(kTarget, "FFmpeg args: {}", text::debug_list(shown_args));
  // Read while the source is surely there: a drive that goes during the encode fails it anyway.
  source.start(job);

  // Both streams are read by one loop on this thread. Standard error feeds the shared parser
  // (it sees the banner's duration), the error lines and the list of the streams taken;
  // standard output, with the "-progress" reports, feeds the encode's own parser, which takes
  // the total from the shared one.
  ProgressParser shared;
  ProgressParser own;
  std::string error_lines;
  std::string output_failures;
  std::vector<MappedStream> mapped;
  const std::string input = path_argument(job.source_path);
  std::optional<std::string> read_error;  // the first thing ffmpeg said about reading its input
  std::string last_time, last_size;
  auto ran = [&] {
    StallWatchdog watchdog(token, watch);
    platform::RunOptions options;
    // ffmpeg rewrites its status line in place, ending it with a carriage return only; the line
    // it prints next (a read error of the input among them) begins after that.
    options.carriage_return_ends_line = true;
    options.on_stderr_line = [&](std::string_view line) {
      watchdog.progressed();
      read_ffmpeg_stderr_line(line, shared, error_lines, output_failures);
      if (!read_error) read_error = input_read_error(line, input);
      if (auto m = mapped_stream(line)) mapped.push_back(*m);
    };
    options.on_stdout_line = [&](std::string_view line) {
      if (is_position_line(line)) {
        std::string& last = line.starts_with("out_time=") ? last_time : last_size;
        if (line != last) {
          last.assign(line);
          watchdog.progressed();
        }
      }
      if (auto percent = own.parse_line(line); percent && on_progress) on_progress(*percent);
      if (!own.total_duration() && shared.total_duration()) own.set_total_duration(*shared.total_duration());
    };
    options.cancel = &token;
    auto result = platform::run(command, options);
    return std::pair(std::move(result), watchdog.fired());
  }();
  auto& [result, stalled] = ran;
  if (!result) return std::move(result).take_error();
  if (result->cancelled) {
    if (stalled) {
      const std::string text = fmt::format("FFmpeg showed no progress for {} and was stopped", limit_text(watch.stall_limit));
      log::warn(kTarget, "{}: {}", text, file_name);
      return fail(text);
    }
    log::info(kTarget, "FFmpeg encode cancelled: {}", file_name);
    return fail(kEncodingCancelled);
  }

  // A file that ffmpeg could not finish is no proxy, and on a full disk it holds the space the
  // user needs back.
  if (!output_failures.empty()) remove_output(output, "unfinished");
  // A signal that ended ffmpeg shows as 128 + its number, as a shell would print it.
  if (!result->status.success()) {
    return fail(fmt::format("FFmpeg failed with exit code {}: {}", result->status.code, error_lines));
  }
  if (!output_failures.empty()) return fail("FFmpeg could not finish the output file: " + output_failures);

  // ffmpeg ends an input that stopped answering (a card pulled, a drive gone) as if it had ended
  // there, and exits 0 with a proxy of what it read; and it reads a file cut short to where it
  // ends without a word. Only a read to the end makes a proxy: ffmpeg must not have said that a
  // read failed, and the source must hold what it names (see proxy_falls_short).
  auto short_read = [&](const std::string& why) {
    remove_output(output, "partial");
    log::warn(kTarget, "The source of {} could not be read to its end: {}", file_name, why);
    return fail("the source could not be read to its end: " + why);
  };
  if (read_error) return short_read(*read_error);
  if (!std::filesystem::exists(output, ec)) return fail("Output file was not created");
  auto judged = proxy_falls_short(source, job, mapped, output, watch.probe_grace, token.cancelled());
  if (!judged) {
    remove_output(output, "unreadable");
    return std::move(judged).take_error();
  }
  if (*judged) return short_read(**judged);

  log::info(kTarget, "Encoding complete: {}", shown(output));
  return output;
}

}  // namespace

Result<std::filesystem::path> encode_proxy(const QueueJob& job, const std::filesystem::path& output_dir,
                                           HardwareEncoder encoder, const std::function<void(double)>& on_progress,
                                           const platform::CancelToken* cancel, const EncodeWatch& watch) {
  platform::CancelToken own_token;
  SourceReading source;
  return encode_once(job, output_dir, encoder, on_progress, cancel ? *cancel : own_token, watch, source);
}

Result<std::filesystem::path> encode_with_fallback(const QueueJob& job, const std::filesystem::path& output_dir,
                                                   HardwareEncoder encoder,
                                                   const std::function<void(double)>& on_progress,
                                                   const platform::CancelToken* cancel, const EncodeWatch& watch) {
  // Both attempts share one token, so a stall that stopped the first also ends the encode.
  platform::CancelToken own_token;
  const platform::CancelToken& token = cancel ? *cancel : own_token;
  SourceReading source;
  if (encoder == HardwareEncoder::None)
    return encode_once(job, output_dir, HardwareEncoder::None, on_progress, token, watch, source);
  auto hardware = encode_once(job, output_dir, encoder, on_progress, token, watch, source);
  if (hardware || token.cancelled()) return hardware;
  log::warn(kTarget, "Hardware encoding ({}) failed: {}, falling back to software", log_form(encoder),
            hardware.error());
  return encode_once(job, output_dir, HardwareEncoder::None, on_progress, token, watch, source);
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
