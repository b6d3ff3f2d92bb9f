// Records as the core sends them to the page. Their keys are the core's JSON keys (snake_case)
// and must not be renamed here.

export type JobStatus =
  | "pending"
  | "encoding"
  | "uploading"
  | "paused"
  | "complete"
  | "failed"
  | "cancelled"
  | "processed";
export type JobType = "proxy" | "hires";
export type ProcessingMode = "normal" | "process_only" | "direct_upload";
export type HardwareEncoder = "Nvenc" | "Qsv" | "VideoToolbox" | "None";

export interface UploadProgress {
  uploaded_bytes: number;
  total_bytes: number;
  completed_parts: number[];
  current_part: number;
}

export interface QueueJob {
  id: string;
  source_path: string;
  proxy_path: string | null;
  file_size: number;
  proxy_file_size: number | null;
  status: JobStatus;
  progress: number;
  error_message: string | null;
  project_id: string;
  created_at: string;
  updated_at: string;
  upload_id: string | null;
  upload_progress: UploadProgress | null;
  hardware_encoder: HardwareEncoder | null;
  source_metadata: unknown;
  media_id: string | null;
  processing_mode: ProcessingMode;
  process_with_azure: boolean;
  job_type: JobType;
  matched_proxy_id: string | null;
  output_directory: string | null;
  upload_source_after_proxy: boolean;
}

export type DownloadStatus = "pending" | "downloading" | "paused" | "completed" | "failed";
export type DownloadType = "original" | "proxy";

export interface DownloadJob {
  id: string;
  media_id: string;
  project_id: string;
  filename: string;
  destination_path: string;
  status: DownloadStatus;
  progress: number;
  bytes_downloaded: number;
  total_bytes: number;
  download_url: string | null;
  url_expires_at: string | null;
  error_message: string | null;
  created_at: string;
  updated_at: string;
  download_type: DownloadType;
  share_token: string | null;
}

export interface ProjectMediaItem {
  id: string;
  filename: string;
  file_size: number;
  thumbnail_url: string | null;
  created_at: string;
  media_type: string;
  has_proxy: boolean;
  has_original: boolean;
}

export interface SharedMediaItem {
  filename: string;
  mimetype: string;
  thumbnail: string | null;
  download_url: string;
  has_proxy: boolean;
  has_original: boolean;
  proxy_filename: string | null;
}

// Payloads of the core's events.
export interface BackendLogPayload {
  level: string;
  message: string;
  source: string;
}

export interface DownloadProgressPayload {
  id: string;
  progress: number;
  bytes_downloaded: number;
  total_bytes: number;
  status: DownloadStatus;
}

export interface DownloadStatusPayload {
  id: string;
  status: DownloadStatus;
  error: string | null;
}

export interface JobProgressPayload {
  id: string;
  progress: number;
  status: JobStatus;
}

// `proxy_file_size` is present only when the job's proxy size is known.
export interface JobStatusPayload {
  id: string;
  status: JobStatus;
  error: string | null;
  media_id: string | null;
  proxy_file_size?: number;
}
