#include "download/run.h"

#include <exception>

#include "api/api_client.h"
#include "api/shared_links.h"
#include "base/log.h"
#include "download/download_events.h"
#include "download/leftovers.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::download::manager";

// The run's own lines go to the log with the road's prefix and to the page as "backend:log".
class RunLog {
 public:
  RunLog(host::EventSink& app, std::string_view prefix) : app_(app), prefix_(prefix) {}
  void info(const std::string& message) {
    log::info(kTarget, "{}: {}", prefix_, message);
    emit_download_log(app_, "info", message);
  }
  void error(const std::string& message) {
    log::error(kTarget, "{}: {}", prefix_, message);
    emit_download_log(app_, "error", message);
  }

 private:
  host::EventSink& app_;
  std::string_view prefix_;
};

Result<DownloadOutcome> transfer(DownloadTaskContext& ctx, const std::shared_ptr<ApiClient>& api,
                                 const std::string& url) {
  auto downloader = Downloader::create(api, ctx.options);
  if (!downloader) return std::move(downloader).take_error();
  auto reporter = std::make_shared<ProgressEmitter>(ctx.app, ctx.job.id);
  // The record of the file being written is stored as soon as the answer is accepted, so that a
  // run cut short by the end of the program can be continued from the file it left.
  RunInput in{ctx.job.id, ctx.job.part, [db = ctx.db, id = ctx.job.id](const PartRecord& record) {
                 if (auto written = db->lock()->update_download_part(id, record); !written)
                   log::error(kTarget, "Failed to update download job: {}", written.error());
               }};
  // Another name is numbered from the one the service gave, as the queue chose it.
  const auto folder = ctx.job.destination_path.parent_path();
  in.wanted = confined_destination(folder, ctx.job.filename).value_or(ctx.job.destination_path);
  if (ctx.job.destination_mount)
    in.queued_place = platform::Place{*ctx.job.destination_mount, ctx.job.destination_file_system};
  in.on_claiming = [db = ctx.db, id = ctx.job.id](const std::filesystem::path& name, const PartRecord& claim) -> Status {
    if (auto written = db->lock()->claim_download_part(id, name, claim); !written)
      return fail("Failed to update download job: " + written.error());
    return {};
  };
  in.on_checked = [reporter, total = ctx.job.total_bytes](std::uint64_t checked, std::uint64_t kept) {
    reporter->checking(checked, kept, total);
  };
  // What ended downloads left in the folder goes before this one claims a name there (a clip
  // queued again under the name a cleared row held); a pause meanwhile is answered by the
  // transfer's own first look at the signal.
  ReleaseOptions before{"ended", ctx.options.sync};
  before.stop = [pause = ctx.pause] { return pause && pause->get(); };
  before.wait_for_others = true;
  release_leftovers(*ctx.db, ReleaseScope::in(folder), before);
  RunOutput out;
  auto outcome = downloader->download_file(url, ctx.job.destination_path, ctx.job.bytes_downloaded,
                                           ctx.job.total_bytes, ctx.pause,
                                           [reporter](std::uint64_t b, std::uint64_t t) { (*reporter)(b, t); }, in, out);
  ctx.job.part = std::move(out.record);
  ctx.part_opened_here = out.opened_here;
  if (!out.destination.empty()) ctx.job.destination_path = std::move(out.destination);
  return outcome;
}

Result<DownloadOutcome> run_download(DownloadTaskContext& ctx, const std::string& base_url,
                                     const std::string& access_token) {
  const DownloadJob& job = ctx.job;
  RunLog out(*ctx.app, "run_download");
  out.info(fmt::format("Starting download: {} (media_id={})", job.filename, job.media_id));
  auto api = ApiClient::create(base_url, access_token);
  if (!api) return std::move(api).take_error();
  out.info(fmt::format("Fetching download URL for project={}, media={}", job.project_id, job.media_id));
  auto answer = (*api)->get_download_url(job.project_id, job.media_id, job.download_type);
  if (!answer) {
    out.error(fmt::format("Failed to get download URL: {}", answer.error()));
    return fail("Failed to get download URL: " + answer.error());
  }
  out.info(fmt::format("Got download URL (length={})", answer->url.size()));
  return transfer(ctx, *api, answer->url);
}

Result<DownloadOutcome> run_shared_download(DownloadTaskContext& ctx, const std::string& base_url) {
  const DownloadJob& job = ctx.job;
  RunLog out(*ctx.app, "run_shared_download");
  out.info(fmt::format("Starting shared download: {}", job.filename));
  out.info(fmt::format("Fetching shared download URL for {} ({})", job.filename, job.download_type));
  auto url = get_shared_download_url(base_url, job.share_token.value_or(""), job.filename, job.download_type);
  if (!url) {
    out.error(fmt::format("Failed to get shared download URL: {}", url.error()));
    return fail("Failed to get shared download URL: " + url.error());
  }
  out.info(fmt::format("Got shared download URL (length={})", url->size()));
  auto api = ApiClient::create(base_url, "");
  if (!api) return std::move(api).take_error();
  return transfer(ctx, *api, *url);
}

Result<DownloadOutcome> run(DownloadTaskContext& ctx) {
  std::string base_url, access_token;
  {
    auto s = ctx.settings->lock();
    base_url = s->api_endpoint;
    access_token = s->api_key;
  }
  if (ctx.job.share_token) return run_shared_download(ctx, base_url);
  if (access_token.empty()) return fail("Not signed in");
  return run_download(ctx, base_url, access_token);
}

// Frees the run's place: only entries of this run go, never those of a newer run of the job.
void free_place(const DownloadTaskContext& ctx) {
  {
    std::unique_lock lock(ctx.active_downloads->mutex);
    auto& map = ctx.active_downloads->value;
    if (auto it = map.find(ctx.job.id); it != map.end() && it->second.run_id == ctx.run_id) map.erase(it);
  }
  {
    std::unique_lock lock(ctx.pause_signals->mutex);
    auto& map = ctx.pause_signals->value;
    if (auto it = map.find(ctx.job.id); it != map.end() && it->second.run_id == ctx.run_id) map.erase(it);
  }
}

// What a run whose row was cancelled meanwhile made (its partial file and what it held for its
// final move): recorded as the row's leftover, then released, or kept until its drive is back.
void release_cancelled(const DownloadTaskContext& ctx) {
  if (auto recorded = ctx.db->lock()->record_download_leftover(leftover_of(ctx.job)); !recorded)
    log::error(kTarget, "Failed to record what cancelled download {} left: {}", ctx.job.id, recorded.error());
  ReleaseOptions options{"cancelled", ctx.options.sync};
  options.opened_here = ctx.part_opened_here;
  release_leftovers(*ctx.db, ReleaseScope::of(ctx.job.id), options);
}

// Stores the run's end and tells the page; true when the row was gone by then (a cancel came
// while the run went on, and left the partial file to it).
bool finish(DownloadTaskContext& ctx, const Result<DownloadOutcome>& outcome) {
  DownloadJob& job = ctx.job;
  if (!outcome) {
    job.status = DownloadStatus::Failed;
    job.error_message = outcome.error();
    log::error(kTarget, "Download failed: {} - {}", job.filename, outcome.error());
  } else if (outcome->kind == DownloadOutcome::Kind::Completed) {
    job.status = DownloadStatus::Completed;
    job.progress = 1.0;
    job.error_message.reset();
    log::info(kTarget, "Download completed: {}", job.filename);
  } else {
    job.status = DownloadStatus::Paused;
    keep_paused_count(job, outcome->bytes);
    log::info(kTarget, "Download paused: {} at {} bytes", job.filename, outcome->bytes);
  }
  job.updated_at = utc_now();
  bool cancelled = false;
  {
    auto db = ctx.db->lock();
    if (auto written = db->update_download_job(job); !written)
      log::error(kTarget, "Failed to update download job: {}", written.error());
    // A cancel that found the row still downloading left the partial file to this run: the
    // store's lock orders the two, so exactly one of them removes it.
    auto row = db->get_download_job(job.id);
    cancelled = row && !row->has_value() && job.status != DownloadStatus::Completed;
  }
  // A file this run had open as its own goes at once, before the page hears of the end.
  if (cancelled && ctx.part_opened_here) release_cancelled(ctx);
  emit_download_status(*ctx.app, job);
  return cancelled;
}

}  // namespace

ProgressEmitter::ProgressEmitter(std::shared_ptr<host::EventSink> app, std::string job_id, Clock& clock)
    : app_(std::move(app)), job_id_(std::move(job_id)), clock_(clock), last_(clock.now()) {}

void ProgressEmitter::checking(std::uint64_t checked, std::uint64_t kept, std::uint64_t total) {
  double fraction = 0.0;
  if (total > 0) fraction = std::min(1.0, static_cast<double>(kept) / static_cast<double>(total));
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const auto since = now > last_ ? now - last_ : std::chrono::steady_clock::duration::zero();
    const bool edge = checked == 0 || checked >= kept;
    if (!edge && since < std::chrono::milliseconds(PROGRESS_EMIT_INTERVAL_MS)) return;
    last_ = now;
  }
  const DownloadProgressPayload payload{job_id_, fraction, kept, total, DownloadStatus::Downloading, checked, kept};
  if (auto text = json::to_text(payload)) app_->emit(kDownloadProgressEvent, std::move(text).value());
}

void ProgressEmitter::operator()(std::uint64_t bytes, std::uint64_t total) {
  double fraction = 0.0;
  if (total > 0) fraction = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total));
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    const auto since = now > last_ ? now - last_ : std::chrono::steady_clock::duration::zero();
    if (fraction < 1.0 && since < std::chrono::milliseconds(PROGRESS_EMIT_INTERVAL_MS)) return;
    last_ = now;
  }
  auto text = json::to_text(
      DownloadProgressPayload{job_id_, fraction, bytes, total, DownloadStatus::Downloading, std::nullopt, std::nullopt});
  if (text) app_->emit(kDownloadProgressEvent, std::move(text).value());
}

void download_task(DownloadTaskContext ctx) {
  Result<DownloadOutcome> outcome = fail("Download task ended without an outcome");
  try {
    outcome = run(ctx);
  } catch (const std::exception& e) {
    outcome = fail(std::string("Download task failed: ") + e.what());
  } catch (...) {
    outcome = fail("Download task failed");
  }
  bool cancelled = false;
  try {
    cancelled = finish(ctx, outcome);
  } catch (const std::exception& e) {
    log::error(kTarget, "Failed to store the end of download {}: {}", ctx.job.id, e.what());
  } catch (...) {
    log::error(kTarget, "Failed to store the end of download {}", ctx.job.id);
  }
  // The place is freed and the page asked for the next pass whatever happened above.
  free_place(ctx);
  ctx.app->emit(kDownloadCheckQueueEvent, "null");
  // A file the run never proved its own (a cancel during the check of its kept bytes) is proven
  // first, which may read for minutes on a slow card: after the place is free and nobody waits.
  if (cancelled && !ctx.part_opened_here) release_cancelled(ctx);
}

}  // namespace quillfern
