import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke } from "../host";
import { sendOpenSettings, type QueueId } from "../lib/pageEvents";
import { clearableJobs, isClearable, statusCounts } from "../lib/statusCounts";
import { steadyComputed } from "../lib/steadyComputed";
import { useOnce } from "../lib/useOnce";
import { JobStore, removeJobsInTurn } from "../stores/jobStore";
import { HelpIcon, PauseIcon, PlayIcon, SettingsIcon, TrashIcon } from "./icons";

interface Props {
  selectedQueue?: QueueId;
  onOpenHelp: () => void;
}

async function toggleProcessing(): Promise<void> {
  try {
    if (JobStore.isProcessing.value) {
      await invoke("pause_processing");
      JobStore.setProcessing(false);
    } else {
      await invoke("start_processing");
      JobStore.setProcessing(true);
    }
  } catch (error) {
    console.error("Failed to toggle processing:", error);
  }
}

// A Clear under way: how many of its jobs are gone so far, of those it still takes. Shown in place
// of the button, so that a long clear says it is working, and a second Clear cannot start beside
// it. When it has ended, what it did stays a moment (CLEAR_RESULT_MS), beside the button when there
// is something left to clear (a Clear stopped by a refusal): a count that vanished at its last
// step before the end would leave the user reading "3 of 6" for a Clear that removed 5.
const clearing = signal<{ done: number; total: number; ended: boolean } | null>(null);
export const CLEAR_RESULT_MS = 2000;

const count = new Intl.NumberFormat("en-US");

// What Clear takes, named whole: the processed jobs are finished work too, which Clear takes
// as well (the status bar calls them "ready for upload", not completed).
const CLEAR_TITLE = "Clear completed, processed, failed, and cancelled jobs";
const LAG_PROBE_MS = 50;

// Removes the finished jobs the open queue shows, one by one; stops at the first refusal. A job is
// taken at its turn only if it is still finished and in that queue as the page knows it then: one
// the user retried or resumed while the Clear went on stays, and leaves the count. One already
// gone at its turn (removed by another Clear, its card, or another page of the same core) counts
// as cleared. When it ends, the console is told how long it took from the click to the frame that
// shows the list without them, and the longest time between two frames meanwhile (how usable the
// window stayed), for the window's benchmark to read.
async function clearJobs(queue: QueueId | undefined): Promise<void> {
  if ((clearing.value !== null && !clearing.value.ended) || queue === undefined) return;
  const start = performance.now();
  const ids = clearableJobs(JobStore.jobs.value, queue).map((job) => job.id);
  clearing.value = { done: 0, total: ids.length, ended: false };
  // How late a timer of LAG_PROBE_MS runs: the longest time the page could not have answered a
  // key or a click. (A timer rather than a frame loop, which would make the window draw frames.)
  let longestGap = 0;
  let last = start;
  const probe = setInterval(() => {
    const now = performance.now();
    longestGap = Math.max(longestGap, now - last - LAG_PROBE_MS);
    last = now;
  }, LAG_PROBE_MS);
  let done = 0;
  let total = ids.length;
  try {
    await removeJobsInTurn(ids, {
      onFailure: (error) => console.error("Failed to clear completed jobs:", error),
      onProgress: (gone, leftOut) => {
        done = gone;
        total = ids.length - leftOut;
        clearing.value = { done: gone, total, ended: false };
      },
      wanted: (job) => isClearable(job, queue),
    });
  } finally {
    const result = { done, total, ended: true };
    clearing.value = result;
    setTimeout(() => {
      if (clearing.value === result) clearing.value = null;
    }, CLEAR_RESULT_MS);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearInterval(probe);
        console.info(`[StatusBar] Cleared ${done} of ${total} jobs in ${Math.round(performance.now() - start)} ms; longest delay of the page ${Math.round(longestGap)} ms`);
      }),
    );
  }
}

// Counted once per change of the job list, for every drawing that follows; the number of
// clearable jobs for either queue, as the open queue decides which one the bar shows.
const counts = steadyComputed(() => {
  const jobs = JobStore.jobs.value;
  return {
    ...statusCounts(jobs),
    clearableProxy: clearableJobs(jobs, "proxy").length,
    clearableUploads: clearableJobs(jobs, "uploads").length,
  };
});

export function StatusBar({ selectedQueue, onOpenHelp }: Props) {
  const processing = JobStore.isProcessing.value;
  const c = counts.value;
  const clearable = selectedQueue === "proxy" ? c.clearableProxy : selectedQueue === "uploads" ? c.clearableUploads : 0;
  // Start and Pause are one button: a double-click must not start and pause again.
  const toggle = useOnce();
  const clear = useOnce();

  // The queue ran dry (or holds only paused jobs): processing has ended on its own.
  useEffect(() => {
    if (processing && c.active === 0 && c.pending === 0) JobStore.setProcessing(false);
  }, [processing, c.active, c.pending]);

  let summary;
  if (processing) {
    summary = (
      <>
        Processing: <span class="text-fg-primary">{c.active}</span>
        {c.active > 0 && (
          <span class="text-fg-disabled">
            {" "}
            ({c.encoding} encoding, {c.uploading} uploading)
          </span>
        )}
      </>
    );
  } else if (c.ready > 0) {
    summary = (
      <>
        Ready: <span class="text-fg-primary">{c.ready}</span> {c.ready === 1 ? "file" : "files"}
        {(c.proxy > 0 || c.uploads > 0) && (
          <span class="text-fg-disabled">
            {" "}
            ({c.proxy} proxy, {c.uploads} uploads)
          </span>
        )}
      </>
    );
  } else if (JobStore.loading.value && JobStore.jobs.value.length === 0) {
    // The start-up list is on its way: an empty list is not yet known to be empty.
    summary = <>Loading jobs…</>;
  } else {
    summary = <>No files in queue</>;
  }
  const inProgress = clearing.value;

  return (
    <footer class="flex items-center justify-between gap-4 px-4 py-2 bg-bg-sidebar border-t border-border-subtle">
      {/* A long history's counts take more than the width beside the buttons: the parts of the
          summary wrap onto a second line, each kept whole, rather than the line being cut. */}
      <div class="flex flex-wrap items-center gap-x-3 gap-y-1 min-w-0 text-sm text-fg-secondary" data-testid="status-summary">
        <span class="whitespace-nowrap">{summary}</span>
        {c.paused > 0 && <span class="whitespace-nowrap text-status-paused">{c.paused} paused</span>}
        {c.processed > 0 && <span class="whitespace-nowrap text-status-processed">{c.processed} ready for upload</span>}
        {c.complete > 0 && <span class="whitespace-nowrap text-status-complete">{c.complete} completed</span>}
        {c.failed > 0 && <span class="whitespace-nowrap text-status-failed">{c.failed} failed</span>}
      </div>
      <div class="flex items-center gap-2 shrink-0">
        {inProgress !== null && (
          <span class="text-sm text-fg-secondary whitespace-nowrap" role="status" data-testid="clearing">
            {inProgress.ended ? "Cleared" : "Clearing"} {count.format(inProgress.done)} of {count.format(inProgress.total)}
            {inProgress.ended ? "" : "…"}
          </span>
        )}
        {(inProgress === null || inProgress.ended) && clearable > 0 && (
          <button class="btn btn-secondary" title={CLEAR_TITLE} onClick={clear.once(() => clearJobs(selectedQueue))}>
            <TrashIcon />
            Clear
          </button>
        )}
        {processing ? (
          <button class="btn btn-secondary" disabled={toggle.busy} onClick={toggle.once(toggleProcessing)}>
            <PauseIcon />
            Pause
          </button>
        ) : (
          <button class="btn btn-primary" disabled={(c.pending === 0 && c.paused === 0) || toggle.busy} onClick={toggle.once(toggleProcessing)}>
            <PlayIcon />
            Start Processing
          </button>
        )}
        <button class="btn btn-secondary !px-2" title="Help" aria-label="Help" onClick={onOpenHelp}>
          <HelpIcon />
        </button>
        <button class="btn btn-secondary !px-2" title="Settings" aria-label="Settings" onClick={sendOpenSettings}>
          <SettingsIcon />
        </button>
      </div>
    </footer>
  );
}
