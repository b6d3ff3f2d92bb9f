// The grid of a media browser that draws only the rows of cards near the visible part of the view.
import type { ComponentChild } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { useRowKeyboard } from "../components/rowKeyboard";

// Two columns, three from 640 px, four from 768 px, five from 1,024 px.
export const GRID = "grid grid-cols-2 sm:grid-cols-3 md:grid-cols-4 lg:grid-cols-5 gap-2";

// A project of a thousand media would have the grid draw a thousand cards again at every key typed
// into the search, and as many as the user had scrolled past. The grid draws only the rows of cards
// in and near the visible part of the view (one screen above it and one below), and the grid's
// padding stands for the rows further away, each as tall as a drawn row (the cards of a row are
// alike: a picture of one shape, a name of at most two lines, one line of badges). A key then costs
// the page a few screens of cards wherever the grid was scrolled. Before the grid is laid out (its
// columns and a row's height not yet known) it draws the first MEDIA_BATCH cards.
export const MEDIA_BATCH = 60;

// What a card takes from the grid: its place among all the cards and its place in the Tab order.
// The grid is a list the user picks from, so each card is one of its options (see rowKeyboard.ts
// for the keys).
export interface CardPlace {
  "data-row-key": string;
  role: "option";
  "aria-posinset": number;
  "aria-setsize": number;
  tabIndex: number;
}

interface GridProps<T> {
  items: T[];
  keyOf: (item: T) => string;
  // One card per item, with its own key and its place on its root element.
  renderItem: (item: T, place: CardPlace) => ComponentChild;
  // What the grid is, for assistive technology.
  label: string;
}

interface GridLayout {
  columns: number;
  gap: number; // between two rows
  rowHeight: number; // a row and the gap after it
  top: number; // the view's top, from the grid's top
  height: number; // the view's height
}

const NO_LAYOUT: GridLayout = { columns: 0, gap: 0, rowHeight: 0, top: 0, height: 0 };

// The element whose scrolling moves the grid: its nearest ancestor that scrolls.
function scrollerOf(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === "auto" || y === "scroll") return p;
  }
  return null;
}

function gridLayout(grid: HTMLElement, scroller: HTMLElement): GridLayout {
  const style = getComputedStyle(grid);
  const columns = style.gridTemplateColumns.split(" ").filter((c) => c !== "").length;
  const card = grid.firstElementChild as HTMLElement | null;
  const gap = parseFloat(style.rowGap) || 0;
  const rowHeight = card && card.offsetHeight > 0 ? card.offsetHeight + gap : 0;
  const top = scroller.scrollTop - (grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
  return { columns, gap, rowHeight, top, height: scroller.clientHeight };
}

function sameLayout(a: GridLayout, b: GridLayout): boolean {
  return a.columns === b.columns && Math.abs(a.rowHeight - b.rowHeight) < 0.5 && Math.abs(a.top - b.top) < 0.5 && a.height === b.height;
}

// The indexes of the cards to draw: the window's, and the whole line of the keyboard's card
// wherever it is, with the height of the lines between the two (0 when they touch).
interface DrawnCards {
  keptLine: number[];
  keptFirst: boolean;
  gapLines: number;
}

function keptLineOf(current: number, columns: number, count: number, firstRow: number, lastRow: number): DrawnCards | null {
  if (current < 0 || columns <= 0) return null;
  const line = Math.floor(current / columns);
  if (line >= firstRow && line < lastRow) return null;
  const cards = [];
  for (let i = line * columns; i < Math.min(count, (line + 1) * columns); i += 1) cards.push(i);
  return line < firstRow ? { keptLine: cards, keptFirst: true, gapLines: firstRow - line - 1 } : { keptLine: cards, keptFirst: false, gapLines: line - lastRow };
}

export function MediaGrid<T>({ items, keyOf, renderItem, label }: GridProps<T>) {
  const grid = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [layout, setLayout] = useState<GridLayout>(NO_LAYOUT);
  const known = layout.columns > 0 && layout.rowHeight > 0 && layout.height > 0;
  const rows = known ? Math.ceil(items.length / layout.columns) : 0;
  let firstRow = 0;
  let lastRow = 0;
  if (known) {
    const clamp = (r: number) => Math.max(0, Math.min(rows, r));
    firstRow = clamp(Math.floor((layout.top - layout.height) / layout.rowHeight));
    lastRow = Math.max(firstRow, clamp(Math.ceil((layout.top + 2 * layout.height) / layout.rowHeight)));
  }
  const first = known ? firstRow * layout.columns : 0;
  const last = known ? Math.min(items.length, lastRow * layout.columns) : Math.min(items.length, MEDIA_BATCH);
  const inView = known ? Math.max(0, Math.min(rows - 1, Math.floor(layout.top / layout.rowHeight))) * layout.columns : 0;
  const keys = useRowKeyboard(items, keyOf, inView, scroller, grid, known ? layout.columns : 1);
  const kept = known ? keptLineOf(keys.currentAt, layout.columns, items.length, firstRow, lastRow) : null;
  const keptLines = kept ? 1 + kept.gapLines : 0;
  const above = known ? (firstRow - (kept?.keptFirst ? keptLines : 0)) * layout.rowHeight : 0;
  const below = known ? (rows - lastRow - (kept && !kept.keptFirst ? keptLines : 0)) * layout.rowHeight : 0;

  // The layout is read after each drawing, and again as the view scrolls or changes size; a
  // drawing follows only when it moved.
  const look = useRef<() => void>(() => {});
  look.current = () => {
    const g = grid.current;
    const scroller = g && scrollerOf(g);
    if (!g || !scroller) return;
    const next = gridLayout(g, scroller);
    setLayout((current) => (sameLayout(current, next) ? current : next));
  };
  useLayoutEffect(() => {
    scroller.current = grid.current && scrollerOf(grid.current);
    look.current();
    if (grid.current) keys.keep(grid.current, false);
  });
  useEffect(() => {
    const g = grid.current;
    const scroller = g && scrollerOf(g);
    if (!g || !scroller) return;
    const onScroll = () => look.current();
    scroller.addEventListener("scroll", onScroll, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onScroll);
    resized?.observe(scroller);
    resized?.observe(g);
    return () => {
      scroller.removeEventListener("scroll", onScroll);
      resized?.disconnect();
    };
  }, []);

  const place = (i: number): CardPlace => ({
    "data-row-key": keyOf(items[i]),
    role: "option",
    "aria-posinset": i + 1,
    "aria-setsize": items.length,
    tabIndex: keyOf(items[i]) === keys.stopKey ? 0 : -1,
  });
  const card = (i: number) => renderItem(items[i], place(i));
  // The lines between the keyboard's card and the window: one element across the grid, as tall as
  // they are less the grid's gap on its either side.
  const spacer = kept && kept.gapLines > 0 && (
    <div key="spacer" aria-hidden="true" style={{ gridColumn: "1 / -1", height: `${kept.gapLines * layout.rowHeight - layout.gap}px` }} />
  );
  // One keyed list of children, so that a card moving between the window and its kept line stays
  // the same element (and keeps the focus).
  const windowCards = [];
  for (let i = first; i < last; i += 1) windowCards.push(card(i));
  const children = kept?.keptFirst
    ? [...kept.keptLine.map(card), spacer, ...windowCards]
    : kept
      ? [...windowCards, spacer, ...kept.keptLine.map(card)]
      : windowCards;
  return (
    <div
      ref={grid}
      role="listbox"
      aria-multiselectable="true"
      aria-label={label}
      class={GRID}
      style={{ paddingTop: `${above}px`, paddingBottom: `${below}px` }}
      data-testid="media-grid"
      onKeyDown={keys.onKeyDown}
      onFocusIn={keys.onFocusIn}
      onFocusOut={keys.onFocusOut}
    >
      {children}
    </div>
  );
}
