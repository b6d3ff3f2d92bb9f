import type { AppSettings, DownloadJob, QueueJob } from "../lib/records";

export function queueJob(fields: Partial<QueueJob> = {}): QueueJob {
  return {
    id: "job",
    source_path: "/videos/clip.mov",
    proxy_path: null,
    file_size: 1000,
    proxy_file_size: null,
    status: "pending",
    progress: 0,
    error_message: null,
    project_id: "",
    created_at: "2025-01-31T09:05:07.123Z",
    updated_at: "2025-01-31T09:05:07.123Z",
    upload_id: null,
    upload_progress: null,
    hardware_encoder: null,
    source_metadata: null,
    media_id: null,
    processing_mode: "normal",
    process_with_azure: false,
    job_type: "proxy",
    matched_proxy_id: null,
    output_directory: null,
    upload_source_after_proxy: false,
    ...fields,
  };
}

export function downloadJob(fields: Partial<DownloadJob> = {}): DownloadJob {
  return {
    id: "dl",
    media_id: "m1",
    project_id: "p1",
    filename: "clip.mov",
    destination_path: "/downloads/clip.mov",
    status: "pending",
    progress: 0,
    bytes_downloaded: 0,
    total_bytes: 0,
    download_url: null,
    url_expires_at: null,
    error_message: null,
    created_at: "2025-01-31T09:05:07.123Z",
    updated_at: "2025-01-31T09:05:07.123Z",
    download_type: "original",
    share_token: null,
    ...fields,
  };
}

// Settings as get_settings answers them on a fresh profile, signed out.
export function appSettings(fields: Partial<AppSettings> = {}): AppSettings {
  return {
    api_endpoint: "https://api.quillfern.example",
    api_key: "",
    default_project_id: "",
    max_concurrent_jobs: 2,
    cache_directory: "/cache",
    cache_max_size_gb: 50,
    hardware_encoder: "None",
    auto_detect_hardware: true,
    default_process_with_azure: false,
    last_used_project_id: null,
    save_proxy_locally: false,
    proxy_save_location: "SameAsSource",
    custom_proxy_folder: null,
    user_name: null,
    user_email: null,
    user_avatar: null,
    show_debug_logs: false,
    active_account_id: null,
    accounts: [],
    ...fields,
  };
}
