import { beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionStore } from "../stores/connectionStore";
import { LogStore } from "../stores/logStore";
import { fakeHost } from "../test/fakeHost";
import { appSettings } from "../test/records";
import { checkConnection } from "./connectionCheck";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

interface Before {
  signedIn: boolean;
  online: boolean;
  update: boolean;
}

// Each case starts from the opposite of what it should end in, so that an untouched flag shows.
const cases: {
  name: string;
  token: string;
  answer: () => unknown;
  before: Before;
  after: Before;
  command: string;
}[] = [
  {
    name: "token, auth_failed answer",
    token: "tok",
    command: "test_api_connection",
    answer: () => ({ status: "auth_failed", min_agent_version: null, update_required: false }),
    before: { signedIn: true, online: false, update: true },
    after: { signedIn: false, online: true, update: false },
  },
  {
    name: "token, success answer requiring an update",
    token: "tok",
    command: "test_api_connection",
    answer: () => ({ status: "success", min_agent_version: "9.0.0", update_required: true }),
    before: { signedIn: false, online: false, update: false },
    after: { signedIn: true, online: true, update: true },
  },
  {
    name: "token, HTTP 500 answer",
    token: "tok",
    command: "test_api_connection",
    answer: () => ({ status: "HTTP 500", min_agent_version: null, update_required: false }),
    before: { signedIn: false, online: false, update: true },
    after: { signedIn: true, online: true, update: false },
  },
  {
    name: "token, no answer",
    token: "tok",
    command: "test_api_connection",
    answer: () => Promise.reject("Request failed: connection refused"),
    before: { signedIn: false, online: true, update: true },
    after: { signedIn: true, online: false, update: true },
  },
  {
    name: "no token, version answer true",
    token: "",
    command: "check_agent_version",
    answer: () => true,
    before: { signedIn: true, online: false, update: false },
    after: { signedIn: false, online: false, update: true },
  },
  {
    name: "no token, version answer false",
    token: "",
    command: "check_agent_version",
    answer: () => false,
    before: { signedIn: true, online: true, update: true },
    after: { signedIn: false, online: true, update: false },
  },
  {
    name: "no token, version check error",
    token: "",
    command: "check_agent_version",
    answer: () => Promise.reject("boom"),
    before: { signedIn: true, online: false, update: true },
    after: { signedIn: false, online: false, update: true },
  },
];

function setStore(s: Before): void {
  ConnectionStore.setSignedIn(s.signedIn);
  ConnectionStore.setOnline(s.online);
  ConnectionStore.setUpdateRequired(s.update);
}

function store(): Before {
  return {
    signedIn: ConnectionStore.isSignedIn.value,
    online: ConnectionStore.isOnline.value,
    update: ConnectionStore.updateRequired.value,
  };
}

function messages(): string[] {
  return LogStore.logs.value.map((e) => `${e.source}: ${e.message}`);
}

describe("checkConnection", () => {
  beforeEach(() => {
    fakeHost.reset();
    vi.spyOn(console, "log").mockImplementation(() => {});
    LogStore.setEnabled(true);
    LogStore.clearLogs();
  });

  it.each(cases)("$name", async ({ token, command, answer, before, after }) => {
    fakeHost.on("get_settings", appSettings({ api_key: token, api_endpoint: "http://127.0.0.1:9" }));
    fakeHost.on(command, answer);
    setStore(before);
    await checkConnection();
    expect(store()).toEqual(after);
    const other = command === "test_api_connection" ? "check_agent_version" : "test_api_connection";
    expect(fakeHost.callsOf(other)).toEqual([]);
  });

  it("tests the stored endpoint and token and never logs the token", async () => {
    fakeHost.on("get_settings", appSettings({ api_key: "secret-token", api_endpoint: "http://127.0.0.1:9" }));
    fakeHost.on("test_api_connection", { status: "HTTP 500", min_agent_version: null, update_required: false });
    await checkConnection();
    expect(fakeHost.callsOf("test_api_connection")[0].args).toEqual({ endpoint: "http://127.0.0.1:9", apiKey: "secret-token" });
    expect(messages()).toEqual([
      "connection: Starting connection check...",
      "connection: Settings loaded: api_key=present, endpoint=http://127.0.0.1:9",
      "connection: API key present, testing API connection...",
      "connection: API test result: HTTP 500",
      "connection: Auth valid, user is signed in",
    ]);
    expect(messages().join("\n")).not.toContain("secret-token");
  });

  it("logs the failed test and the refused token", async () => {
    fakeHost.on("get_settings", appSettings({ api_key: "t" }));
    fakeHost.fail("test_api_connection", "Request failed: refused");
    await checkConnection();
    expect(messages()).toContain("connection: API test failed: Request failed: refused");
    LogStore.clearLogs();
    fakeHost.on("test_api_connection", { status: "auth_failed", min_agent_version: null, update_required: false });
    await checkConnection();
    expect(messages()).toContain("connection: Auth failed (401), token expired - sign in required");
  });

  it("changes nothing when the settings cannot be read", async () => {
    fakeHost.fail("get_settings", "store locked");
    setStore({ signedIn: true, online: false, update: true });
    await checkConnection();
    expect(store()).toEqual({ signedIn: true, online: false, update: true });
    expect(messages()).toEqual(["connection: Starting connection check...", "connection: Connection check error: store locked"]);
    expect(fakeHost.calls.map((c) => c.cmd)).toEqual(["get_settings"]);
  });
});
