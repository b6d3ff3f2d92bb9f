import { listen, type Unlisten } from "../host";
import type { BackendLogPayload, JobProgressPayload, JobStatusPayload, QueueJob } from "./records";
import { ConnectionStore } from "../stores/connectionStore";
import { JobStore } from "../stores/jobStore";
import { logDebug, logError, logInfo, logWarn } from "../stores/logStore";

// The change a "job-status" event makes to its job: a null in the payload clears the field, and
// the proxy size changes only when the payload carries it.
export function jobStatusChange(p: JobStatusPayload): Partial<QueueJob> {
  const change: Partial<QueueJob> = {
    status: p.status,
    error_message: p.error ?? null,
    media_id: p.media_id ?? null,
    sent_parts_check: undefined,
  };
  if (Object.prototype.hasOwnProperty.call(p, "proxy_file_size")) change.proxy_file_size = p.proxy_file_size ?? null;
  return change;
}

// The change a "job-progress" event makes: the check figures while a resume reads the parts
// already sent, and none once the upload's own progress comes.
export function jobProgressChange(p: JobProgressPayload): Partial<QueueJob> {
  const checking = p.checked_bytes !== undefined && p.check_total_bytes !== undefined;
  return {
    progress: p.progress,
    status: p.status,
    sent_parts_check: checking ? { checked: p.checked_bytes!, total: p.check_total_bytes! } : undefined,
  };
}

const LOG_BY_LEVEL: Record<string, (message: string, source?: string) => void> = {
  debug: logDebug,
  info: logInfo,
  warn: logWarn,
  error: logError,
};

// A core log line into the debug log at its level; a level word of another kind counts as info.
export function logBackendLine(p: BackendLogPayload): void {
  (LOG_BY_LEVEL[p.level] ?? logInfo)(p.message, p.source);
}

// Subscribes the shell to the core's job and log events; resolves with one function that ends
// every subscription made (also those made before a later one failed).
export async function listenToJobEvents(onAuthExpired: () => void): Promise<Unlisten> {
  const registered: Unlisten[] = [];
  const stop = () => registered.forEach((u) => u());
  try {
    registered.push(
      await listen<JobProgressPayload>("job-progress", (p) => JobStore.reportProgress(p.id, jobProgressChange(p))),
    );
    registered.push(await listen<JobStatusPayload>("job-status", (p) => JobStore.updateJob(p.id, jobStatusChange(p))));
    registered.push(await listen<QueueJob>("job-created", (job) => JobStore.addJobs([job])));
    registered.push(
      await listen("auth-expired", () => {
        logError("Authentication expired - please sign in again", "auth");
        onAuthExpired();
        ConnectionStore.setSignedIn(false);
      }),
    );
    registered.push(await listen<BackendLogPayload>("backend-log", logBackendLine));
  } catch (error) {
    stop();
    throw error;
  }
  return stop;
}
