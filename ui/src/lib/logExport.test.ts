import { beforeEach, describe, expect, it, vi } from "vitest";
import type { LogEntry } from "../stores/logStore";
import { fakeHost, osFacts } from "../test/fakeHost";
import { buildLogExport, supportMailBody, supportMailLink, supportMailSubject } from "./logExport";
import { collectSystemInfo } from "./systemInfo";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const NOW = new Date("2025-01-31T12:00:00.000Z");
const entries: LogEntry[] = [
  { id: "log-1", timestamp: new Date("2025-01-31T09:05:07.123Z"), level: "debug", message: "Starting connection check...", source: "connection" },
  { id: "log-2", timestamp: new Date("2025-01-31T09:05:08.004Z"), level: "error", message: "no source here" },
];

describe("buildLogExport", () => {
  it("writes the header and one line per entry", () => {
    const text = buildLogExport(entries, { version: "0.1.13", platform: "linux", arch: "x86_64", osVersion: "6.1.0" }, NOW);
    expect(text).toBe(
      [
        "Quillfern Agent v0.1.13",
        "Platform: linux (x86_64)",
        "OS Version: 6.1.0",
        "Date: 2025-01-31T12:00:00.000Z",
        "---",
        "",
        "2025-01-31T09:05:07.123Z [DEBUG] [connection] Starting connection check...",
        "2025-01-31T09:05:08.004Z [ERROR]  no source here",
      ].join("\n"),
    );
  });

  it("reads unknown facts as unknown and ends the header with an empty line when there are no entries", () => {
    expect(buildLogExport([], {}, NOW)).toBe(
      "Quillfern Agent\nPlatform: unknown (unknown)\nOS Version: unknown\nDate: 2025-01-31T12:00:00.000Z\n---\n",
    );
  });

  it("uses the current time for the date line", () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    try {
      expect(buildLogExport([], {}).split("\n")[3]).toBe("Date: 2025-01-31T12:00:00.000Z");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("support mail", () => {
  it("names the version in the subject when it is known", () => {
    expect(supportMailSubject({ version: "0.1.13" })).toBe("Quillfern Agent v0.1.13 - Support Request");
    expect(supportMailSubject({})).toBe("Quillfern Agent - Support Request");
  });

  it("puts the export below the template and encodes both parts as URI components", () => {
    const body = supportMailBody("EXPORT");
    expect(body).toBe(
      "Hi Quillfern Support,\n\nI'm experiencing an issue with Quillfern Agent.\n\nDescription of issue:\n" +
        "[Please describe what happened]\n\nSteps to reproduce:\n[Please list the steps that led to the issue]\n\n" +
        "---\nDebug Logs:\n\nEXPORT",
    );
    expect(supportMailLink("help@example.org", "A b-c_d.e!f~g*h'i(j)", "x\ny&z=ä")).toBe(
      "mailto:help@example.org?subject=A%20b-c_d.e!f~g*h'i(j)&body=x%0Ay%26z%3D%C3%A4",
    );
  });
});

describe("collectSystemInfo", () => {
  beforeEach(() => {
    fakeHost.reset();
    fakeHost.on("plugin:app|version", "0.1.13");
    fakeHost.os = osFacts({ platform: "linux", arch: "x86_64", version: "6.1.0" });
  });

  it("asks the host for the version and reads the rest from the page's os facts", async () => {
    expect(await collectSystemInfo()).toEqual({ version: "0.1.13", platform: "linux", arch: "x86_64", osVersion: "6.1.0" });
    // The os group's commands are not called: the facts are already in the page.
    expect(fakeHost.calls.map((c) => c.cmd)).toEqual(["plugin:app|version"]);
  });

  it("stops at a failing version query and keeps nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost.fail("plugin:app|version", "host gone");
    expect(await collectSystemInfo()).toEqual({});
    expect(error).toHaveBeenCalledWith("Failed to get system info:", "host gone");
  });

  it("keeps the version when the page holds no os facts", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost.os = null;
    const info = await collectSystemInfo();
    expect(info).toEqual({ version: "0.1.13" });
    expect(error).toHaveBeenCalledWith("Failed to get system info:", expect.any(Error));
    expect(buildLogExport([], info, NOW).split("\n").slice(0, 3)).toEqual([
      "Quillfern Agent v0.1.13",
      "Platform: unknown (unknown)",
      "OS Version: unknown",
    ]);
  });
});
