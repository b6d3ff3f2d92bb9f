import { effect, signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import { steadyComputed } from "./steadyComputed";

describe("steadyComputed", () => {
  it("keeps its record, and wakes no reader, while the figures stay; a changed figure is a new record", () => {
    const items = signal([1, 2, 3]);
    const counts = steadyComputed(() => ({ n: items.value.length, odd: items.value.filter((x) => x % 2 === 1).length }));
    const seen: object[] = [];
    const stop = effect(() => void seen.push(counts.value));
    items.value = [5, 6, 7];
    items.value = [1, 2, 3];
    expect(seen).toHaveLength(1);
    items.value = [1, 2, 4];
    stop();
    expect(seen).toHaveLength(2);
    expect(seen[1]).toEqual({ n: 3, odd: 1 });
    expect(seen[1]).not.toBe(seen[0]);
  });
});
