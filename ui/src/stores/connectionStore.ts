import { signal } from "@preact/signals";

export type ConnectionStatus = "online" | "offline" | "not-signed-in";

// Not signed in wins over the online flag: without a sign-in there is nothing to be online for.
export function connectionStatusOf(isSignedIn: boolean, isOnline: boolean): ConnectionStatus {
  if (!isSignedIn) return "not-signed-in";
  return isOnline ? "online" : "offline";
}

const isSignedIn = signal(false);
const isOnline = signal(true);
const updateRequired = signal(false);

// The page's one view of the link to the service. Nothing is persisted: each page load starts
// signed out, online and without a required update until a writer has heard from the core.
export const ConnectionStore = {
  isSignedIn,
  isOnline,
  updateRequired,

  setSignedIn(value: boolean): void {
    isSignedIn.value = value;
  },
  setOnline(value: boolean): void {
    isOnline.value = value;
  },
  setUpdateRequired(value: boolean): void {
    updateRequired.value = value;
  },
  getConnectionStatus(signedIn: boolean = isSignedIn.value, online: boolean = isOnline.value): ConnectionStatus {
    return connectionStatusOf(signedIn, online);
  },
};
