/*
 * Finds out what a media file states about its own length, and whether a finished proxy reaches as
 * far as its source. Two readers fill the same MediaProbe: probe_media runs ffprobe and takes its
 * JSON apart, while read_movie_index works from a file's moov box without starting a tool.
 * proxy_ends turns a source's probe and the stream mapping into the times the proxy must reach,
 * with a tolerance, and proxy_shortfall holds a proxy's probe against them. Nothing is kept
 * between calls; a time or rate that is absent or cannot be parsed stays an empty optional, so it
 * is not mistaken for zero.
 */
#include "ffmpeg/media_probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "base/text.h"
#include "ffmpeg/mp4_boxes.h"
#include "platform/process.h"

namespace quillfern {
namespace {

using mp4::big_endian;
using mp4::Box;
using mp4::child;
using mp4::children;

// What the reader prints when it had to guess durations from the bit rate.
constexpr std::string_view kEstimated = "Estimating duration from bitrate";

// ffprobe writes times as decimal texts ("10.023000"), "N/A" as a missing member.
std::optional<double> seconds(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number, so "10.0x" is refused. from_chars also accepts "inf" and
  // "nan", which would spoil every later sum and comparison, hence the isfinite test.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "25/1", "30000/1001"; "0/0" where the rate is unknown.
std::optional<double> rate(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  long long num = 0, den = 0;
  auto a = std::from_chars(text.data(), text.data() + slash, num);
  auto b = std::from_chars(text.data() + slash + 1, text.data() + text.size(), den);
  // The "0/0" of an unknown rate ends here. Requiring both parts above zero also lets callers
  // divide by the rate.
  if (a.ec != std::errc() || b.ec != std::errc() || num <= 0 || den <= 0) return std::nullopt;
  return static_cast<double>(num) / static_cast<double>(den);
}

// A Matroska "DURATION" tag: "00:00:10.023000000".
std::optional<double> clock_time(const nlohmann::json& stream) {
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return std::nullopt;
  auto it = tags->find("DURATION");
  if (it == tags->end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  unsigned h = 0, m = 0;
  double s = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r1 = std::from_chars(p, end, h);
  // The pointer is compared with the end before it is read, as the text may stop right after the
  // digits.
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ':') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, m);
  if (r2.ec != std::errc() || r2.ptr == end || *r2.ptr != ':') return std::nullopt;
  auto r3 = std::from_chars(r2.ptr + 1, end, s);
  if (r3.ec != std::errc() || r3.ptr != end || !std::isfinite(s)) return std::nullopt;
  // "00:01:10.5" gives 0 * 3600 + 1 * 60 + 10.5 = 70.5 seconds.
  return h * 3600.0 + m * 60.0 + s;
}

// The last line of ffprobe's complaint (its warnings come first), for the failure text.
std::string complaint(const std::string& stderr_bytes, const platform::ExitStatus& status) {
  const std::string text = text::lossy_utf8(stderr_bytes);
  std::string_view last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // Empty pieces, such as the one between "\r" and "\n", do not replace the last line found. The
    // view points into the local text, so it is copied before returning.
    if (end > start) last = std::string_view(text.data() + start, end - start);
    start = end + 1;
  }
  if (!last.empty()) return std::string(last);
  return fmt::format("ffprobe failed with exit code {}", status.code);
}

// Looks up by the stream's own index, not its place in the vector, since probe_media may skip
// entries. The pointer is good only while the probe's streams stay unchanged.
const ProbedStream* stream_at(const MediaProbe& probe, int index) {
  for (const auto& s : probe.streams)
    if (s.index == index) return &s;
  return nullptr;
}

bool is_picture_or_sound(const ProbedStream& s) { return s.kind == "video" || s.kind == "audio"; }

// A field of a full box, whose place and width (4 or 8 bytes) depend on the box's version (0 or 1):
// mvhd's time scale and duration, tkhd's duration (in the movie's time scale).
std::optional<std::uint64_t> field(std::string_view payload, std::size_t v0_at, std::size_t v1_at) {
  if (payload.empty()) return std::nullopt;
  // The payload's first byte is the version, and both offsets count from that byte. Version 1
  // widens the times before the field as well as the field itself, so its place moves too: mvhd's
  // duration is at 16 with 4 bytes, or at 24 with 8.
  const bool wide = payload[0] == 1;
  const std::size_t at = wide ? v1_at : v0_at, width = wide ? 8 : 4;
  if (payload.size() < at + width) return std::nullopt;
  const std::uint64_t v = big_endian(payload.substr(at, width));
  // All ones: the duration is not known.
  if (v == (wide ? ~std::uint64_t{0} : std::uint64_t{0xffffffff})) return std::nullopt;
  return v;
}

// Translates to the words ffprobe uses for codec_type, so that is_picture_or_sound works on probes
// from either reader. Other handler codes pass through and count as neither.
std::string kind_of_handler(std::string_view handler) {
  if (handler == "vide") return "video";
  if (handler == "soun") return "audio";
  return std::string(handler);
}

}  // namespace

Result<MediaProbe> read_movie_index(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  auto moov = mp4::read_moov(fd.get(), file_size);
  if (!moov) return std::move(moov).take_error();
  // A successful read that found no moov is kept apart from a failed read, whose own error is
  // passed on above.
  if (!*moov) return fail("it holds no movie index");

  const auto boxes = children(**moov);
  const Box* mvhd = child(boxes, "mvhd");
  const auto timescale = mvhd ? field(mvhd->payload, 12, 20) : std::nullopt;
  // Every duration below is divided by the time scale, so a zero cannot be let through. With a
  // scale of 1000, a duration of 10023 is 10.023 seconds.
  if (!timescale || *timescale == 0) return fail("it holds no movie index");
  MediaProbe probe;
  probe.start = 0.0;
  if (auto d = field(mvhd->payload, 16, 24)) probe.duration = static_cast<double>(*d) / *timescale;
  int index = 0;
  for (const auto& trak : boxes) {
    if (trak.type != "trak") continue;
    const auto inside = children(trak.payload);
    ProbedStream stream;
    // Only trak boxes are counted, in file order, which gives the numbering that
    // MappedStream::proxy is looked up by.
    stream.index = index++;
    stream.start = 0.0;
    if (const Box* tkhd = child(inside, "tkhd"))
      if (auto d = field(tkhd->payload, 20, 28)) stream.duration = static_cast<double>(*d) / *timescale;
    if (const Box* mdia = child(inside, "mdia")) {
      const auto media = children(mdia->payload);
      // The handler code follows 4 bytes of version and flags and 4 more bytes, so it needs a
      // payload of at least 12. Without it the kind stays empty and the track is ignored as
      // picture or sound.
      if (const Box* hdlr = child(media, "hdlr"); hdlr && hdlr->payload.size() >= 12)
        stream.kind = kind_of_handler(hdlr->payload.substr(8, 4));
    }
    probe.streams.push_back(std::move(stream));
  }
  return probe;
}

std::filesystem::path find_ffprobe() {
  if (auto dir = platform::executable_dir()) {
    auto bundled = *dir / "ffprobe";
    std::error_code ec;
    // With the error_code overload a failing lookup does not throw; it counts as not found and the
    // search path is used.
    if (std::filesystem::exists(bundled, ec)) return bundled;
  }
  return "ffprobe";
}

Result<MediaProbe> probe_media(const std::filesystem::path& file, const platform::CancelToken* cancel,
                               std::chrono::milliseconds limit) {
  // A relative name goes over as "./name", as ffmpeg's input does, so that it is never read as an
  // option or a protocol.
  std::string argument = file.native();
  if (file.is_relative() && !file.empty()) argument = "./" + argument;
  platform::Command command{find_ffprobe(),
                            {"-hide_banner", "-v", "warning", "-show_entries",
                             "format=format_name,start_time,duration:stream=index,codec_type,start_time,duration,avg_frame_rate,"
                             "r_frame_rate,sample_rate:stream_tags=DURATION",
                             "-of", "json", argument},
                            {}};
  platform::RunOptions options;
  options.time_limit = limit;
  options.cancel = cancel;
  auto ran = platform::run(command, options);
  if (!ran) return std::move(ran).take_error();
  // A stopped run is told apart before the exit status is looked at, so the failure names the
  // cancel or the time limit instead of an exit code.
  if (ran->cancelled) return fail("the probe was cancelled");
  if (ran->timed_out) return fail(fmt::format("ffprobe did not answer within {} s", limit.count() / 1000));
  if (!ran->status.success()) return fail(complaint(ran->stderr_bytes, ran->status));
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested on
  // the next line.
  const auto parsed = nlohmann::json::parse(ran->stdout_bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("ffprobe's answer is not JSON");

  // This notice is printed at warning level, so the "-v warning" above must not be made quieter.
  // Guessed durations are then left out for the format and the streams, while start times and
  // DURATION tags are still taken.
  const bool estimated = ran->stderr_bytes.find(kEstimated) != std::string::npos;
  MediaProbe probe;
  if (auto format = parsed.find("format"); format != parsed.end() && format->is_object()) {
    if (auto name = format->find("format_name"); name != format->end() && name->is_string())
      probe.format_name = name->get<std::string>();
    probe.start = seconds(*format, "start_time");
    if (!estimated) probe.duration = seconds(*format, "duration");
  }
  if (auto streams = parsed.find("streams"); streams != parsed.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      // The index is what the mapping refers to, so an entry without one could not be matched and
      // is skipped.
      if (!s.is_object() || !s.contains("index") || !s["index"].is_number_integer()) continue;
      ProbedStream stream;
      stream.index = s["index"].get<int>();
      if (auto kind = s.find("codec_type"); kind != s.end() && kind->is_string()) stream.kind = kind->get<std::string>();
      stream.start = seconds(s, "start_time");
      if (!estimated) stream.duration = seconds(s, "duration");
      stream.recorded_end = clock_time(s);
      stream.frame_rate = rate(s, "avg_frame_rate");
      if (!stream.frame_rate) stream.frame_rate = rate(s, "r_frame_rate");
      // ffprobe writes the sample rate as a text too, so the parser for times serves here.
      if (auto sr = seconds(s, "sample_rate"); sr && *sr > 0) stream.sample_rate = static_cast<int>(*sr);
      probe.streams.push_back(std::move(stream));
    }
  }
  return probe;
}

std::optional<ProxyEnds> proxy_ends(const MediaProbe& source, const std::vector<MappedStream>& mapped) {
  // ffmpeg takes the source's start (its earliest stream's) as the proxy's 0.
  const double origin = source.start.value_or(0.0);
  ProxyEnds ends;
  // Length of one frame, from the first taken stream that tells its rate; picture goes before
  // sound. At 25 frames per second the tolerance becomes 2 * 0.04 = 0.08 s; with sound alone at
  // 48000 Hz it is 2 * 1024 / 48000, about 0.043 s.
  std::optional<double> frame;
  std::optional<double> sound_frame;
  std::size_t taken = 0;
  for (const auto& m : mapped) {
    const ProbedStream* s = stream_at(source, m.source);
    if (!s || !is_picture_or_sound(*s)) continue;
    // Counts taken streams even when they state no end, so the fallback below can tell this case
    // from nothing having been taken.
    ++taken;
    if (s->kind == "video" && s->frame_rate && !frame) frame = 1.0 / *s->frame_rate;
    // The proxy's sound is AAC, whose frames hold 1024 samples.
    if (s->kind == "audio" && s->sample_rate && !sound_frame) sound_frame = 1024.0 / *s->sample_rate;
    // With a source starting at 1.4 s, a stream that starts at 1.5 s and lasts 10 s must reach
    // 10.1 s in the proxy. The tag is used only when start or duration is missing, and is read as
    // an end, so no start is added to it.
    if (s->start && s->duration) {
      ends.ends.push_back({m.proxy, *s->start + *s->duration - origin});
    } else if (s->recorded_end) {
      ends.ends.push_back({m.proxy, *s->recorded_end - origin});
    }
  }
  if (ends.ends.empty() && taken > 0 && source.duration) {
    // The source's duration is that of its longest stream of any kind (a timecode track may be
    // the longest), so it speaks for the taken streams only when they are all there is.
    const bool all_taken = std::all_of(source.streams.begin(), source.streams.end(), [&](const ProbedStream& s) {
      return std::any_of(mapped.begin(), mapped.end(), [&](const MappedStream& m) { return m.source == s.index; });
    });
    // The index -1 stands for the proxy as a whole, because this end belongs to no single stream.
    if (all_taken) ends.ends.push_back({-1, source.start.value_or(0.0) + *source.duration - origin});
  }
  // An empty result means the source gives nothing to judge by, which differs from a proxy that
  // passed.
  if (ends.ends.empty()) return std::nullopt;
  // Without a known rate, two frames of the commonest one (25 per second).
  ends.tolerance = 2 * frame.value_or(sound_frame.value_or(1.0 / 25));
  return ends;
}

std::optional<Shortfall> proxy_shortfall(const ProxyEnds& ends, const MediaProbe& proxy) {
  auto end_of = [](const ProbedStream& s) { return s.start.value_or(0.0) + s.duration.value_or(0.0); };
  for (const auto& e : ends.ends) {
    // Stays 0 when the proxy lacks the stream or states no duration for it, so a missing stream
    // shows up as a shortfall.
    double reached = 0;
    if (e.proxy < 0) {
      for (const auto& s : proxy.streams)
        if (is_picture_or_sound(s)) reached = std::max(reached, end_of(s));
    } else if (const ProbedStream* s = stream_at(proxy, e.proxy)) {
      reached = end_of(*s);
    }
    // With an end of 10.0 s and a tolerance of 0.08 s, a proxy reaching 9.95 s passes and one
    // reaching 9.5 s is reported as {9.5, 10.0}. The first end missed is returned and later ones
    // are not looked at.
    if (reached + ends.tolerance < e.at) return Shortfall{reached, e.at};
  }
  return std::nullopt;
}

}  // namespace quillfern
