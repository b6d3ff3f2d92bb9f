// Every control that queues, sends or removes acts once per intent: a second press while its
// command runs does nothing, and neither does the second click of a double-click, whatever button
// the first one's answer has put under the pointer.
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ComponentChild } from "preact";
import { StatusBar } from "../components/StatusBar";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore } from "../stores/downloadStore";
import { JobStore } from "../stores/jobStore";
import { fakeHost } from "../test/fakeHost";
import { button, buttons, click, mount, settle, unmount } from "../test/dom";
import { downloadJob, queueJob } from "../test/records";
import { DownloadMediaView } from "../views/DownloadMediaView";
import { DownloadQueueView } from "../views/DownloadQueueView";
import { NoMatchingProxyDialog } from "../views/NoMatchingProxyDialog";
import { QueueView } from "../views/QueueView";
import { uploadWithoutProxy } from "./addFlow";
import type { ProcessingOptions } from "./records";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const onlyProxy = { processing_mode: "process_only" as const };
const directUpload: ProcessingOptions = { projectId: "p1", processingMode: "direct_upload", processWithAzure: false, outputDirectory: null, uploadSourceAfterProxy: false };
const projects = { projects: [{ id: "p1", name: "Launch Film", role: null, can_edit: true }], from_cache: false };

// The command's answers wait until released: the press that follows comes while it runs.
function holdAnswers(cmd: string, answer: unknown = null): () => Promise<void> {
  const waiting: (() => void)[] = [];
  fakeHost.on(cmd, () => new Promise((resolve) => waiting.push(() => resolve(answer))));
  return async () => {
    while (waiting.length > 0) {
      waiting.splice(0).forEach((release) => release());
      await settle();
    }
  };
}

// A click as the browser sends it; the second click of a double-click counts 2.
async function clickCounted(el: Element, detail: number): Promise<void> {
  await act(async () => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail }));
  });
  await settle();
}

async function choose(select: HTMLSelectElement, value: string): Promise<void> {
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

const card = (id: string) => document.querySelector(`[data-job-id="${id}"]`)!;
const row = (id: string) => document.querySelector(`[data-download-id="${id}"]`)!;
const within = (scope: Element, title: string) => buttons(scope).find((b) => b.title === title)!;

beforeEach(() => {
  // The download store's listeners are registered once for the page's life: they stay.
  fakeHost.resetCommands();
  fakeHost.on("get_projects", projects);
  fakeHost.on("is_signed_in", true);
  fakeHost.on("get_download_jobs", []);
  JobStore.setJobs([]);
  JobStore.setProcessing(false);
  DownloadStore.downloadJobs.value = [];
  DownloadStore.mediaItems.value = [];
  DownloadStore.clearSelection();
  ConnectionStore.setSignedIn(true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(unmount);

interface PressCase {
  name: string;
  // The command the control sends, and what it answers.
  cmd: string;
  answer?: unknown;
  // Mounts the screen and brings it to the control; resolves with the control.
  open: () => Promise<Element>;
  // How often the command is sent for one press.
  perPress: number;
}

// Each kind of control, pressed twice while the command of its first press runs.
const pressedTwice: PressCase[] = [
  {
    name: "the no-matching-proxy dialog's Upload Without Proxy",
    cmd: "add_hires_file_to_queue",
    answer: queueJob({ id: "h" }),
    perPress: 2,
    open: async () => {
      const files = [
        { path: "/clips/a.mov", name: "a.mov" },
        { path: "/clips/b.mov", name: "b.mov" },
      ];
      mount(<NoMatchingProxyDialog files={files} onCreateProxy={async () => {}} onUploadWithout={() => uploadWithoutProxy(files, directUpload)} onCancel={() => {}} />);
      return button("Upload Without Proxy");
    },
  },
  {
    name: "the processed-upload dialog's Upload to Project",
    cmd: "upload_processed_jobs_with_settings",
    perPress: 1,
    open: async () => {
      JobStore.setJobs([queueJob({ id: "p", status: "processed", ...onlyProxy })]);
      mount(<QueueView selectedQueue="proxy" />);
      await settle();
      await click(document.querySelector<HTMLInputElement>('input[aria-label^="Select "]')!);
      await click(button("Add to upload queue"));
      await choose(document.querySelector<HTMLSelectElement>('[role="dialog"] select')!, "p1");
      return button("Upload to Project");
    },
  },
  {
    name: "the selection bar's Clear",
    cmd: "remove_job",
    perPress: 2,
    open: async () => {
      JobStore.setJobs([queueJob({ id: "p", status: "processed", ...onlyProxy }), queueJob({ id: "q", status: "processed", ...onlyProxy })]);
      mount(<QueueView selectedQueue="proxy" />);
      await settle();
      await click(document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')[0]);
      return button("Remove selected jobs");
    },
  },
  {
    name: "a card's Retry",
    cmd: "retry_job",
    perPress: 1,
    open: async () => {
      JobStore.setJobs([queueJob({ id: "f", status: "failed" })]);
      mount(<QueueView selectedQueue="proxy" />);
      await settle();
      return within(card("f"), "Retry");
    },
  },
  {
    name: "a card's Remove from queue",
    cmd: "remove_job",
    perPress: 1,
    open: async () => {
      JobStore.setJobs([queueJob({ id: "c", status: "complete" })]);
      mount(<QueueView selectedQueue="uploads" />);
      await settle();
      return within(card("c"), "Remove from queue");
    },
  },
  {
    name: "Start Processing",
    cmd: "start_processing",
    perPress: 1,
    open: async () => {
      JobStore.setJobs([queueJob({ id: "w" })]);
      mount(<StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />);
      return button("Start Processing");
    },
  },
  {
    name: "a download row's Retry",
    cmd: "retry_download",
    perPress: 1,
    open: async () => {
      fakeHost.on("get_download_jobs", [downloadJob({ id: "d", status: "failed", error_message: "Download failed: HTTP 500" })]);
      mount(<DownloadQueueView />);
      await settle();
      return within(row("d"), "Retry");
    },
  },
  {
    name: "the download queue's Resume All",
    cmd: "resume_download",
    perPress: 2,
    open: async () => {
      fakeHost.on("get_download_jobs", [downloadJob({ id: "d1", status: "paused" }), downloadJob({ id: "d2", status: "paused" })]);
      mount(<DownloadQueueView />);
      await settle();
      return button("Resume All");
    },
  },
  {
    // The folder dialog is part of the press: a second one would queue every file again.
    name: "Download Media's Download, through its folder dialog",
    cmd: "plugin:dialog|open",
    answer: "/downloads",
    perPress: 1,
    open: async () => {
      fakeHost.on("get_project_media", [{ id: "m", filename: "m.mov", file_size: 1, thumbnail_url: null, created_at: "", media_type: "video", has_proxy: true, has_original: true }]);
      fakeHost.on("queue_downloads", []);
      mount(<DownloadMediaView />);
      await settle();
      await click(document.querySelector('[data-media="m.mov"]')!);
      return button("Download");
    },
  },
];

describe("a control pressed again while its command runs", () => {
  it.each(pressedTwice)("$name sends its command once", async ({ cmd, answer, open, perPress }) => {
    const release = holdAnswers(cmd, answer ?? null);
    const control = await open();
    await clickCounted(control, 1);
    await clickCounted(control, 1);
    expect(fakeHost.callsOf(cmd)).toHaveLength(Math.min(perPress, 1));
    // Meanwhile the control says it is working.
    expect((control as HTMLButtonElement).disabled).toBe(true);
    await release();
    expect(fakeHost.callsOf(cmd)).toHaveLength(perPress);
  });

  it("the processed-upload dialog turns busy at once and takes no Cancel while the upload is sent", async () => {
    const release = holdAnswers("upload_processed_jobs_with_settings");
    await pressedTwice[1].open();
    await clickCounted(button("Upload to Project"), 1);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(button("Upload to Project", dialog).getAttribute("aria-busy")).toBe("true");
    expect(button("Cancel", dialog).disabled).toBe(true);
    await release();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(JobStore.jobs.value.map((j) => [j.status, j.processing_mode])).toEqual([["pending", "direct_upload"]]);
  });

  it("Download's folder dialog closed without a folder lets Download be pressed again", async () => {
    fakeHost.on("plugin:dialog|open", null);
    const control = await pressedTwice[8].open();
    await clickCounted(control, 1);
    expect((control as HTMLButtonElement).disabled).toBe(false);
    fakeHost.on("plugin:dialog|open", "/downloads");
    await clickCounted(control, 1);
    expect(fakeHost.callsOf("queue_downloads")).toHaveLength(1);
  });
});

// The first click's command answered at once and put another button where it was: the second
// click of the double-click lands on it, and must not act.
describe("the second click of a double-click", () => {
  it.each([
    {
      name: "a card's Retry, which becomes its Cancel",
      mountIt: (): ComponentChild => <QueueView selectedQueue="proxy" />,
      before: () => JobStore.setJobs([queueJob({ id: "f", status: "failed" }), queueJob({ id: "g", status: "pending" })]),
      first: () => within(card("f"), "Retry"),
      second: () => within(card("f"), "Cancel"),
      unwanted: "cancel_job",
    },
    {
      // The core starts a retried download before it answers when a slot is free.
      name: "a download row's Retry, which becomes its Pause",
      mountIt: (): ComponentChild => <DownloadQueueView />,
      before: () => {
        let stored = downloadJob({ id: "d", status: "failed", error_message: "Download failed: HTTP 500" });
        fakeHost.on("get_download_jobs", () => [stored]);
        fakeHost.on("retry_download", () => {
          stored = { ...stored, status: "downloading", error_message: null };
          fakeHost.emit("download:status", { id: "d", status: "pending", error: null });
          fakeHost.emit("download:status", { id: "d", status: "downloading", error: null });
          return null;
        });
      },
      first: () => within(row("d"), "Retry"),
      second: () => within(row("d"), "Pause"),
      unwanted: "pause_download",
    },
    {
      name: "Start Processing, which becomes Pause",
      mountIt: (): ComponentChild => <StatusBar selectedQueue="proxy" onOpenHelp={() => {}} />,
      before: () => JobStore.setJobs([queueJob({ id: "w" })]),
      first: () => button("Start Processing"),
      second: () => button("Pause"),
      unwanted: "pause_processing",
    },
  ])("on $name does nothing", async ({ mountIt, before, first, second, unwanted }) => {
    before();
    mount(mountIt());
    await settle();
    await clickCounted(first(), 1);
    const next = second();
    await clickCounted(next, 2);
    expect(fakeHost.callsOf(unwanted)).toEqual([]);
    // A click of its own is a new intent.
    await clickCounted(next, 1);
    expect(fakeHost.callsOf(unwanted)).toHaveLength(1);
  });
});
