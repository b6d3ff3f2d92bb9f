// The Download Media view: signed in, a project chosen from the account's projects and its media
// (ProjectMediaPanel); signed out, the files behind a share link (SharedLinkBrowser). The view
// itself holds the project list and the choice, follows the sign-in flag and account switches, and
// sends a Download through the folder dialog to the download store. The cards (MediaCard), the
// grid that draws only what is near the visible part (MediaGrid) and the shared toolbar controls
// (mediaControls) have files of their own.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../host";
import { chooseDestination } from "../lib/downloadFolder";
import type { CachedProject, DownloadType, ProjectsResult } from "../lib/records";
import { onPageEvent, SETTINGS_CHANGED } from "../lib/pageEvents";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore, register_download_listeners } from "../stores/downloadStore";
import { ProjectMediaPanel } from "./ProjectMediaPanel";
import { SharedLinkBrowser } from "./SharedLinkBrowser";

// Browsing a project's media (signed in) or a share link's files (signed out), and queueing
// downloads.
export function DownloadMediaView() {
  const signedIn = ConnectionStore.isSignedIn.value;
  const switches = ConnectionStore.accountSwitches.value;
  // The list and the chosen project, each with the account switch count it was had under: an
  // account switch leaves both to the other account, and the view shows no project (nor its media,
  // nor a Download) until the new account's list is in.
  const [loaded, setLoaded] = useState<{ list: CachedProject[]; under: number }>({ list: [], under: switches });
  const [choice, setChoice] = useState({ id: "", under: switches });
  const [loading, setLoading] = useState(false);
  const projects = loaded.under === switches ? loaded.list : [];
  const projectId = choice.under === switches ? choice.id : "";
  // From the switch until the new account's list is asked for, the box already waits for it.
  const listing = loading || loaded.under !== switches;

  useEffect(() => {
    register_download_listeners().catch((e) => console.error("Failed to register download listeners:", e));
  }, []);

  // An account switch (or any other settings change) can change which projects the token sees,
  // while neither the sign-in flag nor the chosen project changes: the list is asked for again.
  const [settingsVersion, setSettingsVersion] = useState(0);
  useEffect(() => onPageEvent(SETTINGS_CHANGED, () => setSettingsVersion((v) => v + 1)), []);

  useEffect(() => {
    const under = ConnectionStore.accountSwitches.peek();
    if (!signedIn) {
      setLoaded({ list: [], under });
      setChoice({ id: "", under });
      return;
    }
    let shown = true;
    setLoading(true);
    invoke<ProjectsResult>("get_projects")
      .then(
        (r) => {
          // An answer asked for before a switch names the other account's projects.
          if (!shown || under !== ConnectionStore.accountSwitches.peek()) return;
          const list = r.projects ?? [];
          setLoaded({ list, under });
          // A chosen project the list no longer holds belongs to another account: its media
          // would be refused, so the first listed project is chosen instead.
          setChoice((current) =>
            current.under === under && list.some((p) => p.id === current.id) ? current : { id: list[0]?.id ?? "", under },
          );
        },
        (e) => {
          console.error("Failed to load projects:", e);
          // The list of the account before a switch is no list of this one.
          if (shown) setLoaded((current) => (current.under !== under ? { list: [], under } : current));
        },
      )
      .finally(() => shown && setLoading(false));
    return () => {
      shown = false;
    };
  }, [signedIn, settingsVersion]);

  if (!signedIn) return <SharedLinkBrowser />;

  async function download(version: DownloadType): Promise<void> {
    const folder = await chooseDestination();
    if (folder !== null) await DownloadStore.queueDownloads(folder, version);
  }

  return (
    <div class="flex flex-col gap-3">
      <label class="flex items-center gap-2 text-sm">
        <span class="text-fg-secondary">Project</span>
        <select
          class="input w-64"
          aria-label="Project"
          disabled={listing || projects.length === 0}
          value={projectId}
          onChange={(e) => setChoice({ id: e.currentTarget.value, under: switches })}
        >
          {listing ? (
            <option value={projectId}>Loading projects...</option>
          ) : projects.length === 0 ? (
            <option value="">No projects available</option>
          ) : (
            projects.map((p) => (
              <option key={p.id} value={p.id} selected={p.id === projectId}>
                {p.name}
              </option>
            ))
          )}
        </select>
      </label>
      <ProjectMediaPanel projectId={projectId} projectName={projects.find((p) => p.id === projectId)?.name} onDownload={download} />
    </div>
  );
}
