import type { QueueId } from "../lib/pageEvents";

// The proxy and upload queues with their job cards.
export function QueueView({ selectedQueue }: { selectedQueue: QueueId; hideTabs: boolean }) {
  return <div data-queue={selectedQueue} />;
}
