import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeHost } from "../test/fakeHost";

// The mocked host is made once for the file; it keeps the stand-in it was made with, which the
// cases reach through this global.
vi.mock("../host", async () => {
  const { fakeHost } = await import("../test/fakeHost");
  (globalThis as { hostStandIn?: FakeHost }).hostStandIn = fakeHost;
  return { ...fakeHost.module, DRAG_DROP_EVENT: "host:drag-drop" };
});

// A fresh page for each case: the module's state is page-wide.
let fakeHost: FakeHost;
async function freshModule() {
  vi.resetModules();
  const m = await import("./globalDragDrop");
  fakeHost = (globalThis as { hostStandIn?: FakeHost }).hostStandIn!;
  fakeHost.reset();
  return m;
}

describe("GlobalDragDrop", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  async function attached() {
    const m = await freshModule();
    const drops: string[][] = [];
    const drags: boolean[] = [];
    const detach = m.attachGlobalDragDrop(
      () => (p) => drops.push(p),
      () => (d) => drags.push(d),
    );
    await vi.advanceTimersByTimeAsync(0);
    return { m, drops, drags, detach };
  }

  it("passes the first of two drops within a second and ends the highlight for both", async () => {
    const { drops, drags } = await attached();
    fakeHost.emit("host:drag-drop", { type: "enter", paths: ["/a.mov"] });
    fakeHost.emit("host:drag-drop", { type: "drop", paths: ["/a.mov"] });
    vi.advanceTimersByTime(999);
    fakeHost.emit("host:drag-drop", { type: "enter", paths: ["/b.mov"] });
    fakeHost.emit("host:drag-drop", { type: "drop", paths: ["/b.mov"] });
    vi.advanceTimersByTime(1000);
    fakeHost.emit("host:drag-drop", { type: "drop", paths: ["/c.mov"] });
    expect(drops).toEqual([["/a.mov"], ["/c.mov"]]);
    expect(drags).toEqual([true, false, true, false, false]);
  });

  it("keeps the highlight when a drag comes back within 100 ms, and ends it after", async () => {
    const { drags } = await attached();
    fakeHost.emit("host:drag-drop", { type: "enter", paths: [] });
    fakeHost.emit("host:drag-drop", { type: "leave", paths: [] });
    vi.advanceTimersByTime(99);
    fakeHost.emit("host:drag-drop", { type: "over", paths: [] });
    vi.advanceTimersByTime(500);
    expect(drags).toEqual([true]);
    fakeHost.emit("host:drag-drop", { type: "cancel", paths: [] });
    vi.advanceTimersByTime(100);
    expect(drags).toEqual([true, false]);
  });

  it("subscribes once for the page; the last attached component gets the drops; none after detaching", async () => {
    const { m, drops, detach } = await attached();
    const second: string[][] = [];
    const detachSecond = m.attachGlobalDragDrop(
      () => (p) => second.push(p),
      () => () => {},
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(fakeHost.listens.filter((e) => e === "host:drag-drop")).toHaveLength(1);
    fakeHost.emit("host:drag-drop", { type: "drop", paths: ["/x.mov"] });
    expect([drops, second]).toEqual([[], [["/x.mov"]]]);
    detach();
    detachSecond();
    vi.advanceTimersByTime(2000);
    fakeHost.emit("host:drag-drop", { type: "drop", paths: ["/y.mov"] });
    expect(second).toEqual([["/x.mov"]]);
  });

  it("tries again at the next attach when subscribing failed", async () => {
    const m = await freshModule();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeHost.failListen("host:drag-drop");
    m.attachGlobalDragDrop(() => () => {}, () => () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(error).toHaveBeenCalledWith("[GlobalDragDrop] Failed to set up:", expect.any(Error));
    m.attachGlobalDragDrop(() => () => {}, () => () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(fakeHost.listenerCount("host:drag-drop")).toBe(1);
  });
});
