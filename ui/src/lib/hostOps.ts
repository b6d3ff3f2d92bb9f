import { invoke } from "../host";

// The host's own page commands that the interface uses, each in one place.

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// Opens an address (https, mailto) with the system's default handler.
export async function openWithSystem(url: string): Promise<void> {
  await invoke("plugin:shell|open", { path: url });
}
