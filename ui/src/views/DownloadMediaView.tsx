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
  const [projects, setProjects] = useState<CachedProject[]>([]);
  const [projectId, setProjectId] = useState("");
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    register_download_listeners().catch((e) => console.error("Failed to register download listeners:", e));
  }, []);

  // An account switch (or any other settings change) can change which projects the token sees,
  // while neither the sign-in flag nor the chosen project changes: the list is asked for again.
  const [settingsVersion, setSettingsVersion] = useState(0);
  useEffect(() => onPageEvent(SETTINGS_CHANGED, () => setSettingsVersion((v) => v + 1)), []);

  useEffect(() => {
    if (!signedIn) {
      setProjects([]);
      setProjectId("");
      return;
    }
    let shown = true;
    setLoading(true);
    invoke<ProjectsResult>("get_projects")
      .then(
        (r) => {
          if (!shown) return;
          const list = r.projects ?? [];
          setProjects(list);
          // A chosen project the list no longer holds belongs to another account: its media
          // would be refused, so the first listed project is chosen instead.
          setProjectId((current) => (list.some((p) => p.id === current) ? current : (list[0]?.id ?? "")));
        },
        (e) => console.error("Failed to load projects:", e),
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
          disabled={loading || projects.length === 0}
          value={projectId}
          onChange={(e) => setProjectId(e.currentTarget.value)}
        >
          {loading ? (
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
      <ProjectMediaPanel projectId={projectId} projectName={projects.find((p) => p.id === projectId)?.name} onDownload={(v) => void download(v)} />
    </div>
  );
}
