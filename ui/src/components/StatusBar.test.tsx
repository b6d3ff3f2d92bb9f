import { effect } from "@preact/signals";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { OPEN_SETTINGS } from "../lib/pageEvents";
import { JobStore, REMOVAL_GATHER_MS } from "../stores/jobStore";
import { fakeHost } from "../test/fakeHost";
import { button, click, hasButton, mount, settle, unmount } from "../test/dom";
import { queueJob } from "../test/records";
import { QueueView } from "../views/QueueView";
import { CLEAR_RESULT_MS, StatusBar } from "./StatusBar";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

function clearingText(): string | null {
  return document.querySelector('[data-testid="clearing"]')?.textContent ?? null;
}

function summary(): string {
  return document.querySelector('[data-testid="status-summary"]')!.textContent ?? "";
}

beforeEach(() => {
  fakeHost.reset();
  JobStore.setJobs([]);
  JobStore.setProcessing(false);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(unmount);

describe("StatusBar", () => {
  it("with no jobs: no files, no Clear, Start disabled", () => {
    mount(<StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />);
    expect(summary()).toBe("No files in queue");
    expect(hasButton("Clear")).toBe(false);
    expect(button("Start Processing").disabled).toBe(true);
  });

  const texts = [
    { name: "three pending", jobs: [queueJob({ id: "1" }), queueJob({ id: "2" }), queueJob({ id: "3" })], processing: false, text: "Ready: 3 files (3 proxy, 0 uploads)" },
    { name: "one pending", jobs: [queueJob({ id: "1" })], processing: false, text: "Ready: 1 file (1 proxy, 0 uploads)" },
    { name: "only paused", jobs: [queueJob({ id: "1", status: "paused" }), queueJob({ id: "2", status: "paused" })], processing: false, text: "Ready: 2 files (0 proxy, 2 uploads)2 paused" },
    {
      name: "processing",
      jobs: [queueJob({ id: "1", status: "encoding" }), queueJob({ id: "2", status: "uploading" }), queueJob({ id: "3", status: "complete" })],
      processing: true,
      text: "Processing: 2 (1 encoding, 1 uploading)1 completed",
    },
    {
      name: "finished ones",
      jobs: [
        queueJob({ id: "1", status: "processed", processing_mode: "process_only" }),
        queueJob({ id: "2", status: "complete" }),
        queueJob({ id: "3", status: "failed" }),
      ],
      processing: false,
      text: "No files in queue1 ready for upload1 completed1 failed",
    },
  ];
  it.each(texts)("summary: $name", ({ jobs, processing, text }) => {
    JobStore.setJobs(jobs);
    JobStore.setProcessing(processing);
    mount(<StatusBar onOpenHelp={() => {}} />);
    expect(summary()).toBe(text);
  });

  it("starts with only paused jobs and pauses again", async () => {
    JobStore.setJobs([queueJob({ id: "1", status: "paused" })]);
    // The core sets the paused job back to pending, and says so, before it answers.
    fakeHost.on("start_processing", () => JobStore.updateJob("1", { status: "pending" }));
    mount(<StatusBar onOpenHelp={() => {}} />);
    await click(button("Start Processing"));
    expect(fakeHost.calls.map((c) => c.cmd)).toEqual(["start_processing"]);
    await click(button("Pause"));
    expect(fakeHost.calls.map((c) => c.cmd)).toEqual(["start_processing", "pause_processing"]);
    expect(JobStore.isProcessing.value).toBe(false);
  });

  it("keeps its state when the command fails", async () => {
    JobStore.setJobs([queueJob({ id: "1" })]);
    fakeHost.fail("start_processing", "queue gone");
    mount(<StatusBar onOpenHelp={() => {}} />);
    await click(button("Start Processing"));
    expect(JobStore.isProcessing.value).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to toggle processing:", "queue gone");
  });

  it("returns to Start Processing once nothing is active or pending", async () => {
    JobStore.setJobs([queueJob({ id: "1", status: "encoding" })]);
    JobStore.setProcessing(true);
    mount(<StatusBar onOpenHelp={() => {}} />);
    expect(hasButton("Pause")).toBe(true);
    // A status set by a screen (not through updateJob's own rule): the bar notices by itself.
    JobStore.setJobs([queueJob({ id: "1", status: "paused" })]);
    await settle();
    expect(JobStore.isProcessing.value).toBe(false);
    expect(hasButton("Start Processing")).toBe(true);
  });

  it("clears the open queue's finished jobs one by one and stops at the first refusal", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "failed" }),
      queueJob({ id: "run", status: "encoding" }),
      queueJob({ id: "b", status: "cancelled", processing_mode: "process_only" }),
      queueJob({ id: "c", status: "pending" }),
      queueJob({ id: "d", status: "processed", processing_mode: "process_only" }),
    ]);
    fakeHost.on("remove_job", (args: Record<string, unknown>) => (args.jobId === "b" ? Promise.reject("Failed to remove job: database is locked") : null));
    mount(<StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />);
    await click(button("Clear"));
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["a", "b"]);
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["run", "b", "c", "d"]);
    expect(console.error).toHaveBeenCalledWith("Failed to clear completed jobs:", "Failed to remove job: database is locked");
    // It says what it did, and offers the rest again.
    expect(clearingText()).toBe("Cleared 1 of 3");
    expect(hasButton("Clear")).toBe(true);
  });

  // A long Clear fixes its jobs at the click, but the user may act on one of them before its turn:
  // a job retried, resumed or started by then is no longer finished work, and stays. Each case
  // holds the Clear at its first job while the change comes, by the path it takes in the page.
  // When it ends it says what it did: a job left out leaves the count, one already gone counts as
  // cleared.
  it.each([
    ["retried from its card", (id: string) => JobStore.updateJob(id, { status: "pending", progress: 0, error_message: null }), ["f"], "Cleared 2 of 2"],
    // Retried elsewhere and started: the core's progress says so before the list is drawn again.
    ["started by the core", (id: string) => JobStore.reportProgress(id, { status: "uploading", progress: 1 }), ["f"], "Cleared 2 of 2"],
    ["removed from its card", (id: string) => JobStore.removeJob(id), [], "Cleared 3 of 3"],
  ])("leaves a job %s while the Clear waits at an earlier one, and goes on past it", async (_name, change, left, said) => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "complete" }),
      queueJob({ id: "f", status: "failed", proxy_path: "/cache/f_proxy.mp4" }),
      queueJob({ id: "z", status: "cancelled" }),
    ]);
    let release: () => void = () => {};
    fakeHost.on("remove_job", (args: Record<string, unknown>) => (args.jobId === "a" ? new Promise<null>((r) => (release = () => r(null))) : null));
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    await click(button("Clear"));
    expect(document.querySelector('[data-testid="clearing"]')?.textContent).toBe("Clearing 0 of 3…");
    change("f");
    release();
    await settle();
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["a", "z"]);
    JobStore.applyReportedProgress();
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(left);
    expect(console.error).not.toHaveBeenCalled();
    expect(clearingText()).toBe(said);
  });

  // The core answers the removal of a job it no longer holds "Job not found: <id>": whoever removed
  // it first (another page of the same core here, the selection bar's Clear below), what the Clear
  // was for is done.
  it("counts a job another page of the core removed as cleared, and goes on past it", async () => {
    JobStore.setJobs([queueJob({ id: "a", status: "complete" }), queueJob({ id: "x", status: "complete" }), queueJob({ id: "z", status: "cancelled" })]);
    const core = new Set(["a", "z"]);
    fakeHost.on("remove_job", (args: Record<string, unknown>) => (core.delete(String(args.jobId)) ? null : Promise.reject(`Job not found: ${String(args.jobId)}`)));
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    await click(button("Clear"));
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["a", "x", "z"]);
    expect([...core]).toEqual([]);
    expect(JobStore.jobs.value).toEqual([]);
    expect(console.error).not.toHaveBeenCalled();
    expect(clearingText()).toBe("Cleared 3 of 3");
  });

  it("runs beside the selection bar's Clear: each goes past what the other removed, and nothing finished is left", async () => {
    const onlyProxy = { processing_mode: "process_only" as const };
    JobStore.setJobs([
      queueJob({ id: "p0", status: "processed", ...onlyProxy }),
      queueJob({ id: "p1", status: "processed", ...onlyProxy }),
      queueJob({ id: "f", status: "failed" }),
      queueJob({ id: "c", status: "cancelled", ...onlyProxy }),
    ]);
    const core = new Set(JobStore.jobs.value.map((j) => j.id));
    // The core removes each job as it is asked; the answer to the first removal (the selection
    // bar's, of p0) comes only after the status bar's Clear has started.
    let answerFirst: () => void = () => {};
    fakeHost.on("remove_job", (args: Record<string, unknown>) => {
      const id = String(args.jobId);
      if (!core.delete(id)) return Promise.reject(`Job not found: ${id}`);
      return fakeHost.callsOf("remove_job").length === 1 ? new Promise<null>((r) => (answerFirst = () => r(null))) : null;
    });
    fakeHost.on("get_projects", { projects: [], from_cache: false });
    mount(
      <>
        <QueueView selectedQueue="proxy" />
        <StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />
      </>,
    );
    await settle();
    await click(document.querySelector<HTMLInputElement>('input[type="checkbox"]')!);
    await click(button("Remove selected jobs"));
    await click(button("Clear completed, processed, failed, and cancelled jobs"));
    answerFirst();
    await settle();
    expect([...core]).toEqual([]);
    expect(JobStore.jobs.value).toEqual([]);
    expect(console.error).not.toHaveBeenCalled();
    expect(clearingText()).toBe("Cleared 4 of 4");
  });

  // A card's command on its way may reach the core before or after the Clear's removal; the job
  // stays either way, and a refused command leaves it as it was, to a later Clear.
  it("leaves a job whose card command is still on its way at its turn", async () => {
    JobStore.setJobs([queueJob({ id: "a", status: "complete" }), queueJob({ id: "f", status: "failed", proxy_path: "/cache/f_proxy.mp4" })]);
    let answerRetry: () => void = () => {};
    fakeHost.on("retry_job", () => new Promise<null>((r) => (answerRetry = () => r(null))));
    const { actOnJobs } = await import("../stores/jobStore");
    const retry = actOnJobs(["f"], () => fakeHost.module.invoke("retry_job", { jobId: "f" }));
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    await click(button("Clear"));
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["a"]);
    answerRetry();
    await retry;
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["f"]);
  });

  // A clear of a long queue changes the list once per REMOVAL_GATHER_MS, not once per job: every
  // change draws every screen that shows the list again.
  it("clears a long queue with few changes of the list, each after the commands of its jobs", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const jobs = Array.from({ length: 1000 }, (_, i) => queueJob({ id: `j${i}`, status: i % 2 ? "failed" : "processed", processing_mode: "process_only" }));
      JobStore.setJobs([queueJob({ id: "run", status: "encoding" }), ...jobs]);
      const lengths: number[] = [];
      const stop = effect(() => void lengths.push(JobStore.jobs.value.length));
      // Each answer takes 10 ms of the clock: the list drops the answered jobs every 100 ms.
      fakeHost.on("remove_job", (args: Record<string, unknown>) => {
        vi.advanceTimersByTime(10);
        expect(JobStore.jobs.value.some((j) => j.id === args.jobId)).toBe(true);
        return null;
      });
      mount(<StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />);
      await click(button("Clear"));
      stop();
      expect(fakeHost.callsOf("remove_job")).toHaveLength(1000);
      expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["run"]);
      expect(lengths.length).toBeGreaterThan(5);
      expect(lengths.length).toBeLessThanOrEqual(1000 / (REMOVAL_GATHER_MS / 10) + 2);
    } finally {
      vi.useRealTimers();
    }
  });

  // Each queue's Clear takes the finished jobs that queue shows, and only those: a pending job is
  // queued work, and a finished job of the other queue is not the open queue's to clear.
  it("clears only the finished jobs the open queue shows; no Clear when it shows none", async () => {
    const jobs = [
      queueJob({ id: "failed-encode", status: "failed" }),
      queueJob({ id: "waiting", status: "pending" }),
      queueJob({ id: "cancelled-upload", status: "cancelled" }),
      queueJob({ id: "paused-upload", status: "paused" }),
      queueJob({ id: "done", status: "complete" }),
    ];
    JobStore.setJobs(jobs);
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    expect(button("Clear").title).toBe("Clear completed, processed, failed, and cancelled jobs");
    await click(button("Clear"));
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["cancelled-upload", "done"]);
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["failed-encode", "waiting", "paused-upload"]);
    expect(hasButton("Clear")).toBe(false);
    unmount();

    JobStore.setJobs([queueJob({ id: "waiting", status: "pending" }), queueJob({ id: "cancelled-upload", status: "cancelled" })]);
    mount(<StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />);
    expect(hasButton("Clear")).toBe(false);
  });

  // Until the start-up list is here, an empty list is not known to be empty.
  it("says the jobs are loading, not that there are none, until the start-up list is here", async () => {
    JobStore.beginLoad();
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    expect(summary()).toBe("Loading jobs…");
    JobStore.setJobs([]);
    await settle();
    expect(summary()).toBe("No files in queue");
  });

  it("shows how far a Clear has come in place of its button, and the button again when it ends", async () => {
    JobStore.setJobs([queueJob({ id: "a", status: "complete" }), queueJob({ id: "b", status: "complete" }), queueJob({ id: "c", status: "complete" })]);
    let release: () => void = () => {};
    fakeHost.on("remove_job", (args: Record<string, unknown>) => (args.jobId === "b" ? new Promise<null>((r) => (release = () => r(null))) : null));
    mount(<StatusBar selectedQueue="uploads" onOpenHelp={() => {}} />);
    await click(button("Clear"));
    expect(document.querySelector('[data-testid="clearing"]')?.textContent).toMatch(/^Clearing \d of 3…$/);
    expect(hasButton("Clear")).toBe(false);
    release();
    await settle();
    expect(JobStore.jobs.value).toEqual([]);
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["a", "b", "c"]);
    // What it did stays a moment, then goes.
    expect(clearingText()).toBe("Cleared 3 of 3");
    await vi.waitFor(() => expect(clearingText()).toBeNull(), { timeout: CLEAR_RESULT_MS + 2000, interval: 100 });
  });

  it("has no Clear outside the queue views, opens help and settings", async () => {
    JobStore.setJobs([queueJob({ id: "a", status: "failed" })]);
    let help = 0;
    let settings = 0;
    const onSettings = () => (settings += 1);
    window.addEventListener(OPEN_SETTINGS, onSettings);
    mount(<StatusBar onOpenHelp={() => (help += 1)} />);
    expect(hasButton("Clear")).toBe(false);
    await click(button("Help"));
    await click(button("Settings"));
    window.removeEventListener(OPEN_SETTINGS, onSettings);
    expect([help, settings]).toEqual([1, 1]);
  });
});
