// Controls both media browsers' toolbars share: the version to download and the search field.
import type { DownloadType } from "../lib/records";
import { SearchIcon } from "../components/icons";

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
