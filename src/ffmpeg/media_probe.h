// What a media file holds, as ffmpeg's own reader sees it (ffprobe, beside ffmpeg): the file's
// start and duration and, per stream, its kind, start, duration and rate. The encoder uses it to
// judge a finished proxy against the streams it was made from: a proxy is whole when each
// picture and sound stream the encode took reaches, in the proxy, the end it has in the source.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillfern {

namespace platform {
class CancelToken;
}

// How long one probe may take. It reads a file's headers (and for some containers its last
// packets), normally in well under a second; the limit is for a drive that stopped answering.
inline constexpr std::chrono::milliseconds kMediaProbeTimeLimit = std::chrono::minutes(1);

struct ProbedStream {
  int index = 0;
  std::string kind;  // "video", "audio", "data", "subtitle", ...
  // Seconds on the file's own timeline; absent where the file does not say.
  std::optional<double> start;
  std::optional<double> duration;
  // Where a Matroska muxer recorded that the stream ends (its "DURATION" tag), for streams
  // that carry no duration of their own.
  std::optional<double> recorded_end;
  std::optional<double> frame_rate;  // pictures per second, for a picture stream
  std::optional<int> sample_rate;    // for a sound stream
};

struct MediaProbe {
  std::string format_name;  // the reader's names of the container: "mov,mp4,m4a,3gp,3g2,mj2", "mp3"
  std::optional<double> start;
  std::optional<double> duration;
  std::vector<ProbedStream> streams;
};

// "ffprobe" beside the running executable when it exists, else the bare name, which is found on
// the search path.
std::filesystem::path find_ffprobe();

// Probes the file. Durations that the reader only estimated from the bit rate (a file whose end
// it could not read or place) are left out: they may be seconds off either way. Fails with
// ffprobe's own complaint when it cannot read the file, or when it cannot run or exceed the limit.
Result<MediaProbe> probe_media(const std::filesystem::path& file, const platform::CancelToken* cancel = nullptr,
                               std::chrono::milliseconds limit = kMediaProbeTimeLimit);

// Reads the movie index of an MP4 file (its "moov" box, wherever it lies): one stream per track in
// the order of the index, as ffmpeg numbers them, each starting at 0 and lasting to the track's
// end on the movie's timeline (its edits included, so a track that begins late ends late). No
// other program runs, and only the index is read, so it costs next to nothing after an encode.
// Fails with the system's text when the file cannot be read, and "it holds no movie index" when
// no index is found.
Result<MediaProbe> read_movie_index(const std::filesystem::path& file);

// One stream the encode took: its index in the source, and in the proxy.
struct MappedStream {
  int source = 0;
  int proxy = 0;
};

// Where the streams of a proxy must end, in seconds from the proxy's start (which is the
// source's start: ffmpeg moves the source's earliest time to 0).
struct ProxyEnds {
  struct End {
    int proxy = 0;  // the proxy's stream; -1: the longest of the mapped ones
    double at = 0;
  };
  std::vector<End> ends;
  // Two frames of the source's picture rate (of its sound's frames when it has no picture): how
  // far a whole encode may end short of a source's end.
  double tolerance = 0;
};

// The ends the mapped picture and sound streams of the source set for the proxy: each stream's
// start plus duration (or its recorded end). When none of them has its own, and the encode took
// every stream of the source, the source's duration is its longest stream's end and stands for
// them. Nothing when no end is known (a stream without a duration, "Duration: N/A").
std::optional<ProxyEnds> proxy_ends(const MediaProbe& source, const std::vector<MappedStream>& mapped);

// The first end that the proxy falls short of by more than the tolerance: where its stream ends,
// and where it had to. Nothing when the proxy reaches every end.
struct Shortfall {
  double reached = 0;
  double end = 0;
};
std::optional<Shortfall> proxy_shortfall(const ProxyEnds& ends, const MediaProbe& proxy);

}  // namespace quillfern
