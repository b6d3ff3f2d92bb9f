import { signal } from "@preact/signals";
import { invoke } from "../host";
import { ListLoads, type Load } from "../lib/loads";
import type { QueueJob } from "../lib/records";

// A normal-mode proxy job stays in the proxy queue until its encoding ends; a failed one only
// while it has no proxy file yet (nothing to upload). Everything else is upload work.
export function isProxyQueueJob(job: QueueJob): boolean {
  if (job.job_type !== "proxy") return false;
  if (job.processing_mode === "process_only") return true;
  if (job.processing_mode !== "normal") return false;
  if (job.status === "pending" || job.status === "encoding") return true;
  return job.status === "failed" && job.proxy_path === null;
}

// Every job belongs to exactly one of the two queues.
export function isUploadQueueJob(job: QueueJob): boolean {
  return !isProxyQueueJob(job);
}

function keepsProcessing(job: QueueJob): boolean {
  return job.status === "encoding" || job.status === "uploading" || job.status === "pending";
}

// Where each job sits in the list it was counted for. A burst of progress events looks up one
// job per event; an update keeps every job in its place, so the positions carry over to the
// list it makes, and any other new list is counted again on its first lookup.
let positions: { list: QueueJob[]; at: Map<string, number> } | null = null;

function positionOf(jobs: QueueJob[], id: string): number {
  if (positions === null || positions.list !== jobs) {
    const at = new Map<string, number>();
    jobs.forEach((job, i) => {
      if (!at.has(job.id)) at.set(job.id, i);
    });
    positions = { list: jobs, at };
  }
  return positions.at.get(id) ?? -1;
}

// How long reported progress may wait before it reaches the list. The core reports the progress
// of many jobs at once; taken one event at a time, each would cost the page a drawing of its own
// (the browser draws between two events while they arrive), and a burst of a hundred would keep
// it drawing for a second. Gathered, the burst costs one drawing, and a progress figure is at
// most this much late, which its bar's own 0.3 s animation hides.
export const PROGRESS_GATHER_MS = 100;

let reported: [string, Partial<QueueJob>][] = [];
// The start-up list while it is on its way: the changes made to the list meanwhile are applied
// again on top of it when it comes (see lib/loads).
const loads = new ListLoads<QueueJob>();
let startupLoad: Load | null = null;
let reportTimer: ReturnType<typeof setTimeout> | null = null;

// Applies changes in their order to a copy of the list (only the changed jobs are new objects,
// so the job cards skip the others); the list in the store is replaced once.
function apply(changes: [string, Partial<QueueJob>][]): void {
  let jobs = JobStore.jobs.value;
  let copy: QueueJob[] | null = null;
  let noneProcessing = false;
  for (const [id, change] of changes) {
    loads.updated(id, change);
    const at = positionOf(copy ?? jobs, id);
    if (at >= 0) {
      const kept = positions!.at;
      copy ??= jobs.slice();
      copy[at] = { ...copy[at], ...change };
      positions = change.id === undefined ? { list: copy, at: kept } : null;
    }
    if (!(copy ?? jobs).some(keepsProcessing)) noneProcessing = true;
  }
  if (copy !== null) JobStore.jobs.value = copy;
  if (noneProcessing) JobStore.isProcessing.value = false;
}

// The page's in-memory list of processing jobs and its own belief that processing was started.
// Every change other than reported progress first applies the progress reported before it, so
// that the list changes in the order the changes came (a later status is never undone by an
// earlier progress figure).
export const JobStore = {
  jobs: signal<QueueJob[]>([]),
  isProcessing: signal(false),
  // Whether the start-up list is still to come: from the page's start (the shell always loads it)
  // to the setJobs of that list, or to loadEnded when it could not be had. Until then an empty
  // list is not known to be empty, and the screens say the jobs are loading, not that there are
  // none.
  loading: signal(true),

  // The start-up list is read by the core at one moment and reaches the page a little later; what
  // changed in between reached the page as events (a job that completed, a job added by a drop in
  // the window's first moments) and is newer than the list. Between beginLoad and the setJobs of
  // that list, every change is noted and applied again on top of the list when it comes.
  beginLoad(): void {
    startupLoad = loads.begin();
    JobStore.loading.value = true;
  },
  loadEnded(): void {
    if (startupLoad !== null) loads.abandon(startupLoad);
    startupLoad = null;
    JobStore.loading.value = false;
  },
  setJobs(jobs: QueueJob[]): void {
    JobStore.applyReportedProgress();
    JobStore.loading.value = false;
    if (startupLoad !== null) {
      const shown = loads.settle(startupLoad, jobs);
      startupLoad = null;
      if (shown !== null) jobs = shown;
    }
    JobStore.jobs.value = jobs;
  },
  // New jobs go where the list loaded from the core would have them, newest first: at the top,
  // the last of them first. The view that opens on them then shows them, and a reload keeps
  // the order the user saw.
  addJobs(jobs: QueueJob[]): void {
    JobStore.applyReportedProgress();
    const newestFirst = jobs.slice().reverse();
    loads.added(newestFirst, "start");
    JobStore.jobs.value = [...newestFirst, ...JobStore.jobs.value];
  },
  updateJob(id: string, changes: Partial<QueueJob>): void {
    JobStore.applyReportedProgress();
    apply([[id, changes]]);
  },
  // Progress from the core: gathered, and applied within PROGRESS_GATHER_MS.
  reportProgress(id: string, changes: Partial<QueueJob>): void {
    reported.push([id, changes]);
    reportTimer ??= setTimeout(() => JobStore.applyReportedProgress(), PROGRESS_GATHER_MS);
  },
  applyReportedProgress(): void {
    if (reportTimer !== null) clearTimeout(reportTimer);
    reportTimer = null;
    if (reported.length === 0) return;
    const changes = reported;
    reported = [];
    apply(changes);
  },
  removeJob(id: string): void {
    JobStore.removeJobs([id]);
  },
  // Drops several jobs with one change of the list (one drawing of every screen that shows it).
  removeJobs(ids: Iterable<string>): void {
    JobStore.applyReportedProgress();
    const gone = new Set(ids);
    if (gone.size === 0) return;
    loads.removed(gone);
    JobStore.jobs.value = JobStore.jobs.value.filter((job) => !gone.has(job.id));
  },
  setProcessing(value: boolean): void {
    JobStore.isProcessing.value = value;
  },

  getProxyQueueJobs(): QueueJob[] {
    return JobStore.jobs.value.filter(isProxyQueueJob);
  },
  getProxyQueueActiveCount(): number {
    return JobStore.jobs.value.filter((j) => j.job_type === "proxy" && j.status === "encoding").length;
  },
  getUploadJobs(): QueueJob[] {
    return JobStore.jobs.value.filter(isUploadQueueJob);
  },
  getUploadActiveCount(): number {
    return JobStore.jobs.value.filter((j) => j.status === "uploading").length;
  },
};

// How long jobs removed one after the other may stay in the list before it drops them. Clearing
// a long queue removes its jobs one command at a time; each change of the list costs every screen
// that shows it a drawing (the queue's cards, its counts, the status bar), which in the window
// holds up the answers of the commands in between. Dropped once a second, a clear of 10,000 jobs
// costs the page a few drawings, and the count of removed jobs is told more often
// (PROGRESS_TOLD_MS) to whatever shows it.
export const REMOVAL_GATHER_MS = 1000;
export const PROGRESS_TOLD_MS = 250;

// The jobs a command of the page is on its way for (a card's Retry or Resume, a send to upload),
// with the number of such commands. The core may run that command before or after a removal sent
// meanwhile, so a removal in turn leaves these jobs.
const actedOn = new Map<string, number>();

// Runs `command` for the jobs; while it is on its way, they count as acted on.
export async function actOnJobs<T>(ids: readonly string[], command: () => Promise<T>): Promise<T> {
  for (const id of ids) actedOn.set(id, (actedOn.get(id) ?? 0) + 1);
  try {
    return await command();
  } finally {
    for (const id of ids) {
      const n = (actedOn.get(id) ?? 1) - 1;
      if (n > 0) actedOn.set(id, n);
      else actedOn.delete(id);
    }
  }
}

// The job as the page knows it now: its copy in the list, with the progress reported since merged
// in; undefined when the list no longer holds it.
export function currentJob(id: string): QueueJob | undefined {
  const jobs = JobStore.jobs.value;
  const at = positionOf(jobs, id);
  if (at < 0) return undefined;
  let job = jobs[at];
  for (const [reportedId, change] of reported) if (reportedId === id) job = { ...job, ...change };
  return job;
}

export interface RemovalInTurn {
  // Told the first refusal; the removal stops there.
  onFailure: (error: unknown) => void;
  // Told how many jobs are gone so far and how many were left out, every PROGRESS_TOLD_MS and at
  // the end.
  onProgress?: (gone: number, leftOut: number) => void;
  // Asked at each job's turn, with the job as the page knows it then: false leaves it out.
  wanted?: (job: QueueJob) => boolean;
}

// The core's answer to the removal of a job it no longer holds (another Clear, a card or another
// page of the same core removed it first): what the removal was for is done.
function isGone(error: unknown, id: string): boolean {
  return (error instanceof Error ? error.message : String(error)) === `Job not found: ${id}`;
}

// Calls `remove_job` for each id in turn; a job leaves the list only after its command
// succeeded. The ids are taken at the start, but a job is only removed if, at its turn, `wanted`
// still takes it and no other command of the page is on its way for it: a removal of thousands
// takes a while, and a job the user retried or resumed meanwhile is no longer what was to be
// removed, and is left out. A job found gone at its turn (no longer in the list, or no longer in
// the core) counts as removed, and the removal goes on. Stops at the first refusal; the jobs
// removed so far leave the list all the same. Resolves with whether every job that was still to be
// removed is gone.
export async function removeJobsInTurn(ids: Iterable<string>, { onFailure, onProgress = () => {}, wanted = () => true }: RemovalInTurn): Promise<boolean> {
  let removed: string[] = [];
  let count = 0;
  let leftOut = 0;
  let since = Date.now();
  let told = since;
  const drop = () => {
    JobStore.removeJobs(removed);
    removed = [];
    since = Date.now();
  };
  try {
    for (const id of ids) {
      const job = currentJob(id);
      if (job !== undefined && (actedOn.has(id) || !wanted(job))) {
        leftOut += 1;
        continue;
      }
      if (job !== undefined) {
        try {
          await invoke("remove_job", { jobId: id });
        } catch (error) {
          if (!isGone(error, id)) {
            drop();
            onFailure(error);
            return false;
          }
        }
        removed.push(id);
      }
      count += 1;
      const now = Date.now();
      if (now - since >= REMOVAL_GATHER_MS) drop();
      if (now - told >= PROGRESS_TOLD_MS) {
        told = now;
        onProgress(count, leftOut);
      }
    }
    return true;
  } finally {
    drop();
    onProgress(count, leftOut);
  }
}
