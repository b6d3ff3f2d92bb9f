import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

// A modal dialog keeps the keyboard: while it is open, focus is inside it (Tab and Shift+Tab go
// round its own controls, never to the page under the backdrop, where Enter would act unseen),
// Escape closes it, and when it closes the focus goes back to what had it before (the button that
// opened it). Of dialogs open over one another, the last one opened has the keyboard.

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

interface OpenDialog {
  panel: HTMLElement;
  close: () => void;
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
    d.close();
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

// Gives the dialog whose panel `panel` holds the keyboard while `isOpen`; `close` is what Escape
// does. The panel needs tabIndex -1, so that it can take the focus itself when it opens.
export function useDialogFocus(isOpen: boolean, panel: RefObject<HTMLElement>, close: () => void): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const el = panel.current;
    if (!isOpen || !el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const entry: OpenDialog = { panel: el, close: () => closeRef.current() };
    open.push(entry);
    if (open.length === 1) {
      document.addEventListener("keydown", onKeyDown, true);
      document.addEventListener("focusin", onFocusIn, true);
    }
    el.focus();
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", onKeyDown, true);
        document.removeEventListener("focusin", onFocusIn, true);
      }
      const under = top();
      if (opener?.isConnected && (under === undefined || under.panel.contains(opener))) opener.focus();
      else under?.panel.focus();
    };
  }, [isOpen]);
}
