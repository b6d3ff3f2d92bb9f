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
