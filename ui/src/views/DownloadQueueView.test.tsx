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
