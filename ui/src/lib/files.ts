const UNITS = ["B", "KB", "MB", "GB", "TB"];

// A byte count in 1024-based units, rounded to `decimals` places with trailing zeros dropped.
// Sizes beyond the last unit stay in TB rather than running off the unit list.
export function formatFileSize(bytes: number, decimals = 2): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const places = Math.max(0, Math.floor(decimals));
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  const value = Number((bytes / 1024 ** Math.max(index, 0)).toFixed(places));
  return `${value} ${UNITS[Math.max(index, 0)]}`;
}

// A part of a byte count in the whole's unit: "2.1 of 45 GB" (one place for the part; the whole
// as formatFileSize gives it with one place).
export function formatFileSizePart(part: number, whole: number): string {
  const total = formatFileSize(whole, 1);
  const index = Math.max(0, UNITS.indexOf(total.slice(total.lastIndexOf(" ") + 1)));
  return `${(Math.max(0, part) / 1024 ** index).toFixed(1)} of ${total}`;
}

export const VIDEO_EXTENSIONS = [".mp4", ".mov", ".avi", ".mkv", ".mts", ".m4v", ".webm", ".wmv", ".flv", ".mxf"];

// Shortens a long name in its middle part, keeping its extension, to exactly `limit` characters.
// A name without an extension is cut at the limit with "..." at its end.
export function truncateFileName(name: string, limit = 40): string {
  if (name.length <= limit) return name;
  const dot = name.lastIndexOf(".");
  if (dot < 0) return `${name.slice(0, Math.max(0, limit - 3))}...`;
  const ext = name.slice(dot + 1);
  const stem = name.slice(0, dot);
  return `${stem.slice(0, Math.max(0, limit - ext.length - 4))}....${ext}`;
}

export function getFileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const name = path.slice(cut + 1);
  return name === "" ? path : name;
}

export function isVideoFile(path: string): boolean {
  const dot = path.lastIndexOf(".");
  if (dot < 0) return false;
  return VIDEO_EXTENSIONS.includes(path.slice(dot).toLowerCase());
}

export function isProxyFileName(name: string): boolean {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  return stem.toLowerCase().endsWith("_proxy");
}

// The core keeps Windows paths in their long form ("\\?\C:\..."); the page compares plain ones.
export function stripLongPathPrefix(path: string): string {
  return path.startsWith("\\\\?\\") ? path.slice(4) : path;
}

// A byte count for the download rows: one decimal at most, trailing ".0" dropped.
export function formatShortSize(bytes: number): string {
  return formatFileSize(bytes, 1);
}
