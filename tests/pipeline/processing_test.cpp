// process_job against the fake cloud, real ffmpeg and a store in a file: each mode from the
// encode to the stored job, pauses, duplicates, renewals and the saving of their tokens, and jobs
// taken away meanwhile. One file, as all but the byte-count table run through the Processing
// fixture below.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "auth/refresh_lock.h"
#include "base/log.h"
#include "ffmpeg/clip_shapes.h"
#include "metadata.h"
#include "pipeline/job_events.h"
#include "pipeline/processing.h"
#include "pipeline_fixture.h"
#include "upload/upload_fixture.h"

namespace quillfern {
namespace {

using test::Event;

class Processing : public test::PipelineFixture {
 protected:
  void run(const QueueJob& job, PauseSignal pause = std::make_shared<Signal>(false)) {
    process_job(job, sink_, db_, settings_, std::move(pause));
    wait_for_token_saves();
  }
  // How many times the part store accepted each part of one upload.
  std::map<std::uint64_t, int> accepted_puts(const std::string& upload_id) {
    std::map<std::uint64_t, int> puts;
    for (const auto& r : uploads().parts().journal())
      if (r.upload_id == upload_id && r.status == 200) ++puts[r.part];
    return puts;
  }
};

// The events of one job in the order they were sent, as "name:status" (progress as its value).
std::vector<std::string> trail(const std::vector<Event>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == "job-status" && e.payload["id"] == id) out.push_back("status:" + e.payload["status"].get<std::string>());
    if (e.name == "job-progress" && e.payload["id"] == id)
      out.push_back("progress:" + e.payload["status"].get<std::string>());
    if (e.name == "job-created" || e.name == "auth-expired") out.push_back(e.name);
  }
  // Runs of progress events collapse into one entry: their number depends on ffmpeg.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST_F(Processing, NormalJobEncodesUploadsAndCompletesWithItsEventsInOrder) {
  set_chunk_size(64 * 1024);
  QueueJob job = stored_job(clip());
  run(job);

  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.progress, 100.0);
  ASSERT_TRUE(done.proxy_path && done.media_id && done.upload_id);
  EXPECT_EQ(done.hardware_encoder, HardwareEncoder::None);
  const std::string proxy = test::read_file(*done.proxy_path);
  EXPECT_EQ(done.proxy_file_size, proxy.size());
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), proxy);

  const auto events = sink_->events();
  EXPECT_EQ(trail(events, job.id),
            (std::vector<std::string>{"status:encoding", "progress:encoding", "status:uploading", "progress:uploading",
                                      "status:complete"}));
  // The last encoding progress is 100 and comes before the uploading status.
  std::vector<Event> progress;
  for (const auto& e : events)
    if (e.name == "job-progress" && e.payload["status"] == "encoding") progress.push_back(e);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["progress"], 100.0);

  const auto finals = sink_->named("job-status");
  EXPECT_EQ(finals.back().payload,
            nlohmann::json::parse(R"({"id":")" + job.id + R"(","status":"complete","error":null,"media_id":")" +
                                  *done.media_id + R"(","proxy_file_size":)" + std::to_string(proxy.size()) + "}"));

  const std::string size = format_bytes(proxy.size());
  const std::string source = (media_dir() / "clip.mov").string();
  EXPECT_EQ(sink_->backend_messages(),
            (std::vector<std::string>{
                "Processing job: clip.mov (" + job.id + ") - mode=Normal",
                "Extracting metadata from: " + source,
                "Metadata extracted successfully",
                "Starting proxy encoding: clip.mov (encoder: None)",
                "Encoding complete: clip.mov \u2192 " + done.proxy_path->string() + " (proxy size: " + size + ")",
                "Starting upload: clip.mov (" + size + ") to project proj-1",
                "Source metadata for upload: present",
                "Upload complete: clip.mov (media_id: Some(\"" + *done.media_id + "\"))",
            }));
  for (const auto& e : sink_->named("backend-log")) EXPECT_EQ(e.payload["level"], "info");

  // The media record is named for the proxy and carries the media part of the metadata.
  auto records = uploads().media_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body["file"]["name"], "clip_proxy.mp4");
  // (The store keeps no metadata; the same reading again gives the same value.)
  auto metadata = extract_metadata(media_dir() / "clip.mov");
  ASSERT_TRUE(metadata.ok());
  EXPECT_EQ(records[0].body["metadata"], (*metadata)["media"]);
}

TEST(FormatBytes, Borders) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "0 bytes"},          {512, "512 bytes"},          {1023, "1023 bytes"},
      {1024, "1.00 KB"},       {1536, "1.50 KB"},           {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},    {1073741823, "1024.00 MB"},  {1073741824, "1.00 GB"},
      {5ull << 40, "5120.00 GB"}, {1610612736, "1.50 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST_F(Processing, ProcessOnlyEndsProcessedKeepsTheProxyAndCopiesItToTheOutputFolder) {
  auto out = home() / "out";
  std::filesystem::create_directories(out);
  QueueJob job = QueueJob::create(clip(), 1, "proj-1", ProcessingMode::ProcessOnly, false, JobType::Proxy,
                                  std::nullopt, out);
  ASSERT_TRUE(db_->lock()->insert_job(job).ok());
  run(job);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
  EXPECT_EQ(done.progress, 100.0);
  ASSERT_TRUE(done.proxy_path && std::filesystem::exists(*done.proxy_path));
  // The copy is named without the job id, even though the copy setting is off.
  EXPECT_EQ(test::read_file(out / "clip_proxy.mp4"), test::read_file(*done.proxy_path));
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/start-upload").empty());
  EXPECT_TRUE(cloud_.journal("GET /api/project/{project}/media").empty());
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"encoding", "processed"}));

  // Run again (queued for upload later): the resume road ends it processed at once.
  sink_ = std::make_shared<test::RecordingSink>();
  run(done);
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"processed"}));
  EXPECT_EQ(sink_->backend_messages(),
            (std::vector<std::string>{"Processing job: clip.mov (" + job.id + ") - mode=ProcessOnly"}));
}

// In the normal mode the copy follows the settings (the job stops at the pause check, after the
// copy and before any upload).
TEST_F(Processing, LocalCopyFollowsTheSettings) {
  struct Case {
    const char* what;
    bool save;
    ProxySaveLocation where;
    bool custom_set;
    bool copy_beside_source;
    bool copy_in_custom;
  };
  const std::vector<Case> cases = {
      {"off", false, ProxySaveLocation::SameAsSource, true, false, false},
      {"beside the source", true, ProxySaveLocation::SameAsSource, true, true, false},
      {"custom folder", true, ProxySaveLocation::Custom, true, false, true},
      {"custom without a folder", true, ProxySaveLocation::Custom, false, false, false},
  };
  auto custom = home() / "custom";
  std::filesystem::create_directories(custom);
  for (const auto& c : cases) {
    std::filesystem::remove(media_dir() / "clip_proxy.mp4");
    std::filesystem::remove(custom / "clip_proxy.mp4");
    {
      auto s = settings_->lock();
      s->save_proxy_locally = c.save;
      s->proxy_save_location = c.where;
      s->custom_proxy_folder = c.custom_set ? std::optional(custom) : std::nullopt;
    }
    QueueJob job = stored_job(clip(), ProcessingMode::Normal);
    run(job, std::make_shared<Signal>(true));
    ASSERT_EQ(stored(job.id).status, JobStatus::Paused) << c.what;
    EXPECT_EQ(std::filesystem::exists(media_dir() / "clip_proxy.mp4"), c.copy_beside_source) << c.what;
    EXPECT_EQ(std::filesystem::exists(custom / "clip_proxy.mp4"), c.copy_in_custom) << c.what;
  }
}

// An encode-only job is made for the user's own use: without an output folder its proxy goes next
// to its source, as its screen says, whatever the copy settings (which serve the normal mode).
TEST_F(Processing, EncodeOnlyJobCopiesItsProxyNextToItsSourceWithoutAnOutputFolder) {
  struct Case {
    const char* what;
    bool save;
    ProxySaveLocation where;
    bool output_folder;
    bool copy_beside_source;
    bool copy_in_custom;
    bool copy_in_output;
  };
  const std::vector<Case> cases = {
      {"copy setting off", false, ProxySaveLocation::SameAsSource, false, true, false, false},
      {"copy setting on, custom folder", true, ProxySaveLocation::Custom, false, true, false, false},
      {"an output folder", false, ProxySaveLocation::SameAsSource, true, false, false, true},
  };
  auto custom = home() / "custom";
  auto out = home() / "out";
  std::filesystem::create_directories(custom);
  std::filesystem::create_directories(out);
  for (const auto& c : cases) {
    for (const auto& folder : {media_dir(), custom, out}) std::filesystem::remove(folder / "clip_proxy.mp4");
    {
      auto s = settings_->lock();
      s->save_proxy_locally = c.save;
      s->proxy_save_location = c.where;
      s->custom_proxy_folder = custom;
    }
    QueueJob job = QueueJob::create(clip(), 1, "proj-1", ProcessingMode::ProcessOnly, false, JobType::Proxy,
                                    std::nullopt, c.output_folder ? std::optional(out) : std::nullopt);
    ASSERT_TRUE(db_->lock()->insert_job(job).ok());
    run(job);
    const QueueJob done = stored(job.id);
    ASSERT_EQ(done.status, JobStatus::Processed) << c.what;
    EXPECT_EQ(std::filesystem::exists(media_dir() / "clip_proxy.mp4"), c.copy_beside_source) << c.what;
    EXPECT_EQ(std::filesystem::exists(custom / "clip_proxy.mp4"), c.copy_in_custom) << c.what;
    EXPECT_EQ(std::filesystem::exists(out / "clip_proxy.mp4"), c.copy_in_output) << c.what;
    if (c.copy_beside_source) {
      EXPECT_TRUE(test::read_file(media_dir() / "clip_proxy.mp4") == test::read_file(*done.proxy_path)) << c.what;
    }
  }
}

// A failed upload whose cached proxy has gone since (the cache was cleaned) is encoded again when
// it is retried, and uploads the new proxy; with a session stored for the old file, that session
// is not resumed with the new file's bytes.
TEST_F(Processing, RetryWhoseProxyIsGoneEncodesAgainFromTheSource) {
  set_chunk_size(64 * 1024);
  struct Case {
    const char* what;
    const char* name;
    bool stale_session;
  };
  for (const Case c : {Case{"as retry_job leaves it", "first.mov", false}, Case{"with a stored session", "second.mov", true}}) {
    cloud_.script("POST /api/project/media/start-upload", fake::Fault::answer(500, "{}"));
    QueueJob job = stored_job(clip(c.name));
    run(job);
    const QueueJob failed = stored(job.id);
    ASSERT_EQ(failed.status, JobStatus::Failed) << c.what;
    ASSERT_TRUE(failed.proxy_path && std::filesystem::exists(*failed.proxy_path)) << c.what;

    std::filesystem::remove(*failed.proxy_path);
    QueueJob retried = failed;
    retried.status = JobStatus::Pending;
    retried.progress = 0;
    retried.error_message.reset();
    retried.upload_id.reset();
    retried.upload_progress.reset();
    if (c.stale_session) {
      retried.upload_id = "stale-upload";
      retried.upload_progress = UploadProgress{65536, 1 << 20, {1}, 16};
    }
    ASSERT_TRUE(db_->lock()->update_job(retried).ok());
    sink_ = std::make_shared<test::RecordingSink>();
    const auto starts = cloud_.journal("POST /api/project/media/start-upload").size();
    run(retried);
    const QueueJob done = stored(job.id);
    ASSERT_EQ(done.status, JobStatus::Complete) << c.what << ": " << done.error_message.value_or("");
    ASSERT_TRUE(done.proxy_path && std::filesystem::exists(*done.proxy_path)) << c.what;
    ASSERT_TRUE(done.upload_id) << c.what;
    EXPECT_NE(done.upload_id, "stale-upload") << c.what;
    EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), starts + 1) << c.what;
    EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*done.proxy_path)) << c.what;
    EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"encoding", "uploading", "complete"})) << c.what;
  }
}

TEST_F(Processing, DirectUploadSendsTheSourceWithoutEncoding) {
  set_chunk_size(64 * 1024);
  const auto source = clip();
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  run(job);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.proxy_path, source);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(source));
  EXPECT_EQ(trail(sink_->events(), job.id),
            (std::vector<std::string>{"status:uploading", "progress:uploading", "status:complete"}));
  auto messages = sink_->backend_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1], "DirectUpload: uploading clip.mov directly (no encoding)");
  EXPECT_TRUE(cloud_.journal("GET /api/project/{project}/media").empty());
}

TEST_F(Processing, HiResJobUploadsItsSourceUnderItsOwnNameWithoutAnalysis) {
  const auto source = clip();
  QueueJob job = QueueJob::create(source, 1, "proj-1", ProcessingMode::Normal, true, JobType::HiRes,
                                  std::string("media-proxy-1"), std::nullopt);
  ASSERT_TRUE(db_->lock()->insert_job(job).ok());
  run(job);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_FALSE(done.process_with_azure);
  auto records = uploads().media_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body["file"]["name"], "clip.mov");
  EXPECT_EQ(records[0].body["process_with_azure"], false);
  EXPECT_EQ(sink_->backend_messages()[1], "HiRes: uploading clip.mov directly (no encoding)");
}

TEST_F(Processing, DuplicateOnTheServiceFailsTheJobBeforeEncoding) {
  struct Case {
    const char* item;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"clip.mov", true},         // same base name
      {"clip_proxy.mp4", true},   // the proxy itself
      {"CLIP_proxy.mov", false},  // found by the search, but another name
      {"clip2.mov", false},       // found by the search, another stem
  };
  int n = 0;
  for (const auto& c : cases) {
    uploads().reset();
    uploads().add_media_item("proj-1", "m-" + std::to_string(++n), c.item);
    sink_ = std::make_shared<test::RecordingSink>();
    QueueJob job = stored_job(clip(), ProcessingMode::Normal);
    PauseSignal pause = std::make_shared<Signal>(true);  // no upload: stop at the pause check
    run(job, pause);
    const QueueJob done = stored(job.id);
    if (c.duplicate) {
      EXPECT_EQ(done.status, JobStatus::Failed) << c.item;
      EXPECT_EQ(done.error_message,
                "File already exists on Quillfern: '" + std::string(c.item) + "'. Skipping to avoid duplicate.")
          << c.item;
      EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"failed"})) << c.item;
    } else {
      EXPECT_EQ(done.status, JobStatus::Paused) << c.item;
    }
  }
  auto searches = cloud_.journal("GET /api/project/{project}/media");
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches[0].query, "search=clip");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer " + access_token_);
}

TEST_F(Processing, FailedSearchLetsTheJobGoOn) {
  cloud_.script("GET /api/project/{project}/media", fake::Fault::answer(500, "{}"));
  log::Capture capture;
  QueueJob job = stored_job(clip());
  run(job, std::make_shared<Signal>(true));
  EXPECT_EQ(stored(job.id).status, JobStatus::Paused);
  EXPECT_TRUE(capture.has(log::Level::Warn, "Failed to check for duplicates, proceeding with upload"));
  EXPECT_TRUE(capture.has(log::Level::Info, "No duplicate found, proceeding with encoding"));
}

TEST_F(Processing, FailingHardwareEncoderFallsBackToSoftware) {
  {
    auto s = settings_->lock();
    s->hardware_encoder = HardwareEncoder::VideoToolbox;  // not on this platform: ffmpeg refuses it
  }
  log::Capture capture;
  QueueJob job = stored_job(clip(), ProcessingMode::ProcessOnly);
  run(job);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
  EXPECT_EQ(done.hardware_encoder, HardwareEncoder::VideoToolbox);
  bool warned = false;
  for (const auto& r : capture.records())
    if (r.level == log::Level::Warn && r.target == "quillfern_proxy_client_lib::ffmpeg::encoder" &&
        r.message.rfind("Hardware encoding (VideoToolbox) failed: ", 0) == 0 &&
        r.message.find(", falling back to software") != std::string::npos)
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_EQ(sink_->backend_messages()[3], "Starting proxy encoding: clip.mov (encoder: VideoToolbox)");
}

TEST_F(Processing, EncodeFailureFailsTheJobWithTheEncoderText) {
  const auto bad = media_dir() / "broken.mov";
  test::write_file(bad, "not a video at all");
  QueueJob job = stored_job(bad, ProcessingMode::ProcessOnly);
  run(job);
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Failed);
  ASSERT_TRUE(done.error_message);
  EXPECT_EQ(done.error_message->rfind("Encoding failed: FFmpeg failed with exit code ", 0), 0u) << *done.error_message;
  auto logs = sink_->named("backend-log");
  EXPECT_EQ(logs.back().payload["level"], "error");
  EXPECT_EQ(logs.back().payload["source"], "encoding");
}

// Both roads that encode take a proxy only when it is whole: a clip whose streams start 2 s into it
// (a camera's start offset) is uploaded or kept; one whose last half second cannot be read fails
// its job, and nothing of it is uploaded or kept.
struct ProxyJobCase {
  const char* name;
  ProcessingMode mode;
  bool last_reads_fail;
  JobStatus status;
  std::string error;
};

void PrintTo(const ProxyJobCase& c, std::ostream* os) { *os << c.name; }

class ProxyJobs : public test::PipelineFixture, public ::testing::WithParamInterface<ProxyJobCase> {};

TEST_P(ProxyJobs, UploadOrKeepOnlyAProxyOfTheWholeSource) {
  const ProxyJobCase& c = GetParam();
  const auto source = media_dir() / (c.last_reads_fail ? "C0002.MXF" : "C0001.MOV");
  if (c.last_reads_fail) {
    test::make_media(source, test::args({test::picture(3), test::sound(3, "", 48000),
                                         {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}}));
  } else {
    test::make_media(source, test::args({test::picture(3), test::sound(3), test::kH264, test::kAac,
                                         {"-output_ts_offset", "2"}}));
  }
  std::optional<test::ScopedEnv> failing_path, failing_from, failing_errno;
  if (c.last_reads_fail) {
    const std::string from = std::to_string(test::start_of_last(source, 0.5));
    failing_path.emplace("QUILLFERN_FAILING_PATH", source.c_str());
    failing_from.emplace("QUILLFERN_FAILING_FROM", from.c_str());
    failing_errno.emplace("QUILLFERN_FAILING_ERRNO", "EIO");
  }
  const auto tools = home() / "tools";
  std::filesystem::create_directory(tools);
  test::write_script(tools, "ffmpeg",
                     std::string("LD_PRELOAD='") + QUILLFERN_FAILING_READS + "' exec /usr/bin/ffmpeg \"$@\"\n");
  test::PathFirst path(tools);

  QueueJob job = stored_job(source, c.mode);
  process_job(job, sink_, db_, settings_, std::make_shared<Signal>(false));
  wait_for_token_saves();
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, c.status) << done.error_message.value_or("");
  const auto copy = media_dir() / (source.stem().string() + "_proxy.mp4");
  if (c.error.empty()) {
    ASSERT_TRUE(done.proxy_path && std::filesystem::exists(*done.proxy_path));
    if (c.mode == ProcessingMode::Normal) {
      ASSERT_TRUE(done.upload_id);
      EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*done.proxy_path));
      EXPECT_EQ(uploads().media_records().size(), 1u);
    } else {
      EXPECT_EQ(test::read_file(copy), test::read_file(*done.proxy_path));
    }
  } else {
    EXPECT_EQ(done.error_message, c.error);
    EXPECT_FALSE(done.proxy_path);
    EXPECT_TRUE(cloud_.journal("POST /api/project/media/start-upload").empty());
    EXPECT_TRUE(uploads().media_records().empty());
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::is_empty(home() / "cache")) << "the partial proxy stayed";
  }
}

const std::string kLastReadsFailed = "Encoding failed: the source could not be read to its end: Input/output error";

INSTANTIATE_TEST_SUITE_P(
    Modes, ProxyJobs,
    ::testing::Values(ProxyJobCase{"LateStreamsNormal", ProcessingMode::Normal, false, JobStatus::Complete, ""},
                      ProxyJobCase{"LateStreamsEncodeOnly", ProcessingMode::ProcessOnly, false, JobStatus::Processed, ""},
                      ProxyJobCase{"LastReadsFailNormal", ProcessingMode::Normal, true, JobStatus::Failed,
                                   kLastReadsFailed},
                      ProxyJobCase{"LastReadsFailEncodeOnly", ProcessingMode::ProcessOnly, true, JobStatus::Failed,
                                   kLastReadsFailed}),
    [](const ::testing::TestParamInfo<ProxyJobCase>& info) { return std::string(info.param.name); });

// A probe of the source that never answers (a card whose reads stall for it, a broken build of
// the tool) holds the job only a moment past the end of its encode: the proxy is judged without
// it, and the job completes.
TEST_F(Processing, ProbeThatNeverAnswersHoldsTheJobOnlyAMomentPastItsEncode) {
  const auto source = media_dir() / "C0001.MP4";
  test::make_media(source, test::args({test::picture(2), test::sound(2), test::kH264, test::kAac}));
  const auto tools = home() / "tools";
  std::filesystem::create_directory(tools);
  // The real ffmpeg, which writes the time of its end (real-time nanoseconds) beside itself.
  test::write_script(tools, "ffmpeg",
                     "/usr/bin/ffmpeg \"$@\"\nrc=$?\ndate +%s%N > \"$(dirname \"$0\")/ended\"\nexit $rc\n");
  test::write_script(tools, "ffprobe", "exec sleep 600\n");
  test::PathFirst path(tools);

  QueueJob job = stored_job(source);
  run(job);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::chrono::nanoseconds ended(std::stoll(test::read_file(tools / "ended")));
  // The probe's grace and the upload of a small proxy; a probe that held the job would take its
  // whole time limit, a minute.
  EXPECT_LT(now - ended, std::chrono::seconds(20));
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
}

// Takes the calling thread's power to read files whatever their mode (root has it), for as long
// as it lives; the thread then meets file modes as any user does.
class NoReadOverride {
 public:
  NoReadOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~NoReadOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(Processing, SourceThatCannotBeReadFailsWithTheSystemsReason) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"removed after it was added", [](const std::filesystem::path& p) { std::filesystem::remove(p); },
       "No such file or directory"},
      {"no read permission", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0); }, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = clip(std::string("unreadable-") + (c.reason[0] == 'N' ? "gone" : "mode") + ".mov");
    QueueJob job = stored_job(source, ProcessingMode::ProcessOnly);
    c.spoil(source);
    NoReadOverride plain_user;
    if (const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      // Only where this thread cannot give up reading past file modes (a sandbox that forbids
      // dropping the capability): nothing here can then show the refusal.
      std::fprintf(stderr, "row \"%s\" skipped: the file stays readable to this thread\n", c.name);
      continue;
    }
    run(job);
    const QueueJob done = stored(job.id);
    EXPECT_EQ(done.status, JobStatus::Failed);
    EXPECT_EQ(done.error_message, "Cannot read the source file " + source.string() + ": " + c.reason);
    EXPECT_FALSE(done.proxy_path);
  }
}

// Two cards, each with its own C0001.MP4: the second upload is cut off in its completion's
// answer, and the search after it finds the first file's record under the same name.
TEST_F(Processing, RecordOfAnotherJobIsNotTakenForAFileOfTheSameName) {
  set_chunk_size(64 * 1024);
  std::filesystem::create_directories(media_dir() / "cardA");
  std::filesystem::create_directories(media_dir() / "cardB");
  const auto first_file = media_dir() / "cardA" / "C0001.MP4";
  const auto second_file = media_dir() / "cardB" / "C0001.MP4";
  test::write_file(first_file, test::pattern_bytes(200 * 1024, 3));
  test::write_file(second_file, test::pattern_bytes(150 * 1024, 5));
  QueueJob first = stored_job(first_file, ProcessingMode::DirectUpload);
  run(first);
  const QueueJob first_done = stored(first.id);
  ASSERT_EQ(first_done.status, JobStatus::Complete) << first_done.error_message.value_or("");
  ASSERT_TRUE(first_done.media_id);

  QueueJob second = stored_job(second_file, ProcessingMode::DirectUpload);
  fake::Fault lost;  // the service completes the session; its answer breaks off
  lost.cut_body = true;
  cloud_.script("POST /api/project/media/complete-upload", lost);
  run(second);
  ASSERT_EQ(stored(second.id).status, JobStatus::Failed);
  // The agent starts again with the job as stored.
  QueueJob restarted = stored(second.id);
  restarted.status = JobStatus::Pending;
  ASSERT_TRUE(db_->lock()->update_job(restarted).ok());
  run(restarted);

  const QueueJob second_done = stored(second.id);
  ASSERT_EQ(second_done.status, JobStatus::Complete) << second_done.error_message.value_or("");
  ASSERT_TRUE(second_done.media_id);
  EXPECT_NE(*second_done.media_id, *first_done.media_id);
  EXPECT_EQ(uploads().media_records().size(), 2u);
  EXPECT_EQ(uploads().object_bytes(*second_done.upload_id), test::read_file(second_file));
}

TEST_F(Processing, PauseBeforeTheUploadThenResume) {
  QueueJob job = stored_job(clip());
  run(job, std::make_shared<Signal>(true));
  QueueJob paused = stored(job.id);
  ASSERT_EQ(paused.status, JobStatus::Paused);
  ASSERT_TRUE(paused.proxy_path && std::filesystem::exists(*paused.proxy_path));
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"encoding", "paused"}));
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/start-upload").empty());

  // As the start command leaves it: pending with progress 0, proxy kept.
  paused.status = JobStatus::Pending;
  paused.progress = 0;
  ASSERT_TRUE(db_->lock()->update_job(paused).ok());
  sink_ = std::make_shared<test::RecordingSink>();
  run(paused);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"uploading", "complete"}));
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*paused.proxy_path));
  // The resume road reads no metadata (none is stored) and says so.
  auto messages = sink_->backend_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Source metadata for upload: missing"), messages.end());
}

TEST_F(Processing, PauseBetweenPartsThenResumeSendsNoPartTwice) {
  // A resume sends 10 MiB parts, so the upload is started with them too.
  set_chunk_size(10 * 1024 * 1024, 2);
  const auto big = media_dir() / "big.mov";
  test::write_file(big, test::pattern_bytes(25 * 1024 * 1024 + 3));
  QueueJob job = stored_job(big, ProcessingMode::DirectUpload);
  auto pause = std::make_shared<Signal>(false);
  // The first finished part asks for the pause; the uploader sees it before the next part.
  sink_->on_event([pause](const Event& e) {
    if (e.name == "job-progress" && e.payload["status"] == "uploading") pause->set(true);
  });
  run(job, pause);
  const QueueJob paused = stored(job.id);
  ASSERT_EQ(paused.status, JobStatus::Paused) << paused.error_message.value_or("");
  ASSERT_TRUE(paused.upload_id && paused.upload_progress);
  EXPECT_EQ(paused.upload_progress->completed_parts, (std::vector<std::uint64_t>{1}));
  auto messages = sink_->backend_messages();
  EXPECT_EQ(messages.back(), "Upload paused: big.mov");

  QueueJob again = paused;
  again.status = JobStatus::Pending;
  ASSERT_TRUE(db_->lock()->update_job(again).ok());
  run(again);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.upload_id, paused.upload_id);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(big));
  const auto puts = accepted_puts(*done.upload_id);
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& [part, count] : puts) EXPECT_EQ(count, 1) << "part " << part;
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 1u);
  EXPECT_EQ(cloud_.journal("POST /api/project/media/get-resume-urls").size(), 1u);
}

TEST_F(Processing, TheCheckOfTheSentPartsCarriesThePercentageSentBefore) {
  // 3 of 4 parts sent and paused; the resume reads those 30 MiB again, telling the page how far
  // at 0 and at 16 MiB, while the upload stands at 75 %.
  set_chunk_size(10 * 1024 * 1024, 8);
  const auto big = media_dir() / "card.mov";
  test::write_file(big, test::pattern_bytes(40 * 1024 * 1024 - 5, 41));
  QueueJob job = stored_job(big, ProcessingMode::DirectUpload);
  auto pause = std::make_shared<Signal>(false);
  sink_->on_event([pause](const Event& e) {
    if (e.name == "job-progress" && e.payload["progress"] >= 75.0) pause->set(true);
  });
  run(job, pause);
  QueueJob again = stored(job.id);
  ASSERT_EQ(again.status, JobStatus::Paused) << again.error_message.value_or("");
  ASSERT_EQ(again.upload_progress->completed_parts.size(), 3u);

  sink_ = std::make_shared<test::RecordingSink>();
  again.status = JobStatus::Pending;
  ASSERT_TRUE(db_->lock()->update_job(again).ok());
  run(again);
  ASSERT_EQ(stored(job.id).status, JobStatus::Complete);
  std::vector<std::pair<double, std::uint64_t>> check;  // progress, checked bytes
  std::vector<double> parts;
  for (const auto& e : sink_->named("job-progress")) {
    if (e.payload.contains("checked_bytes")) check.emplace_back(e.payload["progress"], e.payload["checked_bytes"]);
    else parts.push_back(e.payload["progress"]);
  }
  EXPECT_EQ(check, (std::vector<std::pair<double, std::uint64_t>>{{75.0, 0}, {75.0, 16 * 1024 * 1024}}));
  EXPECT_EQ(parts, (std::vector<double>{100.0}));
}

TEST_F(Processing, ResumeWhileTheUploadStopsLeavesTheJobPendingForTheQueue) {
  set_chunk_size(10 * 1024 * 1024, 2);
  const auto big = media_dir() / "big.mov";
  test::write_file(big, test::pattern_bytes(25 * 1024 * 1024 + 3));
  QueueJob job = stored_job(big, ProcessingMode::DirectUpload);
  auto pause = std::make_shared<Signal>(false);
  // The user pauses during the first part and resumes while the uploader stops: the commands
  // store "paused", then "pending" (and take the pause back), while this worker still runs. The
  // resume acts as the worker reports the stop, before it stores it.
  std::atomic<bool> asked{false}, resumed{false};
  sink_->on_event([&, pause](const Event& e) {
    if (e.name == "job-progress" && e.payload["status"] == "uploading" && !asked.exchange(true)) pause->set(true);
    if (e.name != "backend-log" || e.payload["message"] != "Upload paused: big.mov" || resumed.exchange(true)) return;
    auto store = db_->lock();
    QueueJob row = **store->get_job(job.id);
    row.status = JobStatus::Pending;
    row.progress = 0;
    ASSERT_TRUE(store->update_job(row).ok());
    // As resume_job does, under the same hold of the store.
    pause->set(false);
  });
  run(job, pause);
  ASSERT_TRUE(resumed);
  const QueueJob pending = stored(job.id);
  ASSERT_EQ(pending.status, JobStatus::Pending) << "the resume was undone by the stopping upload";
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"uploading"}));
  ASSERT_TRUE(pending.upload_id && pending.upload_progress);

  // The queue takes it up again and the upload goes on from its finished parts.
  run(pending);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.upload_id, pending.upload_id);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(big));
  for (const auto& [part, count] : accepted_puts(*done.upload_id)) EXPECT_EQ(count, 1) << "part " << part;
}

// The pause commands against a worker whose upload has begun: whatever came between, the last
// of them decides how the job ends. The commands act as the upload starts, on the worker's own
// thread, so all of them come before its first pause check.
TEST_F(Processing, TheLastPauseCommandDecidesWhileTheUploadRuns) {
  set_chunk_size(64 * 1024);
  struct Case {
    const char* what;
    std::vector<std::string> commands;
    JobStatus ends;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"pause, start, pause the job", {"pause_processing", "start_processing", "pause_job"}, JobStatus::Paused,
       {"uploading", "paused", "pending", "paused"}},
      {"pause the job, start, pause", {"pause_job", "start_processing", "pause_processing"}, JobStatus::Paused,
       {"uploading", "paused", "pending", "paused"}},
      {"pause, start", {"pause_processing", "start_processing"}, JobStatus::Complete,
       {"uploading", "paused", "pending", "complete"}},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<test::RecordingSink>();
    QueueManager manager(sink_, db_, settings_);
    QueueJob job = stored_job(clip(), ProcessingMode::DirectUpload);
    std::atomic<bool> acted = false;  // set on the worker's thread, read here
    sink_->on_event([&](const Event& e) {
      if (acted || e.name != "backend-log" ||
          e.payload["message"].get<std::string>().rfind("Source metadata for upload: ", 0) != 0)
        return;
      acted = true;
      for (const std::string& command : c.commands) {
        if (command == "pause_processing") manager.pause();
        if (command == "start_processing") manager.start();
        if (command == "pause_job") manager.pause_job(job.id);
      }
    });
    manager.start_loop();
    // The worker's end: it leaves the running-job map.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto worker_done = [&] { return acted && manager.running_jobs->lock()->empty() && *manager.active_workers->lock() == 0; };
    while (!worker_done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(worker_done()) << c.what;
    EXPECT_EQ(stored(job.id).status, c.ends) << c.what;
    EXPECT_EQ(sink_->statuses(job.id), c.statuses) << c.what;
    // The loop finds nothing more to do and ends before the next case.
    manager.is_paused->store(false);
    while (manager.is_running->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(manager.is_running->load()) << c.what;
    sink_->on_event(nullptr);
    // A later case's start would take this one's paused job up again.
    ASSERT_TRUE(db_->lock()->delete_job(job.id).ok());
  }
}

// A start that comes while the worker looks at its pause signal before the upload, between the
// look and the store of "paused": the worker must not store a pause the start took back. The
// pause is asked as the job begins, the start at the very line that reports the look.
TEST_F(Processing, AStartDuringThePauseCheckBeforeTheUploadIsNotLost) {
  QueueManager manager(sink_, db_, settings_);
  QueueJob job = stored_job(clip(), ProcessingMode::DirectUpload);
  std::atomic<bool> paused = false, started = false;  // set on the worker's thread
  sink_->on_event([&](const Event& e) {
    if (e.name != "backend-log" || paused ||
        e.payload["message"].get<std::string>().rfind("DirectUpload: uploading ", 0) != 0)
      return;
    paused = true;
    manager.pause_job(job.id);
  });
  const std::string check_line = "Job " + job.id + " pause check before upload: is_paused=true";
  log::Capture capture([&](const log::Record& r) {
    if (r.message != check_line || started.exchange(true)) return;
    manager.start();
  });
  manager.start_loop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto loop_done = [&] {
    return started && !manager.is_running->load() && manager.running_jobs->lock()->empty() &&
           *manager.active_workers->lock() == 0;
  };
  while (!loop_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(paused && started) << "the commands never ran";
  ASSERT_TRUE(loop_done());
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Complete) << "the start was lost; the job ended "
                                              << text_form(done.status);
  sink_->on_event(nullptr);
}

// A pause that comes right after the worker has looked at its signal before the upload: the row
// must be paused as soon as the pause is taken. A row left uploading refuses a resume ("Cannot
// resume job in status Uploading") until the upload's next pause point, which a check of the
// parts already sent on a card can put minutes away. The pause comes at the very line that
// reports the look.
TEST_F(Processing, APauseRightAfterTheWorkerLookedAtItsSignalLeavesTheRowPaused) {
  QueueManager manager(sink_, db_, settings_);
  QueueJob job = stored_job(clip(), ProcessingMode::DirectUpload);
  const std::string check_line = "Job " + job.id + " pause check before upload: is_paused=false";
  std::atomic<bool> paused = false;  // set on the worker's thread
  std::atomic<JobStatus> after_pause = JobStatus::Pending;
  log::Capture capture([&](const log::Record& r) {
    if (r.message != check_line || paused.exchange(true)) return;
    manager.pause_job(job.id);
    after_pause = stored(job.id).status;
  });
  manager.start_loop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto loop_done = [&] {
    return paused && !manager.is_running->load() && manager.running_jobs->lock()->empty() &&
           *manager.active_workers->lock() == 0;
  };
  while (!loop_done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(paused) << "the worker never looked at its signal";
  ASSERT_TRUE(loop_done());
  EXPECT_EQ(after_pause.load(), JobStatus::Paused) << "the row was " << text_form(after_pause.load())
                                                   << " once the pause was taken";
  EXPECT_EQ(stored(job.id).status, JobStatus::Paused);
  const auto statuses = sink_->statuses(job.id);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "uploading");
  EXPECT_TRUE(std::all_of(statuses.begin() + 1, statuses.end(), [](const std::string& s) { return s == "paused"; }));
}

TEST_F(Processing, FollowUpJobIsAnnouncedBeforeTheProxyCompletes) {
  const auto source = clip();
  QueueJob job = QueueJob::create(source, 1, "proj-1", ProcessingMode::Normal, true, JobType::Proxy, std::nullopt,
                                  std::nullopt);
  job.upload_source_after_proxy = true;
  ASSERT_TRUE(db_->lock()->insert_job(job).ok());
  run(job);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  auto t = trail(sink_->events(), job.id);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "job-created");
  EXPECT_EQ(t.back(), "status:complete");

  auto created = sink_->named("job-created");
  ASSERT_EQ(created.size(), 1u);
  const auto& hires = created[0].payload;
  EXPECT_EQ(hires["job_type"], "hires");
  EXPECT_EQ(hires["processing_mode"], "direct_upload");
  EXPECT_EQ(hires["status"], "pending");
  EXPECT_EQ(hires["matched_proxy_id"], *done.media_id);
  EXPECT_EQ(hires["process_with_azure"], true);
  EXPECT_EQ(hires["file_size"], std::filesystem::file_size(source));
  EXPECT_EQ(hires["upload_source_after_proxy"], false);
  auto row = db_->lock()->get_job(hires["id"].get<std::string>());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->source_path, source);
  auto messages = sink_->backend_messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Queued hi-res source upload: clip.mov (" + format_bytes(std::filesystem::file_size(source)) + ")"),
            messages.end());
}

TEST_F(Processing, ExpiredSignInSendsAuthExpiredBeforeTheFailure) {
  struct Case {
    const char* what;
    ProcessingMode mode;
    const char* error;
    std::vector<std::string> trail;
  };
  const std::vector<Case> cases = {
      {"duplicate search", ProcessingMode::Normal, "Authentication expired. Please sign in again from Settings.",
       {"auth-expired", "status:failed"}},
      {"upload", ProcessingMode::DirectUpload,
       "Upload failed: Authentication expired. Please sign in again from Settings.",
       {"status:uploading", "auth-expired", "status:failed"}},
  };
  cloud_.state().expire_access_tokens();
  auth::delete_refresh_token();
  for (const auto& c : cases) {
    sink_ = std::make_shared<test::RecordingSink>();
    QueueJob job = stored_job(clip(), c.mode);
    run(job);
    const QueueJob done = stored(job.id);
    EXPECT_EQ(done.status, JobStatus::Failed) << c.what;
    EXPECT_EQ(done.error_message, c.error) << c.what;
    EXPECT_EQ(trail(sink_->events(), job.id), c.trail) << c.what;
  }
}

TEST_F(Processing, OtherUploadErrorsSendNoAuthExpired) {
  cloud_.script("POST /api/project/media/start-upload", fake::Fault::answer(429, R"({"message":"Slow down"})"));
  QueueJob job = stored_job(clip(), ProcessingMode::DirectUpload);
  run(job);
  const QueueJob done = stored(job.id);
  EXPECT_EQ(done.status, JobStatus::Failed);
  EXPECT_EQ(done.error_message, "Upload failed: Slow down");
  EXPECT_TRUE(sink_->named("auth-expired").empty());
  EXPECT_EQ(sink_->backend_messages().back(), "Upload failed: clip.mov - Slow down");
}

TEST_F(Processing, RenewedTokensAreSavedToTheSettings) {
  cloud_.state().expire_access_tokens();
  log::Capture capture;
  QueueJob job = stored_job(clip(), ProcessingMode::Normal);
  run(job, std::make_shared<Signal>(true));
  ASSERT_EQ(stored(job.id).status, JobStatus::Paused);
  const std::string renewed = settings_->lock()->api_key;
  EXPECT_NE(renewed, access_token_);
  EXPECT_TRUE(cloud_.state().access_token_principal(renewed).has_value());
  auto saved = db_->lock()->load_settings();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->api_key, renewed);
  EXPECT_TRUE(capture.has(log::Level::Info, "Refreshed token saved from duplicate check"));

  // During the upload, with the token the settings hold now expired too.
  cloud_.state().expire_access_tokens();
  QueueJob resumed = stored(job.id);
  resumed.status = JobStatus::Pending;
  run(resumed);
  ASSERT_EQ(stored(job.id).status, JobStatus::Complete);
  const std::string newest = settings_->lock()->api_key;
  EXPECT_NE(newest, renewed);
  EXPECT_TRUE(cloud_.state().access_token_principal(newest).has_value());
  EXPECT_EQ(db_->lock()->load_settings()->api_key, newest);
  EXPECT_TRUE(capture.has(log::Level::Info, "Refreshed token saved to settings"));
}

TEST_F(Processing, TokenSavesKeepTheOrderOfTheRenewals) {
  auto save = on_token_refreshed(settings_, db_, TokenOrigin::Upload);
  for (int i = 0; i < 50; ++i) save("token-" + std::to_string(i));
  wait_for_token_saves();
  EXPECT_EQ(settings_->lock()->api_key, "token-49");
  EXPECT_EQ(db_->lock()->load_settings()->api_key, "token-49");
}

// A renewal of the uploader that finished just before a sign-in, an account switch or a sign-out
// must not put the ended session's token into the settings that the new session wrote.
TEST_F(Processing, TokenOfAnEndedSessionIsNotSaved) {
  settings_->lock()->api_key = "token-of-user-b";
  auto save = on_token_refreshed(settings_, db_, TokenOrigin::Upload);
  auth::begin_session([] {});
  save("token-of-user-a");
  wait_for_token_saves();
  EXPECT_EQ(settings_->lock()->api_key, "token-of-user-b");

  // A callback of the session now in force saves as before.
  auto current = on_token_refreshed(settings_, db_, TokenOrigin::Upload);
  current("token-of-user-b-renewed");
  wait_for_token_saves();
  EXPECT_EQ(settings_->lock()->api_key, "token-of-user-b-renewed");
  EXPECT_EQ(db_->lock()->load_settings()->api_key, "token-of-user-b-renewed");
}

TEST_F(Processing, JobTakenAwayByACommandIsNotWrittenBack) {
  struct Case {
    const char* what;
    const char* at;  // the mirrored line during which the command acts
    bool remove;
  };
  const std::vector<Case> cases = {
      {"cancelled while its metadata is read", "Extracting metadata from: ", false},
      {"removed while it encodes", "Starting proxy encoding: ", true},
  };
  for (const auto& c : cases) {
    sink_ = std::make_shared<test::RecordingSink>();
    QueueJob job = stored_job(clip(), ProcessingMode::Normal);
    const std::string at = c.at;
    const bool remove = c.remove;
    auto db = db_;
    sink_->on_event([=](const Event& e) {
      if (e.name != "backend-log" || e.payload["message"].get<std::string>().rfind(at, 0) != 0) return;
      auto store = db->lock();
      if (remove) {
        ASSERT_TRUE(store->delete_job(job.id).ok());
      } else {
        QueueJob cancelled = job;
        cancelled.status = JobStatus::Cancelled;
        ASSERT_TRUE(store->update_job(cancelled).ok());
      }
    });
    run(job);
    auto row = db_->lock()->get_job(job.id);
    ASSERT_TRUE(row.ok()) << c.what;
    if (remove) EXPECT_FALSE(row->has_value()) << c.what;
    else EXPECT_EQ((*row)->status, JobStatus::Cancelled) << c.what;
    // Nothing after the command: no status the page would show, no upload.
    if (remove) EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"encoding"})) << c.what;
    else EXPECT_TRUE(sink_->statuses(job.id).empty()) << c.what;
  }
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/start-upload").empty());
}

TEST_F(Processing, JobCancelledAsItsLastPartIsReportedIsNotCompleted) {
  set_chunk_size(1024 * 1024);
  QueueJob job = stored_job(clip(), ProcessingMode::DirectUpload);
  auto db = db_;
  sink_->on_event([=](const Event& e) {
    if (e.name != "job-progress" || e.payload["progress"] != 100.0) return;
    QueueJob cancelled = job;
    cancelled.status = JobStatus::Cancelled;
    ASSERT_TRUE(db->lock()->update_job(cancelled).ok());
  });
  run(job);
  EXPECT_EQ(stored(job.id).status, JobStatus::Cancelled);
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/complete-upload").empty());
  EXPECT_TRUE(uploads().media_records().empty());
}

// The proxy job's stored status, as another process reading the store file sees it (the job's
// own connection may be in the middle of its write).
std::string status_seen_from_outside(const std::filesystem::path& store, const std::string& id, int& rows) {
  sqlite3* db = nullptr;
  std::string status = "<unreadable>";
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM jobs WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) status = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM jobs", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return status;
}

TEST_F(Processing, FollowUpJobIsStoredInTheSameCommitAsTheProxysCompletion) {
  set_chunk_size(64 * 1024);
  QueueJob job = QueueJob::create(clip(), std::filesystem::file_size(clip()), "proj-1", ProcessingMode::Normal, false,
                                  JobType::Proxy, std::nullopt, std::nullopt);
  job.upload_source_after_proxy = true;
  ASSERT_TRUE(db_->lock()->insert_job(job).ok());
  // The moment the follow-up is announced, the store as a kill right then would leave it: the
  // follow-up is stored, so the proxy job must be stored complete with it, or a restart takes
  // the proxy job up again and makes a second follow-up.
  std::string proxy_status_then;
  int rows_then = 0;
  sink_->on_event([&](const Event& e) {
    if (e.name == "job-created") proxy_status_then = status_seen_from_outside(home() / "quillfern.db", job.id, rows_then);
  });
  run(job);
  sink_->on_event({});

  EXPECT_EQ(proxy_status_then, "complete");
  EXPECT_EQ(rows_then, 2);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  auto all = db_->lock()->get_all_jobs();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  const QueueJob& hires = all->front().id == job.id ? all->back() : all->front();
  EXPECT_EQ(hires.job_type, JobType::HiRes);
  EXPECT_EQ(hires.status, JobStatus::Pending);
  EXPECT_EQ(hires.matched_proxy_id, done.media_id);
  EXPECT_EQ(trail(sink_->events(), job.id).back(), "status:complete");
  EXPECT_EQ(sink_->named("job-created").size(), 1u);
}

}  // namespace
}  // namespace quillfern
