// The download jobs with their progress and controls.
export function DownloadQueueView() {
  return <div data-view-part="downloads" />;
}
