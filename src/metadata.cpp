/*
 * Reads a media file's technical metadata by running an external tool and turning what it prints
 * into JSON. mediainfo's report is parsed and returned as it stands; if that step fails, ffmpeg is
 * run on the same file and its log is searched with regular expressions to build a smaller value.
 * Each step hands its own error text up to extract_metadata, which logs it and gives the caller
 * one fixed message. A cancel token is passed to whichever tool is running and is looked at again
 * after a failure, before anything else is started.
 */
#include "metadata.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "ffmpeg/encoder.h"
#include "json/json.h"
#include "platform/process.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::metadata";

// A relative path goes over as "./path", so that a name beginning with "-" is never an option.
std::string path_argument(const std::filesystem::path& p) {
  // An absolute path already begins with a slash. An empty path stays empty, since "./" would name
  // the current folder.
  if (p.is_relative() && !p.empty()) return "./" + p.native();
  return p.native();
}

Result<std::filesystem::path> find_mediainfo() {
  if (auto dir = platform::executable_dir()) {
    auto bundled = *dir / "mediainfo";
    std::error_code ec;
    // The error_code overload does not throw, so a folder that cannot be examined counts as
    // holding no bundled copy and the search path is tried next.
    if (std::filesystem::exists(bundled, ec)) {
      log::debug(kTarget, "Using bundled mediainfo: {}", shown(bundled));
      log::debug(kTarget, "Using mediainfo at: {}", shown(bundled));
      return bundled;
    }
  }
  if (auto on_path = platform::find_on_path("mediainfo")) {
    log::debug(kTarget, "Using mediainfo at: {}", shown(*on_path));
    return *on_path;
  }
  return fail("mediainfo binary not found. Please ensure it is bundled correctly.");
}

Result<nlohmann::json> run_mediainfo(const std::filesystem::path& source, std::chrono::milliseconds limit,
                                     const platform::CancelToken* cancel) {
  auto program = find_mediainfo();
  if (!program) return std::move(program).take_error();
  // File names here are plain bytes and need not be UTF-8. The ffmpeg step makes the same check,
  // so such a file ends in the fixed failure without either tool being started on it.
  if (!text::is_valid_utf8(source.native())) return fail("Invalid file path");

  // Both pipes are drained while mediainfo runs, so a long report cannot stall it.
  platform::RunOptions options;
  options.time_limit = limit;
  options.cancel = cancel;
  auto started = platform::Process::start({*program, {"--Output=JSON", path_argument(source)}, {}});
  if (!started) return fail(fmt::format("Failed to run mediainfo: {}", started.error()));
  auto ran = started->communicate(options);
  if (!ran) return fail(fmt::format("Failed to check mediainfo status: {}", ran.error()));
  // Cancellation and timeout are tested before the exit status, because a killed process has no
  // successful status either and would be reported as an ordinary mediainfo failure.
  if (ran->cancelled) return fail("mediainfo was stopped: the job was cancelled");
  if (ran->timed_out) {
    // The cast drops any fraction: a limit of 30000 ms reads as 30 seconds, one of 1500 ms as 1.
    return fail(fmt::format("Metadata extraction timed out after {} seconds",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!ran->status.success()) return fail(fmt::format("mediainfo failed: {}", text::lossy_utf8(ran->stderr_bytes)));
  auto parsed = json::parse_value(text::lossy_utf8(ran->stdout_bytes));
  if (!parsed) return fail(fmt::format("Failed to parse mediainfo JSON: {}", parsed.error()));
  log::info(kTarget, "Metadata extracted successfully via mediainfo");
  return std::move(parsed).value();
}

Result<nlohmann::json> run_ffmpeg_fallback(const std::filesystem::path& source, const platform::CancelToken* cancel) {
  auto program = find_ffmpeg();
  log::debug(kTarget, "Using ffmpeg for metadata at: {}", shown(program));
  if (!text::is_valid_utf8(source.native())) return fail("Invalid file path");
  platform::RunOptions options;
  options.cancel = cancel;
  auto ran = platform::run({program, {"-i", path_argument(source), "-hide_banner", "-f", "null", "-"}, {}}, options);
  if (!ran) return fail(fmt::format("Failed to run ffmpeg: {}", ran.error()));
  if (ran->cancelled) return fail("ffmpeg was stopped: the job was cancelled");
  // The exit status is not consulted; whatever ffmpeg printed is parsed. A report in which nothing
  // matches still gives a value, holding only a General track with its "@type".
  auto value = parse_ffmpeg_metadata(text::lossy_utf8(ran->stderr_bytes));
  log::info(kTarget, "Metadata extracted via ffmpeg fallback");
  return value;
}

// The whole text must be a number: "12x" or an empty string gives 0.0, not a partial value.
double decimal(std::string_view digits) {
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() ? v : 0.0;
}

// Gives nothing for empty text, trailing characters or a value above 4294967295; the caller then
// leaves that key out.
std::optional<uint32_t> u32(std::string_view digits) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The view shares the matched text's memory, so results are copied into a std::string before they
// are stored in the JSON.
std::string_view sv(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

}  // namespace

nlohmann::json parse_ffmpeg_metadata(std::string_view report) {
  // The patterns are compiled once, on the first call, and can be matched from several threads at
  // once.
  static const RE2 duration_re(R"(Duration:\s*(\d{2}):(\d{2}):(\d{2})\.(\d+))");
  static const RE2 timecode_re(R"((?i)(?:start_)?timecode\s*:\s*(\d{2}:\d{2}:\d{2}[;:]\d{2}))");
  // The size must follow a comma, so in "Stream #0:0(und): Video: h264 (avc1 / 0x31637661),
  // yuv420p, 1920x1080" the hexadecimal tag is passed over and the match yields h264, 1920 and
  // 1080. A dot does not match a newline, which keeps the match from running on into another
  // stream's line.
  static const RE2 video_re(R"(Stream\s+#\d+:\d+.*?:\s*Video:\s*(\w+).*?,\s*(\d+)x(\d+))");
  static const RE2 frame_rate_re(R"((\d+\.?\d*)\s*(?:fps|tbr))");
  static const RE2 audio_re(R"(Stream\s+#\d+:\d+.*?:\s*Audio:\s*(\w+))");

  // The streams of the input are listed before the output's, which begin at a line of their
  // own ("Stream mapping:", "Output #0, ..."). Only a line start counts: the input's file name
  // and tags are printed in the report too and may hold those words.
  static const RE2 output_start_re(R"((?m)^(Stream mapping:|Output #\d))");
  // Stays the whole report when no output section is found, as when ffmpeg stops before it opens
  // an output.
  std::string_view input_part = report;
  re2::StringPiece output_start;
  if (RE2::PartialMatch(report, output_start_re, &output_start)) {
    // The captured piece points into the report itself, so the pointer difference is the offset at
    // which the output section begins.
    input_part = report.substr(0, static_cast<size_t>(output_start.data() - report.data()));
  }

  nlohmann::json general = nlohmann::json::object();
  general["@type"] = "General";
  re2::StringPiece h, m, s, f;
  if (RE2::PartialMatch(report, duration_re, &h, &m, &s, &f)) {
    // "00:01:30.50" gives 0 + 60 + 30 + 0.50, stored as "90.500". Putting "0." before the last
    // group makes it a fraction whatever its number of digits. "Duration: N/A" does not match, and
    // the key is left out.
    double seconds = decimal(sv(h)) * 3600 + decimal(sv(m)) * 60 + decimal(sv(s)) + decimal("0." + std::string(sv(f)));
    general["Duration"] = fmt::format("{:.3f}", seconds);
  }
  re2::StringPiece timecode;
  if (RE2::PartialMatch(report, timecode_re, &timecode)) general["TimeCode_FirstFrame"] = std::string(sv(timecode));

  nlohmann::json tracks = nlohmann::json::array();
  tracks.push_back(std::move(general));

  re2::StringPiece codec, width, height;
  if (RE2::PartialMatch(input_part, video_re, &codec, &width, &height)) {
    nlohmann::json video = nlohmann::json::object();
    video["@type"] = "Video";
    if (auto w = u32(sv(width))) video["Width"] = std::to_string(*w);
    if (auto hh = u32(sv(height))) video["Height"] = std::to_string(*hh);
    re2::StringPiece rate;
    // Not past the input's part either: the running status lines ("frame=    1 fps=0.0") would
    // give a frame count for a stream that states no rate, such as a song's cover picture.
    if (RE2::PartialMatch(input_part, frame_rate_re, &rate)) video["FrameRate"] = std::string(sv(rate));
    video["Format"] = std::string(sv(codec));
    tracks.push_back(std::move(video));
  }

  re2::StringPiece rest(input_part.data(), input_part.size());
  bool first_audio = true;
  // Each match moves the start of the remaining text past itself, so a stream is counted once and
  // the loop ends when no further one is found.
  while (RE2::FindAndConsume(&rest, audio_re, &codec)) {
    nlohmann::json audio = nlohmann::json::object();
    audio["@type"] = "Audio";
    // Later audio tracks carry only their "@type": they keep the number of tracks right without
    // naming a codec.
    if (first_audio) audio["Format"] = std::string(sv(codec));
    first_audio = false;
    tracks.push_back(std::move(audio));
  }

  nlohmann::json media = nlohmann::json::object();
  media["track"] = std::move(tracks);
  nlohmann::json value = nlohmann::json::object();
  value["media"] = std::move(media);
  return value;
}

Result<nlohmann::json> extract_metadata(const std::filesystem::path& source) {
  return extract_metadata(source, kMediainfoTimeLimit);
}

Result<nlohmann::json> extract_metadata(const std::filesystem::path& source, std::chrono::milliseconds mediainfo_limit,
                                        const platform::CancelToken* cancel) {
  log::info(kTarget, "Extracting metadata from: {}", shown(source));
  auto from_mediainfo = run_mediainfo(source, mediainfo_limit, cancel);
  // A finished report is returned even if cancellation was requested in the meantime; the token
  // matters only after a failure.
  if (from_mediainfo) return from_mediainfo;
  // A cancelled run comes back as an ordinary error, so the token itself is asked; without this
  // test ffmpeg would be started for a job already given up.
  if (cancel && cancel->cancelled()) {
    log::info(kTarget, "Metadata extraction stopped: {}", from_mediainfo.error());
    return fail("All metadata extraction methods failed");
  }
  log::info(kTarget, "mediainfo failed, falling back to ffmpeg: {}", from_mediainfo.error());
  auto from_ffmpeg = run_ffmpeg_fallback(source, cancel);
  if (from_ffmpeg) return from_ffmpeg;
  // The caller gets the same failure either way; this branch only keeps a requested stop from
  // being logged as an error.
  if (cancel && cancel->cancelled()) {
    log::info(kTarget, "Metadata extraction stopped: {}", from_ffmpeg.error());
    return fail("All metadata extraction methods failed");
  }
  log::error(kTarget, "All metadata extraction methods failed. ffmpeg error: {}", from_ffmpeg.error());
  return fail("All metadata extraction methods failed");
}

}  // namespace quillfern
