import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type LogModule = typeof import("./logStore");

// A fresh page: the module reads the stored log when it loads.
async function loadPage(): Promise<LogModule> {
  vi.resetModules();
  return import("./logStore");
}

const KEY = "quillfern-logs";

describe("LogStore", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2025-01-31T09:05:07.123Z"));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("records nothing while disabled, but the log functions still write to the console", async () => {
    const { LogStore, logDebug, logInfo, logWarn, logError } = await loadPage();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    logDebug("Starting connection check...", "connection");
    logInfo("plain");
    logWarn("careful", "download");
    logError("Authentication expired - please sign in again", "auth");
    expect(LogStore.logs.value).toEqual([]);
    expect(log).toHaveBeenCalledWith("[connection]", "Starting connection check...");
    expect(info).toHaveBeenCalledWith("[app]", "plain");
    expect(warn).toHaveBeenCalledWith("[download]", "careful");
    expect(error).toHaveBeenCalledWith("[auth]", "Authentication expired - please sign in again");

    LogStore.setEnabled(true);
    logDebug("first", "connection");
    logError("second");
    expect(LogStore.logs.value.map((e) => [e.id, e.level, e.message, e.source])).toEqual([
      ["log-1", "debug", "first", "connection"],
      ["log-2", "error", "second", undefined],
    ]);
    expect("source" in LogStore.logs.value[1]).toBe(false);
  });

  it("keeps the last 1,000 entries and goes on counting", async () => {
    const { LogStore } = await loadPage();
    LogStore.setEnabled(true);
    for (let i = 1; i <= 1001; i++) LogStore.addLog("info", `line ${i}`);
    const logs = LogStore.logs.value;
    expect(logs.length).toBe(1000);
    expect(logs[0].message).toBe("line 2");
    expect(logs[999].id).toBe("log-1001");
  });

  it("writes the stored form after every change, in its exact shape", async () => {
    const { LogStore } = await loadPage();
    LogStore.setEnabled(true);
    expect(localStorage.getItem(KEY)).toBe('{"state":{"logs":[],"enabled":true},"version":0}');
    LogStore.addLog("warn", "Disk almost full", "download");
    LogStore.addLog("info", "no source");
    expect(localStorage.getItem(KEY)).toBe(
      '{"state":{"logs":[' +
        '{"id":"log-1","timestamp":"2025-01-31T09:05:07.123Z","level":"warn","message":"Disk almost full","source":"download"},' +
        '{"id":"log-2","timestamp":"2025-01-31T09:05:07.123Z","level":"info","message":"no source"}' +
        '],"enabled":true},"version":0}',
    );
    LogStore.clearLogs();
    expect(localStorage.getItem(KEY)).toBe('{"state":{"logs":[],"enabled":true},"version":0}');
  });

  it("restores entries, times and the flag after a reload, and numbers on from the highest id", async () => {
    let page = await loadPage();
    page.LogStore.setEnabled(true);
    page.LogStore.addLog("info", "one", "connection");
    vi.setSystemTime(new Date("2025-02-01T10:00:00.500Z"));
    page.LogStore.addLog("error", "two");

    page = await loadPage();
    const logs = page.LogStore.logs.value;
    expect(page.LogStore.enabled.value).toBe(true);
    expect(logs.map((e) => [e.id, e.level, e.message, e.source])).toEqual([
      ["log-1", "info", "one", "connection"],
      ["log-2", "error", "two", undefined],
    ]);
    expect(logs[1].timestamp).toBeInstanceOf(Date);
    expect(logs[1].timestamp.toISOString()).toBe("2025-02-01T10:00:00.500Z");
    page.LogStore.addLog("debug", "three");
    expect(page.LogStore.logs.value[2].id).toBe("log-3");
  });

  it("numbers from 1 again after clearing and reloading", async () => {
    let page = await loadPage();
    page.LogStore.setEnabled(true);
    page.LogStore.addLog("info", "a");
    page.LogStore.addLog("info", "b");
    page.LogStore.clearLogs();
    page.LogStore.addLog("info", "c");
    expect(page.LogStore.logs.value[0].id).toBe("log-3");
    page.LogStore.clearLogs();

    page = await loadPage();
    page.LogStore.addLog("info", "d");
    expect(page.LogStore.logs.value[0].id).toBe("log-1");
  });

  const storedCases = [
    { name: "version 1 is ignored", version: 1, accepted: false },
    { name: "version 0 is read", version: 0, accepted: true },
    { name: "a version that is no number is read", version: "0", accepted: true },
    { name: "an item without a version is read", version: undefined, accepted: true },
  ];
  it.each(storedCases)("stored item: $name", async ({ version, accepted }) => {
    const item: Record<string, unknown> = {
      state: {
        logs: [
          { id: "log-7", timestamp: "2025-01-31T09:05:07.123Z", level: "info", message: "kept" },
          { id: "log-41", timestamp: "2025-01-31T09:05:08.000Z", level: "warn", message: "too", source: "auth" },
        ],
        enabled: true,
      },
    };
    if (version !== undefined) item.version = version;
    localStorage.setItem(KEY, JSON.stringify(item));
    const { LogStore } = await loadPage();
    expect(LogStore.logs.value.length).toBe(accepted ? 2 : 0);
    expect(LogStore.enabled.value).toBe(accepted);
    LogStore.setEnabled(true);
    LogStore.addLog("info", "next");
    expect(LogStore.logs.value.at(-1)?.id).toBe(accepted ? "log-42" : "log-1");
  });

  it("starts empty from an unreadable item and drops stored entries it cannot show", async () => {
    localStorage.setItem(KEY, "{not json");
    let page = await loadPage();
    expect(page.LogStore.logs.value).toEqual([]);

    localStorage.setItem(
      KEY,
      JSON.stringify({
        state: {
          logs: [
            { id: "log-1", timestamp: "yesterday", level: "info", message: "bad time" },
            { id: "log-2", level: "info", message: "no time" },
            { id: "log-3", timestamp: "2025-01-31T09:05:07.123Z", level: "info", message: "good" },
          ],
          enabled: false,
        },
        version: 0,
      }),
    );
    page = await loadPage();
    expect(page.LogStore.logs.value.map((e) => e.message)).toEqual(["good"]);
    page.LogStore.setEnabled(true);
    page.LogStore.addLog("info", "next");
    expect(page.LogStore.logs.value.map((e) => e.id)).toEqual(["log-3", "log-4"]);
  });

  it("numbers on after the highest stored id even when that entry cannot be shown", async () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({
        state: {
          logs: [
            { id: "log-2", timestamp: "2025-01-31T09:05:07.123Z", level: "info", message: "good" },
            { id: "log-9", timestamp: "not a time", level: "info", message: "bad time" },
          ],
          enabled: true,
        },
        version: 0,
      }),
    );
    const { LogStore } = await loadPage();
    LogStore.addLog("info", "next");
    expect(LogStore.logs.value.map((e) => e.id)).toEqual(["log-2", "log-10"]);
  });

  it("works in memory when storage refuses to write", async () => {
    const { LogStore } = await loadPage();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    LogStore.setEnabled(true);
    LogStore.addLog("info", "still here");
    expect(LogStore.logs.value.map((e) => e.message)).toEqual(["still here"]);
  });
});
