import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { useDialogFocus } from "../lib/dialogFocus";
import { getFileName } from "../lib/files";
import { newestRequest } from "../lib/loads";
import { useOnce } from "../lib/useOnce";
import { onPageEvent, sendOpenSettings, SETTINGS_CHANGED } from "../lib/pageEvents";
import type { CachedProject, ProjectsResult, QueueJob } from "../lib/records";
import { LoaderIcon, LogInIcon, SparklesIcon, UploadIcon } from "../components/icons";

interface Props {
  jobs: QueueJob[];
  // Settles when the upload request has been answered (the queue view closes the dialog when it
  // succeeded).
  onConfirm: (projectId: string, processWithAzure: boolean) => Promise<void>;
  onCancel: () => void;
}

// The three forms share one panel element, so the keyboard stays in it when the form changes.
function Overlay({ panel, label, children }: { panel: RefObject<HTMLDivElement>; label: string; children: ComponentChildren }) {
  return (
    <div class="fixed inset-0 z-50 flex items-center justify-center bg-black bg-op-70">
      <div
        ref={panel}
        tabIndex={-1}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        class="w-full max-w-md mx-4 p-6 bg-hex-2d2d30 border border-border-default rounded-lg shadow-2xl outline-none"
      >
        {children}
      </div>
    </div>
  );
}

// Asks for the project and the AI flag before processed proxies are sent to upload.
export function UploadProcessedDialog({ jobs, onConfirm, onCancel }: Props) {
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [projects, setProjects] = useState<CachedProject[]>([]);
  const [loading, setLoading] = useState(false);
  const [projectId, setProjectId] = useState("");
  const [ai, setAi] = useState(false);
  // From the confirm until the request is answered the form is busy: one upload per confirm.
  const { busy, once } = useOnce();
  const projectsRef = useRef(projects);
  projectsRef.current = projects;
  // The dialog exists only while it is open; Escape is its Cancel, refused with it while busy.
  const panel = useRef<HTMLDivElement>(null);
  useDialogFocus(true, panel, onCancel, busy);

  // Only the newest request's answer counts: one asked for before an account switch names the
  // other account's projects.
  const projectRequest = useRef(newestRequest()).current;
  async function loadProjects(): Promise<void> {
    const isNewest = projectRequest();
    setLoading(true);
    try {
      const projects = (await invoke<ProjectsResult>("get_projects")).projects;
      if (isNewest()) setProjects(projects);
    } catch (error) {
      console.error("Failed to load projects:", error);
    } finally {
      if (isNewest()) setLoading(false);
    }
  }

  useEffect(() => {
    let open = true;
    invoke<boolean>("is_signed_in").then(
      (v) => {
        if (!open) return;
        setSignedIn(v);
        if (v) void loadProjects();
      },
      (error) => {
        console.error("Failed to check sign-in status:", error);
        if (open) setSignedIn(false);
      },
    );
    const recheck = () => {
      invoke<boolean>("is_signed_in").then(
        (v) => {
          if (!open) return;
          setSignedIn(v);
          if (v && projectsRef.current.length === 0) void loadProjects();
        },
        (error) => console.error("Failed to check sign-in status:", error),
      );
    };
    const stop = onPageEvent(SETTINGS_CHANGED, recheck);
    window.addEventListener("focus", recheck);
    return () => {
      open = false;
      stop();
      window.removeEventListener("focus", recheck);
    };
  }, []);

  if (signedIn === null) {
    return (
      <Overlay panel={panel} label="Checking sign-in status">
        <div class="flex items-center gap-2 text-sm text-fg-secondary">
          <LoaderIcon size={16} class="animate-spin" />
          Checking sign-in status...
        </div>
      </Overlay>
    );
  }
  if (!signedIn) {
    return (
      <Overlay panel={panel} label="Sign In Required">
        <div class="flex items-center gap-2 mb-2">
          <LogInIcon size={20} class="text-accent-primary" />
          <h2 class="text-lg font-semibold text-fg-primary">Sign In Required</h2>
        </div>
        <p class="mb-4 text-sm text-fg-secondary">You need to sign in to upload files to Quillfern. Please sign in from Settings to continue.</p>
        <div class="flex flex-col gap-2">
          <button class="btn btn-primary w-full" onClick={sendOpenSettings}>
            Open Settings
          </button>
          <button class="btn btn-secondary w-full" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </Overlay>
    );
  }
  const n = jobs.length;
  const heading = `Upload ${n} Processed ${n === 1 ? "File" : "Files"}`;
  return (
    <Overlay panel={panel} label={heading}>
      <div class="flex items-center gap-2 mb-2">
        <UploadIcon size={20} class="text-accent-primary" />
        <h2 class="text-lg font-semibold text-fg-primary">{heading}</h2>
      </div>
      <p class="mb-3 text-sm text-fg-secondary">Select a project and upload options for the processed proxy files.</p>
      {n > 0 && (
        <ul class="mb-3 max-h-32 overflow-y-auto p-2 rounded bg-bg-primary text-xs text-fg-primary">
          {jobs.map((j) => (
            <li key={j.id} class="truncate">
              {getFileName(j.source_path)}
            </li>
          ))}
        </ul>
      )}
      <div class="mb-3 text-sm">
        <span class="block mb-1 text-fg-secondary">
          Project <span class="text-accent-error">*</span>
        </span>
        {loading ? (
          <span class="flex items-center gap-2 text-fg-secondary">
            <LoaderIcon size={14} class="animate-spin" />
            Loading projects...
          </span>
        ) : projects.length > 0 ? (
          <select class="input w-full" aria-label="Project" disabled={busy} value={projectId} onChange={(e) => setProjectId(e.currentTarget.value)}>
            <option value="" selected={projectId === ""}>
                  Select a project...
                </option>
            {projects.map((p) => (
              <option key={p.id} value={p.id} selected={p.id === projectId}>
                {p.name}
              </option>
            ))}
          </select>
        ) : (
          <span class="text-fg-secondary">No editable projects found</span>
        )}
      </div>
      <label class="flex items-center gap-2 text-sm text-fg-primary">
        <input type="checkbox" disabled={busy} checked={ai} onChange={(e) => setAi(e.currentTarget.checked)} />
        <SparklesIcon size={14} class="text-accent-info" />
        Use AI Analysis
      </label>
      <p class="mb-4 ml-6 text-xs text-fg-disabled">Automatically analyze video content with AI</p>
      <div class="flex flex-col gap-2">
        <button
          class="btn btn-primary w-full"
          disabled={projectId === "" || busy}
          aria-busy={busy}
          onClick={once(() => projectId && onConfirm(projectId, ai))}
        >
          {busy ? <LoaderIcon class="animate-spin" /> : <UploadIcon />}
          Upload to Project
        </button>
        <button class="btn btn-secondary w-full" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </Overlay>
  );
}
