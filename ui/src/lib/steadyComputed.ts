import { computed, type ReadonlySignal } from "@preact/signals";

// A derived record that keeps its previous object while every field is equal. Whatever reads it
// while drawing is then drawn again only when a figure changes, not on every change of the list
// it is counted from (a burst of progress events changes the job list many times a second, the
// sidebar's and the status bar's counts hardly ever).
export function steadyComputed<T extends object>(derive: () => T): ReadonlySignal<T> {
  let last: T | undefined;
  return computed(() => {
    const next = derive();
    if (last !== undefined && sameFields(last, next)) return last;
    last = next;
    return next;
  });
}

function sameFields<T extends object>(a: T, b: T): boolean {
  const keys = Object.keys(a) as (keyof T)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.is(a[k], b[k]));
}
