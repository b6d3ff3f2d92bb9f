// A stand-in for ../host: records every command, answers from scripted responders, and
// delivers events to the registered listeners.
import type { OsInfo, Unlisten } from "../host";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Responder = (args: Record<string, unknown>) => unknown;

export class FakeHost {
  calls: Call[] = [];
  listens: string[] = [];
  // The operating-system facts the host places in the page; null outside the agent.
  os: OsInfo | null = null;
  private responders = new Map<string, Responder>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private failingListens = new Set<string>();

  // Forgets the recorded calls and the scripted answers; listeners stay, as they do in a page.
  resetCommands(): void {
    this.calls = [];
    this.responders.clear();
  }

  // A new page: no listeners either.
  reset(): void {
    this.resetCommands();
    this.listens = [];
    this.os = null;
    this.listeners.clear();
    this.failingListens.clear();
  }

  // The answer of a command: a value, or a function of the arguments (it may throw, or return
  // a promise, to fail or delay the answer). Commands without a responder answer null.
  on(cmd: string, answer: unknown): void {
    this.responders.set(cmd, typeof answer === "function" ? (answer as Responder) : () => answer);
  }

  fail(cmd: string, text: string): void {
    this.responders.set(cmd, () => Promise.reject(text));
  }

  // The next subscription to the event fails.
  failListen(event: string): void {
    this.failingListens.add(event);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown = null): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
  }

  readonly module = {
    invoke: async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      this.calls.push({ cmd, args });
      const responder = this.responders.get(cmd);
      return (await (responder ? responder(args) : null)) as T;
    },
    listen: async <T>(event: string, cb: (payload: T) => void): Promise<Unlisten> => {
      this.listens.push(event);
      if (this.failingListens.delete(event)) throw new Error(`listen ${event} failed`);
      const set = this.listeners.get(event) ?? new Set();
      const wrapped = (p: unknown) => cb(p as T);
      set.add(wrapped);
      this.listeners.set(event, set);
      return () => set.delete(wrapped);
    },
    osInfo: (): OsInfo | null => this.os,
  };
}

export const fakeHost = new FakeHost();

// Operating-system facts as the host of a Linux machine places them in the page.
export function osFacts(fields: Partial<OsInfo> = {}): OsInfo {
  return {
    eol: "\n",
    os_type: "linux",
    platform: "linux",
    family: "unix",
    version: "6.1.0",
    arch: "x86_64",
    exe_extension: "",
    ...fields,
  };
}
