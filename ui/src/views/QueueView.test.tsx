import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listenToJobEvents } from "../lib/jobEvents";
import { JobStore, PROGRESS_GATHER_MS } from "../stores/jobStore";
import { fakeHost } from "../test/fakeHost";
import { button, buttons, click, mount, settle, unmount } from "../test/dom";
import { queueJob } from "../test/records";
import { QueueView } from "./QueueView";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const onlyProxy = { processing_mode: "process_only" as const };

function text(): string {
  return document.body.textContent ?? "";
}

function chips(): string[] {
  return [...document.querySelectorAll('[data-testid="filter-chips"] button')].map((b) => b.textContent ?? "");
}

function titles(jobId: string): string[] {
  return buttons(document.querySelector(`[data-job-id="${jobId}"]`)!).map((b) => b.title);
}

beforeEach(() => {
  fakeHost.reset();
  fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: null, can_edit: true }], from_cache: false });
  fakeHost.on("is_signed_in", true);
  JobStore.setJobs([]);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(unmount);

describe("QueueView", () => {
  it("says when there are no jobs at all, and when the shown queue has none", async () => {
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    expect(text()).toBe("No jobs in queue. Add video files to get started.");
    unmount();
    JobStore.setJobs([queueJob({ id: "u", status: "complete" }), queueJob({ id: "v", status: "complete" })]);
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    expect(text()).toContain("No jobs in this queue.");
    expect(chips()).toEqual([]);
  });

  it("shows chips for present statuses only and returns to All when the chosen one empties", async () => {
    JobStore.setJobs([queueJob({ id: "f", status: "failed" }), queueJob({ id: "p", status: "pending" })]);
    fakeHost.on("retry_job", null);
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    expect(chips()).toEqual(["All (2)", "Pending (1)", "Failed (1)"]);
    await click(button("Failed (1)"));
    expect(document.querySelectorAll("[data-job-id]")).toHaveLength(1);
    await click(button("Retry"));
    expect(fakeHost.callsOf("retry_job")[0].args).toEqual({ jobId: "f" });
    expect(chips()).toEqual(["All (2)", "Pending (2)"]);
    expect(document.querySelectorAll("[data-job-id]")).toHaveLength(2);
  });

  it("offers the actions each status allows", async () => {
    JobStore.setJobs([
      queueJob({ id: "c1", status: "complete", media_id: "m1" }),
      queueJob({ id: "c2", status: "complete", media_id: null }),
      queueJob({ id: "pa", status: "paused" }),
      queueJob({ id: "up", status: "uploading" }),
      queueJob({ id: "pe", status: "pending", job_type: "hires", processing_mode: "direct_upload" }),
    ]);
    mount(<QueueView selectedQueue="uploads" />);
    await settle();
    expect(titles("c1")).toEqual(["Open in browser", "Remove from queue"]);
    expect(titles("c2")).toEqual(["Remove from queue"]);
    expect(titles("pa")).toEqual(["Resume upload", "Remove from queue"]);
    expect(titles("up")).toEqual(["Pause upload"]);
    expect(titles("pe")).toEqual(["Cancel", "Remove from queue"]);
  });

  it("leaves a card unchanged when its command fails", async () => {
    JobStore.setJobs([queueJob({ id: "pe", status: "pending" })]);
    fakeHost.fail("cancel_job", "Cannot cancel job in status Encoding");
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    await click(button("Cancel"));
    expect(JobStore.jobs.value[0].status).toBe("pending");
    expect(console.error).toHaveBeenCalledWith("Failed to cancel job:", "Cannot cancel job in status Encoding");
  });

  it("sends selected processed jobs to upload, also those the filter hides", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "processed", source_path: "/v/a.mov", ...onlyProxy }),
      queueJob({ id: "b", status: "processed", source_path: "/v/b.mov", ...onlyProxy }),
      queueJob({ id: "x", status: "failed", ...onlyProxy }),
    ]);
    fakeHost.on("upload_processed_jobs_with_settings", null);
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    await click(document.querySelector('input[aria-label="Select a.mov"]')!);
    expect(text()).toContain("1 of 2 processed jobs selected");
    await click(button("Failed (1)"));
    await click(button("Add to upload queue"));
    expect(text()).toContain("Upload 1 Processed File");
    const select = document.querySelector<HTMLSelectElement>('select[aria-label="Project"]')!;
    await act(async () => {
      select.value = "p1";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await click(button("Upload to Project"));
    expect(fakeHost.callsOf("upload_processed_jobs_with_settings")[0].args).toEqual({ jobIds: ["a"], projectId: "p1", processWithAzure: false });
    expect(JobStore.jobs.value.find((j) => j.id === "a")).toMatchObject({
      status: "pending",
      processing_mode: "direct_upload",
      project_id: "p1",
      process_with_azure: false,
    });
    expect(JobStore.getProxyQueueJobs().map((j) => j.id)).toEqual(["b", "x"]);
    expect(text()).not.toContain("Upload 1 Processed File");
  });

  it("keeps earlier picks when a second card is ticked", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "processed", source_path: "/v/a.mov", ...onlyProxy }),
      queueJob({ id: "b", status: "processed", source_path: "/v/b.mov", ...onlyProxy }),
    ]);
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    await click(document.querySelector('input[aria-label="Select a.mov"]')!);
    await click(document.querySelector('input[aria-label="Select b.mov"]')!);
    expect(text()).toContain("2 of 2 processed jobs selected");
  });

  it("select all toggles between every processed job and none; Clear stops at the first refusal", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "processed", ...onlyProxy }),
      queueJob({ id: "b", status: "processed", ...onlyProxy }),
    ]);
    fakeHost.on("remove_job", (args: Record<string, unknown>) => (args.jobId === "b" ? Promise.reject("locked") : null));
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    const all = () => [...document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')][0];
    await click(all());
    expect(text()).toContain("2 of 2 processed jobs selected");
    await click(all());
    expect(text()).toContain("0 of 2 processed jobs selected");
    await click(all());
    await click(button("Remove selected jobs"));
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["b"]);
    expect(console.error).toHaveBeenCalledWith("Failed to remove selected jobs:", "locked");
  });

  // The selection holds only processed jobs the queue shows: one that leaves it is no longer
  // counted, sent to upload or removed by the bar's Clear.
  it.each([
    ["removed with its card's Remove from queue", () => click(buttons(document.querySelector('[data-job-id="a"]')!).find((b) => b.title === "Remove from queue")!)],
    ["removed elsewhere", async () => act(() => JobStore.removeJob("a"))],
    ["sent to upload elsewhere", async () => act(() => JobStore.updateJob("a", { status: "pending", processing_mode: "direct_upload" }))],
  ])("a selected job %s leaves the selection", async (_name, leave) => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "processed", ...onlyProxy }),
      queueJob({ id: "b", status: "processed", ...onlyProxy }),
    ]);
    fakeHost.on("remove_job", (args: Record<string, unknown>) =>
      JobStore.jobs.value.some((j) => j.id === args.jobId) ? null : Promise.reject(`Job not found: ${String(args.jobId)}`),
    );
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    await click([...document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')][0]);
    expect(text()).toContain("2 of 2 processed jobs selected");
    await leave();
    await settle();
    expect(text()).toContain("1 of 1 processed jobs selected");
    fakeHost.calls = [];
    await click(button("Remove selected jobs"));
    expect(fakeHost.callsOf("remove_job").map((c) => c.args.jobId)).toEqual(["b"]);
    expect(console.error).not.toHaveBeenCalled();
    expect(JobStore.jobs.value.filter((j) => j.status === "processed")).toEqual([]);
  });

  it("names a project the list lacks Unknown Project, and shows sizes as the card rules say", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", status: "uploading", project_id: "p9", proxy_file_size: 0, file_size: 2048, progress: 42.46 }),
      queueJob({ id: "b", status: "complete", project_id: "p1", proxy_file_size: 1536, file_size: 1048576 }),
    ]);
    mount(<QueueView selectedQueue="uploads" />);
    await settle();
    const card = (id: string) => document.querySelector(`[data-job-id="${id}"]`)!;
    expect(card("a").textContent).toContain("Unknown Project");
    expect(card("a").textContent).toContain("0 B");
    expect(card("a").textContent).toContain("42.5%");
    expect(card("a").querySelector('[title^="Original"]')).toBeNull();
    expect(card("b").textContent).toContain("Launch Film");
    expect(card("b").querySelector('[title="Original: 1 MB"]')?.textContent).toBe("1.5 KB");
  });

  it("says how far a resume's check of the sent parts is beside what was sent before", async () => {
    const check = { checked: 2.1 * 1024 ** 3, total: 45 * 1024 ** 3 };
    JobStore.setJobs([
      queueJob({ id: "a", status: "uploading", progress: 75.86, sent_parts_check: check }),
      queueJob({ id: "b", status: "paused", progress: 75.86, sent_parts_check: check }),
    ]);
    mount(<QueueView selectedQueue="uploads" />);
    await settle();
    const card = (id: string) => document.querySelector(`[data-job-id="${id}"]`)!.textContent;
    expect(card("a")).toContain("75.9% · Checking sent parts: 2.1 of 45 GB");
    expect(card("b")).toContain("75.9%");
    expect(card("b")).not.toContain("Checking");
  });

  it("shows what was sent while a resume's check runs and after a pause in it", async () => {
    const mib = 1024 ** 2;
    JobStore.setJobs([queueJob({ id: "a", status: "paused", progress: 75.86 })]);
    await listenToJobEvents(() => {});
    mount(<QueueView selectedQueue="uploads" />);
    await settle();
    const card = () => document.querySelector('[data-job-id="a"]')!.textContent;
    const checked = (bytes: number) =>
      fakeHost.emit("job-progress", { id: "a", progress: 75.86, status: "uploading", checked_bytes: bytes, check_total_bytes: 440 * mib });
    // As the core sends them: the resume's status, then the check from its first byte on.
    JobStore.updateJob("a", { status: "pending", progress: 0 });
    fakeHost.emit("job-status", { id: "a", status: "uploading", error: null, media_id: null });
    checked(0);
    checked(16 * mib);
    await act(() => new Promise((resolve) => setTimeout(resolve, PROGRESS_GATHER_MS + 10)));
    await settle();
    expect(card()).toContain("75.9% · Checking sent parts: 16.0 of 440 MB");
    fakeHost.emit("job-status", { id: "a", status: "paused", error: null, media_id: null });
    await settle();
    expect(card()).toContain("75.9%");
    expect(card()).not.toContain("0.0%");
    expect(card()).not.toContain("Checking");
  });
});

describe("JobList by keyboard", () => {
  it("names each card button with its file, and leaves all but the current card's out of the Tab order", async () => {
    JobStore.setJobs([
      queueJob({ id: "a", source_path: "/v/harbour.mov", status: "failed", ...onlyProxy }),
      queueJob({ id: "b", source_path: "/v/pier.mov", status: "pending", ...onlyProxy }),
      queueJob({ id: "c", source_path: "/v/street.mov", status: "processed", ...onlyProxy }),
    ]);
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    const list = document.querySelector('[role="list"]')!;
    expect(list.getAttribute("aria-label")).toBe("Proxy Queue");
    const named = (id: string) => buttons(document.querySelector(`[data-job-id="${id}"]`)!).map((b) => [b.getAttribute("aria-label"), b.tabIndex]);
    expect(named("a")).toEqual([
      ["Retry: harbour.mov", 0],
      ["Remove from queue: harbour.mov", 0],
    ]);
    expect(named("b")).toEqual([
      ["Cancel: pier.mov", -1],
      ["Remove from queue: pier.mov", -1],
    ]);
    expect(document.querySelector<HTMLInputElement>('input[aria-label="Select street.mov"]')!.tabIndex).toBe(-1);
  });
});

describe("JobList over a long queue", () => {
  const drawn = () => [...document.querySelectorAll("[data-job-id]")].map((c) => c.getAttribute("data-job-id"));
  const list = () => document.querySelector<HTMLElement>('[data-testid="job-list"]')!;
  const jobs = (prefix: string, n: number, fields = {}) => Array.from({ length: n }, (_, i) => queueJob({ id: `${prefix}${i}`, ...fields }));

  function scrollTo(top: number): void {
    act(() => {
      list().scrollTop = top;
      list().dispatchEvent(new Event("scroll"));
    });
  }

  it("draws the cards around the scroll place, and padding as tall as the others", async () => {
    JobStore.setJobs(jobs("p", 1000, onlyProxy));
    mount(<QueueView selectedQueue="proxy" />);
    await settle();
    expect(drawn()).toEqual(jobs("p", 20).map((j) => j.id));
    scrollTo(50_000);
    await settle();
    const ids = drawn();
    expect(ids.length).toBeLessThanOrEqual(20);
    const first = Number(ids[0]!.slice(1));
    expect(first).toBeGreaterThan(300);
    expect(ids).toEqual(Array.from({ length: ids.length }, (_, i) => `p${first + i}`));
    const cards = list().firstElementChild as HTMLElement;
    const above = Number.parseFloat(cards.style.paddingTop);
    const below = Number.parseFloat(cards.style.paddingBottom);
    // The padding stands in for the cards before and after the drawn ones, at one height each.
    expect(above / first).toBeCloseTo(below / (1000 - first - ids.length), 5);
  });

  it("opens the other queue at its top and with its first cards", async () => {
    JobStore.setJobs([...jobs("u", 300, { status: "complete" }), ...jobs("p", 300, onlyProxy)]);
    const root = mount(<QueueView selectedQueue="uploads" />);
    await settle();
    scrollTo(20_000);
    await settle();
    expect(drawn()[0]).not.toBe("u0");
    act(() => render(<QueueView selectedQueue="proxy" />, root));
    await settle();
    expect(list().scrollTop).toBe(0);
    expect(drawn()[0]).toBe("p0");
    act(() => render(<QueueView selectedQueue="uploads" />, root));
    await settle();
    expect(list().scrollTop).toBe(0);
    expect(drawn()[0]).toBe("u0");
  });
});
