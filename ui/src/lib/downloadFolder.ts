// The folder dialog of a download: where it starts, and the folder it gives.
import { invoke } from "../host";
import type { DownloadJob } from "./records";
import { DownloadStore } from "../stores/downloadStore";

// The folder chosen for the last downloads while the page is open.
let lastChosenFolder: string | null = null;

// Where the folder dialog starts: the last downloads' folder (this page's last choice, else the
// folder of the newest download listed), none when there is none (the dialog then opens in the
// home folder).
function lastDestination(): string | null {
  if (lastChosenFolder !== null) return lastChosenFolder;
  let newest: DownloadJob | null = null;
  for (const job of DownloadStore.downloadJobs.value) if (newest === null || job.created_at > newest.created_at) newest = job;
  if (newest === null) return null;
  const slash = newest.destination_path.lastIndexOf("/");
  return slash > 0 ? newest.destination_path.slice(0, slash) : null;
}

// The folder the downloads go to, or null when the dialog was closed without a choice.
export async function chooseDestination(): Promise<string | null> {
  try {
    const start = lastDestination();
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
      directory: true,
      multiple: false,
      title: "Select Download Destination",
      ...(start !== null ? { defaultPath: start } : {}),
    });
    const folder = (Array.isArray(picked) ? picked[0] : picked) ?? null;
    if (folder !== null) lastChosenFolder = folder;
    return folder;
  } catch (error) {
    console.error("Failed to open folder dialog:", error);
    return null;
  }
}
