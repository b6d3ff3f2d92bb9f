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

function count(jobs: QueueJob[], status: string): number {
  return jobs.filter((j) => j.status === status).length;
}

// The footer's summary of the job list.
export function statusCounts(jobs: QueueJob[]): StatusCounts {
  const encoding = jobs.filter((j) => j.job_type === "proxy" && j.status === "encoding").length;
  const uploading = count(jobs, "uploading");
  const pending = count(jobs, "pending");
  const paused = count(jobs, "paused");
  const active = encoding + uploading;
  return {
    encoding,
    uploading,
    active,
    pending,
    paused,
    complete: count(jobs, "complete"),
    failed: count(jobs, "failed"),
    processed: count(jobs, "processed"),
    ready: pending + active + paused,
    proxy: jobs.filter(isProxyQueueJob).length,
    uploads: jobs.filter(isUploadQueueJob).filter((j) => !["complete", "failed", "cancelled"].includes(j.status)).length,
  };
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
