// The encoder's judge of a finished proxy: whether the source it was made from was read to its
// end. What decides is what the source holds: ffmpeg's word on its reads (the encoder's part),
// the source's own index against the bytes the file has, and, for a container whose index is not
// known here, the ends of its streams as a probe of the source (begun with the encode) states
// them, which the proxy's own index must reach.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "ffmpeg/media_probe.h"
#include "ffmpeg/source_index.h"
#include "platform/process.h"

namespace quillfern {

struct QueueJob;

// The source as ffmpeg's reader sees it and as its own index tells, read once for all the
// attempts of one encode (the software retry after a hardware encode judges by the same reading).
// Owned by one thread, the encode's.
class SourceReading {
 public:
  SourceReading() = default;
  SourceReading(const SourceReading&) = delete;
  SourceReading& operator=(const SourceReading&) = delete;
  // Stops a probe still running, and lets go of it when it does not end at once.
  ~SourceReading();

  // Starts the probe of the job's source on a thread of its own (once; later calls do nothing).
  void start(const QueueJob& job);

  // The probe's answer, waiting for it up to the grace; nothing when it failed or had not answered
  // by then (it is then stopped). Each is logged once as a warning, unless the encode was
  // cancelled.
  const MediaProbe* probe(const QueueJob& job, std::chrono::milliseconds grace, bool cancelled);
  // Whether the probe had not answered within the grace.
  bool probe_missed() const { return missed_; }

  // The source's own index, read on the first call; nothing (logged) when it cannot be read.
  const SourceIndex* index(const QueueJob& job);

 private:
  // Shared with the probe's thread, which may outlive this object: a probe whose read hangs in
  // the system does not end when it is killed, and the encode does not wait for it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<MediaProbe>> result;
    platform::CancelToken stop;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool waited_ = false;
  bool missed_ = false;
  const MediaProbe* answer_ = nullptr;
  std::optional<Result<SourceIndex>> index_;
};

// Why the finished proxy at output falls short of its source, or nothing when it is whole; an
// error ("the finished proxy could not be read: ...") when the proxy's index is needed and cannot
// be read. mapped: the streams the encode took.
Result<std::optional<std::string>> proxy_falls_short(SourceReading& source, const QueueJob& job,
                                                     const std::vector<MappedStream>& mapped,
                                                     const std::filesystem::path& output,
                                                     std::chrono::milliseconds probe_grace, bool cancelled);

}  // namespace quillfern
