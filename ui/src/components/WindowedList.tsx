import type { ComponentChild } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { useRowKeyboard } from "./rowKeyboard";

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
// The keyboard reaches every row, drawn or not (rowKeyboard.ts): the row it is on is drawn
// wherever it is, and while that row is in view it is the anchor, since it is what the user reads.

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

  // The keyboard's row (see rowKeyboard.ts), drawn wherever it is.
  const inView = Math.min(Math.max(rowAt(ends, top), first), Math.max(first, last - 1));
  const keys = useRowKeyboard(items, keyOf, inView, scroller, rows);
  const drawn = drawnIndexes(first, last, keys.currentAt);

  // The scroll place and the list's height, kept only when they move the window of rows.
  const windowRef = useRef({ first, last, ends, items, held: keys.held() });
  windowRef.current = { first, last, ends, items, held: keys.held() };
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
    anchor.current = anchorAt(items, keyOf, ends, el.scrollTop, el.clientHeight, keys.held());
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
    keys.keep(el, changed);
  });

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
        onKeyDown={keys.onKeyDown}
        onFocusIn={keys.onFocusIn}
        onFocusOut={keys.onFocusOut}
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
              tabIndex={key === keys.stopKey ? 0 : -1}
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
