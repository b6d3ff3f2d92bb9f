import { describe, expect, it } from "vitest";
import { appSettings } from "../test/records";
import { isStaffEmail, withDialogEdits } from "./settingsEdits";

describe("withDialogEdits", () => {
  it("keeps what the core changed since the copy was read and applies only the edited keys", () => {
    const copy = appSettings({ api_key: "old-token", last_used_project_id: null, max_concurrent_jobs: 4, show_debug_logs: true });
    const stored = appSettings({ api_key: "renewed-token", last_used_project_id: "p7", max_concurrent_jobs: 2, show_debug_logs: false });
    const saved = withDialogEdits(stored, copy, new Set(["max_concurrent_jobs"]));
    expect(saved).toEqual({ ...stored, max_concurrent_jobs: 4 });
  });

  it("never takes a key outside the dialog's own from the copy, even when marked", () => {
    const copy = appSettings({ api_key: "old" });
    const stored = appSettings({ api_key: "new" });
    const saved = withDialogEdits(stored, copy, new Set(["api_key" as never]));
    expect(saved.api_key).toBe("new");
  });

  it("writes an edited endpoint and a cleared custom folder", () => {
    const copy = appSettings({ api_endpoint: "http://127.0.0.1:5000", custom_proxy_folder: null });
    const stored = appSettings({ custom_proxy_folder: "/old" });
    const saved = withDialogEdits(stored, copy, new Set(["api_endpoint", "custom_proxy_folder"]));
    expect(saved.api_endpoint).toBe("http://127.0.0.1:5000");
    expect(saved.custom_proxy_folder).toBeNull();
  });
});

describe("isStaffEmail", () => {
  const cases: [string | null, boolean][] = [
    ["dev@quillfern.example", true],
    ["Dev@QuillFern.Example", true],
    ["dev@sub.quillfern.example", false],
    ["dev@quillfern.example.org", false],
    ["quillfern.example", false],
    ["dev@notquillfern.example", false],
    ["", false],
    [null, false],
  ];
  it.each(cases)("%s -> %s", (email, staff) => {
    expect(isStaffEmail(email)).toBe(staff);
  });
});
