import { signal } from "@preact/signals";
import type { QueueJob } from "../lib/records";

// A normal-mode proxy job stays in the proxy queue until its encoding ends; a failed one only
// while it has no proxy file yet (nothing to upload). Everything else is upload work.
export function isProxyQueueJob(job: QueueJob): boolean {
  if (job.job_type !== "proxy") return false;
  if (job.processing_mode === "process_only") return true;
  if (job.processing_mode !== "normal") return false;
  if (job.status === "pending" || job.status === "encoding") return true;
  return job.status === "failed" && job.proxy_path === null;
}

// Every job belongs to exactly one of the two queues.
export function isUploadQueueJob(job: QueueJob): boolean {
  return !isProxyQueueJob(job);
}

function keepsProcessing(job: QueueJob): boolean {
  return job.status === "encoding" || job.status === "uploading" || job.status === "pending";
}

// The page's in-memory list of processing jobs and its own belief that processing was started.
export const JobStore = {
  jobs: signal<QueueJob[]>([]),
  isProcessing: signal(false),

  setJobs(jobs: QueueJob[]): void {
    JobStore.jobs.value = jobs;
  },
  addJobs(jobs: QueueJob[]): void {
    JobStore.jobs.value = [...JobStore.jobs.value, ...jobs];
  },
  // A new list in which only the changed job is a new object (the job cards skip the others);
  // copying the list natively costs far less than mapping it, on every event of a long queue.
  updateJob(id: string, changes: Partial<QueueJob>): void {
    let jobs = JobStore.jobs.value;
    const at = jobs.findIndex((job) => job.id === id);
    if (at >= 0) {
      jobs = jobs.slice();
      jobs[at] = { ...jobs[at], ...changes };
      JobStore.jobs.value = jobs;
    }
    if (!jobs.some(keepsProcessing)) JobStore.isProcessing.value = false;
  },
  removeJob(id: string): void {
    JobStore.jobs.value = JobStore.jobs.value.filter((job) => job.id !== id);
  },
  setProcessing(value: boolean): void {
    JobStore.isProcessing.value = value;
  },

  getProxyQueueJobs(): QueueJob[] {
    return JobStore.jobs.value.filter(isProxyQueueJob);
  },
  getProxyQueueActiveCount(): number {
    return JobStore.jobs.value.filter((j) => j.job_type === "proxy" && j.status === "encoding").length;
  },
  getUploadJobs(): QueueJob[] {
    return JobStore.jobs.value.filter(isUploadQueueJob);
  },
  getUploadActiveCount(): number {
    return JobStore.jobs.value.filter((j) => j.status === "uploading").length;
  },
};
