import type { AppSettings } from "./records";
import { STAFF_EMAIL_DOMAIN } from "./config";

// The keys the settings dialog lets the user change. Every other key belongs to the core or to
// other screens (the access token, the user and account fields, the last used project).
export const DIALOG_KEYS = [
  "api_endpoint",
  "default_process_with_azure",
  "auto_detect_hardware",
  "max_concurrent_jobs",
  "cache_max_size_gb",
  "save_proxy_locally",
  "proxy_save_location",
  "custom_proxy_folder",
  "show_debug_logs",
] as const satisfies readonly (keyof AppSettings)[];

export type DialogKey = (typeof DIALOG_KEYS)[number];

// The record to save: the settings as stored right now, with only the keys the user edited in
// the dialog taken from its copy. A token the core renewed, or a project another screen chose,
// since the dialog read its copy is therefore kept.
export function withDialogEdits(stored: AppSettings, copy: AppSettings, edited: ReadonlySet<DialogKey>): AppSettings {
  const merged: AppSettings = { ...stored };
  for (const key of DIALOG_KEYS) {
    if (edited.has(key)) (merged as unknown as Record<string, unknown>)[key] = copy[key];
  }
  return merged;
}

export function isStaffEmail(email: string | null | undefined): boolean {
  if (!email) return false;
  return email.toLowerCase().endsWith(`@${STAFF_EMAIL_DOMAIN.toLowerCase()}`);
}
