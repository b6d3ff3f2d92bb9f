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
  // The page's own: how far a resume has read the parts already sent (the core's "job-progress"
  // says so while it checks them); absent at other times.
  sent_parts_check?: SentPartsCheck;
}

export interface SentPartsCheck {
  checked: number;
  total: number;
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
  // The page's own: how far a resume's check of the kept bytes is, while it runs.
  check?: { checked: number; total: number } | null;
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
  // While a resume proves the bytes it kept (read again from the drive): how far that check is.
  checked_bytes?: number;
  check_total_bytes?: number;
}

export interface DownloadStatusPayload {
  id: string;
  status: DownloadStatus;
  error: string | null;
}

// The two check figures are present only while a resume reads the parts already sent.
export interface JobProgressPayload {
  id: string;
  progress: number;
  status: JobStatus;
  checked_bytes?: number;
  check_total_bytes?: number;
}

// `proxy_file_size` is present only when the job's proxy size is known.
export interface JobStatusPayload {
  id: string;
  status: JobStatus;
  error: string | null;
  media_id: string | null;
  proxy_file_size?: number;
}

export type ProxySaveLocation = "SameAsSource" | "Custom";

export interface Account {
  id: string;
  name: string;
  permission: string | null;
}

// The user's settings as get_settings answers them; save_settings takes the whole record back.
export interface AppSettings {
  api_endpoint: string;
  api_key: string;
  default_project_id: string;
  max_concurrent_jobs: number;
  cache_directory: string;
  cache_max_size_gb: number;
  hardware_encoder: HardwareEncoder;
  auto_detect_hardware: boolean;
  default_process_with_azure: boolean;
  last_used_project_id: string | null;
  save_proxy_locally: boolean;
  proxy_save_location: ProxySaveLocation;
  custom_proxy_folder: string | null;
  user_name: string | null;
  user_email: string | null;
  user_avatar: string | null;
  show_debug_logs: boolean;
  active_account_id: string | null;
  accounts: Account[] | null;
}

export interface UserInfo {
  name: string | null;
  email: string | null;
  avatar: string | null;
}

export interface ConnectionTestResult {
  status: string;
  min_agent_version: string | null;
  update_required: boolean;
}

export interface SignInResult {
  success: boolean;
  token: string | null;
  user_name: string | null;
  user_email: string | null;
  user_avatar: string | null;
  account_id: string | null;
  account_name: string | null;
  error: string | null;
  requires_2fa: boolean;
}

export interface EncoderInfo {
  encoder: string;
  description: string;
  max_concurrent: number;
}

// What the processing options panel reports to the shell and the shell hands to the drop area.
export interface ProcessingOptions {
  projectId: string;
  processingMode: ProcessingMode;
  processWithAzure: boolean;
  outputDirectory: string | null;
  uploadSourceAfterProxy: boolean;
}

export interface ProxyMatchResult {
  has_match: boolean;
  proxy_media_id: string | null;
  proxy_filename: string | null;
  offer_create_proxy: boolean;
}

export interface CachedProject {
  id: string;
  name: string;
  role: string | null;
  can_edit: boolean;
}

export interface ProjectsResult {
  projects: CachedProject[];
  from_cache: boolean;
}
