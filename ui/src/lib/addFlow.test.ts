import { beforeEach, describe, expect, it, vi } from "vitest";
import { SELECT_QUEUE } from "./pageEvents";
import type { ProcessingOptions } from "./records";
import { ConnectionStore } from "../stores/connectionStore";
import { JobStore } from "../stores/jobStore";
import { fakeHost } from "../test/fakeHost";
import { queueJob } from "../test/records";
import { addFiles, uploadWithoutProxy } from "./addFlow";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const base: ProcessingOptions = {
  projectId: "proj-1",
  processingMode: "normal",
  processWithAzure: true,
  outputDirectory: "/out",
  uploadSourceAfterProxy: true,
};

let queues: string[];
let alerts: string[];
const onQueue = (e: Event) => queues.push((e as CustomEvent).detail.queue);

beforeEach(() => {
  fakeHost.reset();
  JobStore.setJobs([]);
  queues = [];
  alerts = [];
  window.alert = (m?: unknown) => void alerts.push(String(m));
  window.addEventListener(SELECT_QUEUE, onQueue);
  ConnectionStore.setSignedIn(true);
  fakeHost.on("is_signed_in", true);
  // Each add answers one pending job per path.
  fakeHost.on("add_files_to_queue", (args: Record<string, unknown>) =>
    (args.paths as string[]).map((p) => queueJob({ id: `job:${p}`, source_path: p })),
  );
  fakeHost.on("add_hires_file_to_queue", (args: Record<string, unknown>) => queueJob({ id: `hires:${args.path}`, job_type: "hires" }));
  for (const m of ["log", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  return () => window.removeEventListener(SELECT_QUEUE, onQueue);
});

function addCalls() {
  return fakeHost.callsOf("add_files_to_queue").map((c) => c.args);
}

describe("addFiles", () => {
  it("asks for a project first when signed in without one", async () => {
    await addFiles(["/v/a.mov"], { ...base, processingMode: "direct_upload", projectId: "" });
    expect(alerts).toEqual(["Please select a project first"]);
    expect(fakeHost.calls).toEqual([]);
  });

  it("calls nothing for non-video files", async () => {
    await addFiles(["/v/notes.txt", "/v/still.png"], base);
    expect(fakeHost.calls).toEqual([]);
    expect(console.warn).toHaveBeenCalledWith("No video files selected");
  });

  it("skips files already queued, also when stored with the long-path prefix", async () => {
    JobStore.setJobs([queueJob({ id: "old", source_path: "\\\\?\\C:\\v\\a.mov" })]);
    await addFiles(["C:\\v\\a.mov", "/v/b.mov"], base);
    expect(console.log).toHaveBeenCalledWith("Skipping 1 file(s) already in queue");
    expect(addCalls().map((a) => a.paths)).toEqual([["/v/b.mov"]]);
    await addFiles(["C:\\v\\a.mov"], base);
    expect(console.warn).toHaveBeenCalledWith("All files are already in the queue");
  });

  it("queues encode-only jobs without project or AI in process-only mode", async () => {
    await addFiles(["/v/a.mov", "/v/b_proxy.mp4"], { ...base, processingMode: "process_only" });
    expect(addCalls()).toEqual([
      { paths: ["/v/a.mov", "/v/b_proxy.mp4"], projectId: "", processingMode: "process_only", processWithAzure: false, outputDirectory: "/out" },
    ]);
    expect(queues).toEqual(["proxy"]);
    expect(JobStore.jobs.value).toHaveLength(2);
  });

  it("normal mode: proxy-named files first with the chosen mode, then the others with the source upload flag", async () => {
    await addFiles(["/v/a.mov", "/v/b_proxy.mp4"], base);
    expect(addCalls()).toEqual([
      { paths: ["/v/b_proxy.mp4"], projectId: "proj-1", processingMode: "normal", processWithAzure: true, outputDirectory: null },
      { paths: ["/v/a.mov"], projectId: "proj-1", processingMode: "normal", processWithAzure: true, outputDirectory: null, uploadSourceAfterProxy: true },
    ]);
    expect(queues).toEqual(["proxy", "proxy"]);
  });

  it("signed out with mode normal: proxy-named files keep the mode, the others become local encodes", async () => {
    ConnectionStore.setSignedIn(false);
    fakeHost.on("is_signed_in", false);
    await addFiles(["/v/a.mov", "/v/b_proxy.mp4"], { ...base, projectId: "" });
    expect(addCalls()).toEqual([
      { paths: ["/v/b_proxy.mp4"], projectId: "", processingMode: "normal", processWithAzure: true, outputDirectory: null },
      { paths: ["/v/a.mov"], projectId: "", processingMode: "process_only", processWithAzure: false, outputDirectory: "/out" },
    ]);
    expect(queues).toEqual(["proxy", "proxy"]);
  });

  it("counts a failed sign-in check as signed out", async () => {
    fakeHost.fail("is_signed_in", "bridge down");
    await addFiles(["/v/a.mov"], base);
    expect(addCalls().map((a) => a.processingMode)).toEqual(["process_only"]);
    expect(console.warn).toHaveBeenCalledWith("Failed to check sign-in status:", "bridge down");
  });

  it("direct upload: a match is queued with its proxy id; no match and a failed check go to the dialog", async () => {
    fakeHost.on("check_hires_proxy_match", (args: Record<string, unknown>) => {
      if (args.filename === "b.mxf") return Promise.reject("search failed");
      const match = args.filename === "a.mov";
      return { has_match: match, proxy_media_id: match ? "media-9" : null, proxy_filename: null, offer_create_proxy: !match };
    });
    const unmatched = await addFiles(["/v/a.mov", "/v/b.mxf", "/v/c.mp4"], { ...base, processingMode: "direct_upload" });
    expect(fakeHost.callsOf("check_hires_proxy_match").map((c) => c.args)).toEqual([
      { filename: "a.mov", projectId: "proj-1" },
      { filename: "b.mxf", projectId: "proj-1" },
      { filename: "c.mp4", projectId: "proj-1" },
    ]);
    expect(fakeHost.callsOf("add_hires_file_to_queue").map((c) => c.args)).toEqual([
      { path: "/v/a.mov", projectId: "proj-1", matchedProxyId: "media-9", processWithAzure: false },
    ]);
    expect(unmatched).toEqual([
      { path: "/v/b.mxf", name: "b.mxf" },
      { path: "/v/c.mp4", name: "c.mp4" },
    ]);
    expect(queues).toEqual(["uploads"]);
    expect(console.error).toHaveBeenCalledWith("Failed to check proxy match for b.mxf:", "search failed");
  });

  it("upload without proxy goes on after a failure and selects the uploads once", async () => {
    fakeHost.on("add_hires_file_to_queue", (args: Record<string, unknown>) =>
      args.path === "/v/b.mxf" ? Promise.reject("gone") : queueJob({ id: "h1" }),
    );
    await uploadWithoutProxy(
      [
        { path: "/v/a.mov", name: "a.mov" },
        { path: "/v/b.mxf", name: "b.mxf" },
      ],
      base,
    );
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["h1"]);
    expect(queues).toEqual(["uploads"]);
    expect(console.error).toHaveBeenCalledWith("Failed to add hi-res file b.mxf:", "gone");
  });
});
