import type { DownloadJob, QueueJob } from "./records";
import { formatFileSize } from "./files";
import { isProxyQueueJob, isUploadQueueJob } from "../stores/jobStore";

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

function sizeText(jobs: QueueJob[]): string {
  return formatFileSize(
    jobs.reduce((sum, j) => sum + jobSize(j), 0),
    1,
  );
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
export function sidebarCounts(jobs: QueueJob[], downloads: DownloadJob[]): SidebarCounts {
  const proxyJobs = jobs.filter(isProxyQueueJob);
  const uploadJobs = jobs.filter(isUploadQueueJob);
  const openUploads = uploadJobs.filter((j) => !UPLOAD_DONE.has(j.status));
  const downloading = downloads.filter((d) => d.status === "downloading").length;
  return {
    proxy: proxyJobs.length,
    proxySize: proxyJobs.length > 0 ? sizeText(proxyJobs) : null,
    encoding: jobs.filter((j) => j.job_type === "proxy" && j.status === "encoding").length,
    uploads: openUploads.length,
    uploadSize: openUploads.length > 0 ? sizeText(uploadJobs.filter((j) => UPLOAD_SIZED.has(j.status))) : null,
    uploading: jobs.filter((j) => j.status === "uploading").length,
    downloads: downloading + downloads.filter((d) => d.status === "pending").length,
    downloading,
  };
}
