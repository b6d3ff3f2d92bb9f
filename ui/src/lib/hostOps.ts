import { invoke } from "../host";

// The host's own page commands that the interface uses, each in one place.

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// Opens an address (https, mailto) with the system's default handler.
export async function openWithSystem(url: string): Promise<void> {
  await invoke("plugin:shell|open", { path: url });
}

// Opens a web address with the system's default handler.
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}

// The folder the user picks in the host's folder dialog, or null when the dialog was cancelled.
export async function pickFolder(title?: string): Promise<string | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", { directory: true, multiple: false, title });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

// The page's alert box, which the host turns into a native message dialog.
export function alertBox(message: string): void {
  window.alert(message);
}
