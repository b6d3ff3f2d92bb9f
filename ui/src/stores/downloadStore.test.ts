import { effect } from "@preact/signals";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadJob, ProjectMediaItem, SharedMediaItem } from "../lib/records";
import { shareTokenFrom } from "../lib/shareToken";
import { fakeHost } from "../test/fakeHost";
import { downloadJob } from "../test/records";
import { DownloadStore, register_download_listeners } from "./downloadStore";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

function media(id: string, filename = `${id}.mov`): ProjectMediaItem {
  return {
    id,
    filename,
    file_size: 10,
    thumbnail_url: null,
    created_at: "2025-01-31T09:05:07Z",
    media_type: "video",
    has_proxy: true,
    has_original: true,
  };
}

function shared(filename: string): SharedMediaItem {
  return {
    filename,
    mimetype: "video/mp4",
    thumbnail: null,
    download_url: `https://files.example/${filename}`,
    has_proxy: false,
    has_original: true,
    proxy_filename: null,
  };
}

function resetStore(): void {
  const s = DownloadStore;
  s.mediaItems.value = [];
  s.selectedMediaIds.value = new Set();
  s.isLoadingMedia.value = false;
  s.mediaError.value = null;
  s.currentProjectId.value = null;
  s.downloadJobs.value = [];
  s.clearShareSession();
}

// Lets queued promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  fakeHost.resetCommands();
  resetStore();
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("DownloadStore commands", () => {
  interface Case {
    name: string;
    setup?: () => void;
    act: () => Promise<void>;
    calls: { cmd: string; args: Record<string, unknown> }[];
  }
  const cases: Case[] = [
    {
      name: "fetchMediaForProject",
      act: () => DownloadStore.fetchMediaForProject("p1"),
      calls: [{ cmd: "get_project_media", args: { projectId: "p1" } }],
    },
    {
      name: "queueDownloads",
      setup: () => {
        DownloadStore.currentProjectId.value = "p1";
        DownloadStore.mediaItems.value = [media("m1", "a.mov"), media("m2", "b.mov"), media("m3", "c.mov")];
        DownloadStore.toggleMediaSelection("m3");
        DownloadStore.toggleMediaSelection("m1");
      },
      act: () => DownloadStore.queueDownloads("/downloads", "proxy"),
      calls: [
        {
          cmd: "queue_downloads",
          args: {
            items: [
              { media_id: "m1", filename: "a.mov" },
              { media_id: "m3", filename: "c.mov" },
            ],
            projectId: "p1",
            destination: "/downloads",
            downloadType: "proxy",
          },
        },
        { cmd: "start_downloads", args: {} },
      ],
    },
    {
      name: "queueSharedDownloads",
      setup: () => {
        DownloadStore.currentShareToken.value = "tok";
        DownloadStore.sharedMediaItems.value = [shared("x.mp4"), shared("y.mp4")];
        DownloadStore.toggleSharedSelection("y.mp4");
      },
      act: () => DownloadStore.queueSharedDownloads("/downloads", "original"),
      calls: [
        {
          cmd: "queue_shared_downloads",
          args: { items: [{ filename: "y.mp4" }], shareToken: "tok", destination: "/downloads", downloadType: "original" },
        },
        { cmd: "start_downloads", args: {} },
      ],
    },
    { name: "startDownloads", act: () => DownloadStore.startDownloads(), calls: [{ cmd: "start_downloads", args: {} }] },
    {
      name: "pauseDownload",
      act: () => DownloadStore.pauseDownload("d1"),
      calls: [{ cmd: "pause_download", args: { jobId: "d1" } }],
    },
    {
      name: "resumeDownload",
      act: () => DownloadStore.resumeDownload("d1"),
      calls: [{ cmd: "resume_download", args: { jobId: "d1" } }],
    },
    {
      name: "cancelDownload",
      act: () => DownloadStore.cancelDownload("d1"),
      calls: [{ cmd: "cancel_download", args: { jobId: "d1" } }],
    },
    {
      name: "retryDownload",
      act: () => DownloadStore.retryDownload("d1"),
      calls: [{ cmd: "retry_download", args: { jobId: "d1" } }],
    },
    {
      name: "pauseAllDownloads",
      setup: () => {
        DownloadStore.downloadJobs.value = [
          downloadJob({ id: "a", status: "downloading" }),
          downloadJob({ id: "b", status: "paused" }),
          downloadJob({ id: "c", status: "downloading" }),
        ];
      },
      act: () => DownloadStore.pauseAllDownloads(),
      calls: [
        { cmd: "pause_download", args: { jobId: "a" } },
        { cmd: "pause_download", args: { jobId: "c" } },
      ],
    },
    {
      name: "resumeAllDownloads",
      setup: () => {
        DownloadStore.downloadJobs.value = [
          downloadJob({ id: "a", status: "paused" }),
          downloadJob({ id: "b", status: "downloading" }),
          downloadJob({ id: "c", status: "paused" }),
        ];
      },
      act: () => DownloadStore.resumeAllDownloads(),
      calls: [
        { cmd: "resume_download", args: { jobId: "a" } },
        { cmd: "resume_download", args: { jobId: "c" } },
      ],
    },
    {
      name: "clearCompletedDownloads",
      act: () => DownloadStore.clearCompletedDownloads(),
      calls: [{ cmd: "clear_completed_downloads", args: {} }],
    },
    {
      name: "clearPendingDownloads",
      act: () => DownloadStore.clearPendingDownloads(),
      calls: [{ cmd: "clear_pending_downloads", args: {} }],
    },
    {
      name: "refreshDownloadJobs",
      act: () => DownloadStore.refreshDownloadJobs(),
      calls: [{ cmd: "get_download_jobs", args: {} }],
    },
    {
      name: "resolveShareLink",
      act: () => DownloadStore.resolveShareLink("https://app.example/share?token=abc"),
      calls: [{ cmd: "resolve_share_link", args: { linkOrToken: "https://app.example/share?token=abc" } }],
    },
  ];
  it.each(cases)("$name sends exactly its commands and argument keys", async ({ setup, act, calls }) => {
    setup?.();
    fakeHost.on("get_project_media", []);
    fakeHost.on("queue_downloads", []);
    fakeHost.on("queue_shared_downloads", []);
    fakeHost.on("get_download_jobs", []);
    fakeHost.on("resolve_share_link", []);
    await act();
    expect(fakeHost.calls).toEqual(calls);
  });

  const silent = [
    { name: "queueDownloads without a selection", setup: () => (DownloadStore.currentProjectId.value = "p1"), act: () => DownloadStore.queueDownloads("/d", "original") },
    {
      name: "queueDownloads without a project",
      setup: () => {
        DownloadStore.mediaItems.value = [media("m1")];
        DownloadStore.toggleMediaSelection("m1");
      },
      act: () => DownloadStore.queueDownloads("/d", "original"),
    },
    { name: "queueSharedDownloads without a selection", setup: () => (DownloadStore.currentShareToken.value = "t"), act: () => DownloadStore.queueSharedDownloads("/d", "original") },
    {
      name: "queueSharedDownloads without a token",
      setup: () => {
        DownloadStore.sharedMediaItems.value = [shared("x.mp4")];
        DownloadStore.toggleSharedSelection("x.mp4");
      },
      act: () => DownloadStore.queueSharedDownloads("/d", "original"),
    },
    { name: "pauseAllDownloads with nothing downloading", setup: () => (DownloadStore.downloadJobs.value = [downloadJob({ status: "paused" })]), act: () => DownloadStore.pauseAllDownloads() },
  ];
  it.each(silent)("$name calls nothing", async ({ setup, act }) => {
    setup();
    await act();
    expect(fakeHost.calls).toEqual([]);
    expect(consoleError).not.toHaveBeenCalled();
  });
});

describe("DownloadStore effects", () => {
  it("queues the hidden selected items too, appends the jobs and clears the selection", async () => {
    DownloadStore.downloadJobs.value = [downloadJob({ id: "old" })];
    DownloadStore.currentProjectId.value = "p1";
    DownloadStore.mediaItems.value = [media("m1"), media("m2")];
    DownloadStore.toggleMediaSelection("m1");
    DownloadStore.toggleMediaSelection("m2");
    fakeHost.on("queue_downloads", [downloadJob({ id: "n1" }), downloadJob({ id: "n2" })]);
    await DownloadStore.queueDownloads("/d", "original");
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["old", "n1", "n2"]);
    expect(DownloadStore.selectedMediaIds.value.size).toBe(0);
  });

  it("keeps the selection and writes the console when queueing fails", async () => {
    DownloadStore.currentProjectId.value = "p1";
    DownloadStore.mediaItems.value = [media("m1")];
    DownloadStore.toggleMediaSelection("m1");
    fakeHost.fail("queue_downloads", "Destination directory does not exist: /nope");
    await DownloadStore.queueDownloads("/nope", "original");
    expect(DownloadStore.selectedMediaIds.value.has("m1")).toBe(true);
    expect(consoleError).toHaveBeenCalledWith("Failed to queue downloads:", "Destination directory does not exist: /nope");
    expect(fakeHost.callsOf("start_downloads")).toEqual([]);
  });

  it("toggles selections with a new set each time", () => {
    const first = DownloadStore.selectedMediaIds.value;
    DownloadStore.toggleMediaSelection("m1");
    const second = DownloadStore.selectedMediaIds.value;
    expect(second).not.toBe(first);
    expect([...second]).toEqual(["m1"]);
    DownloadStore.toggleMediaSelection("m1");
    expect(DownloadStore.selectedMediaIds.value.size).toBe(0);
    DownloadStore.toggleSharedSelection("x.mp4");
    DownloadStore.clearSharedSelection();
    expect(DownloadStore.selectedSharedFilenames.value.size).toBe(0);
  });

  // The earlier project's media stay in the store, but not as a selection: Download would queue
  // them under the project now chosen.
  it("keeps an earlier project's media when a later fetch fails, and none of them selected", async () => {
    fakeHost.on("get_project_media", [media("m1")]);
    await DownloadStore.fetchMediaForProject("p1");
    DownloadStore.toggleMediaSelection("m1");
    fakeHost.fail("get_project_media", "Failed to fetch media: 500 Internal Server Error");
    const pending = DownloadStore.fetchMediaForProject("p2");
    expect(DownloadStore.isLoadingMedia.value).toBe(true);
    expect(DownloadStore.currentProjectId.value).toBe("p2");
    expect(DownloadStore.selectedMediaIds.value.size).toBe(0);
    await pending;
    expect(DownloadStore.mediaItems.value.map((m) => m.id)).toEqual(["m1"]);
    expect(DownloadStore.selectedMediaIds.value.size).toBe(0);
    await DownloadStore.queueDownloads("/downloads", "original");
    expect(fakeHost.callsOf("queue_downloads")).toEqual([]);
    expect(DownloadStore.mediaError.value).toBe("Failed to fetch media: 500 Internal Server Error");
    expect(DownloadStore.isLoadingMedia.value).toBe(false);
  });

  it("ignores the answer for a project the user has already left", async () => {
    let answerFirst: (items: ProjectMediaItem[]) => void = () => {};
    fakeHost.on("get_project_media", (args: Record<string, unknown>) =>
      args.projectId === "p1" ? new Promise((resolve) => (answerFirst = resolve)) : [media("b1")],
    );
    const first = DownloadStore.fetchMediaForProject("p1");
    await DownloadStore.fetchMediaForProject("p2");
    answerFirst([media("a1")]);
    await first;
    expect(DownloadStore.currentProjectId.value).toBe("p2");
    expect(DownloadStore.mediaItems.value.map((m) => m.id)).toEqual(["b1"]);
  });

  it("removes a cancelled row only when the core agreed", async () => {
    DownloadStore.downloadJobs.value = [downloadJob({ id: "a" }), downloadJob({ id: "b" })];
    fakeHost.fail("cancel_download", "store locked");
    await DownloadStore.cancelDownload("a");
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["a", "b"]);
    expect(consoleError).toHaveBeenCalledWith("Failed to cancel download:", "store locked");
    fakeHost.on("cancel_download", null);
    await DownloadStore.cancelDownload("a");
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["b"]);
  });

  it("clears completed or pending rows by status", async () => {
    const jobs = (["pending", "downloading", "paused", "completed", "failed"] as const).map((status) =>
      downloadJob({ id: status, status }),
    );
    DownloadStore.downloadJobs.value = jobs;
    await DownloadStore.clearCompletedDownloads();
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["pending", "downloading", "paused", "failed"]);
    await DownloadStore.clearPendingDownloads();
    expect(DownloadStore.downloadJobs.value.map((j) => j.id)).toEqual(["downloading", "paused", "failed"]);
  });

  it("goes on with the next job when one pause fails", async () => {
    DownloadStore.downloadJobs.value = [downloadJob({ id: "a", status: "downloading" }), downloadJob({ id: "b", status: "downloading" })];
    fakeHost.on("pause_download", (args: Record<string, unknown>) =>
      args.jobId === "a" ? Promise.reject("Job not found") : null,
    );
    await DownloadStore.pauseAllDownloads();
    expect(fakeHost.callsOf("pause_download").length).toBe(2);
    expect(consoleError).toHaveBeenCalledWith("Failed to pause download:", "a", "Job not found");
  });

  it("counts downloading and pending jobs", () => {
    DownloadStore.downloadJobs.value = (["pending", "downloading", "downloading", "pending", "pending", "failed"] as const).map(
      (status, i) => downloadJob({ id: `${i}`, status }),
    );
    expect(DownloadStore.getActiveDownloadCount()).toBe(2);
    expect(DownloadStore.getPendingDownloadCount()).toBe(3);
  });

  it("resolves a share link: clears the old session first and keeps the token of the text", async () => {
    DownloadStore.sharedMediaItems.value = [shared("old.mp4")];
    DownloadStore.toggleSharedSelection("old.mp4");
    let answer: (items: SharedMediaItem[]) => void = () => {};
    fakeHost.on("resolve_share_link", () => new Promise((resolve) => (answer = resolve)));
    const pending = DownloadStore.resolveShareLink("https://app.example/s?token=abc&x=1");
    expect(DownloadStore.isLoadingShare.value).toBe(true);
    expect(DownloadStore.sharedMediaItems.value).toEqual([]);
    expect(DownloadStore.selectedSharedFilenames.value.size).toBe(0);
    answer([shared("new.mp4")]);
    await pending;
    expect(DownloadStore.sharedMediaItems.value.map((m) => m.filename)).toEqual(["new.mp4"]);
    expect(DownloadStore.currentShareToken.value).toBe("abc");
    expect(DownloadStore.isLoadingShare.value).toBe(false);

    fakeHost.fail("resolve_share_link", "Failed to load shared media: 404 Not Found");
    await DownloadStore.resolveShareLink("other");
    expect(DownloadStore.shareError.value).toBe("Failed to load shared media: 404 Not Found");
    expect(DownloadStore.currentShareToken.value).toBe("abc");
  });

  const tokenCases = [
    { text: "https://app.example/share?token=abc123", token: "abc123" },
    { text: "https://app.example/share?token=abc&ref=mail", token: "abc" },
    { text: "abc123", token: "abc123" },
    { text: "https://app.example/share?token=&x=1", token: "https://app.example/share?token=&x=1" },
    { text: "https://app.example/share?token=", token: "https://app.example/share?token=" },
    { text: "?token=&a=1&token=second", token: "second" },
    { text: "?mytoken=inner&token=outer", token: "inner" },
  ];
  it.each(tokenCases)("share token of $text is $token", ({ text, token }) => {
    expect(shareTokenFrom(text)).toBe(token);
  });
});

describe("retryDownload", () => {
  const failed = downloadJob({
    id: "d1",
    status: "failed",
    error_message: "Failed to get download URL: 500 Internal Server Error",
    progress: 0.4,
    bytes_downloaded: 400,
    total_bytes: 1000,
  });

  interface Case {
    name: string;
    events: { event: string; payload: unknown }[];
    expected: Partial<DownloadJob>;
  }
  const cases: Case[] = [
    {
      name: "no event before the answer: the row is reset",
      events: [],
      expected: { status: "pending", error_message: null, progress: 0, bytes_downloaded: 0, total_bytes: 1000 },
    },
    {
      name: "the retry's own pending event: the row is reset",
      events: [{ event: "download:status", payload: { id: "d1", status: "pending", error: null } }],
      expected: { status: "pending", error_message: null, progress: 0, bytes_downloaded: 0, total_bytes: 1000 },
    },
    {
      name: "started before the answer: the row keeps its progress",
      events: [
        { event: "download:status", payload: { id: "d1", status: "pending", error: null } },
        { event: "download:status", payload: { id: "d1", status: "downloading", error: null } },
        { event: "download:progress", payload: { id: "d1", progress: 0.1, bytes_downloaded: 100, total_bytes: 1000, status: "downloading" } },
      ],
      expected: { status: "downloading", progress: 0.1, bytes_downloaded: 100 },
    },
    {
      name: "completed before the answer: the row stays completed",
      events: [
        { event: "download:status", payload: { id: "d1", status: "pending", error: null } },
        { event: "download:status", payload: { id: "d1", status: "downloading", error: null } },
        { event: "download:progress", payload: { id: "d1", progress: 1.0, bytes_downloaded: 1000, total_bytes: 1000, status: "downloading" } },
        { event: "download:status", payload: { id: "d1", status: "completed", error: null } },
      ],
      expected: { status: "completed", error_message: null, progress: 1.0, bytes_downloaded: 1000 },
    },
    {
      name: "failed again before the answer: the new failure stays",
      events: [
        { event: "download:status", payload: { id: "d1", status: "pending", error: null } },
        { event: "download:status", payload: { id: "d1", status: "downloading", error: null } },
        { event: "download:status", payload: { id: "d1", status: "failed", error: "Not signed in" } },
      ],
      expected: { status: "failed", error_message: "Not signed in" },
    },
  ];
  it.each(cases)("$name", async ({ events, expected }) => {
    await register_download_listeners();
    DownloadStore.downloadJobs.value = [failed, downloadJob({ id: "other", status: "failed", progress: 0.5 })];
    fakeHost.calls = [];
    // A completed row is read again; the core then has what its events said.
    fakeHost.on("get_download_jobs", () => DownloadStore.downloadJobs.value);
    fakeHost.on("retry_download", () => {
      for (const e of events) fakeHost.emit(e.event, e.payload);
      return null;
    });
    await DownloadStore.retryDownload("d1");
    expect(DownloadStore.downloadJobs.value[0]).toMatchObject(expected);
    expect(DownloadStore.downloadJobs.value[1]).toMatchObject({ status: "failed", progress: 0.5 });
  });

  it("leaves the row as it was when the core refuses", async () => {
    DownloadStore.downloadJobs.value = [failed];
    fakeHost.fail("retry_download", "Job is not failed");
    await DownloadStore.retryDownload("d1");
    expect(DownloadStore.downloadJobs.value[0]).toEqual(failed);
    expect(consoleError).toHaveBeenCalledWith("Failed to retry download:", "Job is not failed");
  });
});

// The core does not announce a resume: the resumed job is pending there, started at once when a
// download slot is free (its "downloading" event then comes before the answer) or waiting for one.
// The row says so, so that it never reads "paused" for a job Clear Pending takes.
describe("resumeDownload and resumeAllDownloads", () => {
  const started = [
    { event: "download:status", payload: { id: "d1", status: "downloading", error: null } },
    { event: "download:progress", payload: { id: "d1", progress: 0.41, bytes_downloaded: 410, total_bytes: 1000, status: "downloading" } },
  ];
  it.each([
    { name: "Resume, every slot busy: the row waits", resume: () => DownloadStore.resumeDownload("d1"), events: [], expected: "pending" },
    { name: "Resume, started before the answer: the row runs", resume: () => DownloadStore.resumeDownload("d1"), events: started, expected: "downloading" },
    { name: "Resume All, every slot busy: the row waits", resume: () => DownloadStore.resumeAllDownloads(), events: [], expected: "pending" },
    { name: "Resume All, started before the answer: the row runs", resume: () => DownloadStore.resumeAllDownloads(), events: started, expected: "downloading" },
  ])("$name", async ({ resume, events, expected }) => {
    await register_download_listeners();
    const paused = downloadJob({ id: "d1", status: "paused", progress: 0.4, bytes_downloaded: 400, total_bytes: 1000 });
    DownloadStore.downloadJobs.value = [paused, downloadJob({ id: "d2", status: "downloading" })];
    fakeHost.on("get_download_jobs", () => DownloadStore.downloadJobs.value);
    fakeHost.on("resume_download", () => {
      for (const e of events) fakeHost.emit(e.event, e.payload);
      return null;
    });
    await resume();
    expect(DownloadStore.downloadJobs.value[0].status).toBe(expected);
    expect(DownloadStore.downloadJobs.value[1].status).toBe("downloading");
  });

  it("Clear Pending then takes the resumed row that waits, as the core deletes it", async () => {
    DownloadStore.downloadJobs.value = [downloadJob({ id: "d1", status: "paused" }), downloadJob({ id: "d2", status: "paused" })];
    fakeHost.on("resume_download", null);
    await DownloadStore.resumeDownload("d1");
    await DownloadStore.clearPendingDownloads();
    expect(DownloadStore.downloadJobs.value.map((j) => [j.id, j.status])).toEqual([["d2", "paused"]]);
  });

  it("leaves the row paused when the core refuses", async () => {
    DownloadStore.downloadJobs.value = [downloadJob({ id: "d1", status: "paused" })];
    fakeHost.fail("resume_download", "Job not found");
    await DownloadStore.resumeDownload("d1");
    expect(DownloadStore.downloadJobs.value[0].status).toBe("paused");
  });
});

// The listeners live for the page: a fresh store module (and no listeners) per case keeps the
// cases apart. The mocked host module itself outlives the reset, so the fake stays the same.
async function freshModules() {
  vi.resetModules();
  const host = fakeHost;
  host.reset();
  const store = await import("./downloadStore");
  const logs = await import("./logStore");
  return { host, ...store, LogStore: logs.LogStore };
}

describe("register_download_listeners", () => {

  it("registers the four listeners once, in order, and reloads the list on every call", async () => {
    const { host, register_download_listeners: register } = await freshModules();
    host.on("get_download_jobs", [downloadJob({ id: "a" })]);
    await Promise.all([register(), register()]);
    await register();
    expect(host.listens).toEqual(["backend:log", "download:progress", "download:status", "download:check-queue"]);
    for (const event of host.listens) expect(host.listenerCount(event)).toBe(1);
    expect(host.callsOf("get_download_jobs").length).toBe(3);
  });

  it("answers each check-queue event with one start and each log event with one entry", async () => {
    const { host, register_download_listeners: register, LogStore: logs } = await freshModules();
    await register();
    await register();
    logs.setEnabled(true);
    logs.clearLogs();
    host.calls = [];
    host.emit("download:check-queue", null);
    host.emit("backend:log", { level: "info", message: "Starting download: clip.mov", source: "download" });
    await settle();
    expect(host.calls).toEqual([{ cmd: "start_downloads", args: {} }]);
    expect(logs.logs.value.map((e) => [e.level, e.message, e.source])).toEqual([
      ["info", "Starting download: clip.mov", "download"],
    ]);
    logs.setEnabled(false);
  });

  it("merges progress and status events into the row they name", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    host.on("get_download_jobs", [
      downloadJob({ id: "a", status: "pending", error_message: "old" }),
      downloadJob({ id: "b" }),
    ]);
    await register();
    host.emit("download:progress", { id: "a", progress: 0.25, bytes_downloaded: 250, total_bytes: 1000, status: "downloading" });
    host.emit("download:status", { id: "a", status: "paused", error: null });
    host.emit("download:status", { id: "gone", status: "completed", error: null });
    expect(store.downloadJobs.value[0]).toMatchObject({
      id: "a",
      progress: 0.25,
      bytes_downloaded: 250,
      total_bytes: 1000,
      status: "paused",
      error_message: null,
    });
    expect(store.downloadJobs.value[1]).toEqual(downloadJob({ id: "b" }));
    expect(store.downloadJobs.value.length).toBe(2);
  });

  // A resume first reads the bytes it kept again to prove them: the row says how far that check
  // is, and goes back to its byte count at the first progress without it, or at a status change.
  it("shows the check of the kept bytes while it runs and drops it after", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    const { rowLook } = await import("../views/DownloadQueueView");
    const gb = 1024 ** 3;
    host.on("get_download_jobs", [downloadJob({ id: "a", status: "downloading", total_bytes: 2 * gb })]);
    await register();
    const kept = { id: "a", progress: 0.75, bytes_downloaded: 1.5 * gb, total_bytes: 2 * gb, status: "downloading" };
    host.emit("download:progress", { ...kept, checked_bytes: 1.2 * gb, check_total_bytes: 1.5 * gb });
    expect(rowLook(store.downloadJobs.value[0]).sizeText).toBe("Checking 1.2 of 1.5 GB…");
    host.emit("download:progress", kept);
    expect(rowLook(store.downloadJobs.value[0]).sizeText).toBe("1.5 GB / 2 GB");
    host.emit("download:progress", { ...kept, checked_bytes: 0.1 * gb, check_total_bytes: 1.5 * gb });
    host.emit("download:status", { id: "a", status: "paused", error: null });
    host.emit("download:status", { id: "a", status: "downloading", error: null });
    expect(rowLook(store.downloadJobs.value[0]).sizeText).toBe("1.5 GB / 2 GB");
  });

  // The name a file is saved under moves when the name is taken: at the download's start, or at
  // its final move; a failure can come after either. Each status change of a listed row reads the
  // rows again, and the row shows the stored name.
  it.each([
    ["downloading", "the start"],
    ["failed", "a failure after the name moved"],
    ["completed", "a name taken by the final move"],
    ["paused", "a pause"],
  ] as const)("reads the rows again on %s (%s) and shows the stored name", async (status, _why) => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    const queued = downloadJob({ id: "a", status: "pending", filename: "interview.mxf", destination_path: "/d/interview.mxf" });
    host.on("get_download_jobs", [queued]);
    await register();
    host.calls = [];
    host.on("get_download_jobs", [{ ...queued, status, destination_path: "/d/interview (2).mxf" }]);
    host.emit("download:status", { id: "gone", status, error: null });
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(0);
    host.emit("download:status", { id: "a", status, error: null });
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(1);
    expect(store.downloadJobs.value[0]).toMatchObject({ status, destination_path: "/d/interview (2).mxf" });
  });

  // A run takes its name after it was told to be downloading and before its first bytes: the
  // reload at the status reads the queued name, the one at the first progress the taken one.
  it("reads the rows again at the first bytes after the start, and then not at each progress", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    const queued = downloadJob({ id: "a", status: "pending", filename: "d4.mov", destination_path: "/d/d4.mov" });
    const bytes = (n: number) => ({ id: "a", progress: n / 1000, bytes_downloaded: n, total_bytes: 1000, status: "downloading" });
    host.on("get_download_jobs", [queued]);
    await register();
    host.calls = [];
    host.emit("download:progress", bytes(1));
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(0);
    host.on("get_download_jobs", [{ ...queued, status: "downloading" }]);
    host.emit("download:status", { id: "a", status: "downloading", error: null });
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(1);
    expect(store.downloadJobs.value[0].destination_path).toBe("/d/d4.mov");
    host.on("get_download_jobs", [{ ...queued, status: "downloading", destination_path: "/d/d4 (2).mov" }]);
    host.emit("download:progress", bytes(100));
    host.emit("download:progress", bytes(200));
    await settle();
    expect(store.downloadJobs.value[0]).toMatchObject({ destination_path: "/d/d4 (2).mov", bytes_downloaded: 200 });
    host.emit("download:progress", bytes(300));
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(2);
    expect(store.downloadJobs.value[0]).toMatchObject({ destination_path: "/d/d4 (2).mov", bytes_downloaded: 300 });
  });

  // The core stores a count when a run ends: a reload that another row's change asked for keeps
  // the count the page has of a download still running, and takes the stored one of a run ended.
  it("a reload keeps the page's byte count of a running download, and the stored one of a paused one", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    const row = (id: string, status: DownloadJob["status"], n: number) =>
      downloadJob({ id, status, bytes_downloaded: n, total_bytes: n === 0 ? 0 : 1000, progress: n / 1000 });
    host.on("get_download_jobs", [row("a", "downloading", 0), row("b", "downloading", 0), row("c", "pending", 0)]);
    await register();
    host.emit("download:progress", { id: "a", progress: 0.5, bytes_downloaded: 500, total_bytes: 1000, status: "downloading" });
    host.emit("download:progress", { id: "b", progress: 0.4, bytes_downloaded: 400, total_bytes: 1000, status: "downloading" });
    host.on("get_download_jobs", [row("a", "downloading", 0), row("b", "paused", 450), row("c", "downloading", 0)]);
    host.emit("download:status", { id: "c", status: "downloading", error: null });
    await settle();
    expect(store.downloadJobs.value.map((j) => [j.id, j.status, j.bytes_downloaded, j.total_bytes])).toEqual([
      ["a", "downloading", 500, 1000],
      ["b", "paused", 450, 1000],
      ["c", "downloading", 0, 0],
    ]);
  });

  // Status changes that come while a reload runs lead to one more reload after it, not one each:
  // the last of them may have been stored after the running one read the rows.
  it("reads the rows once more after a reload that status changes overtook", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    const full = "Failed to finalize download: disk full";
    const row = (status: DownloadJob["status"], name: string) =>
      downloadJob({ id: "a", status, destination_path: `/d/${name}`, error_message: status === "failed" ? full : null });
    host.on("get_download_jobs", [row("pending", "clip.mov")]);
    await register();
    host.calls = [];
    let answer: (jobs: DownloadJob[]) => void = () => {};
    host.on("get_download_jobs", () => new Promise<DownloadJob[]>((r) => (answer = r)));
    host.emit("download:status", { id: "a", status: "downloading", error: null });
    host.emit("download:status", { id: "a", status: "failed", error: full });
    host.emit("download:status", { id: "a", status: "failed", error: full });
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(1);
    answer([row("downloading", "clip (2).mov")]);
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(2);
    answer([row("failed", "clip (2).mov")]);
    await settle();
    expect(host.callsOf("get_download_jobs").length).toBe(2);
    expect(store.downloadJobs.value[0]).toMatchObject({ status: "failed", error_message: full, destination_path: "/d/clip (2).mov" });
  });

  it("registers afresh on the next call when a registration failed", async () => {
    const { host, register_download_listeners: register } = await freshModules();
    host.failListen("download:status");
    await expect(register()).rejects.toThrow("listen download:status failed");
    expect(host.listenerCount("backend:log")).toBe(0);
    await register();
    for (const event of ["backend:log", "download:progress", "download:status", "download:check-queue"]) {
      expect(host.listenerCount(event)).toBe(1);
    }
  });
});

// A reload of the list is read by the core at one moment and answered later; what reached the page
// meanwhile (the core's events, the page's own commands) is as new or newer, and the answer never
// undoes it. Each case scripts one order of the reload's answer and the change.
describe("download list answers and newer changes", () => {
  type Store = Awaited<ReturnType<typeof freshModules>>["DownloadStore"];
  const running = downloadJob({ id: "a", status: "downloading", progress: 0.5, bytes_downloaded: 500, total_bytes: 1000 });
  const failedEvent = { id: "a", status: "failed", error: "Download failed: connection reset" };

  // The fake core answers each reload with its rows as they were when the reload reached it, and
  // holds the answer until the test lets it go.
  function heldReloads(host: typeof fakeHost, rows: () => DownloadJob[]) {
    const held: (() => void)[] = [];
    host.on("get_download_jobs", () => {
      const read = rows();
      return new Promise<DownloadJob[]>((r) => held.push(() => r(read)));
    });
    return async () => {
      while (held.length > 0) {
        held.shift()!();
        await settle();
      }
    };
  }

  it.each([
    ["the failure comes while the reload is on its way", true],
    ["the failure comes after the reload", false],
  ])("a row that failed stays failed with its error: %s", async (_name, eventFirst) => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    let core = [running];
    host.on("get_download_jobs", () => core);
    await register();
    const answerAll = heldReloads(host, () => core);
    // Every row the page shows from the failure on, also between two answers.
    const shownAfter: (string | null)[][] = [];
    let stop = () => {};
    const fail = () => {
      core = [{ ...running, status: "failed", error_message: failedEvent.error }];
      host.emit("download:status", failedEvent);
      stop = effect(() => void shownAfter.push(store.downloadJobs.value.map((j) => `${j.status}: ${j.error_message}`)));
    };
    const reload = store.refreshDownloadJobs();
    if (eventFirst) fail();
    await answerAll();
    await reload;
    if (!eventFirst) {
      fail();
      await answerAll();
    }
    stop();
    expect(new Set(shownAfter.flat())).toEqual(new Set(["failed: Download failed: connection reset"]));
  });

  // The page's own changes while a reload is on its way: a cancelled row, cleared rows and newly
  // queued ones. The answer was read before them.
  it.each<[string, (store: Store) => Promise<void>, string[]]>([
    ["a cancel", (store) => store.cancelDownload("b"), ["a", "c"]],
    ["Clear Completed", (store) => store.clearCompletedDownloads(), ["a", "b"]],
    ["a queueing", async (store) => {
      store.currentProjectId.value = "p1";
      store.mediaItems.value = [{ id: "m9", filename: "new.mov", file_size: 1, thumbnail_url: null, created_at: "", media_type: "video", has_proxy: false, has_original: true }];
      store.toggleMediaSelection("m9");
      await store.queueDownloads("/downloads", "original");
    }, ["a", "b", "c", "new"]],
  ])("%s while a reload is on its way stays done", async (_name, change, ids) => {
    const { host, DownloadStore: store } = await freshModules();
    const rows = [running, downloadJob({ id: "b", status: "paused" }), downloadJob({ id: "c", status: "completed" })];
    store.downloadJobs.value = rows;
    host.on("queue_downloads", [downloadJob({ id: "new", status: "pending" })]);
    let answer: (jobs: DownloadJob[]) => void = () => {};
    host.on("get_download_jobs", () => new Promise<DownloadJob[]>((r) => (answer = r)));
    const reload = store.refreshDownloadJobs();
    await change(store);
    answer(rows);
    await reload;
    expect(store.downloadJobs.value.map((j) => j.id)).toEqual(ids);
  });

  it("of two reloads, only the later one's answer counts, whichever answers last", async () => {
    const { host, DownloadStore: store } = await freshModules();
    const answers: ((jobs: DownloadJob[]) => void)[] = [];
    host.on("get_download_jobs", () => new Promise<DownloadJob[]>((r) => answers.push(r)));
    const first = store.refreshDownloadJobs();
    const second = store.refreshDownloadJobs();
    answers[1]([downloadJob({ id: "a", status: "completed" })]);
    await second;
    answers[0]([downloadJob({ id: "a", status: "downloading" })]);
    await first;
    expect(store.downloadJobs.value.map((j) => j.status)).toEqual(["completed"]);
  });

  // The core removes the rows that are completed when it runs. A row that completed while the
  // command was on its way may have completed after that: the list read again tells.
  it("Clear Completed keeps a row that completed while it was on its way, when the core kept it", async () => {
    const { host, register_download_listeners: register, DownloadStore: store } = await freshModules();
    host.on("get_download_jobs", [downloadJob({ id: "done", status: "completed" }), running]);
    await register();
    host.on("clear_completed_downloads", () => {
      host.emit("download:status", { id: "a", status: "completed", error: null });
      return null;
    });
    host.on("get_download_jobs", [{ ...running, status: "completed", progress: 1, bytes_downloaded: 1000 }]);
    await store.clearCompletedDownloads();
    await settle();
    expect(store.downloadJobs.value.map((j) => [j.id, j.status])).toEqual([["a", "completed"]]);
  });
});
