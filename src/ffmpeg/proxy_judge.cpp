#include "ffmpeg/proxy_judge.h"

#include <fmt/format.h>

#include <string_view>

#include "base/log.h"
#include "queue/job.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::ffmpeg::encoder";

// How long letting go of a stopped probe waits for its thread: a killed child ends in a moment,
// unless it is stuck in a read of a drive that stopped answering.
constexpr std::chrono::milliseconds kStoppedProbeWait{1000};

std::string seconds_text(double seconds) { return fmt::format("{:.1f} s", seconds); }

// Containers whose stated length nothing backs: an MP3's frame count includes its encoder's
// delay and padding, which the decoder drops; FLV's header states whatever its writer planned.
bool states_no_trustworthy_length(const MediaProbe& probe) {
  std::string_view names = probe.format_name;
  while (!names.empty()) {
    const auto comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    if (name == "mp3" || name == "flv") return true;
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return false;
}

}  // namespace

SourceReading::~SourceReading() {
  if (!thread_.joinable()) return;
  shared_->stop.cancel();
  std::unique_lock lock(shared_->mutex);
  const bool ended = shared_->answered.wait_for(lock, kStoppedProbeWait, [&] { return shared_->result.has_value(); });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void SourceReading::start(const QueueJob& job) {
  if (shared_) return;
  shared_ = std::make_shared<Shared>();
  thread_ = std::thread([shared = shared_, source = job.source_path] {
    auto result = probe_media(source, &shared->stop);
    std::lock_guard lock(shared->mutex);
    shared->result.emplace(std::move(result));
    shared->answered.notify_all();
  });
}

const MediaProbe* SourceReading::probe(const QueueJob& job, std::chrono::milliseconds grace, bool cancelled) {
  if (!shared_ || waited_) return answer_;
  waited_ = true;
  std::unique_lock lock(shared_->mutex);
  if (!shared_->answered.wait_for(lock, grace, [&] { return shared_->result.has_value(); })) {
    lock.unlock();
    shared_->stop.cancel();
    missed_ = true;
    if (!cancelled)
      log::warn(kTarget,
                "The probe of the source of {} gave no answer within {} ms of the encode's end and was stopped; "
                "its proxy is judged by ffmpeg's reads and the source's own index",
                job.file_name(), grace.count());
    return nullptr;
  }
  const Result<MediaProbe>& result = *shared_->result;
  if (result) {
    answer_ = &result.value();
  } else if (!cancelled) {
    log::warn(kTarget, "Could not probe the source of {}: {}; only ffmpeg's read errors can tell its proxy short",
              job.file_name(), result.error());
  }
  return answer_;
}

const SourceIndex* SourceReading::index(const QueueJob& job) {
  if (!index_) {
    index_.emplace(read_source_index(job.source_path));
    if (!*index_)
      log::warn(kTarget, "Could not read the index of the source of {}: {}", job.file_name(), index_->error());
  }
  return *index_ ? &index_->value() : nullptr;
}

Result<std::optional<std::string>> proxy_falls_short(SourceReading& source, const QueueJob& job,
                                                     const std::vector<MappedStream>& mapped,
                                                     const std::filesystem::path& output,
                                                     std::chrono::milliseconds probe_grace, bool cancelled) {
  const SourceIndex* index = source.index(job);
  const MediaProbe* probe = source.probe(job, probe_grace, cancelled);
  const auto ends = probe ? proxy_ends(*probe, mapped) : std::nullopt;

  // The proxy's own index: where its streams end, against the ends the source states; without the
  // probe's answer it must at least be readable.
  std::optional<Shortfall> shortfall;
  if (ends || source.probe_missed()) {
    auto proxy = read_movie_index(output);
    if (!proxy) return fail("the finished proxy could not be read: " + proxy.error());
    if (ends) shortfall = proxy_shortfall(*ends, *proxy);
  }
  auto stopped = [](const Shortfall& s) {
    return fmt::format("FFmpeg stopped at {} of {}", seconds_text(s.reached), seconds_text(s.end));
  };

  // A container whose index is known is judged by it alone: its stated durations are the writer's
  // word, which an encoder's padding or a held last frame make longer than what is decoded. The
  // stated ends then only tell the user how far the proxy got.
  if (index && index->container != SourceContainer::Other) {
    if (!index->cut) return std::optional<std::string>();
    if (shortfall) return std::optional<std::string>(stopped(*shortfall));
    return std::optional<std::string>(
        fmt::format("the file holds {} of the {} bytes its index names", index->cut->has, index->cut->needs));
  }
  if (shortfall && !states_no_trustworthy_length(*probe)) return std::optional<std::string>(stopped(*shortfall));
  return std::optional<std::string>();
}

}  // namespace quillfern
