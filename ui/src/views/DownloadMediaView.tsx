// Browsing a project's media or a share link's files, and queueing downloads.
export function DownloadMediaView() {
  return <div data-view-part="media-browser" />;
}
