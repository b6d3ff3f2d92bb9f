// The page's own window-level events through which the screens reach the shell and each other.
export const OPEN_SETTINGS = "open-settings";
export const SETTINGS_CHANGED = "settings-changed";
export const SELECT_QUEUE = "select-queue";

export type QueueId = "proxy" | "uploads";

export function sendOpenSettings(): void {
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS));
}

export function sendSettingsChanged(): void {
  window.dispatchEvent(new CustomEvent(SETTINGS_CHANGED));
}

export function sendSelectQueue(queue: QueueId): void {
  window.dispatchEvent(new CustomEvent(SELECT_QUEUE, { detail: { queue } }));
}

// Subscribes to one of the page events; returns the function that ends the subscription.
export function onPageEvent(name: string, handler: (detail: unknown) => void): () => void {
  const listener = (e: Event) => handler((e as CustomEvent).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
