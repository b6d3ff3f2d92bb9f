import { describe, expect, it } from "vitest";
import type { QueueJob } from "./records";
import { queueJob } from "../test/records";
import { clearableJobs, statusCounts } from "./statusCounts";

// One job per interesting combination; the id names it.
const jobs: QueueJob[] = [
  ...(["pending", "encoding", "uploading", "paused", "processed", "complete", "failed", "cancelled"] as const).map((status) =>
    queueJob({ id: `normal-${status}`, status }),
  ),
  ...(["pending", "encoding", "paused", "processed", "complete", "failed", "cancelled"] as const).map((status) =>
    queueJob({ id: `only-${status}`, status, processing_mode: "process_only" }),
  ),
  ...(["pending", "uploading", "paused", "complete", "failed", "cancelled"] as const).map((status) =>
    queueJob({ id: `direct-${status}`, status, processing_mode: "direct_upload" }),
  ),
  ...(["pending", "uploading", "processed", "failed"] as const).map((status) =>
    queueJob({ id: `hires-${status}`, status, job_type: "hires", processing_mode: "direct_upload" }),
  ),
];

describe("clearableJobs", () => {
  it("takes nothing while no queue view is open", () => {
    expect(clearableJobs(jobs, undefined)).toEqual([]);
  });

  it("in the proxy view: waiting and finished normal jobs, every finished or waiting encode-only job", () => {
    expect(clearableJobs(jobs, "proxy").map((j) => j.id)).toEqual([
      "normal-pending",
      "normal-failed",
      "normal-cancelled",
      "only-pending",
      "only-processed",
      "only-complete",
      "only-failed",
      "only-cancelled",
    ]);
  });

  it("in the upload view: finished normal jobs, waiting and finished direct and full-resolution jobs", () => {
    expect(clearableJobs(jobs, "uploads").map((j) => j.id)).toEqual([
      "normal-processed",
      "normal-complete",
      "normal-failed",
      "normal-cancelled",
      "direct-pending",
      "direct-complete",
      "direct-failed",
      "direct-cancelled",
      "hires-pending",
      "hires-processed",
      "hires-failed",
    ]);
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
