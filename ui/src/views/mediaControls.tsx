// Controls both media browsers' toolbars share: the version to download, the search field and
// why the last Download queued nothing.
import type { DownloadType } from "../lib/records";
import { DownloadStore } from "../stores/downloadStore";
import { AlertCircleIcon, SearchIcon } from "../components/icons";

export function VersionSelect({ value, onChange }: { value: DownloadType; onChange: (v: DownloadType) => void }) {
  return (
    <select class="input" aria-label="Version" value={value} onChange={(e) => onChange(e.currentTarget.value as DownloadType)}>
      <option value="original">Original</option>
      <option value="proxy">Proxy</option>
    </select>
  );
}

export function SearchField({ value, onInput }: { value: string; onInput: (v: string) => void }) {
  return (
    <label class="relative flex items-center">
      <SearchIcon size={14} class="absolute left-2 text-fg-secondary" />
      <input class="input !pl-6 w-40" type="text" placeholder="Search..." value={value} onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

// The core's refusal of the last Download, under the toolbar: the folder dialog has closed and
// nothing was queued, which the user would otherwise not know.
export function QueueFailure() {
  const error = DownloadStore.queueError.value;
  if (error === null) return null;
  return (
    <p role="alert" class="flex items-center gap-1.5 text-sm text-red-400" data-testid="queue-error">
      <AlertCircleIcon size={14} class="shrink-0" />
      {error}
    </p>
  );
}
