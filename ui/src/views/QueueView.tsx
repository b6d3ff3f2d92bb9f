import { useEffect, useState } from "preact/hooks";
import { invoke } from "../host";
import { newestRequest } from "../lib/loads";
import { useOnce } from "../lib/useOnce";
import { onPageEvent, SETTINGS_CHANGED, type QueueId } from "../lib/pageEvents";
import type { CachedProject, JobStatus, ProjectsResult, QueueJob } from "../lib/records";
import { actOnJobs, isProxyQueueJob, JobStore, removeJobsInTurn } from "../stores/jobStore";
import { FunnelIcon, TrashIcon, UploadIcon } from "../components/icons";
import { WindowedList } from "../components/WindowedList";
import { JobCard } from "./JobCard";
import { UploadProcessedDialog } from "./UploadProcessedDialog";

export const FILTER_ORDER: JobStatus[] = ["uploading", "encoding", "pending", "paused", "processed", "complete", "failed", "cancelled"];

type Filter = "all" | JobStatus;

function sameProjects(a: CachedProject[], b: CachedProject[]): boolean {
  return a.length === b.length && a.every((p, i) => p.id === b[i].id && p.name === b[i].name && p.role === b[i].role && p.can_edit === b[i].can_edit);
}

function capitalised(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

interface JobListProps {
  // What the list is called ("Proxy Queue").
  label: string;
  jobs: QueueJob[];
  projects: CachedProject[];
  selectedJobIds: ReadonlySet<string>;
  onSelectChange: (id: string, selected: boolean) => void;
}

// Only the cards in and near the visible part of the list are drawn (see WindowedList), so a
// queue of thousands of jobs costs the page what a screen of cards costs.
export const FIRST_CARDS = 20;
const CARD_GAP = 8;
const CARD_ESTIMATE = 100;

const jobKey = (job: QueueJob) => job.id;

export function JobList({ label, jobs, projects, selectedJobIds, onSelectChange }: JobListProps) {
  if (jobs.length === 0) return <p class="py-8 text-center text-sm text-fg-secondary">No jobs in this queue.</p>;
  return (
    <WindowedList
      items={jobs}
      keyOf={jobKey}
      gap={CARD_GAP}
      estimate={CARD_ESTIMATE}
      firstRows={FIRST_CARDS}
      class="flex-1 min-h-0 overflow-y-auto"
      rowsClass="flex flex-col gap-2"
      testId="job-list"
      label={label}
      renderItem={(job) => (
        <JobCard
          key={job.id}
          job={job}
          projects={projects}
          selectable={true}
          selected={selectedJobIds.has(job.id)}
          onSelectChange={(s) => onSelectChange(job.id, s)}
        />
      )}
    />
  );
}

// One screen for the proxy and the upload queue: status filter, processed-job selection, cards.
export function QueueView({ selectedQueue }: { selectedQueue: QueueId; hideTabs?: boolean }) {
  const [projects, setProjects] = useState<CachedProject[]>([]);
  const [filter, setFilter] = useState<Filter>("all");
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [dialogJobs, setDialogJobs] = useState<QueueJob[] | null>(null);
  // The selection bar's Clear and Add to upload queue: neither takes a press while the Clear runs.
  const bar = useOnce();

  useEffect(() => {
    // An unchanged list keeps its object, so that the cards, which show project names, are not
    // all drawn again. Only the newest request's answer counts: one asked for before an account
    // switch names the other account's projects.
    const ticket = newestRequest();
    const load = () => {
      const isNewest = ticket();
      return invoke<ProjectsResult>("get_projects").then(
        (r) => isNewest() && setProjects((current) => (sameProjects(current, r.projects) ? current : r.projects)),
        (e) => console.error("Failed to load projects:", e),
      );
    };
    void load();
    return onPageEvent(SETTINGS_CHANGED, () => void load());
  }, []);

  // Also runs when the view is first shown, where the unchanged state draws nothing again.
  useEffect(() => {
    setSelected((current) => (current.size === 0 ? current : new Set()));
    setFilter("all");
  }, [selectedQueue]);

  const all = JobStore.jobs.value;
  const list = selectedQueue === "proxy" ? JobStore.getProxyQueueJobs() : JobStore.getUploadJobs();
  const counts = new Map<JobStatus, number>();
  const processed: QueueJob[] = [];
  for (const j of list) {
    counts.set(j.status, (counts.get(j.status) ?? 0) + 1);
    if (j.status === "processed") processed.push(j);
  }
  const effectiveFilter: Filter = filter !== "all" && !counts.get(filter) ? "all" : filter;
  useEffect(() => {
    if (effectiveFilter !== filter) setFilter("all");
  }, [effectiveFilter, filter]);

  // The selection holds only processed jobs this queue shows: one removed, sent to upload or
  // otherwise gone leaves it at once (before the bar is drawn, so its count is never more than
  // the jobs there are), and the state follows.
  const processedIds = new Set(processed.map((j) => j.id));
  const live = [...selected].every((id) => processedIds.has(id)) ? selected : new Set([...selected].filter((id) => processedIds.has(id)));
  useEffect(() => {
    if (live !== selected) setSelected(live);
  }, [live, selected]);

  if (all.length === 0 && JobStore.loading.value) {
    return <div class="flex items-center justify-center h-full text-sm text-fg-secondary">Loading jobs…</div>;
  }
  if (all.length === 0) {
    return (
      <div class="flex items-center justify-center h-full text-sm text-fg-secondary">No jobs in queue. Add video files to get started.</div>
    );
  }

  const shown = effectiveFilter === "all" ? list : list.filter((j) => j.status === effectiveFilter);
  const allSelected = processed.length > 0 && live.size === processed.length;

  // Works on the current selection, not the one of this render: a card that was not drawn again
  // since (its job unchanged) still holds an older copy of this function.
  function toggle(id: string, on: boolean): void {
    setSelected((current) => {
      const next = new Set(current);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  }

  async function clearSelected(): Promise<void> {
    const inQueue = (job: QueueJob) => (selectedQueue === "proxy") === isProxyQueueJob(job);
    const done = await removeJobsInTurn([...live], {
      onFailure: (error) => console.error("Failed to remove selected jobs:", error),
      wanted: (job) => job.status === "processed" && inQueue(job),
    });
    if (done) setSelected(new Set());
  }

  async function confirmUpload(projectId: string, processWithAzure: boolean): Promise<void> {
    const jobs = dialogJobs ?? [];
    const jobIds = jobs.map((j) => j.id);
    try {
      await actOnJobs(jobIds, () => invoke("upload_processed_jobs_with_settings", { jobIds, projectId, processWithAzure }));
    } catch (error) {
      console.error("Failed to upload processed jobs:", error);
      return;
    }
    for (const j of jobs) {
      JobStore.updateJob(j.id, { status: "pending", progress: 0, project_id: projectId, process_with_azure: processWithAzure, processing_mode: "direct_upload" });
    }
    setDialogJobs(null);
    setSelected(new Set());
  }

  const chip = (active: boolean) => `px-2 py-0.5 rounded text-xs ${active ? "bg-accent-primary text-white" : "bg-bg-active text-fg-primary"}`;
  return (
    <div class="flex flex-col gap-3 h-full min-h-0">
      {list.length > 1 && (
        <div class="flex flex-wrap items-center gap-2" data-testid="filter-chips">
          <FunnelIcon size={14} class="text-fg-secondary" />
          <button class={chip(effectiveFilter === "all")} onClick={() => setFilter("all")}>
            All ({list.length})
          </button>
          {FILTER_ORDER.filter((s) => counts.get(s)).map((s) => (
            <button key={s} class={chip(effectiveFilter === s)} onClick={() => setFilter(effectiveFilter === s ? "all" : s)}>
              {capitalised(s)} ({counts.get(s)})
            </button>
          ))}
        </div>
      )}
      {processed.length > 0 && (
        <div class="flex items-center gap-3 px-3 py-2 bg-bg-secondary border-b border-border-subtle">
          <label class="flex items-center gap-2 text-sm text-fg-primary">
            <input
              type="checkbox"
              checked={allSelected}
              onChange={() => setSelected(allSelected ? new Set() : new Set(processed.map((j) => j.id)))}
            />
            Select all
          </label>
          <span class="text-sm text-fg-secondary">
            {live.size} of {processed.length} processed jobs selected
          </span>
          <span class="ml-auto flex items-center gap-2">
            {live.size > 0 && (
              <button class="btn btn-secondary" title="Remove selected jobs" disabled={bar.busy} onClick={bar.once(clearSelected)}>
                <TrashIcon />
                Clear
              </button>
            )}
            <button
              class="btn btn-primary"
              disabled={live.size === 0 || bar.busy}
              onClick={bar.once(() => {
                if (live.size === 0) return;
                setDialogJobs(processed.filter((j) => live.has(j.id)));
              })}
            >
              <UploadIcon />
              Add to upload queue
            </button>
          </span>
        </div>
      )}
      <JobList
        key={selectedQueue}
        label={selectedQueue === "proxy" ? "Proxy Queue" : "Upload Queue"}
        jobs={shown}
        projects={projects}
        selectedJobIds={live}
        onSelectChange={toggle}
      />
      {dialogJobs !== null && (
        <UploadProcessedDialog jobs={dialogJobs} onConfirm={confirmUpload} onCancel={() => setDialogJobs(null)} />
      )}
    </div>
  );
}
