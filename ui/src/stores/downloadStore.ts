import { batch, signal } from "@preact/signals";
import { invoke, listen, type Unlisten } from "../host";
import { ListLoads, newestRequest } from "../lib/loads";
import { shareTokenFrom } from "../lib/shareToken";
import type {
  BackendLogPayload,
  DownloadJob,
  DownloadProgressPayload,
  DownloadStatusPayload,
  DownloadType,
  ProjectMediaItem,
  SharedMediaItem,
} from "../lib/records";
import { ConnectionStore } from "./connectionStore";
import { LogStore } from "./logStore";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// Events received per download job. A command that answers after the core has already reported
// on the job (retry) uses it to tell whether its own local update is stale.
const eventsSeen = new Map<string, number>();

function noteEvent(id: string): void {
  eventsSeen.set(id, (eventsSeen.get(id) ?? 0) + 1);
}

// Only the newest media request's answer is shown: an answer for a project the user has left, or
// for the account before a switch (whose project may even carry the same id), must not show, and
// be queued, under the new one.
const mediaRequest = newestRequest();

// The reloads of the job list: what the events and the page's own commands changed while one was
// on its way is applied again on top of its answer, and only the newest reload counts (see
// lib/loads).
const jobLoads = new ListLoads<DownloadJob>();

// Drops the rows from the list (and from the answer of a reload on its way).
function dropRows(ids: ReadonlySet<string>): void {
  if (ids.size === 0) return;
  jobLoads.removed(ids);
  DownloadStore.downloadJobs.value = DownloadStore.downloadJobs.value.filter((j) => !ids.has(j.id));
}

// Appends rows the core just queued.
function appendRows(jobs: DownloadJob[]): void {
  jobLoads.added(jobs, "end");
  DownloadStore.downloadJobs.value = [...DownloadStore.downloadJobs.value, ...jobs];
}

// The core stores a download's byte count when its run ends, not while it runs: of a row running
// in the answer and in the list, the page's count (from the run's progress) is the newer one.
function withLiveProgress(answer: DownloadJob[]): DownloadJob[] {
  const live = new Map<string, DownloadJob>();
  for (const j of DownloadStore.downloadJobs.value) if (j.status === "downloading") live.set(j.id, j);
  if (live.size === 0) return answer;
  return answer.map((row) => {
    const seen = row.status === "downloading" ? live.get(row.id) : undefined;
    if (seen === undefined) return row;
    return { ...row, progress: seen.progress, bytes_downloaded: seen.bytes_downloaded, total_bytes: seen.total_bytes, check: seen.check };
  });
}

// A resumed download is pending in the core: started at once when a download slot is free (the
// core then says "downloading" before it answers), else waiting for one, which the core does not
// announce. Its row says it waits, unless events moved it on since the command was sent; so the
// row never reads "paused" for a job that Clear Pending takes.
function showResumed(jobId: string, eventsBefore: number): void {
  const job = DownloadStore.downloadJobs.value.find((j) => j.id === jobId);
  if (job === undefined || job.status !== "paused" || (eventsSeen.get(jobId) ?? 0) !== eventsBefore) return;
  DownloadStore.updateDownloadJob(jobId, { status: "pending" });
}

// Reads the rows again, once more after the reload on its way if one is: a change asked for while
// a reload runs may have been stored after that reload read the rows.
let reloading = false;
let reloadAgain = false;
async function reloadRows(): Promise<void> {
  if (reloading) {
    reloadAgain = true;
    return;
  }
  reloading = true;
  try {
    do {
      reloadAgain = false;
      await DownloadStore.refreshDownloadJobs();
    } while (reloadAgain);
  } finally {
    reloading = false;
  }
}

// The download side of the page: media being browsed, their selection, and the download jobs
// with their live progress. The only place that calls the core's download commands.
export const DownloadStore = {
  mediaItems: signal<ProjectMediaItem[]>([]),
  selectedMediaIds: signal<ReadonlySet<string>>(new Set()),
  isLoadingMedia: signal(false),
  mediaError: signal<string | null>(null),
  currentProjectId: signal<string | null>(null),
  downloadJobs: signal<DownloadJob[]>([]),
  sharedMediaItems: signal<SharedMediaItem[]>([]),
  selectedSharedFilenames: signal<ReadonlySet<string>>(new Set()),
  currentShareToken: signal<string | null>(null),
  shareError: signal<string | null>(null),
  isLoadingShare: signal(false),
  // The core's text of the last queueing it refused (a folder that is gone by the time the dialog
  // gave it: a card pulled before Open), shown beside the Download button, since nothing was
  // queued and the selection stays for another try; null once a queueing is asked for again, or
  // the media it was about are left.
  queueError: signal<string | null>(null),

  async fetchMediaForProject(projectId: string): Promise<void> {
    const s = DownloadStore;
    s.isLoadingMedia.value = true;
    s.mediaError.value = null;
    s.queueError.value = null;
    s.currentProjectId.value = projectId;
    // The selection holds only media the panel shows: while this project's media load, and when
    // they could not be had, it shows none (a selection kept from another project or account
    // would queue that project's media under this one).
    s.selectedMediaIds.value = new Set();
    const isNewest = mediaRequest();
    try {
      const items = await invoke<ProjectMediaItem[]>("get_project_media", { projectId });
      if (!isNewest()) return;
      s.mediaItems.value = items;
      s.isLoadingMedia.value = false;
      s.selectedMediaIds.value = new Set();
    } catch (error) {
      if (!isNewest()) return;
      s.mediaError.value = errorText(error);
      s.isLoadingMedia.value = false;
    }
  },

  // An account switch: the media, their selection and the project they came from are the other
  // account's; a media answer still on its way for that project is dropped when it comes.
  forgetProjectMedia(): void {
    const s = DownloadStore;
    mediaRequest();
    batch(() => {
      s.mediaItems.value = [];
      s.selectedMediaIds.value = new Set();
      s.currentProjectId.value = null;
      s.isLoadingMedia.value = false;
      s.mediaError.value = null;
      s.queueError.value = null;
    });
  },

  toggleMediaSelection(mediaId: string): void {
    const next = new Set(DownloadStore.selectedMediaIds.value);
    if (!next.delete(mediaId)) next.add(mediaId);
    DownloadStore.selectedMediaIds.value = next;
  },

  clearSelection(): void {
    DownloadStore.selectedMediaIds.value = new Set();
  },

  async queueDownloads(destination: string, downloadType: DownloadType): Promise<void> {
    const s = DownloadStore;
    const selected = s.getSelectedItems();
    const projectId = s.currentProjectId.value;
    // While an account switch is on its way the selection may be about to become another account's.
    if (selected.length === 0 || projectId === null || ConnectionStore.switchingAccount.value) return;
    const items = selected.map((item) => ({ media_id: item.id, filename: item.filename }));
    s.queueError.value = null;
    let jobs: DownloadJob[];
    try {
      jobs = await invoke<DownloadJob[]>("queue_downloads", { items, projectId, destination, downloadType });
    } catch (error) {
      console.error("Failed to queue downloads:", error);
      s.queueError.value = errorText(error);
      return;
    }
    appendRows(jobs);
    s.selectedMediaIds.value = new Set();
    await s.startDownloads();
  },

  async queueSharedDownloads(destination: string, downloadType: DownloadType): Promise<void> {
    const s = DownloadStore;
    const selected = s.getSelectedSharedItems();
    const shareToken = s.currentShareToken.value;
    if (selected.length === 0 || shareToken === null) return;
    const items = selected.map((item) => ({ filename: item.filename }));
    s.queueError.value = null;
    let jobs: DownloadJob[];
    try {
      jobs = await invoke<DownloadJob[]>("queue_shared_downloads", { items, shareToken, destination, downloadType });
    } catch (error) {
      console.error("Failed to queue shared downloads:", error);
      s.queueError.value = errorText(error);
      return;
    }
    appendRows(jobs);
    s.selectedSharedFilenames.value = new Set();
    await s.startDownloads();
  },

  async startDownloads(): Promise<void> {
    try {
      await invoke("start_downloads");
    } catch (error) {
      console.error("Failed to start downloads:", error);
    }
  },

  async pauseDownload(jobId: string): Promise<void> {
    try {
      await invoke("pause_download", { jobId });
    } catch (error) {
      console.error("Failed to pause download:", error);
    }
  },

  async resumeDownload(jobId: string): Promise<void> {
    const before = eventsSeen.get(jobId) ?? 0;
    try {
      await invoke("resume_download", { jobId });
    } catch (error) {
      console.error("Failed to resume download:", error);
      return;
    }
    showResumed(jobId, before);
  },

  async cancelDownload(jobId: string): Promise<void> {
    try {
      await invoke("cancel_download", { jobId });
    } catch (error) {
      console.error("Failed to cancel download:", error);
      return;
    }
    dropRows(new Set([jobId]));
  },

  async retryDownload(jobId: string): Promise<void> {
    const before = eventsSeen.get(jobId) ?? 0;
    try {
      await invoke("retry_download", { jobId });
    } catch (error) {
      console.error("Failed to retry download:", error);
      return;
    }
    // The core announces the retried job (pending) and may start it, or even finish it, before
    // it answers. Reset the row only while it still shows the failure it had, or the pending
    // state of the retry itself; a row that events moved on keeps what they reported.
    const job = DownloadStore.downloadJobs.value.find((j) => j.id === jobId);
    if (job === undefined) return;
    const untouched = job.status === "failed" && (eventsSeen.get(jobId) ?? 0) === before;
    if (!untouched && job.status !== "pending") return;
    DownloadStore.updateDownloadJob(jobId, { status: "pending", error_message: null, progress: 0, bytes_downloaded: 0 });
  },

  async pauseAllDownloads(): Promise<void> {
    const ids = DownloadStore.downloadJobs.value.filter((j) => j.status === "downloading").map((j) => j.id);
    for (const jobId of ids) {
      try {
        await invoke("pause_download", { jobId });
      } catch (error) {
        console.error("Failed to pause download:", jobId, error);
      }
    }
  },

  async resumeAllDownloads(): Promise<void> {
    const ids = DownloadStore.downloadJobs.value.filter((j) => j.status === "paused").map((j) => j.id);
    for (const jobId of ids) {
      const before = eventsSeen.get(jobId) ?? 0;
      try {
        await invoke("resume_download", { jobId });
      } catch (error) {
        console.error("Failed to resume download:", jobId, error);
        continue;
      }
      showResumed(jobId, before);
    }
  },

  // The core removes the rows that are completed when it runs. The rows completed when it was
  // asked are among them (a completed download stays completed); a row the page saw complete
  // while the command was on its way may have completed after the core's removal, and the list
  // is read again to know.
  async clearCompletedDownloads(): Promise<void> {
    const completed = new Set(DownloadStore.downloadJobs.value.filter((j) => j.status === "completed").map((j) => j.id));
    try {
      await invoke("clear_completed_downloads");
    } catch (error) {
      console.error("Failed to clear completed downloads:", error);
      return;
    }
    dropRows(completed);
    if (DownloadStore.downloadJobs.value.some((j) => j.status === "completed")) await reloadRows();
  },

  async clearPendingDownloads(): Promise<void> {
    try {
      await invoke("clear_pending_downloads");
    } catch (error) {
      console.error("Failed to clear pending downloads:", error);
      return;
    }
    dropRows(new Set(DownloadStore.downloadJobs.value.filter((j) => j.status === "pending").map((j) => j.id)));
  },

  async refreshDownloadJobs(): Promise<void> {
    const load = jobLoads.begin();
    let answer: DownloadJob[];
    try {
      answer = await invoke<DownloadJob[]>("get_download_jobs");
    } catch (error) {
      jobLoads.abandon(load);
      console.error("Failed to refresh download jobs:", error);
      return;
    }
    const shown = jobLoads.settle(load, withLiveProgress(answer));
    if (shown !== null) DownloadStore.downloadJobs.value = shown;
  },

  // Only the changed row is a new object, so that the rows of the others are not drawn again.
  updateDownloadJob(jobId: string, changes: Partial<DownloadJob>): void {
    jobLoads.updated(jobId, changes);
    const jobs = DownloadStore.downloadJobs.value;
    const at = jobs.findIndex((j) => j.id === jobId);
    if (at < 0) return;
    const next = jobs.slice();
    next[at] = { ...jobs[at], ...changes };
    DownloadStore.downloadJobs.value = next;
  },

  async resolveShareLink(linkOrToken: string): Promise<void> {
    const s = DownloadStore;
    s.isLoadingShare.value = true;
    s.shareError.value = null;
    s.queueError.value = null;
    s.sharedMediaItems.value = [];
    s.selectedSharedFilenames.value = new Set();
    try {
      const items = await invoke<SharedMediaItem[]>("resolve_share_link", { linkOrToken });
      s.sharedMediaItems.value = items;
      s.currentShareToken.value = shareTokenFrom(linkOrToken);
      s.isLoadingShare.value = false;
    } catch (error) {
      s.shareError.value = errorText(error);
      s.isLoadingShare.value = false;
    }
  },

  toggleSharedSelection(filename: string): void {
    const next = new Set(DownloadStore.selectedSharedFilenames.value);
    if (!next.delete(filename)) next.add(filename);
    DownloadStore.selectedSharedFilenames.value = next;
  },

  clearSharedSelection(): void {
    DownloadStore.selectedSharedFilenames.value = new Set();
  },

  clearShareSession(): void {
    const s = DownloadStore;
    s.sharedMediaItems.value = [];
    s.selectedSharedFilenames.value = new Set();
    s.currentShareToken.value = null;
    s.shareError.value = null;
    s.queueError.value = null;
    s.isLoadingShare.value = false;
  },

  getActiveDownloadCount(): number {
    return DownloadStore.downloadJobs.value.filter((j) => j.status === "downloading").length;
  },
  getPendingDownloadCount(): number {
    return DownloadStore.downloadJobs.value.filter((j) => j.status === "pending").length;
  },
  getSelectedItems(): ProjectMediaItem[] {
    const selected = DownloadStore.selectedMediaIds.value;
    return DownloadStore.mediaItems.value.filter((item) => selected.has(item.id));
  },
  getSelectedSharedItems(): SharedMediaItem[] {
    const selected = DownloadStore.selectedSharedFilenames.value;
    return DownloadStore.sharedMediaItems.value.filter((item) => selected.has(item.filename));
  },
};

// Set before the first registration is awaited, so that two download views shown in quick
// succession share one set of listeners.
let registration: Promise<void> | null = null;

// Downloads told to be downloading that have not reported bytes since. A run takes its file's
// name after the status is sent and before its first bytes, so the first progress is the first
// moment the stored row holds the name the run settled on. (A run sends its first progress a
// tenth of a second after it began at the earliest: one whose bytes stop before then shows its
// name at its next change.)
const awaitingFirstBytes = new Set<string>();

function isListed(id: string): boolean {
  return DownloadStore.downloadJobs.value.some((j) => j.id === id);
}

async function registerListeners(): Promise<void> {
  const registered: Unlisten[] = [];
  try {
    registered.push(
      await listen<BackendLogPayload>("backend:log", (p) => LogStore.addLog(p.level, p.message, p.source)),
    );
    registered.push(
      await listen<DownloadProgressPayload>("download:progress", (p) => {
        noteEvent(p.id);
        DownloadStore.updateDownloadJob(p.id, {
          progress: p.progress,
          bytes_downloaded: p.bytes_downloaded,
          total_bytes: p.total_bytes,
          status: p.status,
          check:
            p.checked_bytes !== undefined && p.check_total_bytes !== undefined
              ? { checked: p.checked_bytes, total: p.check_total_bytes }
              : null,
        });
        if (awaitingFirstBytes.delete(p.id) && isListed(p.id)) void reloadRows();
      }),
    );
    registered.push(
      await listen<DownloadStatusPayload>("download:status", (p) => {
        noteEvent(p.id);
        DownloadStore.updateDownloadJob(p.id, { status: p.status, error_message: p.error, check: null });
        // The name a file is saved under can move with any change of its status: a name taken
        // by then gives the download the next free one when it starts, or at its final move, and
        // a failure may leave it at either. Only the stored row tells it.
        if (p.status === "downloading") awaitingFirstBytes.add(p.id);
        else awaitingFirstBytes.delete(p.id);
        if (isListed(p.id)) void reloadRows();
      }),
    );
    registered.push(await listen("download:check-queue", () => void DownloadStore.startDownloads()));
  } catch (error) {
    // Leave no half set behind, so that the next showing of a download view registers afresh.
    for (const unlisten of registered) unlisten();
    throw error;
  }
}

// Connects the store to the core's download events once for the life of the page; every call
// then reloads the job list.
export async function register_download_listeners(): Promise<void> {
  if (registration === null) {
    registration = registerListeners();
    registration.catch(() => {
      registration = null;
    });
  }
  await registration;
  await DownloadStore.refreshDownloadJobs();
}
