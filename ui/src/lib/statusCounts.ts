import type { QueueJob } from "./records";
import type { QueueId } from "./pageEvents";
import { isProxyQueueJob } from "../stores/jobStore";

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

// Statuses whose jobs are neither running nor paused.
const CLEARABLE = new Set(["pending", "processed", "complete", "failed", "cancelled"]);

// The jobs that Clear removes from the open queue, in list order; none without an open queue.
export function clearableJobs(jobs: QueueJob[], queue: QueueId | undefined): QueueJob[] {
  if (queue === undefined) return [];
  return jobs.filter((j) => {
    if (!CLEARABLE.has(j.status)) return false;
    if (queue === "proxy") {
      if (j.job_type !== "proxy") return false;
      if (j.processing_mode === "process_only") return true;
      return j.processing_mode === "normal" && ["pending", "failed", "cancelled"].includes(j.status);
    }
    if (j.job_type === "hires" || j.processing_mode === "direct_upload") return true;
    return j.processing_mode === "normal" && j.status !== "pending";
  });
}
