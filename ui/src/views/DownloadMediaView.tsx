import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { availableIn, filterProjectMedia, filterSharedMedia, isVideoType, thumbnailSource, type SortOrder, type TypeFilter } from "../lib/mediaFilters";
import type { CachedProject, DownloadJob, DownloadType, ProjectMediaItem, ProjectsResult, SharedMediaItem } from "../lib/records";
import { onPageEvent, SETTINGS_CHANGED } from "../lib/pageEvents";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore, register_download_listeners } from "../stores/downloadStore";
import {
  ArrowUpDownIcon,
  CheckIcon,
  ClapperboardIcon,
  DownloadIcon,
  FileIcon,
  FilmIcon,
  ImageIcon,
  LinkIcon,
  LoaderIcon,
  MusicIcon,
  RefreshIcon,
  SearchIcon,
} from "../components/icons";

export function mediaTypeIcon(mimetype: string, size = 24) {
  if (isVideoType(mimetype)) return <ClapperboardIcon size={size} />;
  if (mimetype.startsWith("image/")) return <ImageIcon size={size} />;
  if (mimetype.startsWith("audio/")) return <MusicIcon size={size} />;
  return <FileIcon size={size} />;
}

// The folder chosen for the last downloads while the page is open.
let lastChosenFolder: string | null = null;

// Where the folder dialog starts: the last downloads' folder (this page's last choice, else the
// folder of the newest download listed), none when there is none (the dialog then opens in the
// home folder).
function lastDestination(): string | null {
  if (lastChosenFolder !== null) return lastChosenFolder;
  let newest: DownloadJob | null = null;
  for (const job of DownloadStore.downloadJobs.value) if (newest === null || job.created_at > newest.created_at) newest = job;
  if (newest === null) return null;
  const slash = newest.destination_path.lastIndexOf("/");
  return slash > 0 ? newest.destination_path.slice(0, slash) : null;
}

// The folder the downloads go to, or null when the dialog was closed without a choice.
async function chooseDestination(): Promise<string | null> {
  try {
    const start = lastDestination();
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
      directory: true,
      multiple: false,
      title: "Select Download Destination",
      ...(start !== null ? { defaultPath: start } : {}),
    });
    const folder = (Array.isArray(picked) ? picked[0] : picked) ?? null;
    if (folder !== null) lastChosenFolder = folder;
    return folder;
  } catch (error) {
    console.error("Failed to open folder dialog:", error);
    return null;
  }
}

const GRID = "grid grid-cols-2 sm:grid-cols-3 md:grid-cols-4 lg:grid-cols-5 gap-2";

interface CardProps {
  name: string;
  picture: string | null;
  placeholder: ComponentChildren;
  badgeIcon: ComponentChildren;
  hasOriginal: boolean;
  hasProxy: boolean;
  selected: boolean;
  available: boolean;
  version: DownloadType;
  onToggle: () => void;
}

// A name that fits in two lines flows as text, its extension right after its last character
// (kept to it, so that the extension never starts a line alone): its lines broken between words
// where that fits, else anywhere. A longer one is cut at the end of its second line, before the
// extension, which stays whole at the bottom: breaking anywhere inside it ("clip_proxy.m" / "p4")
// hides what kind of file it is. Which of these applies depends on the tile's width, so it is
// measured, again whenever the tile changes size.
type NameLayout = "words" | "anywhere" | "cut";

// Every name takes the room of two lines, so that the cards, and the grid's rows, are alike.
const TWO_LINES = { minHeight: "2lh" };

function CardName({ name }: { name: string }) {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const extension = dot > 0 ? name.slice(dot) : "";
  const [layout, setLayout] = useState<NameLayout>("words");
  const ref = useRef<HTMLParagraphElement>(null);
  // The width at which the name flowing between words did not fit: only a wider tile tries it
  // again (the layouts break lines differently, so a later one fitting says nothing of an earlier).
  const tooNarrowAt = useRef(0);
  useLayoutEffect(() => {
    const p = ref.current;
    if (!p || !extension) return;
    const measure = () => {
      if (layout !== "words" && p.clientWidth > tooNarrowAt.current) {
        setLayout("words");
        return;
      }
      // Cut, the stem is clamped, and fits by construction.
      if (layout === "cut" || p.scrollHeight <= p.clientHeight + 1) return;
      if (layout === "words") tooNarrowAt.current = p.clientWidth;
      setLayout(layout === "words" ? "anywhere" : "cut");
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(p);
    return () => observer.disconnect();
  }, [name, layout]);
  if (!extension || layout === "cut") {
    return (
      <p ref={ref} class="flex items-end text-xs text-fg-primary" style={TWO_LINES} data-card-name>
        <span class="line-clamp-2 break-all min-w-0">{stem}</span>
        {extension && <span class="shrink-0 whitespace-nowrap">{extension}</span>}
      </p>
    );
  }
  return (
    <p ref={ref} class={`line-clamp-2 ${layout === "words" ? "break-words" : "break-all"} text-xs text-fg-primary`} style={TWO_LINES} data-card-name>
      <span>{stem.slice(0, -1)}</span>
      <span class="whitespace-nowrap">
        {stem.slice(-1)}
        {extension}
      </span>
    </p>
  );
}

function Card(p: CardProps) {
  const title = p.available ? p.name : p.version === "proxy" ? "No proxy available" : "No original available";
  // A picture the engine cannot load would show its broken-image mark: the type icon instead.
  const [broken, setBroken] = useState<string | null>(null);
  const picture = p.picture !== null && p.picture !== broken ? p.picture : null;
  return (
    <div
      role="button"
      data-media={p.name}
      aria-pressed={p.selected}
      aria-disabled={!p.available}
      title={title}
      class={`relative flex flex-col rounded-md overflow-hidden bg-bg-elevated ${p.selected ? "border-2 border-accent-primary" : "border border-border-subtle"} ${p.available ? "cursor-pointer" : "opacity-40 cursor-not-allowed"}`}
      onClick={() => p.available && p.onToggle()}
    >
      <div class="relative aspect-video flex items-center justify-center bg-bg-primary text-fg-secondary">
        {picture ? (
          <img src={picture} alt="" class="w-full h-full object-cover" onError={() => setBroken(picture)} />
        ) : (
          p.placeholder
        )}
        {p.available && (
          <span
            class={`absolute top-1 right-1 flex items-center justify-center w-5 h-5 rounded-full ${p.selected ? "bg-accent-primary text-white" : "bg-black bg-op-50 border border-gray-200"}`}
          >
            {p.selected && <CheckIcon size={12} />}
          </span>
        )}
        {picture && <span class="absolute bottom-1 right-1 p-0.5 rounded bg-black bg-op-60 text-white">{p.badgeIcon}</span>}
      </div>
      <div class="p-2">
        <CardName name={p.name} />
        <p class="flex gap-1 mt-1">
          {p.hasOriginal && <span class="px-1 rounded text-10px bg-gray-600 text-gray-200">Orig</span>}
          {p.hasProxy && <span class="px-1 rounded text-10px bg-blue-800 text-blue-200">Proxy</span>}
        </p>
      </div>
    </div>
  );
}

export function MediaCard({ item, selected, onToggle, version }: { item: ProjectMediaItem; selected: boolean; onToggle: () => void; version: DownloadType }) {
  return (
    <Card
      name={item.filename}
      picture={item.thumbnail_url}
      placeholder={<FilmIcon size={24} />}
      badgeIcon={<FilmIcon size={12} />}
      hasOriginal={item.has_original}
      hasProxy={item.has_proxy}
      selected={selected}
      available={availableIn(item, version)}
      version={version}
      onToggle={onToggle}
    />
  );
}

export function SharedMediaCard({ item, selected, onToggle, version }: { item: SharedMediaItem; selected: boolean; onToggle: () => void; version: DownloadType }) {
  return (
    <Card
      name={item.filename}
      picture={item.thumbnail ? thumbnailSource(item.thumbnail) : null}
      placeholder={mediaTypeIcon(item.mimetype)}
      badgeIcon={mediaTypeIcon(item.mimetype, 12)}
      hasOriginal={item.has_original}
      hasProxy={item.has_proxy}
      selected={selected}
      available={availableIn(item, version)}
      version={version}
      onToggle={onToggle}
    />
  );
}

function VersionSelect({ value, onChange }: { value: DownloadType; onChange: (v: DownloadType) => void }) {
  return (
    <select class="input" aria-label="Version" value={value} onChange={(e) => onChange(e.currentTarget.value as DownloadType)}>
      <option value="original">Original</option>
      <option value="proxy">Proxy</option>
    </select>
  );
}

function SearchField({ value, onInput }: { value: string; onInput: (v: string) => void }) {
  return (
    <label class="relative flex items-center">
      <SearchIcon size={14} class="absolute left-2 text-fg-secondary" />
      <input class="input !pl-6 w-40" type="text" placeholder="Search..." value={value} onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

// A project of a thousand media would have the grid draw a thousand cards again at every key typed
// into the search, and as many as the user had scrolled past. The grid draws only the rows of cards
// in and near the visible part of the view (one screen above it and one below), and the grid's
// padding stands for the rows further away, each as tall as a drawn row (the cards of a row are
// alike: a picture of one shape, a name of at most two lines, one line of badges). A key then costs
// the page a few screens of cards wherever the grid was scrolled. Before the grid is laid out (its
// columns and a row's height not yet known) it draws the first MEDIA_BATCH cards.
export const MEDIA_BATCH = 60;

interface GridProps {
  shown: ProjectMediaItem[];
  version: DownloadType;
  selected: ReadonlySet<string>;
}

interface GridLayout {
  columns: number;
  rowHeight: number; // a row and the gap after it
  top: number; // the view's top, from the grid's top
  height: number; // the view's height
}

const NO_LAYOUT: GridLayout = { columns: 0, rowHeight: 0, top: 0, height: 0 };

// The element whose scrolling moves the grid: its nearest ancestor that scrolls.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

function gridLayout(grid: HTMLElement, scroller: HTMLElement): GridLayout {
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(" ").filter((c) => c !== "").length;
  const card = grid.firstElementChild as HTMLElement | null;
  const gap = parseFloat(style.rowGap) || 0;
  const rowHeight = card && card.offsetHeight > 0 ? card.offsetHeight + gap : 0;
  const top = scroller.scrollTop - (grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
  return { columns, rowHeight, top, height: scroller.clientHeight };
}

function sameLayout(a: GridLayout, b: GridLayout): boolean {
  return a.columns === b.columns && Math.abs(a.rowHeight - b.rowHeight) < 0.5 && Math.abs(a.top - b.top) < 0.5 && a.height === b.height;
}

function ProjectMediaGrid({ shown, version, selected }: GridProps) {
  const grid = useRef<HTMLDivElement>(null);
  const [layout, setLayout] = useState<GridLayout>(NO_LAYOUT);
  const known = layout.columns > 0 && layout.rowHeight > 0 && layout.height > 0;
  const rows = known ? Math.ceil(shown.length / layout.columns) : 0;
  let firstRow = 0;
  let lastRow = 0;
  if (known) {
    const clamp = (r: number) => Math.max(0, Math.min(rows, r));
    firstRow = clamp(Math.floor((layout.top - layout.height) / layout.rowHeight));
    lastRow = Math.max(firstRow, clamp(Math.ceil((layout.top + 2 * layout.height) / layout.rowHeight)));
  }
  const first = known ? firstRow * layout.columns : 0;
  const last = known ? Math.min(shown.length, lastRow * layout.columns) : Math.min(shown.length, MEDIA_BATCH);
  const above = known ? firstRow * layout.rowHeight : 0;
  const below = known ? (rows - lastRow) * layout.rowHeight : 0;

  // The layout is read after each drawing, and again as the view scrolls or changes size; a
  // drawing follows only when it moved.
  const look = useRef<() => void>(() => {});
  look.current = () => {
    const g = grid.current;
    const scroller = g && scrollerOf(g);
    if (!g || !scroller) return;
    const next = gridLayout(g, scroller);
    setLayout((current) => (sameLayout(current, next) ? current : next));
  };
  useLayoutEffect(() => look.current());
  useEffect(() => {
    const g = grid.current;
    const scroller = g && scrollerOf(g);
    if (!g || !scroller) return;
    const onScroll = () => look.current();
    scroller.addEventListener("scroll", onScroll, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onScroll);
    resized?.observe(scroller);
    resized?.observe(g);
    return () => {
      scroller.removeEventListener("scroll", onScroll);
      resized?.disconnect();
    };
  }, []);

  return (
    <div ref={grid} class={GRID} style={{ paddingTop: `${above}px`, paddingBottom: `${below}px` }} data-testid="media-grid">
      {shown.slice(first, last).map((item) => (
        <MediaCard key={item.id} item={item} version={version} selected={selected.has(item.id)} onToggle={() => DownloadStore.toggleMediaSelection(item.id)} />
      ))}
    </div>
  );
}

function ProjectMediaPanel({ projectId, projectName, onDownload }: { projectId: string; projectName?: string; onDownload: (v: DownloadType) => void }) {
  const [search, setSearch] = useState("");
  const [order, setOrder] = useState<SortOrder>("a-z");
  const [version, setVersion] = useState<DownloadType>("original");
  // With no project chosen (an account without projects) the panel shows no media, and holds none
  // selected.
  useEffect(() => {
    if (projectId) void DownloadStore.fetchMediaForProject(projectId);
    else DownloadStore.clearSelection();
  }, [projectId]);

  if (!projectId) return <p class="py-8 text-center text-sm text-fg-secondary">Select a project to browse media</p>;

  const items = DownloadStore.mediaItems.value;
  const selected = DownloadStore.selectedMediaIds.value;
  const loading = DownloadStore.isLoadingMedia.value;
  const error = DownloadStore.mediaError.value;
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
    body = <ProjectMediaGrid shown={shown} version={version} selected={selected} />;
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
          <button class="btn btn-primary" disabled={selected.size === 0} onClick={() => onDownload(version)}>
            <DownloadIcon />
            Download
          </button>
        </div>
      )}
      {body}
    </div>
  );
}

function SharedLinkBrowser() {
  const [link, setLink] = useState("");
  const [version, setVersion] = useState<DownloadType>("original");
  const [filter, setFilter] = useState<TypeFilter>("all");
  const [search, setSearch] = useState("");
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
          <button class="btn btn-primary" disabled={selected.size === 0} onClick={() => void download()}>
            <DownloadIcon />
            Download
          </button>
        </div>
        <div class={GRID}>
          {shown.map((item) => (
            <SharedMediaCard
              key={item.filename}
              item={item}
              version={version}
              selected={selected.has(item.filename)}
              onToggle={() => DownloadStore.toggleSharedSelection(item.filename)}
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

// Browsing a project's media (signed in) or a share link's files (signed out), and queueing
// downloads.
export function DownloadMediaView() {
  const signedIn = ConnectionStore.isSignedIn.value;
  const [projects, setProjects] = useState<CachedProject[]>([]);
  const [projectId, setProjectId] = useState("");
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    register_download_listeners().catch((e) => console.error("Failed to register download listeners:", e));
  }, []);

  // An account switch (or any other settings change) can change which projects the token sees,
  // while neither the sign-in flag nor the chosen project changes: the list is asked for again.
  const [settingsVersion, setSettingsVersion] = useState(0);
  useEffect(() => onPageEvent(SETTINGS_CHANGED, () => setSettingsVersion((v) => v + 1)), []);

  useEffect(() => {
    if (!signedIn) {
      setProjects([]);
      setProjectId("");
      return;
    }
    let shown = true;
    setLoading(true);
    invoke<ProjectsResult>("get_projects")
      .then(
        (r) => {
          if (!shown) return;
          const list = r.projects ?? [];
          setProjects(list);
          // A chosen project the list no longer holds belongs to another account: its media
          // would be refused, so the first listed project is chosen instead.
          setProjectId((current) => (list.some((p) => p.id === current) ? current : (list[0]?.id ?? "")));
        },
        (e) => console.error("Failed to load projects:", e),
      )
      .finally(() => shown && setLoading(false));
    return () => {
      shown = false;
    };
  }, [signedIn, settingsVersion]);

  if (!signedIn) return <SharedLinkBrowser />;

  async function download(version: DownloadType): Promise<void> {
    const folder = await chooseDestination();
    if (folder !== null) await DownloadStore.queueDownloads(folder, version);
  }

  return (
    <div class="flex flex-col gap-3">
      <label class="flex items-center gap-2 text-sm">
        <span class="text-fg-secondary">Project</span>
        <select
          class="input w-64"
          aria-label="Project"
          disabled={loading || projects.length === 0}
          value={projectId}
          onChange={(e) => setProjectId(e.currentTarget.value)}
        >
          {loading ? (
            <option value={projectId}>Loading projects...</option>
          ) : projects.length === 0 ? (
            <option value="">No projects available</option>
          ) : (
            projects.map((p) => (
              <option key={p.id} value={p.id} selected={p.id === projectId}>
                {p.name}
              </option>
            ))
          )}
        </select>
      </label>
      <ProjectMediaPanel projectId={projectId} projectName={projects.find((p) => p.id === projectId)?.name} onDownload={(v) => void download(v)} />
    </div>
  );
}
