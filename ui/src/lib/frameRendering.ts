import { options } from "preact";

// Redraws wait for the next frame, so that a burst of core events (progress of many jobs) costs
// one redraw per frame instead of one per event; the stores themselves change at once, in the
// order the events arrive. A page whose frames are held back (a hidden window) still redraws
// after at most FALLBACK_MS.
const FALLBACK_MS = 100;

export function drawOncePerFrame(): void {
  options.debounceRendering = (redraw) => {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      redraw();
    };
    requestAnimationFrame(run);
    setTimeout(run, FALLBACK_MS);
  };
}
