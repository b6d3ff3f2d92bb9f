import { useEffect } from "preact/hooks";
import { formatShortSize } from "../lib/files";
import type { DownloadJob, DownloadStatus } from "../lib/records";
import { DownloadStore, register_download_listeners } from "../stores/downloadStore";
import { AlertCircleIcon, CheckCircleIcon, DownloadIcon, LoaderIcon, PauseIcon, PlayIcon, RotateIcon, TrashIcon, XIcon } from "../components/icons";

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

interface RowProps {
  job: DownloadJob;
  onPause: () => void;
  onResume: () => void;
  onCancel: () => void;
  onRetry: () => void;
}

// The name the file is saved under: a download never replaces a file it did not write, so a
// name already taken in the folder gives it the next free one ("interview (2).mxf"), which the
// row's destination holds. The service's name until the row has a destination.
export function savedName(job: DownloadJob): string {
  const last = job.destination_path.split(/[\\/]/).pop();
  return last ? last : job.filename;
}

export function DownloadRow({ job, onPause, onResume, onCancel, onRetry }: RowProps) {
  const finished = job.status === "completed" || job.status === "failed";
  const sizeText =
    job.status === "completed"
      ? "Complete"
      : job.status === "failed"
        ? "Failed"
        : `${formatShortSize(job.bytes_downloaded)} / ${job.total_bytes === 0 ? "..." : formatShortSize(job.total_bytes)}`;
  const percent = Math.round(job.progress * 100);
  const iconButton = "p-1 rounded text-fg-secondary hover:text-fg-primary hover:bg-bg-hover";
  return (
    <div class="flex items-center gap-3 px-3 py-2 border-b border-border-subtle" data-download-id={job.id} data-status={job.status}>
      <span class="shrink-0">{downloadStatusIcon(job.status)}</span>
      <div class="flex-1 min-w-0">
        <div class="flex items-center gap-2">
          <span class="flex-1 min-w-0 truncate text-sm text-fg-primary" data-testid="saved-name">
            {savedName(job)}
          </span>
          <span class="shrink-0 text-xs font-mono text-fg-secondary" data-testid="size-text">
            {sizeText}
          </span>
        </div>
        {!finished && (
          <div class="mt-1 h-1 rounded bg-progress-bg overflow-hidden">
            <div
              class={`h-full rounded transition-all duration-300 ${job.status === "paused" ? "bg-gray-400" : "bg-accent-primary"}`}
              style={{ width: `${Math.max(0, Math.min(100, percent))}%` }}
            />
          </div>
        )}
        {job.status === "failed" && job.error_message && <p class="truncate text-xs text-red-400">{job.error_message}</p>}
      </div>
      <div class="flex items-center gap-1 shrink-0">
        {job.status === "downloading" && (
          <button class={iconButton} title="Pause" onClick={onPause}>
            <PauseIcon />
          </button>
        )}
        {job.status === "paused" && (
          <button class={iconButton} title="Resume" onClick={onResume}>
            <PlayIcon />
          </button>
        )}
        {job.status === "failed" && (
          <button class={iconButton} title="Retry" onClick={onRetry}>
            <RotateIcon />
          </button>
        )}
        {job.status !== "completed" && (
          <button class={iconButton} title="Cancel" onClick={onCancel}>
            <XIcon />
          </button>
        )}
      </div>
    </div>
  );
}

export function downloadSummary(jobs: DownloadJob[]): string {
  const downloading = jobs.filter((j) => j.status === "downloading").length;
  const pending = jobs.filter((j) => j.status === "pending").length;
  if (downloading === 0 && pending === 0) return `${jobs.length} files`;
  const parts = [];
  if (downloading > 0) parts.push(`${downloading} downloading`);
  if (pending > 0) parts.push(`${pending} pending`);
  return parts.join(", ");
}

// The download jobs with their progress and controls.
export function DownloadQueueView() {
  useEffect(() => {
    register_download_listeners().catch((e) => console.error("Failed to register download listeners:", e));
  }, []);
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
            <button class="btn btn-secondary" onClick={() => void DownloadStore.pauseAllDownloads()}>
              <PauseIcon />
              Pause All
            </button>
          )}
          {has("paused") && (
            <button class="btn btn-secondary" onClick={() => void DownloadStore.resumeAllDownloads()}>
              <PlayIcon />
              Resume All
            </button>
          )}
          {has("pending") && (
            <button class="btn btn-secondary" onClick={() => void DownloadStore.clearPendingDownloads()}>
              <TrashIcon />
              Clear Pending
            </button>
          )}
          {has("completed") && (
            <button class="btn btn-secondary" onClick={() => void DownloadStore.clearCompletedDownloads()}>
              <TrashIcon />
              Clear Completed
            </button>
          )}
        </div>
      </div>
      <div class="flex-1 min-h-0 overflow-y-auto rounded border border-border-default">
        {jobs.map((job) => (
          <DownloadRow
            key={job.id}
            job={job}
            onPause={() => void DownloadStore.pauseDownload(job.id)}
            onResume={() => void DownloadStore.resumeDownload(job.id)}
            onCancel={() => void DownloadStore.cancelDownload(job.id)}
            onRetry={() => void DownloadStore.retryDownload(job.id)}
          />
        ))}
      </div>
    </div>
  );
}
