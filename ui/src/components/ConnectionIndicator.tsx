import { ConnectionStore, type ConnectionStatus } from "../stores/connectionStore";

const LOOK: Record<ConnectionStatus, { dot: string; label: string }> = {
  online: { dot: "bg-green-500", label: "Connected" },
  offline: { dot: "bg-yellow-500", label: "Offline" },
  "not-signed-in": { dot: "bg-gray-400", label: "Not Signed In" },
};

export function ConnectionIndicator() {
  const status = ConnectionStore.getConnectionStatus(ConnectionStore.isSignedIn.value, ConnectionStore.isOnline.value);
  const { dot, label } = LOOK[status];
  return (
    <div class="flex items-center gap-1.5" data-status={status}>
      <span class={`w-2 h-2 rounded-full ${dot}`} />
      <span class="text-xs text-fg-secondary">{label}</span>
    </div>
  );
}
