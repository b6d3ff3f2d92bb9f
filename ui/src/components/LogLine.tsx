import type { LogEntry } from "../stores/logStore";

// Colour of the bracketed level; a level word of another kind keeps the row's colour.
const LEVEL_CLASS: Record<string, string> = {
  debug: "text-gray-400",
  info: "text-blue-400",
  warn: "text-amber-400",
  error: "text-red-400",
};

// hourCycle h23: a plain 24-hour option still writes midnight as 24 in some engines.
const TIME_FORMAT: Intl.DateTimeFormatOptions = {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
};

export function formatLogTime(timestamp: Date): string {
  return timestamp.toLocaleTimeString("en-US", TIME_FORMAT);
}

export function LogLine({ entry }: { entry: LogEntry }) {
  const levelClass = LEVEL_CLASS[entry.level] ?? "";
  return (
    <div class="flex gap-2 py-0.5 px-2 font-mono text-xs hover:bg-bg-hover">
      <span class="shrink-0 text-fg-disabled">{formatLogTime(entry.timestamp)}</span>
      <span class={`shrink-0 w-12 ${levelClass}`}>[{entry.level.toUpperCase()}]</span>
      {entry.source !== undefined && <span class="shrink-0 text-fg-secondary">[{entry.source}]</span>}
      <span class="min-w-0 text-fg-primary break-all">{entry.message}</span>
    </div>
  );
}
