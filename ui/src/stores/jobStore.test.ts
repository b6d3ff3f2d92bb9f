import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { JobStatus, JobType, ProcessingMode } from "../lib/records";
import { queueJob } from "../test/records";
import { JobStore, PROGRESS_GATHER_MS } from "./jobStore";

const ALL_STATUSES: JobStatus[] = [
  "pending",
  "encoding",
  "uploading",
  "paused",
  "complete",
  "failed",
  "cancelled",
  "processed",
];

describe("JobStore queue membership", () => {
  beforeEach(() => {
    JobStore.setJobs([]);
    JobStore.setProcessing(false);
  });

  interface Case {
    job_type: JobType;
    mode: ProcessingMode;
    statuses: JobStatus[];
    proxy_path: string | null;
    queue: "proxy" | "upload";
  }
  const cases: Case[] = [
    { job_type: "proxy", mode: "process_only", statuses: ALL_STATUSES, proxy_path: null, queue: "proxy" },
    { job_type: "proxy", mode: "process_only", statuses: ALL_STATUSES, proxy_path: "/c/p.mp4", queue: "proxy" },
    { job_type: "proxy", mode: "normal", statuses: ["pending", "encoding"], proxy_path: null, queue: "proxy" },
    { job_type: "proxy", mode: "normal", statuses: ["pending", "encoding"], proxy_path: "/c/p.mp4", queue: "proxy" },
    { job_type: "proxy", mode: "normal", statuses: ["failed"], proxy_path: null, queue: "proxy" },
    { job_type: "proxy", mode: "normal", statuses: ["failed"], proxy_path: "/c/p.mp4", queue: "upload" },
    {
      job_type: "proxy",
      mode: "normal",
      statuses: ["uploading", "paused", "complete", "cancelled", "processed"],
      proxy_path: null,
      queue: "upload",
    },
    { job_type: "proxy", mode: "direct_upload", statuses: ALL_STATUSES, proxy_path: null, queue: "upload" },
    { job_type: "hires", mode: "normal", statuses: ALL_STATUSES, proxy_path: null, queue: "upload" },
    { job_type: "hires", mode: "process_only", statuses: ALL_STATUSES, proxy_path: null, queue: "upload" },
    { job_type: "hires", mode: "direct_upload", statuses: ALL_STATUSES, proxy_path: "/c/p.mp4", queue: "upload" },
  ];

  for (const c of cases) {
    for (const status of c.statuses) {
      it(`${c.job_type} ${c.mode} ${status} proxy_path=${c.proxy_path} -> ${c.queue}`, () => {
        const job = queueJob({ job_type: c.job_type, processing_mode: c.mode, status, proxy_path: c.proxy_path });
        JobStore.setJobs([job]);
        expect(JobStore.getProxyQueueJobs().length).toBe(c.queue === "proxy" ? 1 : 0);
        expect(JobStore.getUploadJobs().length).toBe(c.queue === "upload" ? 1 : 0);
      });
    }
  }

  it("moves a failed normal job to the upload queue once it has a proxy file", () => {
    JobStore.setJobs([queueJob({ id: "a", status: "failed" })]);
    expect(JobStore.getProxyQueueJobs().map((j) => j.id)).toEqual(["a"]);
    JobStore.updateJob("a", { proxy_path: "/cache/a_proxy.mp4" });
    expect(JobStore.getProxyQueueJobs()).toEqual([]);
    expect(JobStore.getUploadJobs().map((j) => j.id)).toEqual(["a"]);
  });

  it("keeps list order in the selectors and counts active jobs by their own rules", () => {
    JobStore.setJobs([
      queueJob({ id: "1", status: "encoding" }),
      queueJob({ id: "2", status: "uploading" }),
      queueJob({ id: "3", status: "uploading", job_type: "hires" }),
      queueJob({ id: "4", status: "encoding", job_type: "hires" }),
      queueJob({ id: "5", status: "pending" }),
      queueJob({ id: "6", status: "encoding", processing_mode: "process_only" }),
    ]);
    expect(JobStore.getProxyQueueJobs().map((j) => j.id)).toEqual(["1", "5", "6"]);
    expect(JobStore.getUploadJobs().map((j) => j.id)).toEqual(["2", "3", "4"]);
    expect(JobStore.getProxyQueueActiveCount()).toBe(2);
    expect(JobStore.getUploadActiveCount()).toBe(2);
  });
});

describe("JobStore actions", () => {
  beforeEach(() => {
    JobStore.setJobs([]);
    JobStore.setProcessing(false);
  });

  it("puts added jobs first, newest first as the core lists them, and keeps duplicates", () => {
    JobStore.setJobs([queueJob({ id: "a" })]);
    JobStore.addJobs([queueJob({ id: "b" }), queueJob({ id: "c" })]);
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["c", "b", "a"]);
    JobStore.addJobs([queueJob({ id: "a" })]);
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["a", "c", "b", "a"]);
  });

  it("merges changes into the one job and removes by id", () => {
    JobStore.setJobs([queueJob({ id: "a" }), queueJob({ id: "b" })]);
    JobStore.updateJob("b", { status: "encoding", progress: 42 });
    expect(JobStore.jobs.value[1]).toMatchObject({ id: "b", status: "encoding", progress: 42, file_size: 1000 });
    expect(JobStore.jobs.value[0].status).toBe("pending");
    JobStore.removeJob("a");
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["b"]);
  });

  const processingCases: { statuses: JobStatus[]; updateId: string; stays: boolean }[] = [
    { statuses: ["pending"], updateId: "x", stays: true },
    { statuses: ["encoding", "complete"], updateId: "x", stays: true },
    { statuses: ["uploading"], updateId: "x", stays: true },
    { statuses: ["paused"], updateId: "x", stays: false },
    { statuses: ["complete", "failed", "processed", "cancelled"], updateId: "x", stays: false },
    { statuses: [], updateId: "x", stays: false },
    { statuses: ["encoding"], updateId: "j0", stays: false },
  ];
  it.each(processingCases)("updateJob with $statuses (update $updateId) keeps processing: $stays", (c) => {
    JobStore.setJobs(c.statuses.map((status, i) => queueJob({ id: `j${i}`, status })));
    JobStore.setProcessing(true);
    const before = JobStore.jobs.value;
    JobStore.updateJob(c.updateId, { status: "complete" });
    expect(JobStore.isProcessing.value).toBe(c.stays);
    if (c.updateId === "x") expect(JobStore.jobs.value).toEqual(before);
  });
});

describe("JobStore reported progress", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    JobStore.setJobs([queueJob({ id: "a", status: "encoding" }), queueJob({ id: "b", status: "encoding" })]);
    JobStore.setProcessing(true);
  });
  afterEach(() => {
    JobStore.setJobs([]);
    vi.useRealTimers();
  });

  // Each case reports progress and makes other changes in some order; the list ends as if every
  // change had been applied at once, in that order.
  const orderCases: { name: string; steps: () => void; jobs: [string, string, number][]; processing: boolean }[] = [
    {
      name: "two figures for one job: the later one",
      steps: () => {
        JobStore.reportProgress("a", { progress: 10, status: "encoding" });
        JobStore.reportProgress("a", { progress: 20, status: "encoding" });
      },
      jobs: [["a", "encoding", 20], ["b", "encoding", 0]],
      processing: true,
    },
    {
      name: "a status set after a reported figure is not undone by it",
      steps: () => {
        JobStore.reportProgress("a", { progress: 99, status: "encoding" });
        JobStore.updateJob("a", { status: "processed" });
      },
      jobs: [["a", "processed", 99], ["b", "encoding", 0]],
      processing: true,
    },
    {
      name: "a job removed after a reported figure stays removed",
      steps: () => {
        JobStore.reportProgress("a", { progress: 30, status: "encoding" });
        JobStore.removeJob("a");
      },
      jobs: [["b", "encoding", 0]],
      processing: true,
    },
    {
      name: "a list loaded after a reported figure is kept as loaded",
      steps: () => {
        JobStore.reportProgress("a", { progress: 30, status: "encoding" });
        JobStore.setJobs([queueJob({ id: "a", status: "encoding", progress: 5 })]);
      },
      jobs: [["a", "encoding", 5]],
      processing: true,
    },
    {
      name: "figures of unknown jobs change nothing",
      steps: () => JobStore.reportProgress("zz", { progress: 30, status: "encoding" }),
      jobs: [["a", "encoding", 0], ["b", "encoding", 0]],
      processing: true,
    },
    {
      name: "a moment without running jobs ends processing, as it does one change at a time",
      steps: () => {
        JobStore.reportProgress("a", { progress: 40, status: "paused" });
        JobStore.reportProgress("b", { progress: 40, status: "paused" });
        JobStore.reportProgress("a", { progress: 41, status: "encoding" });
      },
      jobs: [["a", "encoding", 41], ["b", "paused", 40]],
      processing: false,
    },
  ];
  it.each(orderCases)("$name", (c) => {
    c.steps();
    vi.advanceTimersByTime(PROGRESS_GATHER_MS);
    expect(JobStore.jobs.value.map((j) => [j.id, j.status, j.progress])).toEqual(c.jobs);
    expect(JobStore.isProcessing.value).toBe(c.processing);
  });

  it("a burst of figures replaces the list once, and only the reported jobs are new objects", () => {
    const jobs = Array.from({ length: 500 }, (_, i) => queueJob({ id: `j${i}`, status: "encoding" }));
    JobStore.setJobs(jobs);
    let lists = 0;
    const stop = effect(() => {
      void JobStore.jobs.value;
      lists += 1;
    });
    for (let i = 0; i < 100; i += 1) JobStore.reportProgress(`j${i * 5}`, { progress: i, status: "encoding" });
    vi.advanceTimersByTime(PROGRESS_GATHER_MS);
    stop();
    expect(lists).toBe(2);
    const after = JobStore.jobs.value;
    expect(after.filter((j, i) => j !== jobs[i]).map((j) => j.id)).toEqual(Array.from({ length: 100 }, (_, i) => `j${i * 5}`));
    expect(after[495]).toMatchObject({ id: "j495", progress: 99 });
  });
});
