import type { ProcessingMode, ProcessingOptions } from "../lib/records";

interface Props {
  initialProcessingMode: ProcessingMode;
  onChange: (options: ProcessingOptions) => void;
}

// The processing options panel (project, mode, AI analysis, output folder).
export function MainControls(_props: Props) {
  return <div data-view-part="main-controls" />;
}
