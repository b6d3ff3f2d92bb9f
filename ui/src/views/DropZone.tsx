import type { ProcessingOptions } from "../lib/records";

// The drop area that adds files to the queue with the current processing options.
export function DropZone(_props: { options: ProcessingOptions }) {
  return (
    <div class="flex items-center justify-center h-full border-2 border-dashed border-border-default rounded-lg text-sm text-fg-secondary">
      Drop video files here
    </div>
  );
}
