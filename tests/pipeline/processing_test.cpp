#include <gtest/gtest.h>

#include "base/log.h"
#include "metadata.h"
#include "pipeline/job_events.h"
#include "pipeline/processing.h"
#include "pipeline_fixture.h"

namespace quillfern {
namespace {

using test::Event;

class Processing : public test::PipelineFixture {
 protected:
  void run(const QueueJob& job, PauseSignal pause = std::make_shared<Signal>(false)) {
    process_job(job, sink_, db_, settings_, std::move(pause));
    wait_for_token_saves();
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

}  // namespace
}  // namespace quillfern
