import type { ComponentChild } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

// A scrolling list that draws only the rows in and near its visible part: those within one screen
// above and below it. The rows further away are stood in for by the list's padding, as tall as
// they were when last drawn (or as an average row, when never drawn). A list of thousands then
// costs the page what a screen of rows costs, at its opening, at every change of one row and
// after any amount of scrolling; the page holds as many rows as it draws.
//
// What the user reads stays where it is when the list above it changes: rows added above the
// visible part, removed there, or drawn at another height than their padding stood for. The row
// at the top of the view is the anchor; when the list changes, the scroll place moves with the
// anchor's new place. At the top of the list nothing moves, so a new row shows first. (The
// browser's own scroll anchoring is turned off: the rows above the view are padding, which it
// cannot follow.)
//
// The keyboard reaches every row, drawn or not. The list is one stop of the Tab order: its
// current row (the one last focused, else the first in view), then that row's own controls; the
// other rows' controls are left out of the order, so one Tab enters the list and a few leave it.
// The arrow keys, Home and End move to another row, which is drawn (wherever it is) and scrolled
// into view. The current row is always drawn, also when the view was scrolled far from it, so that
// the focus it holds is not dropped with it, and a row that goes while it has the focus hands it
// to the row that takes its place.

interface Props<T> {
  items: T[];
  keyOf: (item: T) => string;
  // One element per item (its height is measured), with the item's key as its own key.
  renderItem: (item: T) => ComponentChild;
  // The space between two rows, and the height a row is taken to have before any was drawn.
  gap: number;
  estimate: number;
  // How many rows are drawn before the list is laid out (its height not yet known).
  firstRows: number;
  class: string;
  rowsClass: string;
  testId: string;
  // What the list is, for assistive technology ("Download Queue").
  label: string;
}

// The first index whose row ends below `y`, over `ends` (the end of each row, in order).
function rowAt(ends: Float64Array, y: number): number {
  let lo = 0;
  let hi = ends.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (ends[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

interface RowWindow {
  first: number;
  last: number;
}

// The row at the top of the view and how far the view's top is below the row's start; none while
// the list is at its top (or empty), where new rows above are meant to be seen. While the keyboard
// is on a row in view, that row is what the user reads: it is the anchor then (`held`, its index,
// or -1).
interface Anchor {
  key: string;
  index: number;
  offset: number;
}

function anchorAt<T>(items: T[], keyOf: (item: T) => string, ends: Float64Array, top: number, height: number, held: number): Anchor | null {
  if (top <= 0 || items.length === 0) return null;
  const start = (i: number) => (i > 0 ? ends[i - 1] : 0);
  const inView = held >= 0 && held < items.length && ends[held] > top && start(held) < top + height;
  const index = inView ? held : Math.min(rowAt(ends, top), items.length - 1);
  return { key: keyOf(items[index]), index, offset: top - start(index) };
}

function rowWindow(ends: Float64Array, top: number, height: number, firstRows: number): RowWindow {
  const count = ends.length;
  // Not laid out (yet): the first rows, enough for a tall window.
  if (height <= 0) {
    const first = Math.min(rowAt(ends, top), count);
    return { first, last: Math.min(count, first + firstRows) };
  }
  const first = rowAt(ends, top - height);
  const last = Math.min(count, rowAt(ends, top + 2 * height) + 1);
  return { first: Math.min(first, last), last };
}

// The indexes to draw: the window, and the current row wherever it is.
function drawnIndexes(first: number, last: number, kept: number): number[] {
  const out: number[] = [];
  if (kept >= 0 && kept < first) out.push(kept);
  for (let i = first; i < last; i += 1) out.push(i);
  if (kept >= last) out.push(kept);
  return out;
}

// What a row's own controls are; all but the current row's are taken out of the Tab order.
const CONTROLS = "a[href], button, input, select, textarea, [tabindex]";

function rowOf(rows: HTMLElement, target: EventTarget | null): HTMLElement | null {
  const el = target instanceof Element ? target.closest<HTMLElement>("[data-row-key]") : null;
  return el && el.parentElement === rows ? el : null;
}

// A key's meaning in the list: the row it moves to, from row `at` of `count`.
function movedTo(key: string, at: number, count: number): number | null {
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, at + 1);
    case "ArrowUp":
      return Math.max(0, at - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

function rowElement(rows: HTMLElement, key: string): HTMLElement | null {
  return (Array.from(rows.children) as HTMLElement[]).find((r) => r.dataset.rowKey === key) ?? null;
}

// Keys that a text field or a drop-down inside a row uses itself.
function keepsKeys(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && el.type !== "checkbox" && el.type !== "radio" && el.type !== "button";
}

export function WindowedList<T>({ items, keyOf, renderItem, gap, estimate, firstRows, class: cls, rowsClass, testId, label }: Props<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  // Drawn heights by key, gap included; `measured` counts their changes.
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  const ends = useMemo(() => {
    const known = heights.current;
    let sum = 0;
    for (const h of known.values()) sum += h;
    const average = known.size > 0 ? sum / known.size : estimate + gap;
    const out = new Float64Array(items.length);
    let y = 0;
    items.forEach((item, i) => {
      y += known.get(keyOf(item)) ?? average;
      out[i] = y;
    });
    return out;
    // `measured` stands for the heights, which change in place.
  }, [items, measured]);

  const anchor = useRef<Anchor | null>(null);
  const anchoredEnds = useRef(ends);
  let top = view.top;
  let anchoredTop: number | null = null;
  if (anchoredEnds.current !== ends && anchor.current !== null) {
    const a = anchor.current;
    const at = a.index < items.length && keyOf(items[a.index]) === a.key ? a.index : items.findIndex((item) => keyOf(item) === a.key);
    if (at >= 0) {
      anchoredTop = Math.max(0, (at > 0 ? ends[at - 1] : 0) + a.offset);
      top = anchoredTop;
    }
  }
  const { first, last } = rowWindow(ends, top, view.height, firstRows);

  // The current row: the one last focused while it is in the list, else the first in view.
  const [current, setCurrent] = useState<string | null>(null);
  const currentAt = useMemo(() => (current === null ? -1 : items.findIndex((item) => keyOf(item) === current)), [items, current]);
  const inView = Math.min(Math.max(rowAt(ends, top), first), Math.max(first, last - 1));
  const stop = currentAt >= 0 ? currentAt : Math.max(0, Math.min(items.length - 1, inView));
  const drawn = drawnIndexes(first, last, currentAt);
  const stopKey = items.length > 0 ? keyOf(items[stop]) : null;
  // The row to focus and bring into view after the next drawing, and the place of the current row
  // (for the row that takes it over when it goes).
  const reveal = useRef<string | null>(null);
  const lastAt = useRef(0);
  const focusInside = useRef(false);
  const leaving = useRef<Element | null>(null);

  // The scroll place and the list's height, kept only when they move the window of rows.
  const held = focusInside.current ? currentAt : -1;
  const windowRef = useRef({ first, last, ends, items, held });
  windowRef.current = { first, last, ends, items, held };
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const look = () => {
      const next = { top: el.scrollTop, height: el.clientHeight };
      const w = windowRef.current;
      anchor.current = anchorAt(w.items, keyOf, w.ends, next.top, next.height, w.held);
      const moved = rowWindow(w.ends, next.top, next.height, firstRows);
      if (moved.first !== w.first || moved.last !== w.last) setView(next);
      else setView((v) => (v.height === next.height ? v : next));
    };
    look();
    el.addEventListener("scroll", look, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(look);
    resized?.observe(el);
    return () => {
      el.removeEventListener("scroll", look);
      resized?.disconnect();
    };
  }, []);

  // Moves the scroll place with the anchor (before the frame is drawn), then takes the anchor
  // again from where the list now stands.
  useLayoutEffect(() => {
    const el = scroller.current;
    anchoredEnds.current = ends;
    if (!el) return;
    if (anchoredTop !== null && Math.abs(el.scrollTop - anchoredTop) >= 1) {
      el.scrollTop = anchoredTop;
      const next = { top: el.scrollTop, height: el.clientHeight };
      setView((v) => (v.top === next.top && v.height === next.height ? v : next));
    }
    anchor.current = anchorAt(items, keyOf, ends, el.scrollTop, el.clientHeight, focusInside.current ? currentAt : -1);
  });

  // Keeps the height of every drawn row, for the padding that stands in for it later. The drawn
  // elements are the rows of `drawn`, in order.
  useLayoutEffect(() => {
    const el = rows.current;
    if (!el) return;
    let changed = false;
    Array.from(el.children).forEach((child, i) => {
      const item = items[drawn[i]];
      const h = (child as HTMLElement).offsetHeight;
      if (item === undefined || h === 0) return;
      const key = keyOf(item);
      if (heights.current.get(key) !== h + gap) {
        heights.current.set(key, h + gap);
        changed = true;
      }
    });
    if (changed) setMeasured((m) => m + 1);
    keepKeyboard(el, changed);
  });

  // The Tab order, and the focus after a key moved it or its row went.
  function keepKeyboard(el: HTMLElement, heightsChanged: boolean): void {
    for (const row of Array.from(el.children) as HTMLElement[]) {
      const tabIndex = row.dataset.rowKey === stopKey ? 0 : -1;
      for (const control of row.querySelectorAll<HTMLElement>(CONTROLS)) if (control.tabIndex !== tabIndex) control.tabIndex = tabIndex;
    }
    const lost =
      focusInside.current &&
      (document.activeElement === null || document.activeElement === document.body) &&
      (leaving.current === null || !leaving.current.isConnected);
    if (current !== null && currentAt < 0 && items.length > 0 && lost) {
      // The focused row went (removed, or moved out of this list): the row now in its place takes
      // the focus, so the keyboard stays where the user was.
      const next = keyOf(items[Math.min(lastAt.current, items.length - 1)]);
      reveal.current = next;
      setCurrent(next);
      return;
    }
    if (currentAt >= 0) lastAt.current = currentAt;
    // A control of the focused row went (a Retry that turned the row to pending): the row keeps it.
    if (reveal.current === null && lost && stopKey !== null) reveal.current = stopKey;
    if (reveal.current === null) return;
    const row = rowElement(el, reveal.current);
    if (!row) return;
    // Rows drawn for the first time may take another height than they were given: the row is
    // brought into view again until it stands there with the heights holding still.
    if (bringIn(row) && !heightsChanged) reveal.current = null;
  }

  // Focuses a row and scrolls the list (and nothing around it) so that the row is in view; says
  // whether the list stood where it should already.
  function bringIn(row: HTMLElement): boolean {
    const el = scroller.current;
    if (!row.contains(document.activeElement)) row.focus({ preventScroll: true });
    if (!el) return true;
    const box = el.getBoundingClientRect();
    const at = row.getBoundingClientRect();
    const before = el.scrollTop;
    if (at.top < box.top - 0.5) el.scrollTop += at.top - box.top;
    else if (at.bottom > box.bottom + 0.5) el.scrollTop += Math.min(at.bottom - box.bottom, at.top - box.top);
    // Unmoved: in view, or as far in as the list can scroll (a row taller than the view).
    return Math.abs(el.scrollTop - before) < 1;
  }

  function onKeyDown(e: KeyboardEvent): void {
    const el = rows.current;
    const row = el && rowOf(el, e.target);
    if (!el || !row || e.altKey || e.ctrlKey || e.metaKey || keepsKeys(e.target)) return;
    // A key pressed before the list was drawn again after the last one moves on from where that
    // one went, not from the row that still has the focus.
    const from = reveal.current ?? row.dataset.rowKey;
    const at = items.findIndex((item) => keyOf(item) === from);
    const to = at < 0 ? null : movedTo(e.key, at, items.length);
    if (to === null) return;
    e.preventDefault();
    const key = keyOf(items[to]);
    const drawnRow = key === current ? rowElement(el, key) : null;
    if (drawnRow) bringIn(drawnRow);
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
  // element was taken out of the page does not: the row in its place takes it (above). The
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
      if (target.isConnected && !(rows.current?.contains(document.activeElement) ?? false)) focusInside.current = false;
    }, 0);
  }

  // The padding stands for the rows before the first drawn one and after the last; a margin for
  // those between the current row and the window, when it is drawn apart from it.
  const endOf = (i: number) => (i >= 0 ? ends[i] : 0);
  const above = drawn.length > 0 ? endOf(drawn[0] - 1) : 0;
  const below = drawn.length > 0 ? endOf(ends.length - 1) - endOf(drawn[drawn.length - 1]) : 0;
  return (
    <div ref={scroller} class={cls} style={{ overflowAnchor: "none" }} data-testid={testId}>
      <div
        ref={rows}
        role="list"
        aria-label={label}
        class={rowsClass}
        style={{ paddingTop: `${above}px`, paddingBottom: `${below}px` }}
        onKeyDown={onKeyDown}
        onFocusIn={onFocusIn}
        onFocusOut={onFocusOut}
      >
        {drawn.map((i, n) => {
          const item = items[i];
          const key = keyOf(item);
          const apart = n > 0 && drawn[n - 1] !== i - 1 ? endOf(i - 1) - endOf(drawn[n - 1]) : 0;
          return (
            <div
              key={key}
              role="listitem"
              aria-setsize={items.length}
              aria-posinset={i + 1}
              tabIndex={key === stopKey ? 0 : -1}
              class="list-row"
              style={apart > 0 ? { marginTop: `${apart}px` } : undefined}
              data-row-key={key}
            >
              {renderItem(item)}
            </div>
          );
        })}
      </div>
    </div>
  );
}
