// The proxy encoder: runs ffmpeg to turn a job's source video into a 1280x720 H.264/AAC MP4
// with its index at the front, reports progress, and probes which hardware encoder ffmpeg
// offers. Log target "quillfern_proxy_client_lib::ffmpeg::encoder".
//
// Tools are looked up beside the agent's executable first, then on the search path (PATH);
// tests point the lookup at fake tools by putting their folder first on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "settings.h"

namespace quillfern {

namespace platform {
class CancelToken;
}

struct QueueJob;

// How long one run of the encoder probe may take. A driver that hangs inside ffmpeg would
// otherwise hold the detection (and a job's encoder choice) for ever; past the limit ffmpeg is
// killed and the encoder counts as not available.
inline constexpr std::chrono::milliseconds kEncoderProbeTimeLimit{10000};

// How long an encode may show no progress before ffmpeg is stopped. ffmpeg reports its position
// twice a second while it works; one that waits on a source that stopped answering (a network
// share) or on a hung driver shows nothing, and would hold its job and worker slot for ever, also
// across restarts. Generous: start-up on a slow disk and a long seek stay well inside it.
inline constexpr std::chrono::milliseconds kEncodeStallLimit = std::chrono::minutes(5);

// How long the judge of a finished encode waits for the probe of its source, which began with the
// encode and normally answered long before it ended. A probe still running then (a source whose
// reads stall for it, a tool that hangs) is stopped, and the proxy is judged without it.
inline constexpr std::chrono::milliseconds kSourceProbeGrace{2000};

// The watch of one encode: the stall limit and the clock it is measured by, and how long its end
// waits for the probe of the source.
struct EncodeWatch {
  std::chrono::milliseconds stall_limit = kEncodeStallLimit;
  Clock* clock = nullptr;  // null: the real clock
  std::chrono::milliseconds probe_grace = kSourceProbeGrace;
};

// "ffmpeg" beside the running executable when it exists, else the bare name "ffmpeg", which is
// resolved on the search path when the program starts. Never fails.
std::filesystem::path find_ffmpeg();

// ffmpeg's arguments for one encode: common head, the encoder's part, common tail. A relative
// path is passed as "./path", so that a name beginning with "-" (or holding a ":") is never read
// as an option or a protocol.
std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output,
                                           HardwareEncoder encoder);

// Where encode_proxy writes the job's proxy in output_dir: "<stem>_<first 8 of id>_proxy.mp4".
std::filesystem::path proxy_output_path(const QueueJob& job, const std::filesystem::path& output_dir);

// Encodes the job's source into "<stem>_<first 8 of id>_proxy.mp4" in output_dir (created when
// missing, but not its parent; an empty output_dir is the working folder) and returns that path. on_progress gets each percent (0 to 100) as ffmpeg reports
// it, on the calling thread. Blocks until ffmpeg exits; ffmpeg reads nothing from the agent's
// standard input. With a cancel token, another thread's cancel() kills ffmpeg and the encode
// fails with "Encoding cancelled" (a partial output file stays, as after any failure).
//
// Progress is a new line on standard error or a new output position or size in the "-progress"
// reports. When none comes for the watch's stall limit, ffmpeg is killed through the cancel
// token (the caller's, which is then cancelled, or one of the encode's own) and the encode fails
// with "FFmpeg showed no progress for 5 minutes and was stopped" (the limit as it is set).
// When ffmpeg says that it could not finish its output (writing the trailer or closing the file
// failed, or a packet could not be written: a full disk) the partial file is removed, and an
// exit code of 0 fails with "FFmpeg could not finish the output file: " and those lines.
// A proxy is made only from a source read to its end; the encode fails, and its file is removed,
// when ffmpeg said that a read of its input failed ("the source could not be read to its end: "
// and the system's text), or when the source's own index names media past the file's end
// ("...: FFmpeg stopped at 9.5 s of 10.0 s", from the source's start, where the source's
// streams tell their ends, else "...: the file holds N of the M bytes its index names"). A
// container whose index is known (MP4 and QuickTime, Matroska, MXF, FLV) is judged by it and
// never by the durations it states; MP3 states none to trust (its encoder's padding) and is
// judged by ffmpeg's reads alone; any other is judged by its stated stream ends, which the proxy
// must reach to two frames. The finished file's index is read where the judgement needs it, and
// one that cannot be read fails the encode ("the finished proxy could not be read: ..."). The
// source is probed while it is encoded; a probe that has not answered within the watch's grace
// after ffmpeg's end is stopped, with a warning, and the judgement goes on without it.
Result<std::filesystem::path> encode_proxy(const QueueJob& job, const std::filesystem::path& output_dir,
                                           HardwareEncoder encoder, const std::function<void(double)>& on_progress,
                                           const platform::CancelToken* cancel = nullptr,
                                           const EncodeWatch& watch = {});

// encode_proxy with the encoder; when that fails and the encoder is a hardware one, a warning
// and one more encode_proxy in software (None), whose result is the result. With None, a single
// software encode. A cancelled encode is not retried, nor is a stalled one: its stall has cost
// the job the whole limit already, and the token that stopped it is the same.
Result<std::filesystem::path> encode_with_fallback(const QueueJob& job, const std::filesystem::path& output_dir,
                                                   HardwareEncoder encoder,
                                                   const std::function<void(double)>& on_progress,
                                                   const platform::CancelToken* cancel = nullptr,
                                                   const EncodeWatch& watch = {});

// Whether ffmpeg's encoder list (standard output of "-hide_banner -encoders") names the encoder.
// False when ffmpeg cannot be run or has not exited within the limit (it is then killed).
bool ffmpeg_has_encoder(std::string_view name, std::chrono::milliseconds limit = kEncoderProbeTimeLimit);

// Nvenc when ffmpeg offers "h264_nvenc", else Qsv when it offers "h264_qsv", else None. Each
// ffmpeg run has the limit; after a run that passed it, None without a second run.
HardwareEncoder detect_hardware_encoder(std::chrono::milliseconds limit = kEncoderProbeTimeLimit);

// The body of the encoder-detection task (run on a worker thread): detect_hardware_encoder().
HardwareEncoder run_encoder_probe_blocking();

}  // namespace quillfern
