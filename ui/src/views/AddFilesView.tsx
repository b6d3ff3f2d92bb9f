import type { ComponentChildren } from "preact";
import type { ViewId } from "../lib/shellLayout";

interface Props {
  onOpenSettings: () => void;
  onSelectView: (view: ViewId) => void;
  mainControls: ComponentChildren;
  fallback: ComponentChildren;
}

// The Add Files view: the processing options above the drop area.
export function AddFilesView({ mainControls, fallback }: Props) {
  return (
    <div class="flex flex-col gap-4 h-full min-h-0">
      {mainControls}
      <div class="flex-1 min-h-0">{fallback}</div>
    </div>
  );
}
