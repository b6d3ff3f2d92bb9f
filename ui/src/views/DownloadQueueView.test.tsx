import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatShortSize } from "../lib/files";
import type { DownloadJob } from "../lib/records";
import { DownloadStore } from "../stores/downloadStore";
import { fakeHost } from "../test/fakeHost";
import { buttons, mount, settle, unmount } from "../test/dom";
import { downloadJob } from "../test/records";
import { DownloadQueueView, downloadSummary, savedName } from "./DownloadQueueView";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

describe("formatShortSize", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [512, "512 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [1073741824, "1 GB"],
  ];
  it.each(cases)("%d -> %s", (n, text) => expect(formatShortSize(n)).toBe(text));
});

describe("downloadSummary", () => {
  const of = (...s: DownloadJob["status"][]) => s.map((status, i) => downloadJob({ id: `d${i}`, status }));
  const cases: [DownloadJob[], string][] = [
    [of("downloading", "downloading", "pending", "pending", "pending"), "2 downloading, 3 pending"],
    [of("downloading", "completed"), "1 downloading"],
    [of("pending"), "1 pending"],
    [of("paused", "completed", "failed"), "3 files"],
  ];
  it.each(cases)("%#", (jobs, text) => expect(downloadSummary(jobs)).toBe(text));
});

describe("savedName", () => {
  const cases: [Partial<DownloadJob>, string][] = [
    [{ filename: "interview.mxf", destination_path: "/home/u/Downloads/interview (2).mxf" }, "interview (2).mxf"],
    [{ filename: "a:b.mov", destination_path: "/media/card/a_b.mov" }, "a_b.mov"],
    [{ filename: "clip.mov", destination_path: "C:\\Users\\u\\clip (3).mov" }, "clip (3).mov"],
    [{ filename: "clip.mov", destination_path: "" }, "clip.mov"],
  ];
  it.each(cases)("%o -> %s", (job, name) => expect(savedName(downloadJob(job))).toBe(name));
});

describe("DownloadQueueView", () => {
  let jobs: DownloadJob[];
  beforeEach(() => {
    fakeHost.reset();
    fakeHost.on("get_download_jobs", () => jobs);
  });
  afterEach(unmount);

  function row(id: string): Element {
    return document.querySelector(`[data-download-id="${id}"]`)!;
  }

  it("reloads the jobs when shown and draws each status with its size text, bar and buttons", async () => {
    jobs = [
      downloadJob({ id: "p", status: "pending" }),
      downloadJob({ id: "d", status: "downloading", bytes_downloaded: 1536, total_bytes: 0, progress: 0.996 }),
      downloadJob({ id: "z", status: "paused", bytes_downloaded: 1024, total_bytes: 1073741824, progress: 0.5 }),
      downloadJob({ id: "c", status: "completed", progress: 1 }),
      downloadJob({ id: "f", status: "failed", error_message: "Failed to get download URL: 404 Not Found" }),
    ];
    mount(<DownloadQueueView />);
    await settle();
    expect(fakeHost.callsOf("get_download_jobs")).toHaveLength(1);
    expect(DownloadStore.downloadJobs.value).toHaveLength(5);
    const titles = (id: string) => buttons(row(id)).map((b) => b.title);
    expect(titles("p")).toEqual(["Cancel"]);
    expect(titles("d")).toEqual(["Pause", "Cancel"]);
    expect(titles("z")).toEqual(["Resume", "Cancel"]);
    expect(titles("c")).toEqual([]);
    expect(titles("f")).toEqual(["Retry", "Cancel"]);
    const size = (id: string) => row(id).querySelector('[data-testid="size-text"]')!.textContent;
    expect([size("d"), size("z"), size("c"), size("f")]).toEqual(["1.5 KB / ...", "1 KB / 1 GB", "Complete", "Failed"]);
    expect((row("d").querySelector("[style]") as HTMLElement).style.width).toBe("100%");
    expect(row("c").querySelector("[style]")).toBeNull();
    expect(row("f").textContent).toContain("Failed to get download URL: 404 Not Found");
    const header = buttons().map((b) => b.textContent?.trim()).filter((t) => t);
    expect(header).toEqual(["Pause All", "Resume All", "Clear Pending", "Clear Completed"]);
  });

  it("clears completed rows once the core confirms; pause all asks for each downloading job", async () => {
    jobs = [
      downloadJob({ id: "d1", status: "downloading" }),
      downloadJob({ id: "d2", status: "downloading" }),
      downloadJob({ id: "c", status: "completed" }),
    ];
    mount(<DownloadQueueView />);
    await settle();
    buttons().find((b) => b.textContent?.trim() === "Pause All")!.click();
    await settle();
    expect(fakeHost.callsOf("pause_download").map((c) => c.args.jobId)).toEqual(["d1", "d2"]);
    buttons().find((b) => b.textContent?.trim() === "Clear Completed")!.click();
    await settle();
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["d1", "d2"]);
  });

  it("says so when there are no downloads", async () => {
    jobs = [];
    mount(<DownloadQueueView />);
    await settle();
    expect(document.body.textContent).toContain("No downloads");
  });
});

describe("DownloadQueueView by keyboard", () => {
  let jobs: DownloadJob[];
  beforeEach(() => {
    fakeHost.reset();
    fakeHost.on("get_download_jobs", () => jobs);
    // A paused row at the top, thousands of completed ones, a failed one at the bottom.
    jobs = [
      downloadJob({ id: "top", filename: "top.mov", destination_path: "/d/top.mov", status: "paused", total_bytes: 10 }),
      ...Array.from({ length: 5000 }, (_, i) => downloadJob({ id: `c${i}`, filename: `c${i}.mov`, destination_path: `/d/c${i}.mov`, status: "completed" })),
      downloadJob({ id: "end", filename: "end.mov", destination_path: "/d/end (2).mov", status: "failed", error_message: "Not enough space: /d has 10 bytes free" }),
    ];
  });
  afterEach(unmount);

  const list = () => document.querySelector<HTMLElement>('[data-testid="download-list"]')!;
  const rowItems = () => [...document.querySelectorAll<HTMLElement>('[role="list"] > [role="listitem"]')];
  const focusedRow = () => (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("[data-row-key]")?.dataset.rowKey;
  const tabbable = () =>
    [...document.querySelectorAll<HTMLElement>('[role="list"] [tabindex="0"], [role="list"] button:not([tabindex="-1"])')].map(
      (el) => el.getAttribute("aria-label") ?? el.dataset.rowKey,
    );

  function press(key: string): void {
    act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    });
  }

  function scrollTo(top: number): void {
    act(() => {
      list().scrollTop = top;
      list().dispatchEvent(new Event("scroll"));
    });
  }

  async function open(): Promise<void> {
    mount(<DownloadQueueView />);
    await settle();
  }

  it("is a list that says how long it is and where each row stands", async () => {
    await open();
    const listEl = document.querySelector('[role="list"]')!;
    expect(listEl.getAttribute("aria-label")).toBe("Download Queue");
    const items = rowItems();
    expect(items.length).toBeLessThan(100);
    expect(items.every((r) => r.getAttribute("aria-setsize") === "5002")).toBe(true);
    expect(items.slice(0, 3).map((r) => r.getAttribute("aria-posinset"))).toEqual(["1", "2", "3"]);
  });

  it("is one stop of the Tab order: the current row and its own buttons, named with the file", async () => {
    await open();
    expect(tabbable()).toEqual(["top", "Resume: top.mov", "Cancel: top.mov"]);
    act(() => rowItems()[0].focus());
    press("ArrowDown");
    expect(focusedRow()).toBe("c0");
    await settle();
    expect(tabbable()).toEqual(["c0"]);
  });

  it("reaches the last row with End and its Retry, and comes back with Home", async () => {
    await open();
    act(() => rowItems()[0].focus());
    press("End");
    await settle();
    expect(focusedRow()).toBe("end");
    const end = document.querySelector<HTMLElement>('[data-row-key="end"]')!;
    expect(end.getAttribute("aria-posinset")).toBe("5002");
    expect(tabbable()).toEqual(["end", "Retry: end (2).mov", "Cancel: end (2).mov"]);
    expect(end.textContent).toContain("Not enough space: /d has 10 bytes free");
    expect(end.querySelector('[title="end (2).mov"]')).not.toBeNull();
    expect(end.querySelector('[title="Not enough space: /d has 10 bytes free"]')).not.toBeNull();
    press("ArrowUp");
    await settle();
    expect(focusedRow()).toBe("c4999");
    press("Home");
    await settle();
    expect(focusedRow()).toBe("top");
  });

  it("keeps the focused row drawn, and the focus on it, when the list is scrolled far from it", async () => {
    await open();
    act(() => rowItems()[0].focus());
    scrollTo(100_000);
    await settle();
    expect(rowItems()[0].dataset.rowKey).not.toBe("c0");
    expect(document.querySelector('[data-row-key="top"]')).not.toBeNull();
    expect(focusedRow()).toBe("top");
    scrollTo(0);
    await settle();
    expect(rowItems().map((r) => r.dataset.rowKey).slice(0, 3)).toEqual(["top", "c0", "c1"]);
  });

  it("hands the focus of a row that goes to the row in its place", async () => {
    fakeHost.on("cancel_download", null);
    await open();
    act(() => rowItems()[0].focus());
    const cancel = document.querySelector<HTMLElement>('[aria-label="Cancel: top.mov"]')!;
    act(() => cancel.focus());
    cancel.click();
    await settle();
    expect(document.querySelector('[data-row-key="top"]')).toBeNull();
    expect(focusedRow()).toBe("c0");
  });
});
