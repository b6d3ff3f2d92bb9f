// Technical metadata of a media file (container, duration, picture size, frame rate, codecs,
// start timecode) as one JSON value: mediainfo's own JSON report, or, when mediainfo fails, a
// value of the same shape built from ffmpeg's report. Log target
// "quillfern_proxy_client_lib::metadata".
//
// mediainfo and ffmpeg are looked up beside the agent's executable first, then on the search
// path (PATH); tests point the lookup at fake tools by putting their folder first on PATH.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quillfern {

namespace platform {
class CancelToken;
}

// How long mediainfo may run before it is killed and the ffmpeg fallback runs.
inline constexpr std::chrono::milliseconds kMediainfoTimeLimit{30000};

// Blocks while the tools run: mediainfo up to the limit, then ffmpeg (when needed) until it has
// read the whole file. Fails only with "All metadata extraction methods failed". With a cancel
// token, another thread's cancel() kills the running tool and the extraction fails at once
// (no fallback is started).
Result<nlohmann::json> extract_metadata(const std::filesystem::path& source);
Result<nlohmann::json> extract_metadata(const std::filesystem::path& source, std::chrono::milliseconds mediainfo_limit,
                                        const platform::CancelToken* cancel = nullptr);

// The fallback's reading of ffmpeg's standard error ("ffmpeg -i FILE"): {"media": {"track":
// [General, Video when a video stream is listed, one Audio per audio stream]}}, every value a
// string. Only the input's part of the report counts for the streams and their frame rate (the
// output's streams that ffmpeg lists after it would count twice, and its running status lines
// name frame counts).
nlohmann::json parse_ffmpeg_metadata(std::string_view ffmpeg_stderr);

}  // namespace quillfern
