import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionStore } from "../stores/connectionStore";
import { JobStore, PROGRESS_GATHER_MS } from "../stores/jobStore";
import { LogStore } from "../stores/logStore";
import { fakeHost } from "../test/fakeHost";
import { queueJob } from "../test/records";
import { helpSectionForView } from "./helpSections";
import { listenToJobEvents } from "./jobEvents";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

describe("core job events", () => {
  let expired: number;
  beforeEach(async () => {
    fakeHost.reset();
    for (const m of ["log", "info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
    LogStore.setEnabled(true);
    LogStore.clearLogs();
    JobStore.setJobs([queueJob({ id: "a", status: "uploading", proxy_file_size: 77, error_message: "old", media_id: "m0" })]);
    expired = 0;
    await listenToJobEvents(() => (expired += 1));
  });
  afterEach(() => vi.useRealTimers());

  it("applies progress and status changes to the job of the payload only", () => {
    vi.useFakeTimers();
    fakeHost.emit("job-progress", { id: "a", progress: 42.5, status: "uploading" });
    fakeHost.emit("job-progress", { id: "zz", progress: 99, status: "encoding" });
    vi.advanceTimersByTime(PROGRESS_GATHER_MS);
    expect(JobStore.jobs.value).toEqual([expect.objectContaining({ id: "a", progress: 42.5, status: "uploading" })]);
  });

  it("keeps the figures of a check of the sent parts until the upload's own progress or a status comes", () => {
    vi.useFakeTimers();
    const check = () => JobStore.jobs.value[0].sent_parts_check;
    fakeHost.emit("job-progress", { id: "a", progress: 0, status: "uploading", checked_bytes: 5, check_total_bytes: 9 });
    vi.advanceTimersByTime(PROGRESS_GATHER_MS);
    expect(check()).toEqual({ checked: 5, total: 9 });
    fakeHost.emit("job-progress", { id: "a", progress: 3, status: "uploading" });
    vi.advanceTimersByTime(PROGRESS_GATHER_MS);
    expect(check()).toBeUndefined();
    fakeHost.emit("job-progress", { id: "a", progress: 0, status: "uploading", checked_bytes: 7, check_total_bytes: 9 });
    fakeHost.emit("job-status", { id: "a", status: "paused", error: null, media_id: null });
    expect(JobStore.jobs.value[0]).toMatchObject({ status: "paused" });
    expect(check()).toBeUndefined();
  });

  it("clears the error on a null and keeps the proxy size unless the payload carries it", () => {
    fakeHost.emit("job-status", { id: "a", status: "complete", error: null, media_id: "m1" });
    expect(JobStore.jobs.value[0]).toMatchObject({ status: "complete", error_message: null, media_id: "m1", proxy_file_size: 77 });
    fakeHost.emit("job-status", { id: "a", status: "failed", error: "boom", media_id: null, proxy_file_size: 123 });
    expect(JobStore.jobs.value[0]).toMatchObject({ status: "failed", error_message: "boom", media_id: null, proxy_file_size: 123 });
  });

  it("puts a created job first, where the list loaded after a reload has it", () => {
    fakeHost.emit("job-created", queueJob({ id: "b", job_type: "hires" }));
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["b", "a"]);
  });

  it("signs out and raises the banner on auth-expired", () => {
    ConnectionStore.setSignedIn(true);
    fakeHost.emit("auth-expired", null);
    expect(expired).toBe(1);
    expect(ConnectionStore.isSignedIn.value).toBe(false);
    expect(LogStore.logs.value.map((e) => [e.level, e.source, e.message])).toEqual([
      ["error", "auth", "Authentication expired - please sign in again"],
    ]);
  });

  it("logs backend lines at their level, an unknown level as info", () => {
    for (const level of ["debug", "info", "warn", "error", "trace"]) {
      fakeHost.emit("backend-log", { level, message: `m-${level}`, source: "queue" });
    }
    expect(LogStore.logs.value.map((e) => [e.level, e.message, e.source])).toEqual([
      ["debug", "m-debug", "queue"],
      ["info", "m-info", "queue"],
      ["warn", "m-warn", "queue"],
      ["error", "m-error", "queue"],
      ["info", "m-trace", "queue"],
    ]);
  });

  it("ends every subscription with the returned function, and those made before a failed one", async () => {
    fakeHost.reset();
    const stop = await listenToJobEvents(() => {});
    stop();
    for (const e of ["job-progress", "job-status", "job-created", "auth-expired", "backend-log"]) expect(fakeHost.listenerCount(e)).toBe(0);
    fakeHost.failListen("auth-expired");
    await expect(listenToJobEvents(() => {})).rejects.toThrow();
    expect(fakeHost.listenerCount("job-progress")).toBe(0);
  });
});

describe("helpSectionForView", () => {
  const cases: [string, string][] = [
    ["add-files", "adding-files"],
    ["proxy", "queue-management"],
    ["uploads", "queue-management"],
    ["media-browser", "downloading-media"],
    ["downloads", "downloading-media"],
    ["logs", "troubleshooting"],
    ["elsewhere", "getting-started"],
  ];
  it.each(cases)("%s -> %s", (view, section) => {
    expect(helpSectionForView(view)).toBe(section);
  });
});
