// A share link's files, signed out: the link form, the toolbar (search, selection, type filters,
// version, Download), the grid of every file the filters leave and the count line.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { chooseDestination } from "../lib/downloadFolder";
import { availableIn, filterSharedMedia, type TypeFilter } from "../lib/mediaFilters";
import { useOnce } from "../lib/useOnce";
import type { DownloadType } from "../lib/records";
import { DownloadStore } from "../stores/downloadStore";
import { ClapperboardIcon, DownloadIcon, ImageIcon, LinkIcon, LoaderIcon, MusicIcon } from "../components/icons";
import { SharedMediaCard } from "./MediaCard";
import { GRID } from "./MediaGrid";
import { QueueFailure, SearchField, VersionSelect } from "./mediaControls";

export function SharedLinkBrowser() {
  const [link, setLink] = useState("");
  const [version, setVersion] = useState<DownloadType>("original");
  const [filter, setFilter] = useState<TypeFilter>("all");
  const [search, setSearch] = useState("");
  // One folder dialog and one queueing per press of Download.
  const downloading = useOnce();
  const items = DownloadStore.sharedMediaItems.value;
  const selected = DownloadStore.selectedSharedFilenames.value;
  const loading = DownloadStore.isLoadingShare.value;
  const token = DownloadStore.currentShareToken.value;
  const error = DownloadStore.shareError.value;

  // A version without some selected files (or files the link no longer lists) drops them.
  useEffect(() => {
    const current = DownloadStore.selectedSharedFilenames.value;
    if (current.size === 0) return;
    const byName = new Map(DownloadStore.sharedMediaItems.value.map((i) => [i.filename, i]));
    const kept = [...current].filter((name) => {
      const item = byName.get(name);
      return item !== undefined && availableIn(item, version);
    });
    if (kept.length !== current.size) DownloadStore.selectedSharedFilenames.value = new Set(kept);
  }, [version]);

  const shown = filterSharedMedia(items, search, filter);
  const load = () => {
    const text = link.trim();
    if (text !== "") void DownloadStore.resolveShareLink(text);
  };

  async function download(): Promise<void> {
    if (selected.size === 0) return;
    const folder = await chooseDestination();
    if (folder !== null) await DownloadStore.queueSharedDownloads(folder, version);
  }

  const toggle = (t: Exclude<TypeFilter, "all">, title: string, icon: ComponentChildren) => (
    <button
      class={`p-1.5 rounded border ${filter === t ? "border-hex-007acc text-hex-007acc" : "border-border-default text-fg-secondary"}`}
      title={title}
      aria-pressed={filter === t}
      onClick={() => setFilter(filter === t ? "all" : t)}
    >
      {icon}
    </button>
  );

  let body;
  if (loading) {
    body = (
      <div class="flex justify-center py-8">
        <LoaderIcon size={24} class="animate-spin" />
      </div>
    );
  } else if (items.length === 0) {
    body = (
      <div class="flex flex-col items-center py-8 text-center text-fg-secondary">
        <LinkIcon size={40} class="mb-2 opacity-50" />
        <p class="text-sm">
          {token !== null ? "No files found for this share link." : "Paste a share link above to view shared files or sign in to view projects."}
        </p>
      </div>
    );
  } else {
    const filtered = search !== "" || filter !== "all";
    body = (
      <>
        <div class="flex flex-wrap items-center gap-2">
          <SearchField value={search} onInput={setSearch} />
          <button
            class="btn btn-secondary"
            onClick={() => {
              DownloadStore.selectedSharedFilenames.value = new Set(shown.filter((i) => availableIn(i, version)).map((i) => i.filename));
            }}
          >
            Select All
          </button>
          <button class="btn btn-secondary" disabled={selected.size === 0} onClick={() => DownloadStore.clearSharedSelection()}>
            Clear
          </button>
          {toggle("video", "Filter videos", <ClapperboardIcon size={14} />)}
          {toggle("image", "Filter images", <ImageIcon size={14} />)}
          {toggle("audio", "Filter audio", <MusicIcon size={14} />)}
          {selected.size > 0 && <span class="text-xs text-fg-secondary">{selected.size} selected</span>}
          <VersionSelect value={version} onChange={setVersion} />
          <button class="btn btn-primary" disabled={selected.size === 0 || downloading.busy} onClick={downloading.once(download)}>
            <DownloadIcon />
            Download
          </button>
        </div>
        <QueueFailure />
        {/* Every card is drawn here, so each is its own stop of the Tab order. */}
        <div class={GRID} role="listbox" aria-multiselectable="true" aria-label="Shared files">
          {shown.map((item, i) => (
            <SharedMediaCard
              key={item.filename}
              item={item}
              version={version}
              selected={selected.has(item.filename)}
              onToggle={() => DownloadStore.toggleSharedSelection(item.filename)}
              place={{ "data-row-key": item.filename, role: "option", "aria-posinset": i + 1, "aria-setsize": shown.length, tabIndex: 0 }}
            />
          ))}
        </div>
        <p class="text-xs text-fg-secondary">
          {filtered ? `${shown.length} of ${items.length} files` : `${items.length} shared file${items.length === 1 ? "" : "s"}`}
        </p>
      </>
    );
  }

  return (
    <div class="flex flex-col gap-3">
      <div>
        <h2 class="text-lg font-semibold text-fg-primary">Shared Link Download</h2>
        <p class="text-sm text-fg-secondary">Paste a share link to download shared media files</p>
      </div>
      <div class="flex items-center gap-2">
        <LinkIcon size={16} class="text-fg-secondary" />
        <input
          class="input flex-1 min-w-0"
          type="text"
          placeholder="Paste share link or token..."
          disabled={loading}
          value={link}
          onInput={(e) => setLink(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && load()}
        />
        <button class="btn btn-primary" disabled={loading || link.trim() === ""} onClick={load}>
          {loading && <LoaderIcon class="animate-spin" />}
          Load
        </button>
        {token !== null && (
          <button
            class="btn btn-secondary"
            onClick={() => {
              DownloadStore.clearShareSession();
              setLink("");
              setSearch("");
            }}
          >
            Clear
          </button>
        )}
      </div>
      {error && <p class="text-sm text-red-400">{error}</p>}
      {body}
    </div>
  );
}
