import { useEffect, useRef, useState } from "preact/hooks";
import { SUPPORT_EMAIL_ADDRESS } from "../lib/config";
import { openWithSystem } from "../lib/hostOps";
import { buildLogExport, supportMailBody, supportMailLink, supportMailSubject } from "../lib/logExport";
import { collectSystemInfo } from "../lib/systemInfo";
import { LogStore } from "../stores/logStore";
import { CheckIcon, CopyIcon, MailIcon, TrashIcon } from "./icons";
import { LogLine } from "./LogLine";

const COPIED_MS = 2000;

// The Debug Logs view: the recorded entries with copy, mail-to-support and clear.
export function DebugLogsView() {
  const logs = LogStore.logs.value;
  const [copied, setCopied] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Newest entry in view when the view opens and whenever the list changes.
  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [logs]);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    },
    [],
  );

  async function exportText(): Promise<{ text: string; version?: string }> {
    const info = await collectSystemInfo();
    return { text: buildLogExport(LogStore.logs.value, info), version: info.version };
  }

  async function copy(): Promise<void> {
    try {
      const { text } = await exportText();
      await navigator.clipboard.writeText(text);
      setCopied(true);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (error) {
      console.error("Failed to copy logs:", error);
    }
  }

  async function sendToSupport(): Promise<void> {
    const { text, version } = await exportText();
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error("Failed to copy logs:", error);
    }
    const link = supportMailLink(SUPPORT_EMAIL_ADDRESS, supportMailSubject({ version }), supportMailBody(text));
    try {
      await openWithSystem(link);
    } catch (error) {
      console.error("Failed to open email client:", error);
    }
  }

  const empty = logs.length === 0;
  return (
    <div class="flex flex-col h-full overflow-hidden">
      <div class="flex items-center justify-between p-2 border-b border-border-default">
        <span class="text-sm text-fg-secondary">Debug Logs ({logs.length})</span>
        <div class="flex items-center gap-2">
          <button class="btn btn-secondary" title="Copy logs to clipboard" disabled={empty} onClick={copy}>
            {copied ? <CheckIcon class="text-green-500" /> : <CopyIcon />}
            {copied ? "Copied!" : "Copy"}
          </button>
          <button
            class="btn btn-secondary"
            title={`Send logs to ${SUPPORT_EMAIL_ADDRESS}`}
            disabled={empty}
            onClick={sendToSupport}
          >
            <MailIcon />
            Send to Support
          </button>
          <button class="btn btn-secondary" title="Clear logs" onClick={() => LogStore.clearLogs()}>
            <TrashIcon />
            Clear
          </button>
        </div>
      </div>
      <div ref={listRef} class="flex-1 min-h-0 overflow-auto bg-hex-1a1a1c">
        {empty ? (
          <div class="flex items-center justify-center h-full text-sm text-fg-secondary">No logs yet</div>
        ) : (
          <div class="py-1">
            {logs.map((entry) => (
              <LogLine key={entry.id} entry={entry} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
