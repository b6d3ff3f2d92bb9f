import { DRAG_DROP_EVENT, listen, type DragDropEvent } from "../host";

export const DRAG_LEAVE_DEBOUNCE_MS = 100;
export const DROP_REPEAT_GUARD_MS = 1000;

type DropHandler = (paths: string[]) => void;
type DragListener = (dragging: boolean) => void;

// One page-wide subscription to the window's drag-and-drop: the component attached last gets the
// drops, and every attached component hears when a drag enters or ends.
const state = {
  subscribed: false,
  settingUp: false,
  dropHandler: null as DropHandler | null,
  listeners: new Set<DragListener>(),
  dragging: false,
  lastDrop: 0,
  leaveTimer: null as ReturnType<typeof setTimeout> | null,
};

function tell(dragging: boolean): void {
  for (const l of [...state.listeners]) l(dragging);
}

function cancelLeave(): void {
  if (state.leaveTimer !== null) {
    clearTimeout(state.leaveTimer);
    state.leaveTimer = null;
  }
}

export function handleDragDrop(e: DragDropEvent | { type: string; paths?: string[] }): void {
  switch (e.type) {
    case "enter":
    case "over":
      cancelLeave();
      if (!state.dragging) {
        state.dragging = true;
        tell(true);
      }
      return;
    case "drop": {
      cancelLeave();
      state.dragging = false;
      tell(false);
      const paths = e.paths ?? [];
      if (paths.length === 0 || state.dropHandler === null) return;
      const now = Date.now();
      if (now - state.lastDrop < DROP_REPEAT_GUARD_MS) return;
      state.lastDrop = now;
      state.dropHandler(paths);
      return;
    }
    case "leave":
    case "cancel":
      if (state.dragging && state.leaveTimer === null) {
        state.leaveTimer = setTimeout(() => {
          state.leaveTimer = null;
          state.dragging = false;
          tell(false);
        }, DRAG_LEAVE_DEBOUNCE_MS);
      }
      return;
  }
}

export async function setupGlobalDragDrop(): Promise<void> {
  if (state.subscribed || state.settingUp) return;
  state.settingUp = true;
  try {
    await listen<DragDropEvent>(DRAG_DROP_EVENT, handleDragDrop);
    state.subscribed = true;
  } catch (error) {
    console.error("[GlobalDragDrop] Failed to set up:", error);
  } finally {
    state.settingUp = false;
  }
}

// Attaches a component while it is shown; the functions are looked up at each event, so their
// latest versions are used. Returns the detach function.
export function attachGlobalDragDrop(onDrop: () => DropHandler, onDrag: () => DragListener): () => void {
  void setupGlobalDragDrop();
  const handler: DropHandler = (paths) => onDrop()(paths);
  const listener: DragListener = (dragging) => onDrag()(dragging);
  state.dropHandler = handler;
  state.listeners.add(listener);
  return () => {
    state.listeners.delete(listener);
    if (state.dropHandler === handler) state.dropHandler = null;
  };
}
