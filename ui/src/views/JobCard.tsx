import { memo } from "preact/compat";
import { invoke } from "../host";
import { formatFileSize, formatFileSizePart, getFileName, stripLongPathPrefix, truncateFileName } from "../lib/files";
import type { CachedProject, JobStatus, ProcessingMode, QueueJob } from "../lib/records";
import { useOnce } from "../lib/useOnce";
import { actOnJobs, JobStore } from "../stores/jobStore";
import {
  AlertCircleIcon,
  CheckCircleIcon,
  ExternalLinkIcon,
  FolderIcon,
  LoaderIcon,
  PackageIcon,
  PauseIcon,
  PlayIcon,
  RotateIcon,
  SparklesIcon,
  TrashIcon,
  UploadIcon,
  WorkflowIcon,
  XIcon,
} from "../components/icons";

export const PROCESSING_MODE_LABELS: Record<ProcessingMode, string> = {
  normal: "Normal",
  process_only: "Process Only",
  direct_upload: "Direct Upload",
};

export const STATUS_BADGES: Record<JobStatus, { label: string; class: string }> = {
  pending: { label: "Pending", class: "badge-pending" },
  encoding: { label: "Encoding", class: "badge-encoding" },
  uploading: { label: "Uploading", class: "badge-uploading" },
  paused: { label: "Paused", class: "badge-paused" },
  complete: { label: "Complete", class: "badge-complete" },
  failed: { label: "Failed", class: "badge-failed" },
  cancelled: { label: "Cancelled", class: "badge-cancelled" },
  processed: { label: "Processed", class: "badge-processed" },
};

function StatusIcon({ status }: { status: JobStatus }) {
  switch (status) {
    case "complete":
      return <CheckCircleIcon size={20} class="text-status-complete" />;
    case "failed":
      return <AlertCircleIcon size={20} class="text-status-failed" />;
    case "encoding":
    case "uploading":
      return <LoaderIcon size={20} class="text-status-encoding animate-spin" />;
    case "paused":
      return <PauseIcon size={20} class="text-status-paused" />;
    case "processed":
      return <PackageIcon size={20} class="text-status-processed" />;
    default:
      return <span class="block w-5 h-5 rounded-full border-2 border-fg-secondary" />;
  }
}

// A resume first reads the parts already sent again (minutes on a slow card): the card says how
// much was sent before, the percentage the upload goes on from, and how far that check is.
function progressText(job: QueueJob): string {
  const sent = `${job.progress.toFixed(1)}%`;
  if (job.status === "uploading" && job.sent_parts_check)
    return `${sent} · Checking sent parts: ${formatFileSizePart(job.sent_parts_check.checked, job.sent_parts_check.total)}`;
  return sent;
}

// Runs a card action on its job; the store changes only after the core accepted it.
async function act(cmd: string, args: Record<string, unknown>, failure: string, onDone: () => void): Promise<void> {
  const jobs = typeof args.jobId === "string" ? [args.jobId] : [];
  try {
    await actOnJobs(jobs, () => invoke(cmd, args));
  } catch (error) {
    console.error(failure, error);
    return;
  }
  onDone();
}

interface Props {
  job: QueueJob;
  projects: CachedProject[];
  selectable: boolean;
  selected: boolean;
  onSelectChange: (selected: boolean) => void;
}

function JobCardView({ job, projects, selectable, selected, onSelectChange }: Props) {
  const name = getFileName(job.source_path);
  const path = stripLongPathPrefix(job.source_path);
  const running = job.status === "encoding" || job.status === "uploading" || job.status === "paused";
  const badge = STATUS_BADGES[job.status] ?? STATUS_BADGES.pending;
  const size = formatFileSize(job.proxy_file_size ?? job.file_size);
  const sizeTitle = job.proxy_file_size ? `Original: ${formatFileSize(job.file_size)}` : undefined;
  const project = job.project_id ? (projects.find((p) => p.id === job.project_id)?.name ?? "Unknown Project") : null;
  const jobId = job.id;
  // While one of the card's commands runs its buttons take no press (see useOnce).
  const { busy, once } = useOnce();
  const press = (cmd: string, args: Record<string, unknown>, failure: string, onDone: () => void) => once(() => act(cmd, args, failure, onDone));
  const iconButton = "p-1 rounded text-fg-secondary hover:text-fg-primary hover:bg-bg-hover disabled:opacity-50";

  return (
    <div class="card flex items-start gap-3" data-job-id={job.id} data-status={job.status}>
      {selectable && job.status === "processed" && (
        <input type="checkbox" class="mt-1" aria-label={`Select ${name}`} checked={selected} onChange={(e) => onSelectChange(e.currentTarget.checked)} />
      )}
      <span class="shrink-0 mt-0.5">
        <StatusIcon status={job.status} />
      </span>
      <div class="flex-1 min-w-0">
        <div class="flex items-center gap-2 min-w-0">
          <span class="truncate text-sm font-medium text-fg-primary" title={name}>
            {truncateFileName(name, 50)}
          </span>
          {job.job_type === "proxy" && (
            <span class="shrink-0 px-1 rounded text-10px text-accent-primary bg-accent-primary bg-op-20 border border-accent-primary border-op-40">PROXY</span>
          )}
          <span class={`badge ${badge.class} shrink-0`}>{badge.label}</span>
        </div>
        <p class="truncate reveal-on-focus text-xs text-fg-secondary" title={path}>
          {path}
        </p>
        <p class="flex items-center gap-3 text-xs text-fg-secondary">
          <span class="font-mono" title={sizeTitle}>
            {size}
          </span>
          {running && <span>{progressText(job)}</span>}
          {job.hardware_encoder && job.hardware_encoder !== "None" && <span class="text-accent-info">{job.hardware_encoder}</span>}
        </p>
        <p class="flex items-center gap-3 text-xs text-fg-secondary">
          {project !== null && (
            <span class="flex items-center gap-1" title="Project">
              <FolderIcon size={12} />
              {project}
            </span>
          )}
          <span class="flex items-center gap-1" title="Processing Mode">
            <WorkflowIcon size={12} />
            {PROCESSING_MODE_LABELS[job.processing_mode] ?? job.processing_mode}
          </span>
          {job.process_with_azure && (
            <span class="flex items-center gap-1 text-accent-info" title="AI Analysis enabled">
              <SparklesIcon size={12} />
              AI
            </span>
          )}
          {job.upload_source_after_proxy && (
            <span class="flex items-center gap-1 text-brand-mustard" title="Upload source file after proxy">
              <UploadIcon size={12} />
              +Source
            </span>
          )}
        </p>
        {running && (
          <div class="progress-bar mt-2">
            <div class="progress-bar-fill" style={{ width: `${Math.max(0, Math.min(100, job.progress))}%` }} />
          </div>
        )}
        {job.error_message && <p class="mt-1 text-xs text-status-failed break-words">{job.error_message}</p>}
      </div>
      <div class="card-actions flex items-center gap-1 shrink-0">
        {job.status === "complete" && job.media_id && (
          <button
            class={iconButton}
            title="Open in browser"
            aria-label={`Open in browser: ${name}`}
            disabled={busy}
            onClick={press("open_media_in_browser", { projectId: job.project_id, mediaId: job.media_id }, "Failed to open in browser:", () => {})}
          >
            <ExternalLinkIcon />
          </button>
        )}
        {job.status === "uploading" && (
          <button
            class={iconButton}
            title="Pause upload"
            aria-label={`Pause upload: ${name}`}
            disabled={busy}
            onClick={press("pause_job", { jobId }, "Failed to pause job:", () => JobStore.updateJob(jobId, { status: "paused" }))}
          >
            <PauseIcon />
          </button>
        )}
        {job.status === "paused" && (
          <button
            class={iconButton}
            title="Resume upload"
            aria-label={`Resume upload: ${name}`}
            disabled={busy}
            onClick={press("resume_job", { jobId }, "Failed to resume job:", () => JobStore.updateJob(jobId, { status: "pending", progress: 0 }))}
          >
            <PlayIcon />
          </button>
        )}
        {job.status === "failed" && (
          <button
            class={iconButton}
            title="Retry"
            aria-label={`Retry: ${name}`}
            disabled={busy}
            onClick={press("retry_job", { jobId }, "Failed to retry job:", () =>
              JobStore.updateJob(jobId, { status: "pending", progress: 0, error_message: null }),
            )}
          >
            <RotateIcon />
          </button>
        )}
        {job.status === "pending" && (
          <button
            class={iconButton}
            title="Cancel"
            aria-label={`Cancel: ${name}`}
            disabled={busy}
            onClick={press("cancel_job", { jobId }, "Failed to cancel job:", () => JobStore.updateJob(jobId, { status: "cancelled" }))}
          >
            <XIcon />
          </button>
        )}
        {job.status !== "encoding" && job.status !== "uploading" && (
          <button
            class={iconButton}
            title="Remove from queue"
            aria-label={`Remove from queue: ${name}`}
            disabled={busy}
            onClick={press("remove_job", { jobId }, "Failed to remove job:", () => JobStore.removeJob(jobId))}
          >
            <TrashIcon />
          </button>
        )}
      </div>
    </div>
  );
}

// A long queue redraws on every progress event: a card whose job, projects and selection are the
// same objects as before is skipped (the store replaces only the job that changed).
export const JobCard = memo(
  JobCardView,
  (a, b) => a.job === b.job && a.projects === b.projects && a.selectable === b.selectable && a.selected === b.selected,
);
