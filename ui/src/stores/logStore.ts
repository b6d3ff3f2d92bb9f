import { signal } from "@preact/signals";

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface LogEntry {
  id: string;
  timestamp: Date;
  // One of the four levels; the download side's log event may bring another word.
  level: string;
  message: string;
  source?: string;
}

// The page's local-storage item of the debug log. Its key and shape are read back by earlier
// and later versions of the page: keep them.
const STORAGE_KEY = "quillfern-logs";
const STORAGE_VERSION = 0;
const MAX_LOGS = 1000;

interface StoredEntry {
  id: string;
  timestamp: string;
  level: string;
  message: string;
  source?: string;
}

interface StoredState {
  logs: LogEntry[];
  enabled: boolean;
  counter: number;
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function idNumber(id: string): number {
  if (!id.startsWith("log-")) return 0;
  const n = Number.parseInt(id.slice(4), 10);
  return Number.isFinite(n) ? n : 0;
}

// A stored entry that cannot be shown (a missing field, a time that does not parse) is left out
// rather than breaking the whole log.
function entryFromStored(raw: unknown): LogEntry | null {
  if (typeof raw !== "object" || raw === null) return null;
  const e = raw as Record<string, unknown>;
  if (typeof e.id !== "string" || typeof e.level !== "string" || typeof e.message !== "string") return null;
  if (typeof e.timestamp !== "string") return null;
  const timestamp = new Date(e.timestamp);
  if (Number.isNaN(timestamp.getTime())) return null;
  const entry: LogEntry = { id: e.id, timestamp, level: e.level, message: e.message };
  if (typeof e.source === "string") entry.source = e.source;
  return entry;
}

function readStored(): StoredState {
  const empty: StoredState = { logs: [], enabled: false, counter: 0 };
  let text: string | null = null;
  try {
    text = storage()?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return empty;
  }
  if (text === null) return empty;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return empty;
  }
  if (typeof parsed !== "object" || parsed === null) return empty;
  const item = parsed as { state?: unknown; version?: unknown };
  // A number other than ours belongs to a form this page cannot read.
  if (typeof item.version === "number" && item.version !== STORAGE_VERSION) return empty;
  if (typeof item.state !== "object" || item.state === null) return empty;
  const state = item.state as { logs?: unknown; enabled?: unknown };
  const stored: unknown[] = Array.isArray(state.logs) ? state.logs : [];
  const logs = stored.map(entryFromStored).filter((e): e is LogEntry => e !== null).slice(-MAX_LOGS);
  // Counted over every stored id, shown or not, so that no id is given out twice.
  const counter = stored.reduce<number>((max, raw) => {
    const id = typeof raw === "object" && raw !== null ? (raw as { id?: unknown }).id : undefined;
    return typeof id === "string" ? Math.max(max, idNumber(id)) : max;
  }, 0);
  return { logs, enabled: state.enabled === true, counter };
}

function toStored(entry: LogEntry): StoredEntry {
  const stored: StoredEntry = {
    id: entry.id,
    timestamp: entry.timestamp.toISOString(),
    level: entry.level,
    message: entry.message,
  };
  if (entry.source !== undefined) stored.source = entry.source;
  return stored;
}

function persist(): void {
  const text = JSON.stringify({
    state: { logs: LogStore.logs.value.map(toStored), enabled: LogStore.enabled.value },
    version: STORAGE_VERSION,
  });
  try {
    storage()?.setItem(STORAGE_KEY, text);
  } catch {
    // Storage full or unavailable: the log goes on in memory.
  }
}

const initial = readStored();
let counter = initial.counter;

// The debug log: recorded only while enabled, kept across page loads, at most the last 1,000.
export const LogStore = {
  logs: signal<LogEntry[]>(initial.logs),
  maxLogs: MAX_LOGS,
  enabled: signal(initial.enabled),

  addLog(level: string, message: string, source?: string): void {
    if (!LogStore.enabled.value) return;
    counter += 1;
    const entry: LogEntry = { id: `log-${counter}`, timestamp: new Date(), level, message };
    if (source !== undefined) entry.source = source;
    const logs = [...LogStore.logs.value, entry];
    LogStore.logs.value = logs.length > LogStore.maxLogs ? logs.slice(logs.length - LogStore.maxLogs) : logs;
    persist();
  },
  clearLogs(): void {
    LogStore.logs.value = [];
    persist();
  },
  setEnabled(enabled: boolean): void {
    LogStore.enabled.value = enabled;
    persist();
  },
};

function prefix(source: string | undefined): string {
  return `[${source ?? "app"}]`;
}

// Each writes to the developer console whether or not the log records.
export function logDebug(message: string, source?: string): void {
  LogStore.addLog("debug", message, source);
  console.log(prefix(source), message);
}

export function logInfo(message: string, source?: string): void {
  LogStore.addLog("info", message, source);
  console.info(prefix(source), message);
}

export function logWarn(message: string, source?: string): void {
  LogStore.addLog("warn", message, source);
  console.warn(prefix(source), message);
}

export function logError(message: string, source?: string): void {
  LogStore.addLog("error", message, source);
  console.error(prefix(source), message);
}
