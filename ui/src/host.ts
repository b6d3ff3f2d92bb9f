// The one module that talks to the agent's core. The host (the desktop window or the browser
// host) injects window.__QUILLFERN__ before the page runs.
export type Unlisten = () => void;

// Facts about the operating system, placed in every page by the host.
export interface OsInfo {
  eol: string;
  os_type: string;
  platform: string;
  family: string;
  version: string;
  arch: string;
  exe_extension: string;
}

interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Unlisten;
  os?: OsInfo;
}

// The window's drag-and-drop, sent by the host as an event: "enter" and "drop" carry the absolute
// paths of the dragged files, "over" and "leave" an empty list.
export const DRAG_DROP_EVENT = 'host:drag-drop';
export interface DragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
}

// The host's own commands take these arguments (all other keys are ignored):
//   plugin:dialog|open     { title?, directory?, multiple?, defaultPath?, filters?: [{ name, extensions }] }
//                          -> null (cancelled), a path, or a list of paths when multiple
//   plugin:dialog|save     { title?, defaultPath?, filters? } -> null or a path
//   plugin:dialog|message  { message, title?, kind?: 'info' | 'warning' | 'error', okLabel? } -> null
//   plugin:dialog|confirm, plugin:dialog|ask  { message, title?, kind?, okLabel?, cancelLabel? } -> boolean
//   plugin:shell|open      { path }  (mailto:, tel:, http and https addresses) -> null
//   plugin:opener|open_url { url } -> null;  plugin:opener|reveal_item_in_dir { path } -> null
//   plugin:app|version, plugin:app|name, plugin:app|identifier -> text
//   plugin:event|listen { event } -> id;  plugin:event|emit { event, payload? } -> null

declare global {
  interface Window {
    __QUILLFERN__?: HostBridge;
  }
}

function bridge(): HostBridge {
  const b = window.__QUILLFERN__;
  if (!b) throw new Error("The agent's host bridge is not available");
  return b;
}

// Calls a core command by name; resolves with its JSON answer or rejects with its error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

// Subscribes to a core event; resolves with the function that ends the subscription.
export async function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen(event, (p) => cb(p as T));
}

// The operating-system facts of the host, or null outside the agent.
export function osInfo(): OsInfo | null {
  return window.__QUILLFERN__?.os ?? null;
}
