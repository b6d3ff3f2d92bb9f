import { useRef, useState } from "preact/hooks";

// A control that queues, sends or removes acts once per intent. Two things make one intent look
// like two:
// - A double-click: its second click (the browser counts the clicks of one in `detail`) is no
//   second press, also when the first one's command has already answered and another button now
//   stands under the pointer (a card's Retry becomes its Cancel, a dialog that closed uncovers the
//   cards behind it). A key press counts 0 and is always a press.
// - A press while the command of an earlier one still runs: the core would do the work twice (each
//   file of a dialog uploaded twice), or refuse the second with an error nobody asked for.
// `busy` is true from the press until its command has settled, so that the controls show they
// are working (disabled, a spinner where there is one); the guard itself is taken at the press,
// before anything is drawn again.
export interface Once {
  busy: boolean;
  // The click handler of a control that runs `command` for each press it takes.
  once: (command: () => unknown) => (event?: { detail?: number }) => void;
}

// One guard per component: every control handed a handler of it waits for the others.
export function useOnce(): Once {
  const running = useRef(false);
  const [busy, setBusy] = useState(false);
  const once = (command: () => unknown) => (event?: { detail?: number }) => {
    if ((event?.detail ?? 0) > 1 || running.current) return;
    running.current = true;
    setBusy(true);
    let result: unknown;
    try {
      result = command();
    } catch (error) {
      result = Promise.reject(error);
    }
    void Promise.resolve(result).finally(() => {
      running.current = false;
      setBusy(false);
    });
  };
  return { busy, once };
}
