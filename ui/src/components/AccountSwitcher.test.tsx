import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTINGS_CHANGED } from "../lib/pageEvents";
import type { Account } from "../lib/records";
import { fakeHost } from "../test/fakeHost";
import { button, buttons, click, mount, settle, unmount } from "../test/dom";
import { AccountSwitcher } from "./AccountSwitcher";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

const accounts: Account[] = [
  { id: "acc-1", name: "Studio North", permission: "admin" },
  { id: "acc-2", name: "Studio South", permission: null },
];

let changed: number;
let switched: number;
let alerts: string[];
const onChanged = () => (changed += 1);

beforeEach(() => {
  fakeHost.reset();
  changed = 0;
  switched = 0;
  alerts = [];
  window.addEventListener(SETTINGS_CHANGED, onChanged);
  window.alert = (m?: unknown) => void alerts.push(String(m));
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  window.removeEventListener(SETTINGS_CHANGED, onChanged);
  unmount();
});

function rows(): string[] {
  return [...document.querySelectorAll('[role="menuitem"]')].map((r) => r.textContent ?? "");
}

describe("AccountSwitcher", () => {
  it("shows nothing for one account or none", () => {
    const root = mount(<AccountSwitcher accounts={accounts.slice(0, 1)} activeAccountId="acc-1" onSwitch={() => {}} />);
    expect(root.innerHTML).toBe("");
  });

  it("reads Select Account when no account is active, and every row can be chosen", async () => {
    fakeHost.on("switch_account", null);
    mount(<AccountSwitcher accounts={accounts} activeAccountId={null} onSwitch={() => (switched += 1)} />);
    await click(button("Select Account"));
    expect(rows()).toEqual(["Studio North", "Studio South"]);
    expect(document.querySelectorAll('[role="menuitem"] svg')).toHaveLength(0);
    await click(buttons().find((b) => b.textContent === "Studio North")!);
    expect(fakeHost.callsOf("switch_account").map((c) => c.args)).toEqual([{ accountId: "acc-1" }]);
    expect([changed, switched]).toEqual([1, 1]);
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });

  it("does nothing on the active account's row and keeps the menu open", async () => {
    mount(<AccountSwitcher accounts={accounts} activeAccountId="acc-2" onSwitch={() => {}} />);
    await click(button("Studio South"));
    await click(buttons().find((b) => b.getAttribute("role") === "menuitem" && b.textContent === "Studio South")!);
    expect(fakeHost.callsOf("switch_account")).toEqual([]);
    expect(document.querySelector('[role="menu"]')).not.toBeNull();
  });

  it("alerts the core's failure text and keeps the menu open", async () => {
    fakeHost.fail("switch_account", "Account switch failed (403 Forbidden): no access");
    mount(<AccountSwitcher accounts={accounts} activeAccountId="acc-1" onSwitch={() => (switched += 1)} />);
    await click(button("Studio North"));
    await click(buttons().find((b) => b.textContent === "Studio South")!);
    expect(alerts).toEqual(["Failed to switch account: Account switch failed (403 Forbidden): no access"]);
    expect([changed, switched]).toEqual([0, 0]);
    expect(document.querySelector('[role="menu"]')).not.toBeNull();
    expect(buttons().every((b) => !b.disabled)).toBe(true);
  });

  it("shows only a spinner and ignores clicks while a switch runs", async () => {
    let answer: (v: unknown) => void = () => {};
    fakeHost.on("switch_account", () => new Promise((resolve) => (answer = resolve)));
    mount(<AccountSwitcher accounts={accounts} activeAccountId="acc-1" onSwitch={() => {}} />);
    await click(button("Studio North"));
    await click(buttons().find((b) => b.textContent === "Studio South")!);
    const toggle = document.querySelector<HTMLButtonElement>('[aria-haspopup="menu"]')!;
    expect(toggle.textContent).toBe("");
    expect(toggle.disabled).toBe(true);
    expect(buttons().filter((b) => b.getAttribute("role") === "menuitem").every((b) => b.disabled)).toBe(true);
    answer(null);
    await settle();
    expect(fakeHost.callsOf("switch_account")).toHaveLength(1);
  });

  it("closes on a press outside", async () => {
    mount(<AccountSwitcher accounts={accounts} activeAccountId="acc-1" onSwitch={() => {}} />);
    await click(button("Studio North"));
    document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    await settle();
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });
});
