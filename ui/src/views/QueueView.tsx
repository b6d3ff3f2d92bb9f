import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { newestRequest } from "../lib/loads";
import { onPageEvent, SETTINGS_CHANGED, type QueueId } from "../lib/pageEvents";
import type { CachedProject, JobStatus, ProjectsResult, QueueJob } from "../lib/records";
import { actOnJobs, isProxyQueueJob, JobStore, removeJobsInTurn } from "../stores/jobStore";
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

// Only the cards in and near the visible part of the list are drawn: those within one screen
// above and below it. The cards further away are stood in for by the list's padding, as tall as
// they were when last drawn (or as an average card, when never drawn). A queue of thousands of
// jobs then costs the page what a screen of cards costs, at its opening, at every progress event
// and after any amount of scrolling; the page holds as many cards as it draws.
export const FIRST_CARDS = 20;
const CARD_GAP = 8;
const CARD_ESTIMATE = 100;

// The first index whose card ends below `y`, over `ends` (the end of each card, in order).
function cardAt(ends: Float64Array, y: number): number {
  let lo = 0;
  let hi = ends.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (ends[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

interface CardWindow {
  first: number;
  last: number;
}

// The card at the top of the view and how far the view's top is below the card's start; none
// while the list is at its top (or empty), where new cards above are meant to be seen.
interface Anchor {
  id: string;
  index: number;
  offset: number;
}

function anchorAt(jobs: QueueJob[], ends: Float64Array, top: number): Anchor | null {
  if (top <= 0 || jobs.length === 0) return null;
  const index = Math.min(cardAt(ends, top), jobs.length - 1);
  return { id: jobs[index].id, index, offset: top - (index > 0 ? ends[index - 1] : 0) };
}

function cardWindow(ends: Float64Array, top: number, height: number): CardWindow {
  const count = ends.length;
  // Not laid out (yet): the first cards, enough for a tall window.
  if (height <= 0) {
    const first = Math.min(cardAt(ends, top), count);
    return { first, last: Math.min(count, first + FIRST_CARDS) };
  }
  const first = cardAt(ends, top - height);
  const last = Math.min(count, cardAt(ends, top + 2 * height) + 1);
  return { first: Math.min(first, last), last };
}

export function JobList({ jobs, projects, selectedJobIds, onSelectChange }: JobListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const cards = useRef<HTMLDivElement>(null);
  // Drawn heights by job id, gap included; `measured` counts their changes.
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  const ends = useMemo(() => {
    const known = heights.current;
    let sum = 0;
    for (const h of known.values()) sum += h;
    const estimate = known.size > 0 ? sum / known.size : CARD_ESTIMATE + CARD_GAP;
    const out = new Float64Array(jobs.length);
    let y = 0;
    jobs.forEach((job, i) => {
      y += known.get(job.id) ?? estimate;
      out[i] = y;
    });
    return out;
    // `measured` stands for the heights, which change in place.
  }, [jobs, measured]);
  // What the user reads stays where it is when the list above it changes: cards added above the
  // visible part (a job created by another client, a follow-up job), removed there, or drawn at
  // another height than their padding stood for. The card at the top of the view is the anchor;
  // when the list changes, the scroll place moves with the anchor's new place. At the top of the
  // list nothing moves, so a new job shows as the first card. (The browser's own scroll anchoring
  // is turned off on the list: the cards above the view are padding, which it cannot follow.)
  const anchor = useRef<Anchor | null>(null);
  const anchoredEnds = useRef(ends);
  let top = view.top;
  let anchoredTop: number | null = null;
  if (anchoredEnds.current !== ends && anchor.current !== null) {
    const a = anchor.current;
    const at = a.index < jobs.length && jobs[a.index].id === a.id ? a.index : jobs.findIndex((job) => job.id === a.id);
    if (at >= 0) {
      anchoredTop = Math.max(0, (at > 0 ? ends[at - 1] : 0) + a.offset);
      top = anchoredTop;
    }
  }
  const { first, last } = cardWindow(ends, top, view.height);

  // The scroll place and the list's height, kept only when they move the window of cards.
  const windowRef = useRef({ first, last, ends, jobs });
  windowRef.current = { first, last, ends, jobs };
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const look = () => {
      const next = { top: el.scrollTop, height: el.clientHeight };
      const w = windowRef.current;
      anchor.current = anchorAt(w.jobs, w.ends, next.top);
      const moved = cardWindow(w.ends, next.top, next.height);
      if (moved.first !== w.first || moved.last !== w.last) setView(next);
      else setView((v) => (v.height === next.height ? v : next));
    };
    look();
    el.addEventListener("scroll", look, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(look);
    resized?.observe(el);
    return () => {
      el.removeEventListener("scroll", look);
      resized?.disconnect();
    };
  }, [jobs.length === 0]);

  // Moves the scroll place with the anchor (before the frame is drawn), then takes the anchor
  // again from where the list now stands.
  useLayoutEffect(() => {
    const el = scroller.current;
    anchoredEnds.current = ends;
    if (!el) return;
    if (anchoredTop !== null && Math.abs(el.scrollTop - anchoredTop) >= 1) {
      el.scrollTop = anchoredTop;
      const next = { top: el.scrollTop, height: el.clientHeight };
      setView((v) => (v.top === next.top && v.height === next.height ? v : next));
    }
    anchor.current = anchorAt(jobs, ends, el.scrollTop);
  });

  // Keeps the height of every drawn card, for the padding that stands in for it later.
  useLayoutEffect(() => {
    const el = cards.current;
    if (!el) return;
    let changed = false;
    for (const child of Array.from(el.children) as HTMLElement[]) {
      const id = child.dataset.jobId;
      const h = child.offsetHeight;
      if (!id || h === 0) continue;
      if (heights.current.get(id) !== h + CARD_GAP) {
        heights.current.set(id, h + CARD_GAP);
        changed = true;
      }
    }
    if (changed) setMeasured((m) => m + 1);
  });

  if (jobs.length === 0) return <p class="py-8 text-center text-sm text-fg-secondary">No jobs in this queue.</p>;
  const above = first > 0 ? ends[first - 1] : 0;
  const below = last > 0 ? ends[ends.length - 1] - ends[last - 1] : 0;
  return (
    <div ref={scroller} class="flex-1 min-h-0 overflow-y-auto" style={{ overflowAnchor: "none" }} data-testid="job-list">
      <div ref={cards} class="flex flex-col gap-2" style={{ paddingTop: `${above}px`, paddingBottom: `${below}px` }}>
        {jobs.slice(first, last).map((job) => (
          <JobCard
            key={job.id}
            job={job}
            projects={projects}
            selectable={true}
            selected={selectedJobIds.has(job.id)}
            onSelectChange={(s) => onSelectChange(job.id, s)}
          />
        ))}
      </div>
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
              <button class="btn btn-secondary" title="Remove selected jobs" onClick={() => void clearSelected()}>
                <TrashIcon />
                Clear
              </button>
            )}
            <button
              class="btn btn-primary"
              disabled={live.size === 0}
              onClick={() => {
                if (live.size === 0) return;
                setDialogJobs(processed.filter((j) => live.has(j.id)));
              }}
            >
              <UploadIcon />
              Add to upload queue
            </button>
          </span>
        </div>
      )}
      <JobList key={selectedQueue} jobs={shown} projects={projects} selectedJobIds={live} onSelectChange={toggle} />
      {dialogJobs !== null && (
        <UploadProcessedDialog jobs={dialogJobs} onConfirm={(p, ai) => void confirmUpload(p, ai)} onCancel={() => setDialogJobs(null)} />
      )}
    </div>
  );
}
