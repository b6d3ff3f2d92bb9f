import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sendOpenSettings, SETTINGS_CHANGED } from "../lib/pageEvents";
import type { AppSettings } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { fakeHost } from "../test/fakeHost";
import { button, click, hasButton, input, mount, settle, type, unmount } from "../test/dom";
import { appSettings } from "../test/records";
import { SettingsDialog } from "./SettingsDialog";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

let stored: AppSettings;
let changed: number;
const onChanged = () => (changed += 1);

const SIGNED_IN = {
  success: true,
  token: "access-1",
  user_name: "Ada Editor",
  user_email: "ada@studio.test",
  user_avatar: null,
  account_id: "acc-1",
  account_name: "Studio North",
  error: null,
  requires_2fa: false,
};

async function open(): Promise<void> {
  await act(async () => sendOpenSettings());
  await settle();
}

function dialogText(): string {
  return document.querySelector('[role="dialog"]')?.textContent ?? "";
}

function savedSettings(): AppSettings[] {
  return fakeHost.callsOf("save_settings").map((c) => c.args.settings as AppSettings);
}

beforeEach(() => {
  fakeHost.reset();
  stored = appSettings();
  changed = 0;
  window.addEventListener(SETTINGS_CHANGED, onChanged);
  fakeHost.on("get_settings", () => structuredClone(stored));
  fakeHost.on("save_settings", (args: Record<string, unknown>) => {
    stored = structuredClone(args.settings as AppSettings);
    return null;
  });
  fakeHost.on("detect_hardware_encoder_cmd", { encoder: "None", description: "Software encoding (libx264)", max_concurrent: 1 });
  fakeHost.on("plugin:app|version", "0.1.13");
  fakeHost.on("get_user_info", { name: "Ada Editor", email: "ada@studio.test", avatar: null });
  ConnectionStore.setSignedIn(false);
  for (const m of ["log", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  window.removeEventListener(SETTINGS_CHANGED, onChanged);
  unmount();
});

describe("SettingsDialog", () => {
  it("opens on the page event, reads the settings each time, detects and asks the version once", async () => {
    mount(<SettingsDialog />);
    expect(dialogText()).toBe("");
    await open();
    expect(dialogText()).toContain("Detected: Software encoding (libx264)");
    expect(dialogText()).toContain("Quillfern Agent v0.1.13");
    await click(button("Cancel"));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    await open();
    expect(fakeHost.callsOf("get_settings")).toHaveLength(2);
    expect(fakeHost.callsOf("detect_hardware_encoder_cmd")).toHaveLength(1);
    expect(fakeHost.callsOf("plugin:app|version")).toHaveLength(1);
  });

  it("drops unsaved edits at the next opening", async () => {
    mount(<SettingsDialog />);
    await open();
    const box = [...document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].find((b) =>
      b.parentElement?.textContent?.includes("Show debug logs"),
    )!;
    await click(box);
    expect(box.checked).toBe(true);
    await click(button("Cancel"));
    await open();
    expect(savedSettings()).toEqual([]);
    const again = [...document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].find((b) =>
      b.parentElement?.textContent?.includes("Show debug logs"),
    )!;
    expect(again.checked).toBe(false);
  });

  it("saves only the edited keys over the settings as stored at that moment", async () => {
    mount(<SettingsDialog />);
    await open();
    const slider = document.querySelector<HTMLInputElement>('input[type="range"][max="4"]')!;
    await type(slider, "3");
    // Meanwhile the core renewed the token and the add flow stored a project.
    stored = { ...stored, api_key: "renewed", last_used_project_id: "p9" };
    await click(button("Save"));
    expect(savedSettings()).toEqual([{ ...appSettings(), api_key: "renewed", last_used_project_id: "p9", max_concurrent_jobs: 3 }]);
    expect(changed).toBe(1);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it("stays open with the edits when saving fails", async () => {
    mount(<SettingsDialog />);
    await open();
    await type(document.querySelector<HTMLInputElement>('input[type="range"][max="4"]')!, "4");
    fakeHost.fail("save_settings", "disk full");
    await click(button("Save"));
    expect(dialogText()).toContain("Max Concurrent Jobs: 4");
    expect(changed).toBe(0);
    expect(console.error).toHaveBeenCalledWith("Failed to save settings:", "disk full");
  });

  it("signs in against an edited endpoint and keeps a token the core renewed meanwhile", async () => {
    fakeHost.on("sign_in", SIGNED_IN);
    mount(<SettingsDialog />);
    await open();
    await type(input("Email"), "Dev@QuillFern.Example");
    await type(input("https://api.quillfern.example"), "http://127.0.0.1:4100");
    await type(input("Password"), "pw");
    stored = { ...stored, last_used_project_id: "p3" };
    await click(button("Sign In"));
    expect(fakeHost.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:") && c !== "detect_hardware_encoder_cmd")).toEqual([
      "get_settings",
      "get_settings",
      "save_settings",
      "sign_in",
      "get_user_info",
      "get_settings",
    ]);
    expect(savedSettings()[0]).toEqual({ ...appSettings(), api_endpoint: "http://127.0.0.1:4100", last_used_project_id: "p3" });
    expect(fakeHost.callsOf("sign_in")[0].args).toEqual({ email: "Dev@QuillFern.Example", password: "pw" });
    expect(ConnectionStore.isSignedIn.value).toBe(true);
    expect(changed).toBe(1);
    expect(dialogText()).toContain("Ada Editor");
    expect(dialogText()).toContain("Account: Studio North");
  });

  it("shows the active account of the settings read at each opening", async () => {
    const accounts = [
      { id: "acc-1", name: "Studio North", permission: "admin" },
      { id: "acc-2", name: "Second Cut", permission: "editor" },
    ];
    fakeHost.on("sign_in", SIGNED_IN);
    fakeHost.on("get_user_info", () => {
      stored = { ...stored, accounts, active_account_id: "acc-1" };
      return { name: "Ada Editor", email: "ada@studio.test", avatar: null };
    });
    mount(<SettingsDialog />);
    await open();
    await type(input("Email"), "ada@studio.test");
    await type(input("Password"), "pw");
    await click(button("Sign In"));
    expect(dialogText()).toContain("Account: Studio North");
    await click(button("Cancel"));
    // The account switcher changed the active account while the dialog was closed.
    stored = { ...stored, active_account_id: "acc-2" };
    await open();
    expect(dialogText()).toContain("Account: Second Cut");
    expect(dialogText()).not.toContain("Studio North");
  });

  it("names the active account for a user signed in before the page started", async () => {
    ConnectionStore.setSignedIn(true);
    stored = { ...stored, api_key: "tok", accounts: [{ id: "acc-2", name: "Second Cut", permission: null }], active_account_id: "acc-2" };
    mount(<SettingsDialog />);
    await open();
    expect(dialogText()).toContain("Account: Second Cut");
  });

  const refusals = [
    { name: "service refusal", answer: () => ({ ...SIGNED_IN, success: false, error: "Sign in failed: Sign in failed with status 401: bad" }), line: "Sign in failed: Sign in failed with status 401: bad" },
    { name: "refusal without text", answer: () => ({ ...SIGNED_IN, success: false, error: null }), line: "Sign in failed" },
    { name: "failed call", answer: () => Promise.reject("bridge down"), line: "Sign in failed: bridge down" },
  ];
  it.each(refusals)("shows the sign-in error: $name", async ({ answer, line }) => {
    fakeHost.on("sign_in", answer);
    mount(<SettingsDialog />);
    await open();
    await type(input("Email"), "ada@studio.test");
    await type(input("Password"), "pw");
    await click(button("Sign In"));
    expect(dialogText()).toContain(line);
    expect(ConnectionStore.isSignedIn.value).toBe(false);
    expect(changed).toBe(0);
  });

  it("asks for the second factor and verifies it", async () => {
    fakeHost.on("sign_in", { ...SIGNED_IN, success: false, token: "interim-jwt", requires_2fa: true });
    let refusals = 1;
    fakeHost.on("sign_in_2fa", () => (refusals-- > 0 ? { ...SIGNED_IN, success: false, token: null, error: null } : SIGNED_IN));
    mount(<SettingsDialog />);
    await open();
    await type(input("Email"), "ada@studio.test");
    await type(input("Password"), "pw");
    await click(button("Sign In"));
    expect(dialogText()).toContain("Enter your verification code");
    const code = input("123456");
    expect(code.maxLength).toBe(6);
    await type(code, "12345");
    expect(button("Verify").disabled).toBe(true);
    await type(code, "1234567");
    expect(code.value).toBe("123456");
    await click(button("Verify"));
    expect(dialogText()).toContain("Invalid verification code");
    await click(button("Verify"));
    expect(fakeHost.callsOf("sign_in_2fa").map((c) => c.args)).toEqual([
      { jwt: "interim-jwt", code: "123456" },
      { jwt: "interim-jwt", code: "123456" },
    ]);
    expect(ConnectionStore.isSignedIn.value).toBe(true);
    expect(dialogText()).toContain("Ada Editor");
    expect(changed).toBe(1);
  });

  it("leaves the second-factor step with Cancel, keeping the typed e-mail", async () => {
    fakeHost.on("sign_in", { ...SIGNED_IN, success: false, token: "interim-jwt", requires_2fa: true });
    fakeHost.fail("sign_in_2fa", "network");
    mount(<SettingsDialog />);
    await open();
    await type(input("Email"), "ada@studio.test");
    await type(input("Password"), "pw");
    await click(button("Sign In"));
    await type(input("123456"), "654321");
    await click(button("Verify"));
    expect(dialogText()).toContain("Verification failed: network");
    const cancels = [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')].filter((b) => b.textContent === "Cancel");
    await click(cancels[0]);
    expect(input("Email").value).toBe("ada@studio.test");
    expect(hasButton("Verify")).toBe(false);
  });

  it("shows the endpoint field for staff addresses only, and to a signed-in staff user", async () => {
    mount(<SettingsDialog />);
    await open();
    const endpointShown = () => document.querySelector('input[placeholder="https://api.quillfern.example"]') !== null;
    expect(endpointShown()).toBe(false);
    await type(input("Email"), "someone@QUILLFERN.EXAMPLE");
    expect(endpointShown()).toBe(true);
    await type(input("Email"), "someone@elsewhere.test");
    expect(endpointShown()).toBe(false);
    stored = appSettings({ api_key: "t", user_email: "staff@quillfern.example" });
    ConnectionStore.setSignedIn(true);
    await click(button("Cancel"));
    await open();
    expect(dialogText()).toContain("Signed in");
    expect(endpointShown()).toBe(true);
  });

  it("signs out and fills in the e-mail the core kept", async () => {
    stored = appSettings({ api_key: "t", user_email: "ada@studio.test" });
    ConnectionStore.setSignedIn(true);
    fakeHost.on("sign_out", () => {
      stored = { ...stored, api_key: "" };
      return null;
    });
    mount(<SettingsDialog />);
    await open();
    await click(button("Sign Out"));
    expect(ConnectionStore.isSignedIn.value).toBe(false);
    expect(input("Email").value).toBe("ada@studio.test");
    expect(changed).toBe(1);
  });

  it("shows the connection test result and drops it on the next edit", async () => {
    stored = appSettings({ api_key: "t" });
    ConnectionStore.setSignedIn(true);
    fakeHost.on("test_api_connection", { status: "HTTP 503", min_agent_version: null, update_required: false });
    mount(<SettingsDialog />);
    await open();
    await click(button("Test Connection"));
    expect(fakeHost.callsOf("test_api_connection")[0].args).toEqual({ endpoint: stored.api_endpoint, apiKey: "t" });
    expect(document.querySelector('[data-testid="test-result"]')?.textContent).toBe("HTTP 503");
    await type(document.querySelector<HTMLInputElement>('input[type="range"][max="200"]')!, "60");
    expect(document.querySelector('[data-testid="test-result"]')).toBeNull();
    fakeHost.fail("test_api_connection", "Request failed: refused");
    await click(button("Test Connection"));
    expect(document.querySelector('[data-testid="test-result"]')?.textContent).toBe("Error: Request failed: refused");
    expect(ConnectionStore.isSignedIn.value).toBe(true);
  });

  it("hides the save location and folder while local saving is off, and leaves them stored", async () => {
    stored = appSettings({ save_proxy_locally: false, proxy_save_location: "Custom", custom_proxy_folder: "/keep" });
    mount(<SettingsDialog />);
    await open();
    expect(dialogText()).not.toContain("Save Location");
    expect(dialogText()).not.toContain("Custom Proxy Folder");
    await click(button("Save"));
    expect(savedSettings()[0]).toMatchObject({ proxy_save_location: "Custom", custom_proxy_folder: "/keep" });
  });

  it("says so when the settings cannot be read", async () => {
    fakeHost.fail("get_settings", "locked");
    mount(<SettingsDialog />);
    await open();
    expect(dialogText()).toContain("Failed to load settings");
    expect(button("Save").disabled).toBe(true);
  });
});
