import { describe, expect, it } from "vitest";
import type { QueueJob } from "./records";
import { queueJob } from "../test/records";
import { clearableJobs, statusCounts } from "./statusCounts";

// Every status, type, mode and proxy file of a job, against each queue's Clear. The queue a job
// is in is written out here from the queues' membership rules, not taken from the code under test.
const STATUSES = ["pending", "encoding", "uploading", "paused", "complete", "processed", "failed", "cancelled"] as const;
const everyJob: QueueJob[] = [];
for (const job_type of ["proxy", "hires"] as const)
  for (const processing_mode of ["normal", "process_only", "direct_upload"] as const)
    for (const status of STATUSES)
      for (const proxy_path of [null, "/cache/clip_proxy.mp4"])
        everyJob.push(queueJob({ id: `${job_type}/${processing_mode}/${status}/${proxy_path ? "proxy" : "none"}`, job_type, processing_mode, status, proxy_path }));

function tableQueue(j: QueueJob): "proxy" | "uploads" {
  if (j.job_type === "hires") return "uploads";
  if (j.processing_mode === "process_only") return "proxy";
  if (j.processing_mode === "direct_upload") return "uploads";
  if (j.status === "pending" || j.status === "encoding") return "proxy";
  if (j.status === "failed" && j.proxy_path === null) return "proxy";
  return "uploads";
}
const finished = (j: QueueJob) => ["complete", "processed", "failed", "cancelled"].includes(j.status);

describe("clearableJobs", () => {
  it("takes nothing while no queue view is open", () => {
    expect(clearableJobs(everyJob, undefined)).toEqual([]);
  });

  for (const queue of ["proxy", "uploads"] as const) {
    it(`the ${queue} queue's Clear takes exactly the finished jobs that queue shows, in list order`, () => {
      const want = everyJob.filter((j) => tableQueue(j) === queue && finished(j)).map((j) => j.id);
      expect(clearableJobs(everyJob, queue).map((j) => j.id)).toEqual(want);
    });
  }

  it("never takes a pending, encoding, uploading or paused job, nor one of the other queue", () => {
    for (const queue of ["proxy", "uploads"] as const) {
      for (const j of clearableJobs(everyJob, queue)) {
        expect(["pending", "encoding", "uploading", "paused"]).not.toContain(j.status);
        expect(tableQueue(j)).toBe(queue);
      }
    }
  });

  it("the cases seen in use: failed encodes are the proxy queue's, a pending job stays, cancelled normal jobs are the upload queue's", () => {
    const jobs = [
      queueJob({ id: "failed-encode", status: "failed", proxy_path: null }),
      queueJob({ id: "never-started", status: "pending" }),
      queueJob({ id: "cancelled-normal", status: "cancelled" }),
      queueJob({ id: "processed-only", status: "processed", processing_mode: "process_only" }),
    ];
    expect(clearableJobs(jobs, "uploads").map((j) => j.id)).toEqual(["cancelled-normal"]);
    expect(clearableJobs(jobs, "proxy").map((j) => j.id)).toEqual(["failed-encode", "processed-only"]);
    expect(clearableJobs([queueJob({ id: "c", status: "cancelled" })], "proxy")).toEqual([]);
  });
});

describe("statusCounts", () => {
  it("counts three pending normal jobs as ready proxies", () => {
    const c = statusCounts([queueJob({ id: "1" }), queueJob({ id: "2" }), queueJob({ id: "3" })]);
    expect(c).toMatchObject({ ready: 3, pending: 3, active: 0, proxy: 3, uploads: 0 });
  });

  it("counts only proxy jobs as encoding and any job as uploading", () => {
    const c = statusCounts([
      queueJob({ id: "1", status: "encoding" }),
      queueJob({ id: "2", status: "encoding", job_type: "hires", processing_mode: "direct_upload" }),
      queueJob({ id: "3", status: "uploading", job_type: "hires", processing_mode: "direct_upload" }),
      queueJob({ id: "4", status: "paused" }),
    ]);
    expect(c).toMatchObject({ encoding: 1, uploading: 1, active: 2, paused: 1, ready: 3 });
  });
});
