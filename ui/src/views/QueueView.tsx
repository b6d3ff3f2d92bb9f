import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { onPageEvent, SETTINGS_CHANGED, type QueueId } from "../lib/pageEvents";
import type { CachedProject, JobStatus, ProjectsResult, QueueJob } from "../lib/records";
import { JobStore } from "../stores/jobStore";
import { FunnelIcon, TrashIcon, UploadIcon } from "../components/icons";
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
  jobs: QueueJob[];
  projects: CachedProject[];
  selectedJobIds: ReadonlySet<string>;
  onSelectChange: (id: string, selected: boolean) => void;
}

// Cards are drawn a batch at a time: the next batch when the end of the drawn ones scrolls into
// view. A queue of thousands of jobs then costs only what is on screen, at its first drawing and
// at every progress event. The first batch fills a tall window twice over, no more: it is drawn
// while the user waits for the view.
export const FIRST_CARDS = 20;
export const CARD_BATCH = 60;

export function JobList({ jobs, projects, selectedJobIds, onSelectChange }: JobListProps) {
  const [limit, setLimit] = useState(FIRST_CARDS);
  const endRef = useRef<HTMLDivElement>(null);
  const more = jobs.length > limit;
  useEffect(() => {
    const end = endRef.current;
    if (!more || !end) return;
    if (typeof IntersectionObserver === "undefined") {
      setLimit(jobs.length);
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => l + CARD_BATCH);
    });
    seen.observe(end);
    return () => seen.disconnect();
  }, [more, limit, jobs.length]);

  if (jobs.length === 0) return <p class="py-8 text-center text-sm text-fg-secondary">No jobs in this queue.</p>;
  return (
    <div class="flex flex-col gap-2 flex-1 min-h-0 overflow-y-auto">
      {jobs.slice(0, limit).map((job) => (
        <JobCard
          key={job.id}
          job={job}
          projects={projects}
          selectable={true}
          selected={selectedJobIds.has(job.id)}
          onSelectChange={(s) => onSelectChange(job.id, s)}
        />
      ))}
      {more && <div ref={endRef} class="h-px shrink-0" />}
    </div>
  );
}

// One screen for the proxy and the upload queue: status filter, processed-job selection, cards.
export function QueueView({ selectedQueue }: { selectedQueue: QueueId; hideTabs?: boolean }) {
  const [projects, setProjects] = useState<CachedProject[]>([]);
  const [filter, setFilter] = useState<Filter>("all");
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [dialogJobs, setDialogJobs] = useState<QueueJob[] | null>(null);

  useEffect(() => {
    // An unchanged list keeps its object, so that the cards, which show project names, are not
    // all drawn again.
    const load = () =>
      invoke<ProjectsResult>("get_projects").then(
        (r) => setProjects((current) => (sameProjects(current, r.projects) ? current : r.projects)),
        (e) => console.error("Failed to load projects:", e),
      );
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

  if (all.length === 0) {
    return (
      <div class="flex items-center justify-center h-full text-sm text-fg-secondary">No jobs in queue. Add video files to get started.</div>
    );
  }

  const shown = effectiveFilter === "all" ? list : list.filter((j) => j.status === effectiveFilter);
  const allSelected = processed.length > 0 && selected.size === processed.length;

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
    for (const id of selected) {
      try {
        await invoke("remove_job", { jobId: id });
      } catch (error) {
        console.error("Failed to remove selected jobs:", error);
        return;
      }
      JobStore.removeJob(id);
    }
    setSelected(new Set());
  }

  async function confirmUpload(projectId: string, processWithAzure: boolean): Promise<void> {
    const jobs = dialogJobs ?? [];
    try {
      await invoke("upload_processed_jobs_with_settings", { jobIds: jobs.map((j) => j.id), projectId, processWithAzure });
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
            {selected.size} of {processed.length} processed jobs selected
          </span>
          <span class="ml-auto flex items-center gap-2">
            {selected.size > 0 && (
              <button class="btn btn-secondary" title="Remove selected jobs" onClick={() => void clearSelected()}>
                <TrashIcon />
                Clear
              </button>
            )}
            <button
              class="btn btn-primary"
              disabled={selected.size === 0}
              onClick={() => {
                if (selected.size === 0) return;
                setDialogJobs(processed.filter((j) => selected.has(j.id)));
              }}
            >
              <UploadIcon />
              Add to upload queue
            </button>
          </span>
        </div>
      )}
      <JobList jobs={shown} projects={projects} selectedJobIds={selected} onSelectChange={toggle} />
      {dialogJobs !== null && (
        <UploadProcessedDialog jobs={dialogJobs} onConfirm={(p, ai) => void confirmUpload(p, ai)} onCancel={() => setDialogJobs(null)} />
      )}
    </div>
  );
}
