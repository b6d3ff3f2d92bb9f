// The single-job commands, processing control and the upload of processed jobs, on jobs in
// every status, with the rows, log lines and events they leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "commands/agent_fixture.h"

namespace quillfern {
namespace {

using nlohmann::json;
using test::Agent;

// The table tests loop over this list, and JobList stores one job per entry. Its count of 8 rows
// and its five survivors after clearing follow from these values, so a status added here changes
// those expectations too.
constexpr JobStatus kAll[] = {JobStatus::Pending, JobStatus::Encoding, JobStatus::Uploading, JobStatus::Paused,
                              JobStatus::Complete, JobStatus::Failed, JobStatus::Cancelled, JobStatus::Processed};

// Builds the payload as exact text, because the tests compare events as strings: the key order
// counts, and error and media_id must be written as null. For id "x" and "paused" it gives
// {"id":"x","status":"paused","error":null,"media_id":null}. The id goes in unescaped, so it must
// hold no quote or backslash.
std::string status_event(const std::string& id, const char* status) {
  return R"({"id":")" + id + R"(","status":")" + status + R"(","error":null,"media_id":null})";
}

// What a command may change in a job; everything else must stay as stored, updated_at included.
void expect_unchanged_but(const QueueJob& before, const QueueJob& after, QueueJob expected_changes) {
  // Starting from the old row and overlaying just these five fields means that a change to another
  // compared field makes the equality fail, even when the caller put that change into
  // expected_changes.
  QueueJob want = before;
  want.status = expected_changes.status;
  want.progress = expected_changes.progress;
  want.error_message = expected_changes.error_message;
  want.upload_id = expected_changes.upload_id;
  want.upload_progress = expected_changes.upload_progress;
  EXPECT_EQ(after, want);
}

// Every status gets a new Agent, and inside it each command gets a job of its own. The outcome of
// one command therefore cannot become the starting status of the next.
TEST(SingleJobActions, EachCommandOnEachStatus) {
  struct Command {
    const char* name;
    JobStatus accepts;  // the one status it acts on (remove: see below)
  };
  for (JobStatus status : kAll) {
    // Two spellings of the same status are needed: the log form appears in the refusals of cancel,
    // retry and resume, the text form in the refusal of remove_job.
    const std::string log_name(log_form(status));
    const std::string word(text_form(status));
    // Most assertions below do not name the status, so the trace is what tells which round of the
    // loop failed.
    SCOPED_TRACE(log_name);
    Agent a;
    a.hold_queue();  // resume_job starts the real loop; it must not process the resumed job here

    // cancel_job
    {
      QueueJob job = a.store(status);
      log::Capture logs;
      host::Answer r = a.call("cancel_job", {{"jobId", job.id}});
      // The expected row begins as a copy of the stored one. A refusal leaves it as it is, so the
      // comparison at the end of the block then proves that the refused command wrote nothing.
      QueueJob want = job;
      // Pending is the one status that can be cancelled. Encoding and uploading jobs are refused
      // with the same wording as finished ones.
      if (status == JobStatus::Pending) {
        EXPECT_TRUE(r.ok) << r.text;
        // A command without a result answers with the JSON text null. In a refusal the same field
        // carries the error message.
        EXPECT_EQ(r.text, "null");
        want.status = JobStatus::Cancelled;
        EXPECT_TRUE(logs.has(log::Level::Info, "Cancelled job: " + job.id));
      } else {
        EXPECT_EQ(r.text, "Cannot cancel job in status " + log_name);
        EXPECT_TRUE(logs.has(log::Level::Warn, "Cannot cancel job " + job.id + " in status " + log_name));
      }
      expect_unchanged_but(job, *a.job(job.id), want);
    }
    // retry_job
    {
      QueueJob job = a.store(status);
      log::Capture logs;
      host::Answer r = a.call("retry_job", {{"jobId", job.id}});
      QueueJob want = job;
      // A retry starts over: besides the status it resets the progress and drops the error and
      // both upload fields. The stored job's session is not a completed one here;
      // RetryKeepsASessionTheServiceCompleted covers the case where the two upload fields survive.
      if (status == JobStatus::Failed) {
        EXPECT_EQ(r.text, "null");
        want.status = JobStatus::Pending;
        want.progress = 0.0;
        want.error_message.reset();
        want.upload_id.reset();
        want.upload_progress.reset();
        EXPECT_TRUE(logs.has(log::Level::Info, "Retrying job: " + job.id + " (cleared upload session)"));
      } else {
        EXPECT_EQ(r.text, "Cannot retry job in status " + log_name);
        EXPECT_TRUE(logs.has(log::Level::Warn, "Cannot retry job " + job.id + " in status " + log_name));
      }
      QueueJob after = *a.job(job.id);
      expect_unchanged_but(job, after, want);
      // The row comparison already includes this path. It is checked by name because a retry that
      // dropped the finished proxy would lose work that the upload fields say nothing about.
      EXPECT_EQ(after.proxy_path, job.proxy_path);
    }
    // resume_job
    {
      QueueJob job = a.store(status);
      log::Capture logs;
      host::Answer r = a.call("resume_job", {{"jobId", job.id}});
      QueueJob want = job;
      // Unlike a retry, a resume resets only status and progress. The error and the upload fields
      // stay in the expected row as stored, so an interrupted upload keeps its session.
      if (status == JobStatus::Paused) {
        EXPECT_EQ(r.text, "null");
        want.status = JobStatus::Pending;
        want.progress = 0.0;
        EXPECT_TRUE(logs.has(log::Level::Info, "Resumed job: " + job.id));
        // The flag is reported as false although cancel_job and retry_job already ran on this
        // Agent: no loop was running when the resume arrived, and the resume is what asks for one.
        EXPECT_TRUE(logs.has(log::Level::Info, "QueueManager::ensure_running() called - is_running=false"));
      } else {
        EXPECT_EQ(r.text, "Cannot resume job in status " + log_name);
        // A refused resume is silent about the job, whereas refused cancels and retries log a
        // warning with its id. Other log lines are tolerated as long as they do not name this job.
        EXPECT_TRUE(logs.records().empty() || !logs.contains(job.id));
      }
      expect_unchanged_but(job, *a.job(job.id), want);
    }
    // remove_job
    {
      QueueJob job = a.store(status);
      host::Answer r = a.call("remove_job", {{"jobId", job.id}});
      // These two are the statuses in which a row must outlive the command. The other six, pending
      // and paused included, are deleted without having to be cancelled first.
      if (status == JobStatus::Encoding || status == JobStatus::Uploading) {
        EXPECT_EQ(r.text, "Cannot remove job while it's " + word + ". Cancel it first.");
        EXPECT_TRUE(a.job(job.id));
      } else {
        EXPECT_EQ(r.text, "null");
        EXPECT_FALSE(a.job(job.id));
      }
    }
    // None of them sends an event.
    EXPECT_TRUE(a.events().empty());
  }
}

// After a pause and a start the row is pending while its worker still finishes the upload's
// media record: the worker's end decides the job, so the file never shows cancelled while it is
// in the project.
TEST(SingleJobActions, CancelOfAPendingJobWhoseWorkerStillRunsIsRefused) {
  Agent a;
  a.hold_queue();
  // Both jobs are stored pending and differ only in that add_running registers a worker for this
  // one. The refusal must therefore come from the list of workers, since the stored status alone
  // would allow the cancel.
  QueueJob running = a.store(JobStatus::Pending);
  a.add_running(running.id);
  QueueJob idle = a.store(JobStatus::Pending);
  log::Capture logs;
  host::Answer r = a.call("cancel_job", {{"jobId", running.id}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Cannot cancel job while it is still being processed");
  EXPECT_TRUE(logs.has(log::Level::Warn, "Cannot cancel job " + running.id + ": its worker is still running"));
  // The refusal must leave the whole row alone, because the worker's own result is still to be
  // written into it.
  EXPECT_EQ(*a.job(running.id), running);
  // A pending job without a worker is cancelled as before.
  host::Answer other = a.call("cancel_job", {{"jobId", idle.id}});
  EXPECT_EQ(other.text, "null");
  EXPECT_EQ(a.job(idle.id)->status, JobStatus::Cancelled);
}

// A failed job whose session the service completed lacks only its media record: the retry keeps
// the session, so that the record is looked for instead of the file being uploaded again.
TEST(SingleJobActions, RetryKeepsASessionTheServiceCompleted) {
  Agent a;
  a.hold_queue();
  QueueJob job = a.store(JobStatus::Failed);
  // This upload progress is the one difference from the failed jobs in the table test, whose
  // session is cleared, so it alone decides that the session is kept.
  job.upload_progress = UploadProgress{3000, 2500, {1, 2, 3}, std::nullopt};
  // The command reads the row from the database, not this local copy. If the write failed, the
  // retry would take the ordinary path that clears the session, hence the fatal assertion.
  ASSERT_TRUE(a.state->db->lock()->update_job(job).ok());
  log::Capture logs;
  host::Answer r = a.call("retry_job", {{"jobId", job.id}});
  EXPECT_EQ(r.text, "null");
  const QueueJob after = *a.job(job.id);
  EXPECT_EQ(after.status, JobStatus::Pending);
  EXPECT_FALSE(after.error_message);
  // Both halves of the session have to survive together: the id names it, and the progress is what
  // marks it as completed.
  EXPECT_EQ(after.upload_id, job.upload_id);
  EXPECT_EQ(after.upload_progress, job.upload_progress);
  EXPECT_TRUE(logs.has(log::Level::Info, "Retrying job: " + job.id + " (kept its completed upload session)"));
}

// Ids are compared exactly. "ABC-def" differs from the stored "abc-DEF" only in letter case and
// "abc-DEF " only by a trailing blank, yet both count as unknown, just like "nope".
TEST(SingleJobActions, UnknownIdsAndIdsInAnotherLetterCase) {
  Agent a;
  QueueJob job = a.store(JobStatus::Pending, "abc-DEF");
  for (const char* cmd : {"cancel_job", "remove_job", "retry_job", "resume_job"}) {
    for (std::string id : {"nope", "ABC-def", "abc-DEF "}) {
      host::Answer r = a.call(cmd, {{"jobId", id}});
      EXPECT_FALSE(r.ok) << cmd;
      EXPECT_EQ(r.text, "Job not found: " + id) << cmd;
    }
  }
  // After twelve refused calls, four commands with three ids each, the job with the similar id
  // must still equal what was stored. A loose match in remove_job would have deleted it.
  EXPECT_EQ(*a.job(job.id), job);
  // The arguments are checked before a job is looked up, so a call without jobId gets the message
  // about the missing key and not "Job not found".
  host::Answer missing = a.call("cancel_job");
  EXPECT_EQ(missing.text, "invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId");
}

// Removal reads only the job it removes: another job's damaged row, which fails every listing,
// neither stops it nor is touched by it.
TEST(RemoveJob, ReadsOnlyTheJobItRemoves) {
  Agent a;
  QueueJob kept = a.store(JobStatus::Complete);
  QueueJob damaged = a.store(JobStatus::Complete);
  {
    // The handle keeps the database locked until the block ends. It has to be released before
    // remove_job is called, since the command needs the same database.
    auto db = a.state->db->lock();
    // SQLite keeps text that it cannot convert even in a number column, so the update succeeds and
    // the damage shows only when the row is read back as a job.
    const std::string sql = "UPDATE jobs SET file_size = 'many' WHERE id = '" + damaged.id + "'";
    ASSERT_EQ(sqlite3_exec(db->connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Proves that the damage works. If listings still succeeded, a removal that read every row
    // would pass this test as well.
    ASSERT_FALSE(db->get_all_jobs().ok());
  }
  log::Capture logs;
  host::Answer r = a.call("remove_job", {{"jobId", kept.id}});
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(logs.has(log::Level::Info, "Removed job: " + kept.id));
  // The check goes through plain SQL and reads ids only, because get_all_jobs fails as long as the
  // damaged row is there.
  auto db = a.state->db->lock();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->connection(), "SELECT id FROM jobs", -1, &s, nullptr), SQLITE_OK);
  // The pointer from sqlite3_column_text is valid only until the next step or the finalize, so
  // each id is copied into a string at once.
  std::vector<std::string> left;
  while (sqlite3_step(s) == SQLITE_ROW) left.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  // One comparison covers both halves of the rule: the removed job is gone, and the damaged one is
  // still there.
  EXPECT_EQ(left, std::vector<std::string>{damaged.id});
}

// The four calls cover an upload with a worker, an encode with a worker, an upload without one and
// an unknown id. All of them answer null, so the cases can be told apart only by signal, row, log
// and event.
TEST(PauseJob, OnlyAJobWithAWorkerIsSignalledAndOnlyAnUploadIsWrittenPaused) {
  Agent a;
  QueueJob uploading = a.store(JobStatus::Uploading);
  QueueJob encoding = a.store(JobStatus::Encoding);
  QueueJob idle = a.store(JobStatus::Uploading);  // no worker
  // add_running hands back the signal that the worker would watch. Keeping it lets the test see
  // whether the command set it, without a real worker.
  PauseSignal up_signal = a.add_running(uploading.id);
  PauseSignal enc_signal = a.add_running(encoding.id);

  log::Capture logs;
  EXPECT_EQ(a.call("pause_job", {{"jobId", uploading.id}}).text, "null");
  EXPECT_EQ(a.call("pause_job", {{"jobId", encoding.id}}).text, "null");
  EXPECT_EQ(a.call("pause_job", {{"jobId", idle.id}}).text, "null");
  EXPECT_EQ(a.call("pause_job", {{"jobId", "nope"}}).text, "null");

  EXPECT_TRUE(up_signal->get());
  EXPECT_TRUE(enc_signal->get());
  EXPECT_EQ(a.job(uploading.id)->status, JobStatus::Paused);
  // Pausing changes the status but leaves the time of the last update as it was, so a job is not
  // shown as newly changed merely because it was paused.
  EXPECT_EQ(a.job(uploading.id)->updated_at, uploading.updated_at);
  // The encode is signalled, but its row still says encoding. Whoever runs the job has to act on
  // the signal later; the command itself does not write the pause.
  EXPECT_EQ(*a.job(encoding.id), encoding);
  EXPECT_EQ(*a.job(idle.id), idle);
  const std::string target = "quillfern_proxy_client_lib::queue::manager";
  EXPECT_TRUE(logs.has(log::Level::Info, "Setting pause flag for individual job " + uploading.id, target));
  EXPECT_TRUE(logs.has(log::Level::Info, "Setting pause flag for individual job " + encoding.id, target));
  EXPECT_TRUE(logs.has(log::Level::Warn, "Job " + idle.id + " not found in active jobs (may not be running)", target));
  EXPECT_TRUE(logs.has(log::Level::Warn, "Job nope not found in active jobs (may not be running)", target));
  auto events = a.events();
  // Four calls, one event: an event goes out only where a status was written. The signalled encode
  // and the two ids without a worker add none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "job-status");
  EXPECT_EQ(events[0].second, status_event(uploading.id, "paused"));
  // Neither flag of the queue is touched.
  auto manager = a.state->queue_manager->lock();
  // Pausing one job must not pause the queue. pause_processing, by contrast, sets this flag.
  EXPECT_FALSE(manager->is_paused->load());
  EXPECT_FALSE(manager->is_running->load());
}

// A paused job whose upload is still stopping has a worker: resume_job takes the pause back
// from it as well, or the worker would store the job paused again. A refused resume leaves the
// signal of a job that is not paused alone.
TEST(ResumeJob, ClearsThePauseSignalOfTheJobsWorker) {
  Agent a;
  a.hold_queue();
  QueueJob stopping = a.store(JobStatus::Paused);
  QueueJob uploading = a.store(JobStatus::Uploading);
  PauseSignal stopping_signal = a.add_running(stopping.id);
  PauseSignal uploading_signal = a.add_running(uploading.id);
  // Setting the signals by hand gives the state that a pause leaves behind while the worker has
  // not stopped yet.
  stopping_signal->set(true);
  // This job is not paused, so its resume is refused. The signal has to be true beforehand, or the
  // later check could not tell an untouched signal from a cleared one.
  uploading_signal->set(true);

  EXPECT_EQ(a.call("resume_job", {{"jobId", stopping.id}}).text, "null");
  EXPECT_EQ(a.job(stopping.id)->status, JobStatus::Pending);
  EXPECT_FALSE(stopping_signal->get());

  // The status is judged before the signal is cleared. In the other order a refused resume would
  // cancel a pause that the worker has yet to obey.
  EXPECT_EQ(a.call("resume_job", {{"jobId", uploading.id}}).text, "Cannot resume job in status Uploading");
  EXPECT_TRUE(uploading_signal->get());
}

TEST(ProcessingControl, PauseSignalsEveryWorkerAndWritesOnlyUploadsPaused) {
  Agent a;
  QueueJob uploading = a.store(JobStatus::Uploading);
  QueueJob encoding = a.store(JobStatus::Encoding);
  QueueJob just_picked = a.store(JobStatus::Pending);
  QueueJob idle_upload = a.store(JobStatus::Uploading);  // no worker: left alone
  // Workers and rows need not agree. just_picked has a worker while its row is still pending, and
  // "removed-row" has a worker but no row at all. Both must be signalled, and the absent row must
  // not stop the command.
  std::vector<PauseSignal> signals = {a.add_running(uploading.id), a.add_running(encoding.id),
                                      a.add_running(just_picked.id), a.add_running("removed-row")};
  log::Capture logs;
  EXPECT_EQ(a.call("pause_processing").text, "null");
  for (auto& s : signals) EXPECT_TRUE(s->get());
  EXPECT_EQ(a.job(uploading.id)->status, JobStatus::Paused);
  EXPECT_EQ(*a.job(encoding.id), encoding);
  // A job picked up a moment ago is held by its signal alone; its row keeps the pending status.
  EXPECT_EQ(*a.job(just_picked.id), just_picked);
  EXPECT_EQ(*a.job(idle_upload.id), idle_upload);
  // The queue's own flag is set along with the workers' signals: the signals reach jobs already
  // running, the flag concerns the queue as a whole.
  EXPECT_TRUE(a.state->queue_manager->lock()->is_paused->load());
  EXPECT_TRUE(logs.has(log::Level::Info, "pause_processing command called", "quillfern_proxy_client_lib::commands::queue"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Pausing queue manager..."));
  EXPECT_TRUE(logs.has(log::Level::Info, "Upload job " + uploading.id + " paused immediately"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Job " + encoding.id + " is encoding - will pause after encoding completes"));
  EXPECT_TRUE(logs.has(log::Level::Info, "pause_processing command completed"));
  auto events = a.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, status_event(uploading.id, "paused"));

  // A second pause finds the upload stored paused already: nothing written, no event.
  EXPECT_EQ(a.call("pause_processing").text, "null");
  // The events add up over the whole test, so a count still at 1 means that the second call sent
  // none.
  EXPECT_EQ(a.events().size(), 1u);
}

// start_processing has to undo both traces of a pause: the signals of running workers and the
// paused status of stored jobs. The rows of other jobs must stay as they are.
TEST(ProcessingControl, StartClearsSignalsAndSetsEveryPausedJobBackNewestFirst) {
  Agent a;
  QueueJob older = a.store(JobStatus::Paused);
  QueueJob running = a.store(JobStatus::Uploading);
  QueueJob newer = a.store(JobStatus::Paused);
  {
    // created_at decides the order: make the second paused job clearly the newest.
    auto db = a.state->db->lock();
    QueueJob n = *db->get_job(newer.id).value();
    // Five seconds is far more than the time between two stores, so the order of the events cannot
    // depend on how fast the test runs.
    n.created_at = older.created_at + std::chrono::seconds(5);
    // The row is replaced under its old id, so the old one has to go first.
    ASSERT_TRUE(db->delete_job(n.id));
    ASSERT_TRUE(db->insert_job(n));
    newer = n;
  }
  QueueJob complete = a.store(JobStatus::Complete);
  PauseSignal signal = a.add_running(running.id);
  signal->set(true);
  {
    // The flag must be true before the start, both to see it cleared and because the log line
    // checked below reports it. The block gives the lock back before the command needs the
    // manager.
    auto manager = a.state->queue_manager->lock();
    manager->is_paused->store(true);
    // The loop that start_processing starts must leave the jobs as the command wrote them.
    manager->run_job = [](QueueJob, PauseSignal) {};
  }

  log::Capture logs;
  EXPECT_EQ(a.call("start_processing").text, "null");
  EXPECT_FALSE(signal->get());
  EXPECT_FALSE(a.state->queue_manager->lock()->is_paused->load());
  for (const QueueJob& j : {older, newer}) {
    QueueJob after = *a.job(j.id);
    EXPECT_EQ(after.status, JobStatus::Pending);
    EXPECT_EQ(after.progress, 0.0);
    // Status and progress are reset, but the upload fields are kept, so the upload session is
    // still known when the job is picked up again.
    EXPECT_EQ(after.upload_id, j.upload_id);
    EXPECT_EQ(after.upload_progress, j.upload_progress);
    EXPECT_EQ(after.updated_at, j.updated_at);
    EXPECT_TRUE(logs.has(log::Level::Info, "Resumed paused job: " + j.id));
  }
  // This worker's signal was cleared, but its job was never stored as paused. There is nothing to
  // write back, and it gets no event.
  EXPECT_EQ(*a.job(running.id), running);
  EXPECT_EQ(*a.job(complete.id), complete);
  EXPECT_TRUE(logs.has(log::Level::Info, "start_processing command called"));
  // The line shows the flags as they were on entry: is_paused is still true here, although the
  // check above already finds it false after the call.
  EXPECT_TRUE(logs.has(log::Level::Info, "QueueManager::start() called - is_paused=true, is_running=false"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Clearing pause flag for job " + running.id));
  EXPECT_TRUE(logs.has(log::Level::Info, "start_processing command completed"));
  auto events = a.events();
  ASSERT_EQ(events.size(), 2u);
  // Pending is reported for the newer job first, although it was stored after the older one:
  // created_at decides.
  EXPECT_EQ(events[0].second, status_event(newer.id, "pending"));
  EXPECT_EQ(events[1].second, status_event(older.id, "pending"));
}

TEST(UploadProcessedJobs, OnlyProcessedJobsBecomePendingDirectUploads) {
  Agent a;
  QueueJob processed = a.store(JobStatus::Processed);
  QueueJob complete = a.store(JobStatus::Complete);
  log::Capture logs;
  // One call mixes a processed job, a job in the wrong status, an unknown id and a repeat of the
  // first. The command still answers null; an id it cannot use does not stop the others.
  EXPECT_EQ(a.call("upload_processed_jobs", {{"jobIds", {processed.id, complete.id, "nope", processed.id}}}).text, "null");
  QueueJob after = *a.job(processed.id);
  QueueJob want = processed;
  // These three fields are the whole change. The proxy's path and the other stored values have to
  // survive, since the upload works from them.
  want.status = JobStatus::Pending;
  want.processing_mode = ProcessingMode::DirectUpload;
  want.progress = 0.0;
  EXPECT_EQ(after, want);
  EXPECT_EQ(*a.job(complete.id), complete);
  EXPECT_TRUE(logs.has(log::Level::Info, "Queued processed job " + processed.id + " for upload"));
  EXPECT_TRUE(logs.has(log::Level::Warn, "Cannot upload job " + complete.id + " - not in Processed status (current: Complete)"));
  // The same id a second time finds it pending.
  EXPECT_TRUE(logs.has(log::Level::Warn, "Cannot upload job " + processed.id + " - not in Processed status (current: Pending)"));
  // The number is that of the ids handed in, with the unknown and the repeated one included.
  EXPECT_TRUE(logs.has(log::Level::Info, "Queued 4 jobs for upload"));
  EXPECT_TRUE(a.events().empty());
}

TEST(UploadProcessedJobs, WithSettingsReplacesProjectAndAnalysisFlag) {
  Agent a;
  QueueJob processed = a.store(JobStatus::Processed);
  log::Capture logs;
  EXPECT_EQ(a.call("upload_processed_jobs_with_settings", {{"jobIds", {processed.id}}, {"projectId", ""}, {"processWithAzure", true}}).text,
            "null");
  QueueJob after = *a.job(processed.id);
  EXPECT_EQ(after.project_id, "");
  EXPECT_TRUE(after.process_with_azure);
  EXPECT_EQ(after.processing_mode, ProcessingMode::DirectUpload);
  // Only project, analysis flag, mode and the queue fields are set anew; an upload id already
  // stored stays with the job.
  EXPECT_EQ(after.upload_id, processed.upload_id);
  EXPECT_TRUE(logs.has(log::Level::Info, "Queued processed job " + processed.id + " for upload (project: , azure: true)"));
  EXPECT_TRUE(logs.has(log::Level::Info, "Queued 1 jobs for upload with project  and azure=true"));

  // The missing flag is reported even though the id list is empty, so the arguments are checked
  // before any job is considered.
  EXPECT_EQ(a.call("upload_processed_jobs_with_settings", {{"jobIds", json::array()}, {"projectId", "p"}}).text,
            "invalid args `processWithAzure` for command `upload_processed_jobs_with_settings`: command "
            "upload_processed_jobs_with_settings missing required key processWithAzure");
}

TEST(JobList, NewestFirstAllKeysInOrderAndClearingKeepsUnfinishedJobs) {
  Agent a;
  EXPECT_EQ(a.call("get_all_jobs").text, "[]");
  for (JobStatus s : kAll) a.store(s);
  host::Answer listed = a.call("get_all_jobs");
  ASSERT_TRUE(listed.ok);
  json jobs = json::parse(listed.text);
  ASSERT_EQ(jobs.size(), 8u);
  // Written keys in the record's order (the parsed value sorts them, so look at the text).
  const std::string first = listed.text.substr(1, listed.text.find("},{"));
  std::vector<std::string> keys = {"id", "source_path", "proxy_path", "file_size", "proxy_file_size", "status",
                                   "progress", "error_message", "project_id", "created_at", "updated_at", "upload_id",
                                   "upload_progress", "hardware_encoder", "source_metadata", "media_id",
                                   "processing_mode", "process_with_azure", "job_type", "matched_proxy_id",
                                   "output_directory", "upload_source_after_proxy"};
  // Each search begins where the previous key was found, so a key written too early is not found
  // again and the test fails. The opening quote is part of the pattern, which keeps "file_size"
  // from matching inside "proxy_file_size".
  std::size_t at = 0;
  for (const std::string& k : keys) {
    std::size_t found = first.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // Equal times are allowed, because jobs stored in quick succession may carry the same one.
  for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_GE(jobs[i - 1]["created_at"], jobs[i]["created_at"]);

  EXPECT_EQ(a.call("clear_completed_jobs").text, "null");
  // The second call finds nothing left to clear and must still succeed.
  EXPECT_EQ(a.call("clear_completed_jobs").text, "null");
  json left = json::parse(a.call("get_all_jobs").text);
  // A multiset ignores the order but keeps duplicates, so a job listed twice would show. Complete,
  // failed and cancelled are the three that were cleared.
  std::multiset<std::string> statuses;
  for (const json& j : left) statuses.insert(j["status"]);
  EXPECT_EQ(statuses, (std::multiset<std::string>{"pending", "encoding", "uploading", "paused", "processed"}));
}

TEST(OpenMedia, RefusedAddressesAndHandlerFailures) {
  Agent a;
  // The lock is a temporary that ends with this statement. Held any longer, it would still be
  // taken when the command reads the settings.
  a.state->settings->lock()->api_endpoint = "";
  EXPECT_EQ(a.call("open_media_in_browser", {{"projectId", "p"}, {"mediaId", "m"}}).text, "Failed to open URL: invalid URL");
  // A refused address must never reach the opener; the error text alone would not prove that.
  EXPECT_TRUE(a.opened().empty());

  a.state->settings->lock()->api_endpoint = "https://api.quillfern.example";
  a.set_open_error("no handler for https");
  log::Capture logs;
  host::Answer r = a.call("open_media_in_browser", {{"projectId", "p"}, {"mediaId", "m"}});
  EXPECT_EQ(r.text, "Failed to open URL: no handler for https");
  // The page lives on another host than the API: "api." at the start of the host name becomes
  // "app.".
  EXPECT_TRUE(logs.has(log::Level::Info, "Opening media URL: https://app.quillfern.example/projects/p/media/m",
                       "quillfern_proxy_client_lib::commands::job"));
  // The address is recorded although opening it failed, which shows that the opener was tried
  // exactly once and that the error came from it.
  ASSERT_EQ(a.opened().size(), 1u);
  EXPECT_EQ(a.opened()[0], "https://app.quillfern.example/projects/p/media/m");
}

}  // namespace
}  // namespace quillfern
