import { useRef, useState } from "preact/hooks";
import type { UnmatchedFile } from "../lib/addFlow";
import { useDialogFocus } from "../lib/dialogFocus";
import { useOnce } from "../lib/useOnce";
import { LoaderIcon } from "../components/icons";

interface Props {
  files: UnmatchedFile[];
  // Each settles when its files have been queued (or refused) and the dialog has closed.
  onCreateProxy: () => Promise<void>;
  onUploadWithout: () => Promise<void>;
  onCancel: () => void;
}

// Asks what to do with full-resolution files whose proxy the project does not hold.
export function NoMatchingProxyDialog({ files, onCreateProxy, onUploadWithout, onCancel }: Props) {
  const one = files.length === 1;
  // A choice queues every file once: from its press until its files are queued the dialog is
  // busy, the pressed button with a spinner, and takes no other choice.
  const { busy, once } = useOnce();
  const [pressed, setPressed] = useState<"create" | "without" | null>(null);
  const choose = (which: "create" | "without", command: () => Promise<void>) =>
    once(() => {
      setPressed(which);
      return command();
    });
  const spinner = (which: "create" | "without") => busy && pressed === which && <LoaderIcon class="animate-spin" />;
  // The dialog exists only while it asks; Escape is its Cancel, refused with it while busy.
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(true, panel, onCancel, busy);
  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center bg-black bg-op-70">
      <div
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label="No Matching Proxy Found"
        class="w-full max-w-md mx-4 p-6 bg-hex-2d2d30 border border-border-default rounded-lg shadow-2xl text-left outline-none"
      >
        <h2 class="mb-2 text-lg font-semibold text-fg-primary">No Matching Proxy Found</h2>
        <p class="mb-2 text-sm text-fg-secondary">
          {one ? `"${files[0].name}" doesn't have a matching proxy on the server.` : `${files.length} files don't have matching proxies on the server.`}
        </p>
        <p class="mb-3 text-sm text-fg-secondary">AI insights require a proxy to be uploaded first.</p>
        {!one && (
          <ul class="mb-3 max-h-32 overflow-y-auto text-xs text-fg-primary">
            {files.map((f) => (
              <li key={f.path} class="truncate">
                {f.name}
              </li>
            ))}
          </ul>
        )}
        <div class="flex flex-col gap-2">
          <button class="btn btn-primary w-full" disabled={busy} aria-busy={busy && pressed === "create"} onClick={choose("create", onCreateProxy)}>
            {spinner("create")}
            Create Proxy First
          </button>
          <button class="btn btn-secondary w-full" disabled={busy} aria-busy={busy && pressed === "without"} onClick={choose("without", onUploadWithout)}>
            {spinner("without")}
            Upload Without Proxy
          </button>
          <button class="btn btn-secondary w-full" disabled={busy} onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
