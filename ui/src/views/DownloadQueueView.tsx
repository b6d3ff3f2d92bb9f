import type { ComponentChild } from "preact";
import { memo } from "preact/compat";
import { useEffect } from "preact/hooks";
import { formatFileSizePart, formatShortSize } from "../lib/files";
import { useOnce } from "../lib/useOnce";
import type { DownloadJob, DownloadStatus } from "../lib/records";
import { DownloadStore, register_download_listeners } from "../stores/downloadStore";
import { AlertCircleIcon, CheckCircleIcon, DownloadIcon, LoaderIcon, PauseIcon, PlayIcon, RotateIcon, TrashIcon, XIcon } from "../components/icons";
import { WindowedList } from "../components/WindowedList";

export function downloadStatusIcon(status: DownloadStatus | string) {
  switch (status) {
    case "downloading":
      return <LoaderIcon size={16} class="text-accent-primary animate-spin" />;
    case "paused":
      return <PauseIcon size={16} class="text-fg-secondary" />;
    case "completed":
      return <CheckCircleIcon size={16} class="text-accent-success" />;
    case "failed":
      return <AlertCircleIcon size={16} class="text-accent-error" />;
    default:
      return <span class="block w-4 h-4 rounded-full border-2 border-fg-secondary" />;
  }
}

// What a row's buttons do, by the row's job id: one object for every row, so that a row whose
// job did not change is not drawn again. Each settles when the core has answered.
export interface RowActions {
  pause: (id: string) => Promise<void>;
  resume: (id: string) => Promise<void>;
  cancel: (id: string) => Promise<void>;
  retry: (id: string) => Promise<void>;
}

const STORE_ACTIONS: RowActions = {
  pause: (id) => DownloadStore.pauseDownload(id),
  resume: (id) => DownloadStore.resumeDownload(id),
  cancel: (id) => DownloadStore.cancelDownload(id),
  retry: (id) => DownloadStore.retryDownload(id),
};

type RowButton = "Pause" | "Resume" | "Retry" | "Cancel";

// What a row shows of its job besides the icon and the name: the text at its right, its bar (none,
// or its colour and how full it is), its error line and its buttons. Decided here, in one place,
// for every state a row can be in.
export interface RowLook {
  sizeText: string;
  bar: { paused: boolean; percent: number } | null;
  error: string | null;
  buttons: RowButton[];
}

export function rowLook(job: DownloadJob): RowLook {
  const bytes = () => `${formatShortSize(job.bytes_downloaded)} / ${job.total_bytes === 0 ? "..." : formatShortSize(job.total_bytes)}`;
  const bar = { paused: job.status === "paused", percent: Math.max(0, Math.min(100, Math.round(job.progress * 100))) };
  switch (job.status) {
    case "completed":
      return { sizeText: "Complete", bar: null, error: null, buttons: [] };
    case "failed":
      return { sizeText: "Failed", bar: null, error: job.error_message || null, buttons: ["Retry", "Cancel"] };
    case "downloading":
      // A resume first reads the bytes it kept again to prove them (minutes on a slow card).
      if (job.check) return { sizeText: `Checking ${formatFileSizePart(job.check.checked, job.check.total)}…`, bar, error: null, buttons: ["Pause", "Cancel"] };
      return { sizeText: bytes(), bar, error: null, buttons: ["Pause", "Cancel"] };
    case "paused":
      return { sizeText: bytes(), bar, error: null, buttons: ["Resume", "Cancel"] };
    default:
      return { sizeText: bytes(), bar, error: null, buttons: ["Cancel"] };
  }
}

// The name the file is saved under: a download never replaces a file it did not write, so a
// name already taken in the folder gives it the next free one ("interview (2).mxf"), which the
// row's destination holds. The service's name until the row has a destination.
export function savedName(job: DownloadJob): string {
  const last = job.destination_path.split(/[\\/]/).pop();
  return last ? last : job.filename;
}

const BUTTON_ICONS: Record<RowButton, () => ComponentChild> = {
  Pause: () => <PauseIcon />,
  Resume: () => <PlayIcon />,
  Retry: () => <RotateIcon />,
  Cancel: () => <XIcon />,
};

function DownloadRowView({ job, actions }: { job: DownloadJob; actions: RowActions }) {
  const look = rowLook(job);
  const act: Record<RowButton, (id: string) => Promise<void>> = { Pause: actions.pause, Resume: actions.resume, Retry: actions.retry, Cancel: actions.cancel };
  // While one of the row's commands runs its buttons take no press (see useOnce).
  const { busy, once } = useOnce();
  const iconButton = "p-1 rounded text-fg-secondary hover:text-fg-primary hover:bg-bg-hover disabled:opacity-50";
  const name = savedName(job);
  // One line each, cut when too long: the whole text shows under the pointer and, while the row
  // has the keyboard's focus, in the row itself.
  return (
    <div class="flex items-center gap-3 px-3 py-2 border-b border-border-subtle" data-download-id={job.id} data-status={job.status}>
      <span class="shrink-0">{downloadStatusIcon(job.status)}</span>
      <div class="flex-1 min-w-0">
        <div class="flex items-center gap-2">
          <span class="flex-1 min-w-0 truncate reveal-on-focus text-sm text-fg-primary" title={name} data-testid="saved-name">
            {name}
          </span>
          <span class="shrink-0 text-xs font-mono text-fg-secondary" data-testid="size-text">
            {look.sizeText}
          </span>
        </div>
        {look.bar !== null && (
          <div class="mt-1 h-1 rounded bg-progress-bg overflow-hidden">
            <div
              class={`h-full rounded transition-all duration-300 ${look.bar.paused ? "bg-gray-400" : "bg-accent-primary"}`}
              style={{ width: `${look.bar.percent}%` }}
            />
          </div>
        )}
        {look.error !== null && (
          <p class="truncate reveal-on-focus text-xs text-red-400" title={look.error}>
            {look.error}
          </p>
        )}
      </div>
      <div class="flex items-center gap-1 shrink-0">
        {look.buttons.map((b) => (
          <button key={b} class={iconButton} title={b} aria-label={`${b}: ${name}`} disabled={busy} onClick={once(() => act[b](job.id))}>
            {BUTTON_ICONS[b]()}
          </button>
        ))}
      </div>
    </div>
  );
}

// A progress event changes one job of the list: the rows of the others are the same objects as
// before and are not drawn again.
export const DownloadRow = memo(DownloadRowView, (a, b) => a.job === b.job && a.actions === b.actions);

export function downloadSummary(jobs: DownloadJob[]): string {
  const downloading = jobs.filter((j) => j.status === "downloading").length;
  const pending = jobs.filter((j) => j.status === "pending").length;
  if (downloading === 0 && pending === 0) return `${jobs.length} files`;
  const parts = [];
  if (downloading > 0) parts.push(`${downloading} downloading`);
  if (pending > 0) parts.push(`${pending} pending`);
  return parts.join(", ");
}

// Only the rows near the visible part are drawn (see WindowedList): a history of tens of
// thousands of downloads opens, and follows a running download, at the cost of a screen of rows.
const FIRST_ROWS = 30;
const ROW_ESTIMATE = 45;
const downloadKey = (job: DownloadJob) => job.id;

// The download jobs with their progress and controls.
export function DownloadQueueView() {
  useEffect(() => {
    register_download_listeners().catch((e) => console.error("Failed to register download listeners:", e));
  }, []);
  // The list-wide buttons: none takes a press while the command of one runs.
  const { busy, once } = useOnce();
  const jobs = DownloadStore.downloadJobs.value;
  if (jobs.length === 0) {
    return (
      <div class="flex flex-col items-center justify-center h-full text-center">
        <DownloadIcon size={48} class="text-fg-disabled opacity-50" />
        <p class="mt-3 text-sm text-fg-secondary">No downloads</p>
        <p class="mt-1 text-xs text-fg-disabled">Choose files to download in Download Media.</p>
      </div>
    );
  }
  const has = (s: DownloadStatus) => jobs.some((j) => j.status === s);
  return (
    <div class="flex flex-col h-full min-h-0">
      <div class="flex items-center justify-between gap-2 pb-3">
        <div>
          <h2 class="text-lg font-semibold text-fg-primary">Download Queue</h2>
          <p class="text-xs text-fg-secondary" data-testid="download-summary">
            {downloadSummary(jobs)}
          </p>
        </div>
        <div class="flex flex-wrap justify-end gap-2">
          {has("downloading") && (
            <button class="btn btn-secondary" disabled={busy} onClick={once(DownloadStore.pauseAllDownloads)}>
              <PauseIcon />
              Pause All
            </button>
          )}
          {has("paused") && (
            <button class="btn btn-secondary" disabled={busy} onClick={once(DownloadStore.resumeAllDownloads)}>
              <PlayIcon />
              Resume All
            </button>
          )}
          {has("pending") && (
            <button class="btn btn-secondary" disabled={busy} onClick={once(DownloadStore.clearPendingDownloads)}>
              <TrashIcon />
              Clear Pending
            </button>
          )}
          {has("completed") && (
            <button class="btn btn-secondary" disabled={busy} onClick={once(DownloadStore.clearCompletedDownloads)}>
              <TrashIcon />
              Clear Completed
            </button>
          )}
        </div>
      </div>
      <WindowedList
        items={jobs}
        keyOf={downloadKey}
        gap={0}
        estimate={ROW_ESTIMATE}
        firstRows={FIRST_ROWS}
        class="flex-1 min-h-0 overflow-y-auto rounded border border-border-default"
        rowsClass="flex flex-col"
        testId="download-list"
        label="Download Queue"
        renderItem={(job) => <DownloadRow key={job.id} job={job} actions={STORE_ACTIONS} />}
      />
    </div>
  );
}
