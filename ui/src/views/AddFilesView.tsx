import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { QueueJob } from "../lib/records";
import type { ViewId } from "../lib/shellLayout";
import { JobStore } from "../stores/jobStore";
import { AlertCircleIcon, ArrowRightIcon, CheckIcon, ClockIcon, PlusIcon, UploadIcon } from "../components/icons";

interface Props {
  onOpenSettings: () => void;
  onSelectView: (view: ViewId) => void;
  mainControls: ComponentChildren;
  fallback: ComponentChildren;
}

export type AddFilesScreen = "ready" | "failed" | "done" | "form";

function count(jobs: QueueJob[], status: string): number {
  return jobs.filter((j) => j.status === status).length;
}

export function isActive(jobs: QueueJob[]): boolean {
  return jobs.some((j) => j.status === "encoding" || j.status === "uploading" || j.status === "pending");
}

// Which of the view's screens the job list calls for, first match wins.
export function addFilesScreen(jobs: QueueJob[], readyDismissed: boolean, doneDismissed: boolean): AddFilesScreen {
  const active = isActive(jobs);
  const processed = count(jobs, "processed");
  if (processed > 0 && !active && !readyDismissed) return "ready";
  if (count(jobs, "failed") > 0 && !active) return "failed";
  if (count(jobs, "complete") > 0 && !active && processed === 0 && !doneDismissed) return "done";
  return "form";
}

function Outcome({ badge, heading, children }: { badge: ComponentChildren; heading: string; children: ComponentChildren }) {
  return (
    <div class="flex flex-col items-center justify-center h-full text-center">
      {badge}
      <h2 class="mt-4 mb-2 text-xl font-semibold text-fg-primary">{heading}</h2>
      {children}
    </div>
  );
}

export function AddFilesView({ onSelectView, mainControls, fallback }: Props) {
  const jobs = JobStore.jobs.value;
  const [readyDismissed, setReadyDismissed] = useState(false);
  const [doneDismissed, setDoneDismissed] = useState(false);
  const active = isActive(jobs);

  useEffect(() => {
    if (active) {
      setReadyDismissed(false);
      setDoneDismissed(false);
    }
  }, [active]);

  const screen = addFilesScreen(jobs, readyDismissed, doneDismissed);
  if (screen === "ready") {
    const n = count(jobs, "processed");
    return (
      <Outcome
        heading="Proxies Ready to Upload"
        badge={
          <div class="flex items-center justify-center w-16 h-16 rounded-full bg-accent-info bg-op-20">
            <UploadIcon size={32} class="text-accent-info" />
          </div>
        }
      >
        <p class="mb-4 text-sm text-fg-secondary">
          You have <strong>{n}</strong> processed {n === 1 ? "proxy" : "proxies"} ready to upload to Quillfern.
        </p>
        <div class="flex gap-2">
          <button class="btn btn-primary" onClick={() => onSelectView("proxy")}>
            Go to Proxy Queue
            <ArrowRightIcon />
          </button>
          <button class="btn btn-secondary" onClick={() => setReadyDismissed(true)}>
            <PlusIcon />
            Add More Files
          </button>
        </div>
        <p class="mt-4 text-xs text-fg-disabled">Select the files you want to upload, then click "Add to upload queue"</p>
      </Outcome>
    );
  }
  if (screen === "failed") {
    const n = count(jobs, "failed");
    return (
      <Outcome
        heading="Some Jobs Failed"
        badge={
          <div class="flex items-center justify-center w-16 h-16 rounded-full bg-red-500 bg-op-20">
            <AlertCircleIcon size={32} class="text-red-400" />
          </div>
        }
      >
        <p class="mb-4 text-sm text-fg-secondary">
          {n} {n === 1 ? "job has" : "jobs have"} failed. You can retry them or remove them from the queue.
        </p>
        <button class="btn btn-primary" onClick={() => onSelectView("proxy")}>
          View Failed Jobs
        </button>
      </Outcome>
    );
  }
  if (screen === "done") {
    const n = count(jobs, "complete");
    return (
      <Outcome
        heading="All Done!"
        badge={
          <div class="flex items-center justify-center w-16 h-16 rounded-full bg-green-500 bg-op-20">
            <CheckIcon size={32} class="text-green-500" />
          </div>
        }
      >
        <p class="mb-4 text-sm text-fg-secondary">
          {n} {n === 1 ? "file has" : "files have"} been uploaded to Quillfern.
        </p>
        <div class="flex gap-2">
          <button class="btn btn-primary" onClick={() => setDoneDismissed(true)}>
            <PlusIcon />
            Add More Files
          </button>
          <button class="btn btn-secondary" onClick={() => onSelectView("uploads")}>
            View Completed Uploads
          </button>
        </div>
      </Outcome>
    );
  }

  const encoding = count(jobs, "encoding");
  const uploading = count(jobs, "uploading");
  const waiting = count(jobs, "pending");
  return (
    <div class="flex flex-col gap-4 h-full min-h-0">
      {active && (
        <div data-testid="processing-strip" class="flex items-center gap-2 px-3 py-2 text-sm rounded-md bg-accent-primary bg-op-10 border border-accent-primary border-op-30">
          <ClockIcon size={16} class="text-accent-primary animate-pulse" />
          <span class="text-fg-primary">Processing:</span>
          {encoding > 0 && (
            <button class="text-accent-primary hover:text-accent-info" onClick={() => onSelectView("proxy")}>
              {encoding} encoding
            </button>
          )}
          {uploading > 0 && (
            <button class="text-accent-primary hover:text-accent-info" onClick={() => onSelectView("uploads")}>
              {uploading} uploading
            </button>
          )}
          {waiting > 0 && (
            <button class="text-accent-primary hover:text-accent-info" onClick={() => onSelectView("uploads")}>
              {waiting} waiting
            </button>
          )}
        </div>
      )}
      <div class="flex gap-4 flex-1 min-h-0">
        {mainControls}
        {fallback}
      </div>
    </div>
  );
}
