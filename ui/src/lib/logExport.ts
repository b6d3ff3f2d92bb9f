import type { LogEntry } from "../stores/logStore";
import type { SystemInfo } from "./systemInfo";

function productLine(version: string | undefined): string {
  return version ? `Quillfern Agent v${version}` : "Quillfern Agent";
}

function exportLine(entry: LogEntry): string {
  const source = entry.source !== undefined ? `[${entry.source}]` : "";
  return `${entry.timestamp.toISOString()} [${entry.level.toUpperCase()}] ${source} ${entry.message}`;
}

// The plain-text log for the clipboard and the support mail: a six-line header, then one line
// per entry, with no line feed after the last.
export function buildLogExport(entries: readonly LogEntry[], info: SystemInfo, now: Date = new Date()): string {
  const header = [
    productLine(info.version),
    `Platform: ${info.platform ?? "unknown"} (${info.arch ?? "unknown"})`,
    `OS Version: ${info.osVersion ?? "unknown"}`,
    `Date: ${now.toISOString()}`,
    "---",
    "",
  ];
  return [...header, ...entries.map(exportLine)].join("\n");
}

export function supportMailSubject(info: SystemInfo): string {
  return `${productLine(info.version)} - Support Request`;
}

export function supportMailBody(exportText: string): string {
  return [
    "Hi Quillfern Support,",
    "",
    "I'm experiencing an issue with Quillfern Agent.",
    "",
    "Description of issue:",
    "[Please describe what happened]",
    "",
    "Steps to reproduce:",
    "[Please list the steps that led to the issue]",
    "",
    "---",
    "Debug Logs:",
    "",
    exportText,
  ].join("\n");
}

// encodeURIComponent keeps exactly letters, digits and - _ . ! ~ * ' ( ).
export function supportMailLink(address: string, subject: string, body: string): string {
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
