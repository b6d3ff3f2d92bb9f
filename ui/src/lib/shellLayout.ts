import type { DownloadJob, QueueJob } from "./records";
import { formatFileSize } from "./files";
import { isProxyQueueJob } from "../stores/jobStore";

export type ViewId = "add-files" | "proxy" | "uploads" | "media-browser" | "downloads" | "logs";

export interface MainAreaInput {
  updateRequired: boolean;
  isSignedIn: boolean;
  welcomeVisible: boolean;
  expiredBannerVisible: boolean;
}

export interface MainArea {
  banner: boolean;
  content: "update" | "welcome" | "layout";
}

// What the main area shows: a required update hides everything else; otherwise the banner (when
// raised) over the welcome screen for a signed-out user who has not dismissed it, else the layout.
export function mainArea(s: MainAreaInput): MainArea {
  if (s.updateRequired) return { banner: false, content: "update" };
  const content = !s.isSignedIn && s.welcomeVisible ? "welcome" : "layout";
  return { banner: s.expiredBannerVisible, content };
}

function jobSize(job: QueueJob): number {
  return job.proxy_file_size ?? job.file_size;
}

const UPLOAD_DONE = new Set(["complete", "failed", "cancelled"]);
const UPLOAD_SIZED = new Set(["pending", "uploading", "processed", "paused"]);

export interface SidebarCounts {
  proxy: number;
  proxySize: string | null;
  encoding: number;
  uploads: number;
  uploadSize: string | null;
  uploading: number;
  downloads: number;
  downloading: number;
}

// The badges and the lines under the sidebar's queue entries.
// One pass over the jobs: the sidebar is drawn again on every progress event of a long queue.
export function sidebarCounts(jobs: QueueJob[], downloads: DownloadJob[]): SidebarCounts {
  let proxy = 0;
  let proxyBytes = 0;
  let encoding = 0;
  let uploads = 0;
  let uploadBytes = 0;
  let uploading = 0;
  for (const j of jobs) {
    if (j.status === "uploading") uploading += 1;
    if (j.job_type === "proxy" && j.status === "encoding") encoding += 1;
    if (isProxyQueueJob(j)) {
      proxy += 1;
      proxyBytes += jobSize(j);
    } else {
      if (!UPLOAD_DONE.has(j.status)) uploads += 1;
      if (UPLOAD_SIZED.has(j.status)) uploadBytes += jobSize(j);
    }
  }
  let downloading = 0;
  let pendingDownloads = 0;
  for (const d of downloads) {
    if (d.status === "downloading") downloading += 1;
    else if (d.status === "pending") pendingDownloads += 1;
  }
  return {
    proxy,
    proxySize: proxy > 0 ? formatFileSize(proxyBytes, 1) : null,
    encoding,
    uploads,
    uploadSize: uploads > 0 ? formatFileSize(uploadBytes, 1) : null,
    uploading,
    downloads: downloading + pendingDownloads,
    downloading,
  };
}
