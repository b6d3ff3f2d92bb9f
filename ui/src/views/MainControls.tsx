import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { newestRequest } from "../lib/loads";
import { onPageEvent, SETTINGS_CHANGED } from "../lib/pageEvents";
import type { AppSettings, CachedProject, ProcessingMode, ProcessingOptions, ProjectsResult } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { FolderIcon, LoaderIcon, RefreshIcon, WifiOffIcon } from "../components/icons";

interface Props {
  initialProcessingMode?: ProcessingMode;
  // Told each choice, with the account switch count it was made under (see ConnectionStore).
  onChange: (options: ProcessingOptions, accountSwitches: number) => void;
}

export const MODE_OPTIONS: { value: ProcessingMode; text: string }[] = [
  { value: "normal", text: "Create Proxy + Upload" },
  { value: "process_only", text: "Create Proxy Only" },
  { value: "direct_upload", text: "Direct Upload (No Proxy)" },
];

// The panel of the Add Files view in which the user chooses how dropped files are processed.
export function MainControls({ initialProcessingMode = "normal", onChange }: Props) {
  // The project list and the chosen project, each with the account switch count it was had under:
  // after a switch both belong to the other account. The list is null until one has loaded once.
  const [loaded, setLoaded] = useState<{ list: CachedProject[]; under: number } | null>(null);
  const [loading, setLoading] = useState(false);
  const [choice, setChoice] = useState({ id: "", under: ConnectionStore.accountSwitches.peek() });
  const [mode, setMode] = useState<ProcessingMode>(initialProcessingMode);
  const [ai, setAi] = useState(false);
  const [fromCache, setFromCache] = useState(false);
  const [uploadSource, setUploadSource] = useState(false);
  const [customFolder, setCustomFolder] = useState<string | null>(null);
  const [outputDirectory, setOutputDirectory] = useState<string | null>(null);
  const signedIn = ConnectionStore.isSignedIn.value;
  const switches = ConnectionStore.accountSwitches.value;
  // An account switch empties the choice, and until the new account's list is in there is none
  // to show; while a switch is on its way nothing counts as chosen (the core may already speak for
  // the new account, and the old account's project would be refused to it).
  const projects = loaded === null ? null : loaded.under === switches ? loaded.list : [];
  // From the switch until the new account's list is asked for, the box already waits for it.
  const listing = loading || (loaded !== null && loaded.under !== switches);
  const projectId = ConnectionStore.holdsForAccount(choice.under) ? choice.id : "";
  // The stored choice (last used, else default) may name a project of another account, or the
  // account itself: a project the user cannot see in the box would take the upload to a project
  // the service refuses. Once a list has loaded, only a project in it counts as chosen; before
  // that (offline with nothing cached) the stored choice stands, so files can still be queued.
  const chosenProjectId = projects === null || projects.some((p) => p.id === projectId) ? projectId : "";

  // A list asked for before an account switch (a Refresh while the service is slow) may answer
  // after the one asked for since: only the newest request's answer counts, and it alone ends the
  // loading.
  const projectRequest = useRef(newestRequest()).current;
  async function loadProjects(): Promise<void> {
    const isNewest = projectRequest();
    const under = ConnectionStore.accountSwitches.peek();
    setLoading(true);
    try {
      const result = await invoke<ProjectsResult>("get_projects");
      if (!isNewest()) return;
      setLoaded({ list: result.projects, under });
      setFromCache(result.from_cache);
      if (!result.from_cache) ConnectionStore.setOnline(true);
    } catch (error) {
      console.error("Failed to load projects:", error);
      if (!isNewest()) return;
      ConnectionStore.setOnline(false);
      // The list of the account before a switch is no list of this one.
      setLoaded((current) => (current !== null && current.under !== under ? { list: [], under } : current));
    } finally {
      if (isNewest()) setLoading(false);
    }
  }

  useEffect(() => {
    let shown = true;
    (async () => {
      const under = ConnectionStore.accountSwitches.peek();
      let settings: AppSettings;
      let isSignedIn: boolean;
      try {
        [settings, isSignedIn] = await Promise.all([invoke<AppSettings>("get_settings"), invoke<boolean>("is_signed_in")]);
      } catch (error) {
        console.error("Failed to load initial settings:", error);
        return;
      }
      if (!shown) return;
      setChoice({ id: settings.last_used_project_id || settings.default_project_id || "", under });
      setAi(settings.default_process_with_azure);
      ConnectionStore.setSignedIn(isSignedIn);
      setCustomFolder(settings.custom_proxy_folder);
      setOutputDirectory(settings.proxy_save_location === "Custom" && settings.custom_proxy_folder ? settings.custom_proxy_folder : null);
      await loadProjects();
    })();
    const stop = onPageEvent(SETTINGS_CHANGED, () => {
      void (async () => {
        try {
          ConnectionStore.setSignedIn(await invoke<boolean>("is_signed_in"));
        } catch (error) {
          console.error("Failed to check sign-in status:", error);
        }
        await loadProjects();
      })();
    });
    return () => {
      shown = false;
      stop();
    };
  }, []);

  useEffect(() => {
    onChange({ projectId: chosenProjectId, processingMode: mode, processWithAzure: ai, outputDirectory, uploadSourceAfterProxy: uploadSource }, switches);
  }, [chosenProjectId, mode, ai, outputDirectory, uploadSource, switches]);

  function chooseProject(id: string): void {
    setChoice({ id, under: ConnectionStore.accountSwitches.peek() });
    if (id === "") return;
    invoke("save_last_used_project", { projectId: id }).catch((e) => console.error("Failed to save last used project:", e));
  }

  async function browse(): Promise<void> {
    try {
      const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
        directory: true,
        multiple: false,
        ...(outputDirectory || customFolder ? { defaultPath: outputDirectory || customFolder } : {}),
      });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (folder) setOutputDirectory(folder);
    } catch (error) {
      console.error("Failed to open folder dialog:", error);
    }
  }

  const projectBlock = signedIn && (mode === "normal" || mode === "direct_upload");
  return (
    <div class="flex flex-col gap-4 w-64 shrink-0 p-4 bg-bg-secondary rounded-lg overflow-y-auto">
      {!signedIn && (
        <div class="flex items-center gap-2 text-sm text-status-paused">
          <WifiOffIcon size={16} />
          Offline Mode
        </div>
      )}
      <label class="block text-sm">
        <span class="block mb-1 text-fg-secondary">Mode</span>
        {signedIn ? (
          <select class="input w-full" value={mode} onChange={(e) => setMode(e.currentTarget.value as ProcessingMode)}>
            {MODE_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.text}
              </option>
            ))}
          </select>
        ) : (
          <select class="input w-full" disabled value="process_only">
            <option value="process_only">Process Only (Local)</option>
          </select>
        )}
      </label>
      {signedIn && mode === "normal" && (
        <label class="flex items-center gap-2 text-sm text-fg-primary">
          <input type="checkbox" checked={uploadSource} onChange={(e) => setUploadSource(e.currentTarget.checked)} />
          Also upload source file
        </label>
      )}
      {(!signedIn || mode === "process_only") && (
        <div class="text-sm">
          <span class="block mb-1 text-fg-secondary">Output Directory</span>
          <div class="flex gap-2">
            <input
              class="input flex-1 min-w-0"
              type="text"
              placeholder="Same as source"
              value={outputDirectory ?? ""}
              onInput={(e) => setOutputDirectory(e.currentTarget.value === "" ? null : e.currentTarget.value)}
            />
            <button class="btn btn-secondary !px-2" title="Browse" aria-label="Browse" onClick={() => void browse()}>
              <FolderIcon />
            </button>
          </div>
          <span class="block mt-1 text-xs text-fg-disabled">{outputDirectory ? "Custom folder" : "Proxies saved next to source files"}</span>
        </div>
      )}
      {projectBlock && (
        <div class="text-sm">
          <div class="flex items-center gap-2 mb-1">
            <span class="text-fg-secondary">Project</span>
            {fromCache && <span class="text-xs text-status-paused">(cached)</span>}
            <button
              class="ml-auto text-fg-secondary hover:text-fg-primary"
              title="Refresh project list"
              aria-label="Refresh project list"
              disabled={listing}
              onClick={() => void loadProjects()}
            >
              <RefreshIcon size={14} class={listing ? "animate-spin" : ""} />
            </button>
          </div>
          {listing ? (
            <div class="flex items-center gap-2 text-fg-secondary">
              <LoaderIcon size={14} class="animate-spin" />
              Loading...
            </div>
          ) : projects && projects.length > 0 ? (
            <>
              <select class="input w-full" value={chosenProjectId} onChange={(e) => chooseProject(e.currentTarget.value)}>
                <option value="" selected={chosenProjectId === ""}>
                  Select a project...
                </option>
                {projects.map((p) => (
                  <option key={p.id} value={p.id} selected={p.id === chosenProjectId}>
                    {p.name}
                  </option>
                ))}
              </select>
              {fromCache && <span class="block mt-1 text-xs text-fg-disabled">Queued items will upload when connected</span>}
            </>
          ) : (
            <span class="text-fg-secondary">No editable projects found</span>
          )}
        </div>
      )}
      {projectBlock && (
        <label class="flex items-center gap-2 text-sm text-fg-primary">
          <input type="checkbox" checked={ai} onChange={(e) => setAi(e.currentTarget.checked)} />
          Use AI Analysis
        </label>
      )}
    </div>
  );
}
