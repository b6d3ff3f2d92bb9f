import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { OPEN_SETTINGS, sendSelectQueue, sendSettingsChanged } from "./lib/pageEvents";
import type { AppSettings } from "./lib/records";
import { ConnectionStore } from "./stores/connectionStore";
import { JobStore } from "./stores/jobStore";
import { LogStore } from "./stores/logStore";
import { fakeHost, osFacts } from "./test/fakeHost";
import { button, click, hasButton, mount, settle, unmount } from "./test/dom";
import { appSettings, queueJob } from "./test/records";

vi.mock("./host", async () => (await import("./test/fakeHost")).fakeHost.module);

let stored: AppSettings;
let opened: number;
const onOpen = () => (opened += 1);

function currentView(): string | null {
  return document.querySelector("[data-current-view]")?.getAttribute("data-current-view") ?? null;
}

function pageText(): string {
  return document.body.textContent ?? "";
}

beforeEach(() => {
  fakeHost.reset();
  stored = appSettings();
  opened = 0;
  window.addEventListener(OPEN_SETTINGS, onOpen);
  fakeHost.on("get_settings", () => structuredClone(stored));
  fakeHost.on("get_all_jobs", []);
  fakeHost.on("check_agent_version", false);
  fakeHost.on("test_api_connection", { status: "success", min_agent_version: null, update_required: false });
  // The processing options panel of the Add Files view asks these too.
  fakeHost.on("is_signed_in", () => stored.api_key !== "");
  fakeHost.on("get_projects", { projects: [], from_cache: false });
  fakeHost.on("get_download_jobs", []);
  ConnectionStore.setSignedIn(false);
  ConnectionStore.setOnline(true);
  ConnectionStore.setUpdateRequired(false);
  JobStore.setJobs([]);
  LogStore.setEnabled(false);
  for (const m of ["log", "info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  window.removeEventListener(OPEN_SETTINGS, onOpen);
  unmount();
  vi.useRealTimers();
});

describe("App start-up", () => {
  it("signed out: loads jobs and settings together, shows the welcome screen and the Sign In button", async () => {
    fakeHost.on("get_all_jobs", [queueJob({ id: "j1" })]);
    mount(<App />);
    expect(fakeHost.calls.slice(0, 2).map((c) => c.cmd).sort()).toEqual(["get_all_jobs", "get_settings"]);
    await settle();
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["j1"]);
    expect(pageText()).toContain("Welcome to Quillfern Agent");
    expect(pageText()).toContain("Not Signed In");
    await click(button("Sign In"));
    expect(opened).toBe(1);
    expect(fakeHost.callsOf("check_agent_version")).toHaveLength(1);
    expect(fakeHost.callsOf("get_user_info")).toHaveLength(0);
  });

  // The core reads the list at one moment and its answer comes later: a file added in between
  // (its job in the page already, but not in the list read) stays in the list, at its top.
  it("keeps a job added while the start-up list was on its way", async () => {
    let answer: (jobs: unknown) => void = () => {};
    fakeHost.on("get_all_jobs", () => new Promise((resolve) => (answer = resolve)));
    mount(<App />);
    JobStore.addJobs([queueJob({ id: "dropped" })]);
    answer([queueJob({ id: "j2" }), queueJob({ id: "j1" })]);
    await settle();
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["dropped", "j2", "j1"]);
    // Once the list is in, the page's list is the core's again: a later list replaces it whole.
    JobStore.addJobs([queueJob({ id: "later" })]);
    JobStore.setJobs([queueJob({ id: "j1" })]);
    expect(JobStore.jobs.value.map((j) => j.id)).toEqual(["j1"]);
  });

  // What reaches the page while the start-up list is on its way happened when the core read the
  // list or later: the list never undoes it, whichever comes first.
  it.each([
    ["the event comes while the list is on its way", true],
    ["the event comes after the list", false],
  ])("a job that completed during the start-up load stays complete: %s", async (_name, eventFirst) => {
    let answer: (jobs: unknown) => void = () => {};
    fakeHost.on("get_all_jobs", () => new Promise((resolve) => (answer = resolve)));
    mount(<App />);
    await settle();
    const completed = () =>
      act(async () => {
        fakeHost.emit("job-progress", { id: "j1", progress: 100, status: "uploading" });
        fakeHost.emit("job-status", { id: "j1", status: "complete", error: null, media_id: "media-9" });
      });
    if (eventFirst) await completed();
    answer([queueJob({ id: "j1", status: "uploading", progress: 99, proxy_path: "/cache/j1_proxy.mp4" }), queueJob({ id: "j0", status: "pending" })]);
    await settle();
    if (!eventFirst) await completed();
    JobStore.applyReportedProgress();
    expect(JobStore.jobs.value.map((j) => [j.id, j.status, j.media_id, j.progress])).toEqual([
      ["j1", "complete", "media-9", 100],
      ["j0", "pending", null, 0],
    ]);
  });

  it("asks the core for the user when a token is held without name and e-mail, then rereads the accounts", async () => {
    stored = appSettings({ api_key: "tok" });
    fakeHost.on("get_user_info", () => {
      stored = { ...stored, user_name: "Ada", accounts: [{ id: "a1", name: "North", permission: null }, { id: "a2", name: "South", permission: null }], active_account_id: "a2" };
      return { name: "Ada", email: "ada@studio.test", avatar: null };
    });
    mount(<App />);
    await settle();
    expect(fakeHost.callsOf("get_user_info")).toHaveLength(1);
    expect(pageText()).toContain("Connected");
    expect(pageText()).toContain("Ada");
    // The switcher shows the active account from the second settings read.
    expect(hasButton("South")).toBe(true);
    expect(pageText()).not.toContain("Welcome to Quillfern Agent");
    expect(currentView()).toBe("add-files");
  });

  it("keeps what it set before a failing step", async () => {
    stored = appSettings({ api_key: "tok", show_debug_logs: true });
    fakeHost.fail("get_user_info", "offline");
    mount(<App />);
    await settle();
    expect(console.error).toHaveBeenCalledWith("Failed to load initial data:", "offline");
    expect(hasButton("Debug Logs")).toBe(true);
    expect(LogStore.enabled.value).toBe(true);
  });

  it("runs the connection check every 30 seconds without waiting for an earlier one", async () => {
    vi.useFakeTimers();
    const pending: ((v: unknown) => void)[] = [];
    stored = appSettings({ api_key: "tok", user_name: "Ada" });
    fakeHost.on("test_api_connection", () => new Promise((resolve) => pending.push(resolve)));
    mount(<App />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_999);
    });
    expect(fakeHost.callsOf("test_api_connection")).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(fakeHost.callsOf("test_api_connection")).toHaveLength(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(fakeHost.callsOf("test_api_connection")).toHaveLength(3);
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(fakeHost.callsOf("test_api_connection")).toHaveLength(3);
  });
});

describe("App events and screens", () => {
  it("follows select-queue and settings-changed, leaving the logs view when the setting goes off", async () => {
    stored = appSettings({ api_key: "tok", user_name: "Ada", show_debug_logs: true });
    mount(<App />);
    await settle();
    await act(async () => sendSelectQueue("uploads"));
    expect(currentView()).toBe("uploads");
    await click(button("Debug Logs"));
    expect(currentView()).toBe("logs");
    stored = { ...stored, show_debug_logs: false, user_name: "Ada Lovelace" };
    await act(async () => sendSettingsChanged());
    await settle();
    expect(currentView()).toBe("add-files");
    expect(hasButton("Debug Logs")).toBe(false);
    expect(pageText()).toContain("Ada Lovelace");
    expect(fakeHost.callsOf("get_user_info")).toHaveLength(0);
  });

  it("only hides the Debug Logs entry when the setting goes off on another view", async () => {
    stored = appSettings({ api_key: "tok", user_name: "Ada", show_debug_logs: true });
    mount(<App />);
    await settle();
    await click(button("Download Queue"));
    stored = { ...stored, show_debug_logs: false };
    await act(async () => sendSettingsChanged());
    await settle();
    expect(currentView()).toBe("downloads");
    expect(hasButton("Debug Logs")).toBe(false);
  });

  it("raises the banner on auth-expired; a settings reload with a token lowers it", async () => {
    stored = appSettings({ api_key: "tok", user_name: "Ada" });
    mount(<App />);
    await settle();
    await act(async () => fakeHost.emit("auth-expired", null));
    expect(pageText()).toContain("Session expired. Please sign in again to continue uploading.");
    expect(ConnectionStore.isSignedIn.value).toBe(false);
    // The welcome screen was never dismissed: it returns under the banner.
    expect(pageText()).toContain("Welcome to Quillfern Agent");
    await act(async () => sendSettingsChanged());
    await settle();
    expect(pageText()).not.toContain("Session expired.");
  });

  it("banner: Sign In opens the settings and closes the banner; the cross only closes it", async () => {
    stored = appSettings({ api_key: "tok", user_name: "Ada" });
    mount(<App />);
    await settle();
    await act(async () => fakeHost.emit("auth-expired", null));
    const banner = document.querySelector('[role="alert"]')!;
    await click(button("Sign In", banner));
    expect(opened).toBe(1);
    expect(document.querySelector('[role="alert"]')).toBeNull();
    await act(async () => fakeHost.emit("auth-expired", null));
    await click(button("Close", document.querySelector('[role="alert"]')!));
    expect(opened).toBe(1);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it("welcome: the shared-link choice opens Download Media; process-only keeps the view", async () => {
    mount(<App />);
    await settle();
    await click(button("Download from Shared Link"));
    expect(currentView()).toBe("media-browser");
    unmount();
    mount(<App />);
    await settle();
    await click(button("Process Only Mode"));
    expect(currentView()).toBe("add-files");
    expect(pageText()).not.toContain("Welcome to Quillfern Agent");
  });

  const updates = [
    { platform: "windows", url: "https://app.quillfern.example/assets/downloads/quillfern-agent-windows.zip" },
    { platform: "linux", url: "https://app.quillfern.example/assets/downloads/quillfern-agent-mac.zip" },
  ];
  it.each(updates)("update required on $platform: only the update screen; its button opens $url", async ({ platform, url }) => {
    fakeHost.os = osFacts({ platform });
    fakeHost.on("check_agent_version", true);
    mount(<App />);
    await settle();
    expect(pageText()).toContain("Update Required");
    expect(pageText()).not.toContain("Welcome to Quillfern Agent");
    expect(hasButton("Add Files")).toBe(false);
    expect(hasButton("Start Processing")).toBe(true);
    await click(button("Download Update"));
    expect(fakeHost.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url }]);
  });

  it("copies the update address when it cannot be opened", async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    fakeHost.on("check_agent_version", true);
    fakeHost.fail("plugin:opener|open_url", "no handler");
    LogStore.setEnabled(true);
    LogStore.clearLogs();
    stored = appSettings({ show_debug_logs: true });
    mount(<App />);
    await settle();
    await click(button("Download Update"));
    expect(copied).toEqual(["https://app.quillfern.example/assets/downloads/quillfern-agent-mac.zip"]);
    expect(LogStore.logs.value.at(-1)).toMatchObject({ source: "update", message: "Failed to open URL, copied to clipboard: no handler" });
  });

  it("shows the sidebar counts from the job and download stores", async () => {
    stored = appSettings({ api_key: "tok", user_name: "Ada" });
    fakeHost.on("get_all_jobs", [
      queueJob({ id: "1", status: "encoding", file_size: 1024 * 1024 }),
      queueJob({ id: "2", status: "pending", file_size: 1024 * 1024 }),
    ]);
    mount(<App />);
    await settle();
    const proxy = button("Proxy Queue".concat("22 MB1 encoding..."));
    expect(proxy.getAttribute("data-view")).toBe("proxy");
  });
});
