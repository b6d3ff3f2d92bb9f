import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../host";
import { alertBox } from "../lib/hostOps";
import { sendSettingsChanged } from "../lib/pageEvents";
import type { Account } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { DownloadStore } from "../stores/downloadStore";
import { CheckIcon, ChevronDownIcon, LoaderIcon } from "./icons";

interface Props {
  accounts: Account[];
  activeAccountId: string | null;
  onSwitch: () => void;
}

// The header's drop-down of the user's accounts; a switch asks the core for a token of the chosen
// account, and the shell reloads the settings when told that they changed.
export function AccountSwitcher({ accounts, activeAccountId, onSwitch }: Props) {
  const [open, setOpen] = useState(false);
  const [switching, setSwitching] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, []);

  if (accounts.length <= 1) return null;
  const active = accounts.find((a) => a.id === activeAccountId);

  async function choose(account: Account): Promise<void> {
    if (account.id === activeAccountId || switching) return;
    setSwitching(true);
    // The picks of the account being left stop counting now, and are dropped once the core works
    // in the new one, before any screen asks for the new account's lists; a refused switch keeps
    // them.
    ConnectionStore.beginAccountSwitch();
    let switched = false;
    try {
      await invoke("switch_account", { accountId: account.id });
      switched = true;
      ConnectionStore.endAccountSwitch(true);
      DownloadStore.forgetProjectMedia();
      sendSettingsChanged();
      onSwitch();
      setOpen(false);
    } catch (error) {
      console.error("Failed to switch account:", error);
      alertBox(`Failed to switch account: ${error instanceof Error ? error.message : String(error)}`);
    } finally {
      if (!switched) ConnectionStore.endAccountSwitch(false);
      setSwitching(false);
    }
  }

  return (
    <div ref={rootRef} class="relative">
      <button
        class="flex items-center gap-1 text-sm text-fg-secondary hover:text-fg-primary"
        disabled={switching}
        onClick={() => setOpen(!open)}
        aria-haspopup="menu"
        aria-expanded={open}
      >
        {switching ? (
          <LoaderIcon size={12} class="animate-spin" />
        ) : (
          <>
            <span class="truncate max-w-150px">{active ? active.name : "Select Account"}</span>
            <ChevronDownIcon size={12} />
          </>
        )}
      </button>
      {open && (
        <div
          role="menu"
          class="absolute right-0 top-full mt-1 w-56 bg-hex-2d2d30 border border-border-default rounded-lg shadow-lg z-50 overflow-hidden"
        >
          <div class="px-3 py-2 text-xs font-medium text-fg-secondary border-b border-border-default">Switch Account</div>
          {accounts.map((account) => {
            const isActive = account.id === activeAccountId;
            return (
              <button
                key={account.id}
                role="menuitem"
                class={`flex items-center gap-2 w-full px-3 py-2 text-sm text-left hover:bg-bg-active ${isActive ? "text-fg-primary" : "text-fg-secondary"}`}
                disabled={switching}
                onClick={() => void choose(account)}
              >
                <span class="w-4 shrink-0">{isActive && <CheckIcon size={16} class="text-accent-primary" />}</span>
                <span class="truncate">{account.name}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
