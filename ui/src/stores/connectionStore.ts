import { batch, signal } from "@preact/signals";

export type ConnectionStatus = "online" | "offline" | "not-signed-in";

// Not signed in wins over the online flag: without a sign-in there is nothing to be online for.
export function connectionStatusOf(isSignedIn: boolean, isOnline: boolean): ConnectionStatus {
  if (!isSignedIn) return "not-signed-in";
  return isOnline ? "online" : "offline";
}

const isSignedIn = signal(false);
const isOnline = signal(true);
const updateRequired = signal(false);
// The account switches of this page: how many were made, and whether one is on its way. A pick
// (a chosen project, a project list, selected media) made under an earlier count belongs to
// another account: the service refuses that account's projects to the new one, so a pick must not
// act after the switch, nor while it is on its way (the core may already speak for the new account).
const accountSwitches = signal(0);
const switchingAccount = signal(false);

// The page's one view of the link to the service. Nothing is persisted: each page load starts
// signed out, online and without a required update until a writer has heard from the core.
export const ConnectionStore = {
  isSignedIn,
  isOnline,
  updateRequired,
  accountSwitches,
  switchingAccount,

  setSignedIn(value: boolean): void {
    isSignedIn.value = value;
  },
  setOnline(value: boolean): void {
    isOnline.value = value;
  },
  setUpdateRequired(value: boolean): void {
    updateRequired.value = value;
  },
  beginAccountSwitch(): void {
    switchingAccount.value = true;
  },
  // The switch answered: `switched` when the core now works in the new account.
  endAccountSwitch(switched: boolean): void {
    batch(() => {
      if (switched) accountSwitches.value += 1;
      switchingAccount.value = false;
    });
  },
  // Whether a pick made at switch count `made` holds for the account in use.
  holdsForAccount(made: number): boolean {
    return made === accountSwitches.value && !switchingAccount.value;
  },
  getConnectionStatus(signedIn: boolean = isSignedIn.value, online: boolean = isOnline.value): ConnectionStatus {
    return connectionStatusOf(signedIn, online);
  },
};
