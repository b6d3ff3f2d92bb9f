// An account switch while the new account's project list is slow: nothing the user picked under
// the account left behind may act under the new one (the service refuses that account's projects
// to it: downloads fail "403 Forbidden", uploads "Forbidden").
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { handleDragDrop } from "./lib/globalDragDrop";
import { sendSettingsChanged } from "./lib/pageEvents";
import type { AppSettings, ProjectMediaItem } from "./lib/records";
import { ConnectionStore } from "./stores/connectionStore";
import { DownloadStore } from "./stores/downloadStore";
import { JobStore } from "./stores/jobStore";
import { fakeHost } from "./test/fakeHost";
import { button, click, hasButton, mount, settle, unmount } from "./test/dom";
import { appSettings, queueJob } from "./test/records";

vi.mock("./host", async () => ({ ...(await import("./test/fakeHost")).fakeHost.module, DRAG_DROP_EVENT: "host:drag-drop" }));

const ACCOUNTS = [
  { id: "acct-1", name: "Studio One", permission: null },
  { id: "acct-2", name: "Second Cut", permission: null },
];
const PROJECTS: Record<string, { id: string; name: string }[]> = {
  "acct-1": [{ id: "p1", name: "Launch Film" }],
  "acct-2": [{ id: "q1", name: "Side Project" }],
};

let stored: AppSettings;
// The new account's project list waits here while the test looks at the page.
let heldLists: (() => void)[];
let holdLists: boolean;
let alerts: string[];
// The page's clock, moved on for each drop across the cases (the drop guard outlives a case).
let clock = Date.now();

function media(id: string): ProjectMediaItem {
  return { id, filename: `${id}.mov`, file_size: 1, thumbnail_url: null, created_at: "", media_type: "video", has_proxy: true, has_original: true };
}

const pageText = () => document.body.textContent ?? "";
const projectBox = () => [...document.querySelectorAll("select")].find((s) => s.textContent?.includes("Select a project...") || s.textContent?.includes("Loading"));

async function drop(paths: string[]): Promise<void> {
  // Drops closer than a second are one drop to the page: each case's drop is a new one.
  clock += 5000;
  vi.setSystemTime(clock);
  // The window's drop as the page's one subscription hands it on (made once for the page's life).
  await act(async () => handleDragDrop({ type: "drop", paths }));
  await settle();
}

async function switchTo(name: string): Promise<void> {
  await click(button(ACCOUNTS.find((a) => a.id === stored.active_account_id)!.name));
  await click([...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === name)!);
}

async function releaseLists(): Promise<void> {
  holdLists = false;
  heldLists.splice(0).forEach((answer) => answer());
  await settle();
}

beforeEach(() => {
  fakeHost.reset();
  vi.useFakeTimers({ toFake: ["Date"] });
  stored = appSettings({ api_key: "tok", user_name: "Ada", accounts: ACCOUNTS, active_account_id: "acct-1", last_used_project_id: "p1" });
  heldLists = [];
  holdLists = false;
  alerts = [];
  window.alert = (m?: unknown) => void alerts.push(String(m));
  fakeHost.on("get_settings", () => structuredClone(stored));
  fakeHost.on("get_all_jobs", []);
  fakeHost.on("check_agent_version", false);
  fakeHost.on("test_api_connection", { status: "success", min_agent_version: null, update_required: false });
  fakeHost.on("is_signed_in", true);
  fakeHost.on("get_download_jobs", []);
  fakeHost.on("get_projects", () => {
    const answer = { projects: PROJECTS[stored.active_account_id!].map((p) => ({ ...p, role: null, can_edit: true })), from_cache: false };
    return holdLists ? new Promise((resolve) => heldLists.push(() => resolve(answer))) : answer;
  });
  fakeHost.on("get_project_media", (args: Record<string, unknown>) => (args.projectId === "p1" ? [media("launch-a"), media("launch-b")] : [media("side-a")]));
  fakeHost.on("switch_account", (args: Record<string, unknown>) => {
    stored = { ...stored, active_account_id: String(args.accountId) };
    holdLists = true;
    return null;
  });
  fakeHost.on("add_files_to_queue", (args: Record<string, unknown>) => (args.paths as string[]).map((p, i) => queueJob({ id: `new-${i}`, source_path: p })));
  ConnectionStore.setSignedIn(false);
  JobStore.setJobs([]);
  DownloadStore.clearSelection();
  for (const m of ["log", "info", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  unmount();
  vi.useRealTimers();
});

describe("an account switch while the new project list is on its way", () => {
  it("Add Files: the project box waits, and a drop asks for a project instead of queueing to the old one", async () => {
    mount(<App />);
    await settle();
    expect(projectBox()?.selectedOptions[0]?.textContent).toBe("Launch Film");
    await switchTo("Second Cut");
    expect(pageText()).toContain("Loading...");
    expect(pageText()).toContain("Select a project first");
    await drop(["/clips/interview.mov"]);
    expect(alerts).toEqual(["Please select a project first"]);
    expect(fakeHost.callsOf("add_files_to_queue")).toEqual([]);

    await releaseLists();
    const box = projectBox()!;
    expect([...box.options].map((o) => o.textContent)).toEqual(["Select a project...", "Side Project"]);
    expect(box.selectedOptions[0]?.textContent).toBe("Select a project...");
  });

  // A settings change of the same account (a save in Settings) reloads the list and keeps the
  // project the user chose.
  it("Add Files: a settings change of the same account keeps the chosen project", async () => {
    mount(<App />);
    await settle();
    await act(async () => sendSettingsChanged());
    await settle();
    await drop(["/clips/interview.mov"]);
    expect(fakeHost.callsOf("add_files_to_queue").map((c) => c.args.projectId)).toEqual(["p1"]);
  });

  it("Download Media: the old project, its media and their selection go at once; Download queues nothing", async () => {
    mount(<App />);
    await settle();
    await click(button("Download Media"));
    await click(document.querySelector('[data-media="launch-a.mov"]')!);
    await click(document.querySelector('[data-media="launch-b.mov"]')!);
    expect(pageText()).toContain("2 selected");
    await switchTo("Second Cut");
    expect(pageText()).toContain("Loading projects...");
    expect(pageText()).not.toContain("Launch Film");
    expect(pageText()).not.toContain("selected");
    expect(hasButton("Download")).toBe(false);
    expect(document.querySelector("[data-media]")).toBeNull();
    await DownloadStore.queueDownloads("/downloads", "original");
    expect(fakeHost.callsOf("queue_downloads")).toEqual([]);

    await releaseLists();
    expect(document.querySelector("h3")!.textContent).toBe("Side Project");
    expect(fakeHost.callsOf("get_project_media").map((c) => c.args.projectId)).toEqual(["p1", "q1"]);
    expect(document.querySelector('[data-media="side-a.mov"]')).not.toBeNull();
  });

  // While switch_account itself is on its way the core may already speak for the new account;
  // a refused switch leaves everything as it was.
  it("while the switch runs nothing counts as picked, and a refused switch gives the picks back", async () => {
    let refuse: () => void = () => {};
    fakeHost.on("switch_account", () => new Promise((_, reject) => (refuse = () => reject("Account switch failed (500): down"))));
    mount(<App />);
    await settle();
    await click(button("Download Media"));
    await click(document.querySelector('[data-media="launch-a.mov"]')!);
    await switchTo("Second Cut");
    expect(button("Download").disabled).toBe(true);
    await DownloadStore.queueDownloads("/downloads", "original");
    expect(fakeHost.callsOf("queue_downloads")).toEqual([]);
    refuse();
    await settle();
    expect(alerts).toEqual(["Failed to switch account: Account switch failed (500): down"]);
    expect(pageText()).toContain("1 selected");
    expect(button("Download").disabled).toBe(false);
  });
});
