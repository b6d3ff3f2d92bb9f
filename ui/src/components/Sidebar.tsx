import type { ComponentChildren } from "preact";
import { sidebarCounts, type ViewId } from "../lib/shellLayout";
import { steadyComputed } from "../lib/steadyComputed";
import { DownloadStore } from "../stores/downloadStore";
import { JobStore } from "../stores/jobStore";
import {
  ChevronRightIcon,
  DownloadIcon,
  FilmIcon,
  FolderSearchIcon,
  PlusIcon,
  ScrollTextIcon,
  UploadIcon,
} from "./icons";

interface EntryProps {
  view: ViewId;
  label: string;
  icon: ComponentChildren;
  active: boolean;
  badge?: { count: number; color: string };
  lines?: ComponentChildren;
  onSelect: (view: ViewId) => void;
}

function Entry({ view, label, icon, active, badge, lines, onSelect }: EntryProps) {
  return (
    <button
      class={`flex items-center gap-3 w-full p-3 rounded-md text-left border ${active ? "bg-accent-primary bg-op-20 border-accent-primary" : "border-transparent hover:bg-bg-active"}`}
      data-view={view}
      aria-current={active ? "page" : undefined}
      onClick={() => onSelect(view)}
    >
      <span class="shrink-0">{icon}</span>
      <span class="flex-1 min-w-0">
        {/* Label and badge stay on one line: at the narrowest window "Download Queue" and its
            badge are a few pixels wider than their column and may run into the gap before the chevron. */}
        <span class="flex items-center whitespace-nowrap text-sm font-medium text-fg-primary">
          {label}
          {badge !== undefined && badge.count > 0 && (
            <span class={`shrink-0 ml-2 px-1.5 py-0.5 rounded text-xs text-white ${badge.color}`}>{badge.count}</span>
          )}
        </span>
        {lines}
      </span>
      <ChevronRightIcon size={16} class={active ? "text-accent-primary" : "text-fg-disabled"} />
    </button>
  );
}

// Counted once per change of the lists, for every drawing that follows.
const counts = steadyComputed(() => sidebarCounts(JobStore.jobs.value, DownloadStore.downloadJobs.value));

interface Props {
  activeView: string;
  onSelectView: (view: ViewId) => void;
  showDebugLogs: boolean;
}

export function Sidebar({ activeView, onSelectView, showDebugLogs }: Props) {
  const c = counts.value;
  const common = { onSelect: onSelectView };
  return (
    <nav class="flex flex-col gap-2 w-64 shrink-0 p-4 bg-bg-sidebar border-r border-border-subtle overflow-y-auto">
      <Entry {...common} view="add-files" label="Add Files" active={activeView === "add-files"} icon={<PlusIcon size={20} class="text-accent-success" />} />
      <Entry
        {...common}
        view="proxy"
        label="Proxy Queue"
        active={activeView === "proxy"}
        icon={<FilmIcon size={20} class="text-accent-primary" />}
        badge={{ count: c.proxy, color: "bg-accent-primary" }}
        lines={
          <>
            {c.proxySize !== null && <span class="block text-xs text-fg-secondary">{c.proxySize}</span>}
            {c.encoding > 0 && <span class="block text-xs text-accent-primary">{c.encoding} encoding...</span>}
          </>
        }
      />
      <Entry
        {...common}
        view="uploads"
        label="Upload Queue"
        active={activeView === "uploads"}
        icon={<UploadIcon size={20} class="text-accent-info" />}
        badge={{ count: c.uploads, color: "bg-accent-info" }}
        lines={
          <>
            {c.uploadSize !== null && <span class="block text-xs text-fg-secondary">{c.uploadSize}</span>}
            {c.uploading > 0 && <span class="block text-xs text-accent-info">{c.uploading} uploading...</span>}
          </>
        }
      />
      <Entry
        {...common}
        view="media-browser"
        label="Download Media"
        active={activeView === "media-browser"}
        icon={<FolderSearchIcon size={20} class="text-accent-success" />}
      />
      <Entry
        {...common}
        view="downloads"
        label="Download Queue"
        active={activeView === "downloads"}
        icon={<DownloadIcon size={20} class="text-accent-success" />}
        badge={{ count: c.downloads, color: "bg-accent-success" }}
        lines={c.downloading > 0 && <span class="block text-xs text-accent-success">{c.downloading} downloading...</span>}
      />
      {showDebugLogs && (
        <Entry
          {...common}
          view="logs"
          label="Debug Logs"
          active={activeView === "logs"}
          icon={<ScrollTextIcon size={20} class="text-fg-secondary" />}
        />
      )}
      <div class="mb-4" />
    </nav>
  );
}
