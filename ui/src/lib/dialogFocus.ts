import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

// A modal dialog keeps the keyboard: while it is open, focus is inside it (Tab and Shift+Tab go
// round its own controls, never to the page under the backdrop, where Enter would act unseen),
// Escape does what its Cancel does (nothing, while the dialog's command runs and Cancel is refused),
// and when it closes the focus goes back to what had it before (the button that
// opened it). Of dialogs open over one another, the last one opened has the keyboard.

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

interface OpenDialog {
  panel: HTMLElement;
  close: () => void;
  busy: () => boolean;
}

const open: OpenDialog[] = [];

function top(): OpenDialog | undefined {
  return open[open.length - 1];
}

function onKeyDown(e: KeyboardEvent): void {
  const d = top();
  if (!d) return;
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    // Kept from the page under it too: a busy dialog is still the one that has the keyboard.
    if (!d.busy()) d.close();
    return;
  }
  if (e.key !== "Tab") return;
  const items = focusables(d.panel);
  e.preventDefault();
  if (items.length === 0) {
    d.panel.focus();
    return;
  }
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at < 0 || at === items.length - 1 ? 0 : at + 1;
  items[next].focus();
}

// Focus that lands outside the top dialog (a script, a click that reached the page) goes back in.
function onFocusIn(e: FocusEvent): void {
  const d = top();
  if (d && e.target instanceof Node && !d.panel.contains(e.target)) d.panel.focus();
}

// A control of the dialog that had the focus and was disabled (the pressed button while its
// command runs) or taken out drops it to nowhere, which no focusin tells: the panel takes it.
function onFocusOut(e: FocusEvent): void {
  const d = top();
  if (!d || e.relatedTarget !== null || !(e.target instanceof Node) || !d.panel.contains(e.target)) return;
  setTimeout(() => {
    if (top() === d && d.panel.isConnected && (document.activeElement === null || document.activeElement === document.body)) d.panel.focus();
  }, 0);
}

// The control whose focus last dropped to nowhere, while the focus is nowhere. A button that opens
// a dialog is often disabled by its own press (its command runs until the dialog is answered) and
// has lost the focus by the time the dialog opens: it is still where the focus goes back to.
let dropped: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusout", (e) => (dropped = e.relatedTarget === null && e.target instanceof HTMLElement ? e.target : null), true);
  document.addEventListener("focusin", () => (dropped = null), true);
}

function opener(): HTMLElement | null {
  const el = document.activeElement;
  if (el instanceof HTMLElement && el !== document.body) return el;
  return dropped?.isConnected ? dropped : null;
}

// Gives the focus back to `el`. One still disabled (its command ends just after the dialog closes)
// takes it once it is enabled again, unless the focus went somewhere else meanwhile.
function giveBack(el: HTMLElement): void {
  el.focus();
  if (document.activeElement === el || !el.matches(":disabled")) return;
  const watch = new MutationObserver(() => {
    if (el.matches(":disabled")) return;
    watch.disconnect();
    if (el.isConnected && (document.activeElement === null || document.activeElement === document.body)) el.focus();
  });
  watch.observe(el, { attributes: true, attributeFilter: ["disabled"] });
}

// Gives the dialog whose panel `panel` holds the keyboard while `isOpen`; `close` is what Escape
// does, except while `busy` (the dialog's command is running and its Cancel refused). The panel
// needs tabIndex -1, so that it can take the focus itself when it opens.
export function useDialogFocus(isOpen: boolean, panel: RefObject<HTMLElement>, close: () => void, busy = false): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  useEffect(() => {
    const el = panel.current;
    if (!isOpen || !el) return;
    const from = opener();
    const entry: OpenDialog = { panel: el, close: () => closeRef.current(), busy: () => busyRef.current };
    open.push(entry);
    if (open.length === 1) {
      document.addEventListener("keydown", onKeyDown, true);
      document.addEventListener("focusin", onFocusIn, true);
      document.addEventListener("focusout", onFocusOut, true);
    }
    el.focus();
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", onKeyDown, true);
        document.removeEventListener("focusin", onFocusIn, true);
        document.removeEventListener("focusout", onFocusOut, true);
      }
      const under = top();
      if (from?.isConnected && (under === undefined || under.panel.contains(from))) giveBack(from);
      else under?.panel.focus();
    };
  }, [isOpen]);
  // While busy the dialog says so, and shows the focus it holds in place of its disabled button.
  useEffect(() => {
    const el = panel.current;
    if (!isOpen || !el) return;
    if (busy) el.setAttribute("aria-busy", "true");
    else el.removeAttribute("aria-busy");
  }, [isOpen, busy]);
}
