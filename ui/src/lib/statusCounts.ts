import type { QueueJob } from "./records";
import type { QueueId } from "./pageEvents";
import { isProxyQueueJob, isUploadQueueJob } from "../stores/jobStore";

export interface StatusCounts {
  encoding: number;
  uploading: number;
  active: number;
  pending: number;
  paused: number;
  complete: number;
  failed: number;
  processed: number;
  ready: number;
  proxy: number;
  uploads: number;
}

const UPLOAD_DONE = new Set(["complete", "failed", "cancelled"]);

// The footer's summary of the job list, in one pass: the footer is drawn again on every progress
// event of a long queue.
export function statusCounts(jobs: QueueJob[]): StatusCounts {
  let encoding = 0;
  let uploading = 0;
  let pending = 0;
  let paused = 0;
  let complete = 0;
  let failed = 0;
  let processed = 0;
  let proxy = 0;
  let uploads = 0;
  for (const j of jobs) {
    switch (j.status) {
      case "encoding":
        if (j.job_type === "proxy") encoding += 1;
        break;
      case "uploading":
        uploading += 1;
        break;
      case "pending":
        pending += 1;
        break;
      case "paused":
        paused += 1;
        break;
      case "complete":
        complete += 1;
        break;
      case "failed":
        failed += 1;
        break;
      case "processed":
        processed += 1;
        break;
    }
    if (isProxyQueueJob(j)) proxy += 1;
    else if (!UPLOAD_DONE.has(j.status)) uploads += 1;
  }
  const active = encoding + uploading;
  return { encoding, uploading, active, pending, paused, complete, failed, processed, ready: pending + active + paused, proxy, uploads };
}

// The finished statuses: the jobs Clear takes (its title names them: "Clear completed, processed,
// failed, and cancelled jobs"). A pending job is queued work, and a running or paused one is
// under way: Clear leaves them all.
export const FINISHED = new Set(["complete", "processed", "failed", "cancelled"]);

// Whether Clear of the open queue takes the job: a finished job that queue shows, by the store's
// membership rule (a job is in exactly one queue, so the Clear of one queue never takes a job the
// other shows).
export function isClearable(job: QueueJob, queue: QueueId): boolean {
  return FINISHED.has(job.status) && (queue === "proxy" ? isProxyQueueJob(job) : isUploadQueueJob(job));
}

// The jobs that Clear removes from the open queue, in list order; none without an open queue.
export function clearableJobs(jobs: QueueJob[], queue: QueueId | undefined): QueueJob[] {
  if (queue === undefined) return [];
  return jobs.filter((j) => isClearable(j, queue));
}
