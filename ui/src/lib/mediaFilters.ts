import type { DownloadType, ProjectMediaItem, SharedMediaItem } from "./records";

export type SortOrder = "a-z" | "z-a";
export type TypeFilter = "all" | "video" | "image" | "audio";

export function availableIn(item: { has_proxy: boolean; has_original: boolean }, version: DownloadType): boolean {
  return version === "proxy" ? item.has_proxy : item.has_original;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

// The project grid: a trimmed search over lower-cased names, then a stable sort that ignores case
// and accents.
export function filterProjectMedia(items: ProjectMediaItem[], search: string, order: SortOrder): ProjectMediaItem[] {
  const needle = search.trim().toLowerCase();
  const kept = needle === "" ? [...items] : items.filter((i) => i.filename.toLowerCase().includes(needle));
  const sign = order === "a-z" ? 1 : -1;
  return kept
    .map((item, index) => ({ item, index }))
    .sort((a, b) => sign * collator.compare(a.item.filename, b.item.filename) || a.index - b.index)
    .map((e) => e.item);
}

export function isVideoType(mimetype: string): boolean {
  return mimetype.startsWith("video/") || mimetype === "application/mxf";
}

export function matchesType(mimetype: string, filter: TypeFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "video":
      return isVideoType(mimetype);
    case "audio":
      return mimetype.startsWith("audio/");
    case "image":
      return mimetype.startsWith("image/");
  }
}

// The shared grid: the search is taken as typed (blanks included), in the service's order.
export function filterSharedMedia(items: SharedMediaItem[], search: string, filter: TypeFilter): SharedMediaItem[] {
  const needle = search.toLowerCase();
  return items.filter((i) => (needle === "" || i.filename.toLowerCase().includes(needle)) && matchesType(i.mimetype, filter));
}

export function thumbnailSource(thumbnail: string): string {
  return thumbnail.startsWith("data:") ? thumbnail : `data:image/jpeg;base64,${thumbnail}`;
}
