import type { RefObject } from "preact";
import { useMemo, useRef, useState } from "preact/hooks";

// The keyboard in a long list that draws only some of its rows (WindowedList). Every row is
// within its reach, drawn or not:
// - The list is one stop of the Tab order: its current row (the one last focused, else the first
//   in view), then that row's own controls. The other rows' controls are left out of the order,
//   so one Tab enters the list and a few leave it.
// - The arrow keys, Home and End move to another row, which the list draws (wherever it is) and
//   scrolls into view.
// - The current row is always drawn, also when the view was scrolled far from it, so that the
//   focus it holds is not dropped with it; a row that goes while it has the focus (removed, or
//   moved to the other queue) hands it to the row that takes its place, and a row whose focused
//   button went (a Retry that turned it to pending) or was disabled while its command runs takes
//   the focus itself.

// What a row's own controls are.
const CONTROLS = "a[href], button, input, select, textarea, [tabindex]";

// The row element (a child of `rows` with its key in data-row-key) an event happened in.
function rowOf(rows: HTMLElement, target: EventTarget | null): HTMLElement | null {
  const el = target instanceof Element ? target.closest<HTMLElement>("[data-row-key]") : null;
  return el && el.parentElement === rows ? el : null;
}

function rowElement(rows: HTMLElement, key: string): HTMLElement | null {
  return (Array.from(rows.children) as HTMLElement[]).find((r) => r.dataset.rowKey === key) ?? null;
}

// A key's meaning in the list: the row it moves to, from row `at` of `count`. In a grid of
// `columns` cards a row of the list is a card: up and down go a line of cards, left and right one.
function movedTo(key: string, at: number, count: number, columns: number): number | null {
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, at + columns);
    case "ArrowUp":
      return at >= columns ? at - columns : at;
    case "ArrowRight":
      return columns > 1 ? Math.min(count - 1, at + 1) : null;
    case "ArrowLeft":
      return columns > 1 ? Math.max(0, at - 1) : null;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

// Keys that a text field or a drop-down inside a row uses itself.
function keepsKeys(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio" && el.type !== "button";
}

// Focuses a row and scrolls the list (and nothing around it) so that the row is in view; says
// whether the list stood where it should already.
function bringIn(row: HTMLElement, scroller: HTMLElement | null): boolean {
  if (!row.contains(document.activeElement)) row.focus({ preventScroll: true });
  if (!scroller) return true;
  const box = scroller.getBoundingClientRect();
  const at = row.getBoundingClientRect();
  const before = scroller.scrollTop;
  if (at.top < box.top - 0.5) scroller.scrollTop += at.top - box.top;
  else if (at.bottom > box.bottom + 0.5) scroller.scrollTop += Math.min(at.bottom - box.bottom, at.top - box.top);
  // Unmoved: in view, or as far in as the list can scroll (a row taller than the view).
  return Math.abs(scroller.scrollTop - before) < 1;
}

export interface RowKeyboard {
  // The current row's index, or -1: the list draws it wherever it is.
  currentAt: number;
  // The key of the row that is the list's stop in the Tab order.
  stopKey: string | null;
  // The index of the row the focus is on, or -1: while it is in view, the list keeps it in place.
  held: () => number;
  // After each drawing, with the drawn rows and whether their heights changed.
  keep: (rows: HTMLElement, heightsChanged: boolean) => void;
  onKeyDown: (e: KeyboardEvent) => void;
  onFocusIn: (e: FocusEvent) => void;
  onFocusOut: (e: FocusEvent) => void;
}

// `inView` is the index of the first row in view; `rows` holds the drawn rows (each with its key
// in data-row-key), `scroller` scrolls; `columns` is 1 but in a grid.
export function useRowKeyboard<T>(
  items: T[],
  keyOf: (item: T) => string,
  inView: number,
  scroller: RefObject<HTMLElement | null>,
  rows: RefObject<HTMLElement>,
  columns = 1,
): RowKeyboard {
  const [current, setCurrent] = useState<string | null>(null);
  const currentAt = useMemo(() => (current === null ? -1 : items.findIndex((item) => keyOf(item) === current)), [items, current]);
  const stop = currentAt >= 0 ? currentAt : Math.max(0, Math.min(items.length - 1, inView));
  const stopKey = items.length > 0 ? keyOf(items[stop]) : null;
  // The row to focus and bring into view after the next drawing; the current row's last place
  // (for the row that takes it over when it goes); whether the focus is in the list; the element
  // the focus last left to nowhere, until it is known whether it was removed.
  const reveal = useRef<string | null>(null);
  const lastAt = useRef(0);
  const focusInside = useRef(false);
  const leaving = useRef<Element | null>(null);

  function keep(el: HTMLElement, heightsChanged: boolean): void {
    for (const row of Array.from(el.children) as HTMLElement[]) {
      if (row.dataset.rowKey === undefined) continue;
      const tabIndex = row.dataset.rowKey === stopKey ? 0 : -1;
      if (row.tabIndex !== tabIndex) row.tabIndex = tabIndex;
      for (const control of row.querySelectorAll<HTMLElement>(CONTROLS)) if (control.tabIndex !== tabIndex) control.tabIndex = tabIndex;
    }
    const lost =
      focusInside.current &&
      (document.activeElement === null || document.activeElement === document.body) &&
      (leaving.current === null || !leaving.current.isConnected);
    // The focused row went: the row now in its place takes the focus.
    if (current !== null && currentAt < 0 && items.length > 0 && lost) {
      const next = keyOf(items[Math.min(lastAt.current, items.length - 1)]);
      reveal.current = next;
      setCurrent(next);
      return;
    }
    if (currentAt >= 0) lastAt.current = currentAt;
    // A control of the focused row went: the row takes the focus.
    if (reveal.current === null && lost && stopKey !== null) reveal.current = stopKey;
    if (reveal.current === null) return;
    const row = rowElement(el, reveal.current);
    if (!row) return;
    // Rows drawn for the first time may take another height than they were given: the row is
    // brought into view again until it stands there with the heights holding still.
    if (bringIn(row, scroller.current) && !heightsChanged) reveal.current = null;
  }

  function onKeyDown(e: KeyboardEvent): void {
    const el = rows.current;
    const row = el && rowOf(el, e.target);
    if (!el || !row || e.altKey || e.ctrlKey || e.metaKey || keepsKeys(e.target)) return;
    // A key pressed before the list was drawn again after the last one moves on from where that
    // one went, not from the row that still has the focus.
    const from = reveal.current ?? row.dataset.rowKey;
    const at = items.findIndex((item) => keyOf(item) === from);
    const to = at < 0 ? null : movedTo(e.key, at, items.length, Math.max(1, columns));
    if (to === null) return;
    e.preventDefault();
    const key = keyOf(items[to]);
    const drawnRow = key === current ? rowElement(el, key) : null;
    if (drawnRow) bringIn(drawnRow, scroller.current);
    else {
      reveal.current = key;
      setCurrent(key);
    }
  }

  function onFocusIn(e: FocusEvent): void {
    focusInside.current = true;
    leaving.current = null;
    const el = rows.current;
    const row = el && rowOf(el, e.target);
    if (row && row.dataset.rowKey !== current) setCurrent(row.dataset.rowKey ?? null);
  }

  // Focus that leaves for another place ends the list's hold on it. Focus lost because its
  // element was taken out of the page does not: the row in its place takes it (keep). The
  // browser tells both alike (a focusout to nowhere, the element still in the page), so which it
  // was is seen afterwards: a removed element is no longer in the page.
  function onFocusOut(e: FocusEvent): void {
    const el = rows.current;
    if (el && e.relatedTarget instanceof Node && el.contains(e.relatedTarget)) return;
    if (e.relatedTarget !== null) {
      focusInside.current = false;
      return;
    }
    const target = e.target as Element;
    leaving.current = target;
    setTimeout(() => {
      if (leaving.current !== target) return;
      leaving.current = null;
      const el = rows.current;
      // A button disabled while its command runs drops the focus too: its row takes it.
      const row = el && target.matches(":disabled") && document.activeElement === document.body ? rowOf(el, target) : null;
      if (row) row.focus({ preventScroll: true });
      else if (target.isConnected && !(el?.contains(document.activeElement) ?? false)) focusInside.current = false;
    }, 0);
  }

  return { currentAt, stopKey, held: () => (focusInside.current ? currentAt : -1), keep, onKeyDown, onFocusIn, onFocusOut };
}
