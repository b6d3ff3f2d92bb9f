// The tiles of the two media browsers: a picture, a selection mark, the name in at most two lines
// and the versions the item has; greyed out and not to be picked where the chosen version is
// missing.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { availableIn, isVideoType, thumbnailSource } from "../lib/mediaFilters";
import type { DownloadType, ProjectMediaItem, SharedMediaItem } from "../lib/records";
import type { CardPlace } from "./MediaGrid";
import { CheckIcon, ClapperboardIcon, FileIcon, FilmIcon, ImageIcon, MusicIcon } from "../components/icons";

export function mediaTypeIcon(mimetype: string, size = 24) {
  if (isVideoType(mimetype)) return <ClapperboardIcon size={size} />;
  if (mimetype.startsWith("image/")) return <ImageIcon size={size} />;
  if (mimetype.startsWith("audio/")) return <MusicIcon size={size} />;
  return <FileIcon size={size} />;
}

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
  place: CardPlace;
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
      {...p.place}
      data-media={p.name}
      aria-selected={p.selected}
      aria-disabled={!p.available}
      title={title}
      class={`relative flex flex-col rounded-md overflow-hidden bg-bg-elevated ${p.selected ? "border-2 border-accent-primary" : "border border-border-subtle"} ${p.available ? "cursor-pointer" : "opacity-40 cursor-not-allowed"}`}
      onClick={() => p.available && p.onToggle()}
      onKeyDown={(e) => {
        // Space and Enter pick the card the keyboard is on, as a click does.
        if ((e.key === " " || e.key === "Enter") && e.target === e.currentTarget) {
          e.preventDefault();
          if (p.available) p.onToggle();
        }
      }}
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

interface ItemProps<T> {
  item: T;
  selected: boolean;
  onToggle: () => void;
  version: DownloadType;
  place: CardPlace;
}

export function MediaCard({ item, selected, onToggle, version, place }: ItemProps<ProjectMediaItem>) {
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
      place={place}
    />
  );
}

export function SharedMediaCard({ item, selected, onToggle, version, place }: ItemProps<SharedMediaItem>) {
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
      place={place}
    />
  );
}
