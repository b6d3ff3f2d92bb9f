// The processing of one job, from the pick to an end state: the road by type, mode and proxy
// state; the duplicate search; metadata; encoder choice and encoding with one software retry;
// the local copy of the proxy; the pause check; the upload; completion and the follow-up
// full-resolution job. Every outcome ends in the job's row and its "job-status" event.
// Log target "quillfern_proxy_client_lib::queue::manager".
#pragma once

#include <memory>

#include "host/event_sink.h"
#include "pipeline/job_events.h"
#include "pipeline/manager.h"
#include "queue/job.h"
#include "upload/multipart.h"

namespace quillfern {

// Runs the job to its end; never fails (every failure is recorded in the job). A job that a
// command cancelled or removed while it ran is left as the command stored it: before each
// status write the stored row is checked, and the worker stops quietly when it is cancelled or
// gone. The upload's session id and finished parts are stored as they happen.
void process_job(QueueJob job, std::shared_ptr<host::EventSink> app, SharedDatabase db,
                 SharedSettings settings, PauseSignal pause_signal, const UploadTuning& tuning = {});

}  // namespace quillfern
