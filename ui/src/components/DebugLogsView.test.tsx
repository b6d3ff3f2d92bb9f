import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LogStore } from "../stores/logStore";
import { fakeHost, osFacts } from "../test/fakeHost";
import { DebugLogsView } from "./DebugLogsView";
import { formatLogTime, LogLine } from "./LogLine";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

let root: HTMLElement;
let clipboard: string[];
let clipboardFails: boolean;

function buttons(): HTMLButtonElement[] {
  return [...root.querySelectorAll("button")];
}

function button(label: string): HTMLButtonElement {
  const found = buttons().find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}: ${buttons().map((b) => b.textContent).join(", ")}`);
  return found;
}

async function click(el: HTMLElement): Promise<void> {
  await act(async () => {
    el.click();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

beforeEach(() => {
  fakeHost.reset();
  fakeHost.on("plugin:app|version", "0.1.13");
  fakeHost.os = osFacts({ platform: "linux", arch: "x86_64", version: "6.1.0" });
  clipboard = [];
  clipboardFails = false;
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (clipboardFails) throw new Error("clipboard denied");
        clipboard.push(text);
      },
    },
  });
  LogStore.setEnabled(true);
  LogStore.clearLogs();
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  LogStore.setEnabled(false);
  vi.useRealTimers();
});

describe("DebugLogsView", () => {
  it("shows the empty state with Copy and Send to Support disabled and Clear enabled", () => {
    act(() => render(<DebugLogsView />, root));
    expect(root.textContent).toContain("Debug Logs (0)");
    expect(root.textContent).toContain("No logs yet");
    expect(button("Copy").disabled).toBe(true);
    expect(button("Send to Support").disabled).toBe(true);
    expect(button("Clear").disabled).toBe(false);
    expect(button("Copy").title).toBe("Copy logs to clipboard");
    expect(button("Send to Support").title).toBe("Send logs to support@quillfern.example");
    expect(button("Clear").title).toBe("Clear logs");
  });

  it("draws one row per entry, follows new entries and empties on Clear", async () => {
    LogStore.addLog("info", "first", "connection");
    act(() => render(<DebugLogsView />, root));
    expect(root.textContent).toContain("Debug Logs (1)");
    act(() => LogStore.addLog("error", "second"));
    expect(root.textContent).toContain("Debug Logs (2)");
    expect(root.textContent).toContain("second");
    await click(button("Clear"));
    expect(LogStore.logs.value).toEqual([]);
    expect(root.textContent).toContain("No logs yet");
  });

  it("copies the export and shows Copied! for 2,000 ms", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(new Date("2025-01-31T09:05:07.123Z"));
    LogStore.addLog("debug", "Starting connection check...", "connection");
    act(() => render(<DebugLogsView />, root));
    await act(async () => {
      button("Copy").click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(clipboard).toEqual([
      "Quillfern Agent v0.1.13\nPlatform: linux (x86_64)\nOS Version: 6.1.0\nDate: 2025-01-31T09:05:07.123Z\n---\n\n" +
        "2025-01-31T09:05:07.123Z [DEBUG] [connection] Starting connection check...",
    ]);
    expect(button("Copied!")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1999);
    });
    expect(button("Copied!")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(button("Copy")).toBeTruthy();
  });

  it("copies an export without a version and with unknown facts when the version query fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost.fail("plugin:app|version", "host gone");
    LogStore.addLog("info", "x");
    act(() => render(<DebugLogsView />, root));
    await click(button("Copy"));
    expect(error).toHaveBeenCalledWith("Failed to get system info:", "host gone");
    expect(clipboard.length).toBe(1);
    expect(clipboard[0].split("\n").slice(0, 3)).toEqual([
      "Quillfern Agent",
      "Platform: unknown (unknown)",
      "OS Version: unknown",
    ]);
    expect(button("Copied!")).toBeTruthy();
  });

  it("does not show Copied! when the clipboard refuses", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    clipboardFails = true;
    LogStore.addLog("info", "x");
    act(() => render(<DebugLogsView />, root));
    await click(button("Copy"));
    expect(button("Copy")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("Failed to copy logs:", expect.any(Error));
  });

  it("sends to support: copies, then opens the mail link even when the clipboard fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    clipboardFails = true;
    LogStore.addLog("warn", "disk");
    act(() => render(<DebugLogsView />, root));
    await click(button("Send to Support"));
    expect(error).toHaveBeenCalledWith("Failed to copy logs:", expect.any(Error));
    const open = fakeHost.callsOf("plugin:shell|open");
    expect(open.length).toBe(1);
    const link = String(open[0].args.path);
    expect(link.startsWith("mailto:support@quillfern.example?subject=Quillfern%20Agent%20v0.1.13%20-%20Support%20Request&body=")).toBe(true);
    const body = decodeURIComponent(link.slice(link.indexOf("&body=") + 6));
    expect(body.startsWith("Hi Quillfern Support,\n\n")).toBe(true);
    expect(body).toContain("---\nDebug Logs:\n\nQuillfern Agent v0.1.13\nPlatform: linux (x86_64)\n");
    expect(body.endsWith("[WARN]  disk")).toBe(true);
  });

  it("writes a failure to open the mail client to the console only", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost.fail("plugin:shell|open", "not allowed");
    LogStore.addLog("info", "x");
    act(() => render(<DebugLogsView />, root));
    await click(button("Send to Support"));
    expect(error).toHaveBeenCalledWith("Failed to open email client:", "not allowed");
  });
});

describe("LogLine", () => {
  const timeCases = [
    { at: new Date(2025, 0, 31, 0, 5, 7), text: "00:05:07" },
    { at: new Date(2025, 0, 31, 13, 0, 59), text: "13:00:59" },
    { at: new Date(2025, 0, 31, 9, 5, 7, 999), text: "09:05:07" },
  ];
  it.each(timeCases)("shows local time $text", ({ at, text }) => {
    expect(formatLogTime(at)).toBe(text);
  });

  const levelCases = [
    { level: "debug", cls: "text-gray-400" },
    { level: "info", cls: "text-blue-400" },
    { level: "warn", cls: "text-amber-400" },
    { level: "error", cls: "text-red-400" },
    { level: "trace", cls: null },
  ];
  it.each(levelCases)("colours level $level", ({ level, cls }) => {
    act(() => render(<LogLine entry={{ id: "log-1", timestamp: new Date(), level, message: "m" }} />, root));
    const spans = root.querySelectorAll("span");
    expect(spans.length).toBe(3);
    expect(spans[1].textContent).toBe(`[${level.toUpperCase()}]`);
    for (const c of levelCases) if (c.cls !== null) expect(spans[1].classList.contains(c.cls)).toBe(c.cls === cls);
  });

  it("shows the source column only when there is a source", () => {
    act(() =>
      render(<LogLine entry={{ id: "log-1", timestamp: new Date(), level: "info", message: "m", source: "auth" }} />, root),
    );
    const spans = [...root.querySelectorAll("span")].map((s) => s.textContent);
    expect(spans.slice(1)).toEqual(["[INFO]", "[auth]", "m"]);
  });
});
