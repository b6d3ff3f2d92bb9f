// A project's media, signed in: the count line, the toolbar (search, sort, selection, version,
// Download) and the grid, or what stands in for it while the media load, when they failed or when
// nothing matches.
import { useEffect, useState } from "preact/hooks";
import { availableIn, filterProjectMedia, type SortOrder } from "../lib/mediaFilters";
import { useOnce } from "../lib/useOnce";
import type { DownloadType, ProjectMediaItem } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore } from "../stores/downloadStore";
import { ArrowUpDownIcon, DownloadIcon, LoaderIcon, RefreshIcon } from "../components/icons";
import { MediaCard } from "./MediaCard";
import { MediaGrid } from "./MediaGrid";
import { QueueFailure, SearchField, VersionSelect } from "./mediaControls";

const mediaKey = (item: ProjectMediaItem) => item.id;

const NO_MEDIA: ProjectMediaItem[] = [];

interface Props {
  projectId: string;
  projectName?: string;
  // Settles when the folder dialog was answered and what it gave was queued (or refused).
  onDownload: (v: DownloadType) => Promise<void>;
}

export function ProjectMediaPanel({ projectId, projectName, onDownload }: Props) {
  const [search, setSearch] = useState("");
  const [order, setOrder] = useState<SortOrder>("a-z");
  const [version, setVersion] = useState<DownloadType>("original");
  // One folder dialog and one queueing per press of Download.
  const download = useOnce();
  // With no project chosen (an account without projects) the panel shows no media, and holds none
  // selected.
  useEffect(() => {
    if (projectId) void DownloadStore.fetchMediaForProject(projectId);
    else DownloadStore.clearSelection();
  }, [projectId]);

  if (!projectId) return <p class="py-8 text-center text-sm text-fg-secondary">Select a project to browse media</p>;

  const selected = DownloadStore.selectedMediaIds.value;
  const loading = DownloadStore.isLoadingMedia.value;
  const error = DownloadStore.mediaError.value;
  // The store keeps the media loaded last while this project's load, and after their load failed:
  // they may be another project's, so the panel offers none of them then (no count of them, no
  // toolbar, nothing for Select All to pick).
  const items = loading || error !== null ? NO_MEDIA : DownloadStore.mediaItems.value;
  const shown = filterProjectMedia(items, search, order);
  const countLine = search.trim() !== "" && shown.length < items.length ? `${shown.length} of ${items.length} files` : `${items.length} files`;

  function selectAll(): void {
    const next = new Set(selected);
    for (const item of shown) if (availableIn(item, version)) next.add(item.id);
    DownloadStore.selectedMediaIds.value = next;
  }

  let body;
  if (loading) {
    body = (
      <div class="flex justify-center py-8">
        <LoaderIcon size={24} class="animate-spin" />
      </div>
    );
  } else if (error !== null) {
    body = (
      <div class="py-8 text-center">
        <p class="mb-2 text-sm text-red-400">{error}</p>
        <button class="btn btn-secondary" onClick={() => void DownloadStore.fetchMediaForProject(projectId)}>
          Try Again
        </button>
      </div>
    );
  } else if (items.length === 0) {
    body = <p class="py-8 text-center text-sm text-fg-secondary">No media files in this project</p>;
  } else if (shown.length === 0) {
    body = <p class="py-8 text-center text-sm text-fg-secondary">No files match "{search}"</p>;
  } else {
    body = (
      <MediaGrid
        items={shown}
        keyOf={mediaKey}
        label={projectName || "Project Media"}
        renderItem={(item, place) => (
          <MediaCard
            key={item.id}
            item={item}
            version={version}
            selected={selected.has(item.id)}
            onToggle={() => DownloadStore.toggleMediaSelection(item.id)}
            place={place}
          />
        )}
      />
    );
  }

  return (
    <div class="flex flex-col gap-3 min-h-0">
      <div class="flex items-center justify-between">
        <div>
          <h3 class="text-sm font-semibold text-fg-primary">{projectName || "Project Media"}</h3>
          <p class="text-xs text-fg-secondary">{countLine}</p>
        </div>
        <button class="btn btn-secondary" disabled={loading} onClick={() => void DownloadStore.fetchMediaForProject(projectId)}>
          <RefreshIcon class={loading ? "animate-spin" : ""} />
          Refresh
        </button>
      </div>
      {items.length > 0 && (
        <div class="flex flex-wrap items-center gap-2">
          <SearchField value={search} onInput={setSearch} />
          <button class="btn btn-secondary !px-2" title={order === "a-z" ? "Sort A-Z" : "Sort Z-A"} onClick={() => setOrder(order === "a-z" ? "z-a" : "a-z")}>
            <ArrowUpDownIcon />
          </button>
          <button class="btn btn-secondary" onClick={selectAll}>
            Select All
          </button>
          <button class="btn btn-secondary" disabled={selected.size === 0} onClick={() => DownloadStore.clearSelection()}>
            Clear
          </button>
          {selected.size > 0 && <span class="text-xs text-fg-secondary">{selected.size} selected</span>}
          <VersionSelect value={version} onChange={setVersion} />
          <button class="btn btn-primary" disabled={selected.size === 0 || download.busy || ConnectionStore.switchingAccount.value} onClick={download.once(() => onDownload(version))}>
            <DownloadIcon />
            Download
          </button>
        </div>
      )}
      <QueueFailure />
      {body}
    </div>
  );
}
