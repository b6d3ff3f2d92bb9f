import { signal } from "@preact/signals";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { addFiles, createProxiesFirst, uploadWithoutProxy, type UnmatchedFile } from "../lib/addFlow";
import { attachGlobalDragDrop } from "../lib/globalDragDrop";
import { useOnce } from "../lib/useOnce";
import type { ProcessingOptions } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { AlertCircleIcon, FolderIcon, HardDriveIcon, UploadIcon } from "../components/icons";
import { NoMatchingProxyDialog } from "./NoMatchingProxyDialog";

const DIALOG_EXTENSIONS = ["mp4", "mov", "avi", "mkv", "mts", "m4v", "webm", "wmv", "flv", "mxf"];

// The files of the last add that found no proxy on the server, with the options they were added
// under. Kept outside the drop area: an add that also queued matched files shows the upload
// queue, which takes the Add Files view (and the drop area) off the screen, and the question
// about the other files must still be asked.
const unmatchedOffer = signal<{ files: UnmatchedFile[]; options: ProcessingOptions; madeUnder: number } | null>(null);

// The no-matching-proxy question of the last add, wherever the shell stands meanwhile.
export function UnmatchedFilesDialog() {
  const offer = unmatchedOffer.value;
  // The files were checked against a project of the account before a switch: the question is void.
  if (offer === null || offer.madeUnder !== ConnectionStore.accountSwitches.value) return null;
  // Only this question: a later add may have asked a new one meanwhile.
  const close = () => {
    if (unmatchedOffer.value === offer) unmatchedOffer.value = null;
  };
  return (
    <NoMatchingProxyDialog
      files={offer.files}
      onCreateProxy={async () => {
        await createProxiesFirst(offer.files, offer.options);
        close();
      }}
      onUploadWithout={async () => {
        await uploadWithoutProxy(offer.files, offer.options);
        close();
      }}
      onCancel={close}
    />
  );
}

// The drop area of the Add Files view: files dropped anywhere on the window, or picked in the
// file dialog, go through the add flow with the current processing options.
// What Select Folder does, on the button itself: the core has no command that lists a folder's
// videos, so the chosen folder is only logged.
export const SELECT_FOLDER_TITLE = "Writes the chosen folder's path to the log; adds no files";

interface Props {
  options: ProcessingOptions;
  // The account switch count the options were chosen under (see ConnectionStore).
  madeUnder: number;
}

export function DropZone({ options, madeUnder }: Props) {
  const [dragging, setDragging] = useState(false);
  const latest = useRef({ options, madeUnder });
  latest.current = { options, madeUnder };

  async function add(paths: string[]): Promise<void> {
    // A project chosen before an account switch, or while one is on its way, is no project of the
    // account the files would go to: until the panel has the new account's list, none is chosen.
    const { options: chosen, madeUnder: under } = latest.current;
    const current = ConnectionStore.holdsForAccount(under) ? chosen : { ...chosen, projectId: "" };
    const files = await addFiles(paths, current);
    if (files.length > 0) unmatchedOffer.value = { files, options: current, madeUnder: under };
  }
  const addRef = useRef(add);
  addRef.current = add;

  useEffect(
    () =>
      attachGlobalDragDrop(
        () => (paths) => void addRef.current(paths),
        () => setDragging,
      ),
    [],
  );

  const signedIn = ConnectionStore.isSignedIn.value;
  const online = ConnectionStore.isOnline.value;
  const needsProject = options.processingMode !== "process_only" && !options.projectId;
  const buttonsDisabled = signedIn && needsProject;
  // One file dialog, and one add of what it gives, per press.
  const { busy, once } = useOnce();

  async function browseFiles(): Promise<void> {
    try {
      const answer = await invoke<string | string[] | null>("plugin:dialog|open", {
        multiple: true,
        filters: [{ name: "Video Files", extensions: DIALOG_EXTENSIONS }],
      });
      console.log("Dialog returned:", answer);
      if (!answer || (Array.isArray(answer) && answer.length === 0)) return;
      const paths = Array.isArray(answer) ? answer : [answer];
      console.log("Paths to add:", paths);
      await add(paths);
    } catch (error) {
      console.error("Failed to open file dialog:", error);
    }
  }

  async function selectFolder(): Promise<void> {
    try {
      const folder = await invoke<string | null>("plugin:dialog|open", { directory: true, multiple: false });
      // The core has no command that lists a folder's videos, so the folder is only reported.
      console.log("Selected folder:", folder);
    } catch (error) {
      console.error("Failed to open folder dialog:", error);
    }
  }

  return (
    <div
      data-testid="drop-zone"
      data-dragging={dragging ? "true" : "false"}
      class={`flex flex-col items-center justify-center gap-3 flex-1 min-w-0 h-full p-6 rounded-lg border-2 text-center ${dragging ? "border-solid border-accent-primary bg-bg-active" : "border-dashed border-border-default"}`}
      onDragOver={(e) => e.preventDefault()}
      onDragLeave={(e) => e.preventDefault()}
      onDrop={(e) => e.preventDefault()}
    >
      {signedIn ? (
        <>
          <UploadIcon size={40} class="text-accent-primary" />
          <p class="text-lg font-medium text-fg-primary">{online ? "Add to Upload Queue" : "Queue for Upload"}</p>
          <p class="text-sm text-fg-secondary">Supports MP4, MOV, AVI, MKV, MTS, M4V, MXF</p>
          {needsProject && (
            <p class="flex items-center gap-1 text-sm text-amber-500">
              <AlertCircleIcon size={14} />
              Select a project first
            </p>
          )}
          {!online && options.projectId && <p class="text-sm text-status-paused">Files will upload when connection is restored</p>}
        </>
      ) : (
        <>
          <HardDriveIcon size={40} class="text-fg-secondary" />
          <p class="text-lg font-medium text-fg-primary">Local Proxy Creation</p>
          <p class="text-sm text-fg-secondary">Drop video files to create proxies</p>
          <p class="text-xs text-fg-disabled">Proxies will be saved locally</p>
        </>
      )}
      <div class="flex flex-wrap justify-center gap-2 mt-2">
        <button class="btn btn-primary" disabled={buttonsDisabled || busy} onClick={once(browseFiles)}>
          <UploadIcon />
          Browse Files
        </button>
        <button class="btn btn-secondary" disabled={buttonsDisabled || busy} title={SELECT_FOLDER_TITLE} onClick={once(selectFolder)}>
          <FolderIcon />
          Select Folder
        </button>
      </div>
    </div>
  );
}
