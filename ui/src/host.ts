// The one module that talks to the agent's core. The host (the desktop window or the browser
// host) injects window.__QUILLFERN__ before the page runs.
export type Unlisten = () => void;

interface HostBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Unlisten;
}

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
