import type { ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeHost } from "../test/fakeHost";
import { button, mount, settle, unmount } from "../test/dom";
import { queueJob } from "../test/records";
import { NoMatchingProxyDialog } from "./NoMatchingProxyDialog";
import { UploadProcessedDialog } from "./UploadProcessedDialog";

vi.mock("../host", async () => (await import("../test/fakeHost")).fakeHost.module);

// Each modal dialog as its owner opens it, over a page that has a button of its own (where the
// keyboard came from) and another control a stray Tab could reach.
interface Case {
  name: string;
  signedIn?: boolean;
  dialog: (onCancel: () => void, onOther: () => Promise<void>) => ComponentChild;
}

const files = [
  { path: "/v/a.mov", name: "a.mov" },
  { path: "/v/b.mov", name: "b.mov" },
];

const cases: Case[] = [
  {
    name: "No Matching Proxy Found",
    dialog: (onCancel, onOther) => <NoMatchingProxyDialog files={files} onCreateProxy={onOther} onUploadWithout={onOther} onCancel={onCancel} />,
  },
  {
    name: "Upload 2 Processed Files",
    signedIn: true,
    dialog: (onCancel, onOther) => (
      <UploadProcessedDialog jobs={[queueJob({ id: "a" }), queueJob({ id: "b" })]} onConfirm={onOther} onCancel={onCancel} />
    ),
  },
  {
    name: "Sign In Required",
    signedIn: false,
    dialog: (onCancel, onOther) => <UploadProcessedDialog jobs={[queueJob()]} onConfirm={onOther} onCancel={onCancel} />,
  },
];

function press(key: string, shiftKey = false): void {
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }));
  });
}

describe("modal dialogs keep the keyboard", () => {
  beforeEach(() => fakeHost.reset());
  afterEach(unmount);

  it.each(cases)("$name", async (c) => {
    fakeHost.on("is_signed_in", c.signedIn ?? true);
    fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: "editor", can_edit: true }], from_cache: false });
    const opener = document.createElement("button");
    opener.textContent = "Opener";
    const behind = document.createElement("button");
    behind.textContent = "Card button";
    document.body.append(opener, behind);
    opener.focus();
    const onCancel = vi.fn();
    const onOther = vi.fn(async () => {});

    mount(c.dialog(onCancel, onOther));
    await settle();
    const dialog = document.querySelector<HTMLElement>(`[role="dialog"][aria-label="${c.name}"]`);
    expect(dialog, "the dialog is drawn").not.toBeNull();
    expect(dialog!.contains(document.activeElement), "the focus moved into the dialog").toBe(true);

    const reached = new Set<string>();
    for (const [key, shift] of [
      ["Tab", false],
      ["Tab", true],
    ] as const) {
      for (let n = 1; n <= 8; n += 1) {
        press(key, shift);
        expect(dialog!.contains(document.activeElement), `after ${shift ? "Shift+" : ""}${key} ${n} times`).toBe(true);
        reached.add(document.activeElement?.textContent?.trim() ?? "");
      }
    }
    // Tab goes round the dialog's own controls, Cancel among them.
    expect(reached).toContain("Cancel");
    press("Escape");
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onOther).not.toHaveBeenCalled();
    unmount();
    expect(document.activeElement, "the focus is back on the opener").toBe(opener);
    opener.remove();
    behind.remove();
  });
});

// While a dialog's command runs its Cancel is refused, and Escape, which does what Cancel does, is
// refused with it: the dialog stays, and the page under it does not get the key either. Once the
// command has settled with the dialog still open (the owner keeps it when the command failed)
// Escape cancels again.
describe("Escape while a dialog's command runs", () => {
  beforeEach(() => fakeHost.reset());
  afterEach(unmount);

  const busyCases: { name: string; confirm: string; dialog: (onCancel: () => void, command: () => Promise<void>) => ComponentChild }[] = [
    {
      name: "No Matching Proxy Found",
      confirm: "Create Proxy First",
      dialog: (onCancel, command) => <NoMatchingProxyDialog files={files} onCreateProxy={command} onUploadWithout={command} onCancel={onCancel} />,
    },
    {
      name: "No Matching Proxy Found",
      confirm: "Upload Without Proxy",
      dialog: (onCancel, command) => <NoMatchingProxyDialog files={files} onCreateProxy={command} onUploadWithout={command} onCancel={onCancel} />,
    },
    {
      name: "Upload 2 Processed Files",
      confirm: "Upload to Project",
      dialog: (onCancel, command) => <UploadProcessedDialog jobs={[queueJob({ id: "a" }), queueJob({ id: "b" })]} onConfirm={command} onCancel={onCancel} />,
    },
  ];

  it.each(busyCases)("$name, $confirm pressed", async (c) => {
    fakeHost.on("is_signed_in", true);
    fakeHost.on("get_projects", { projects: [{ id: "p1", name: "Launch Film", role: "editor", can_edit: true }], from_cache: false });
    const under = vi.fn();
    document.addEventListener("keydown", under);
    let answer: () => void = () => {};
    const command = vi.fn(() => new Promise<void>((resolve) => (answer = resolve)));
    const onCancel = vi.fn();
    mount(c.dialog(onCancel, command));
    await settle();
    const select = document.querySelector<HTMLSelectElement>('[role="dialog"] select');
    if (select) {
      await act(async () => {
        select.value = "p1";
        select.dispatchEvent(new Event("change", { bubbles: true }));
      });
      await settle();
    }
    await act(async () => button(c.confirm).click());
    await settle();
    expect(command).toHaveBeenCalledTimes(1);
    expect(button("Cancel").disabled, "Cancel is refused while the command runs").toBe(true);

    press("Escape");
    await settle();
    expect(onCancel).not.toHaveBeenCalled();
    expect(under, "the page under the dialog does not get the key").not.toHaveBeenCalled();
    expect(document.querySelector(`[role="dialog"][aria-label="${c.name}"]`), "the dialog stays").not.toBeNull();

    await act(async () => answer());
    await settle();
    expect(button("Cancel").disabled).toBe(false);
    press("Escape");
    expect(onCancel).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", under);
  });
});
