import { useState } from "preact/hooks";
import wordmark from "../assets/agent-logo-white.png";
import { sendOpenSettings } from "../lib/pageEvents";
import type { Account, UserInfo } from "../lib/records";
import { ConnectionStore } from "../stores/connectionStore";
import { AccountSwitcher } from "./AccountSwitcher";
import { ConnectionIndicator } from "./ConnectionIndicator";
import { LogInIcon } from "./icons";

interface Props {
  userInfo: UserInfo;
  accounts: Account[];
  activeAccountId: string | null;
}

// The avatar image, or the initial when there is none or it cannot be loaded (a broken image
// would otherwise sit in the header).
function Avatar({ userInfo }: { userInfo: UserInfo }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (userInfo.avatar && failed !== userInfo.avatar) {
    const src = userInfo.avatar;
    return <img src={src} alt="" class="w-7 h-7 rounded-full object-cover" onError={() => setFailed(src)} />;
  }
  const initial = (userInfo.name || userInfo.email || "").charAt(0).toUpperCase();
  return (
    <div class="w-7 h-7 rounded-full bg-accent-primary flex items-center justify-center text-white text-sm font-medium">
      {initial}
    </div>
  );
}

export function Header({ userInfo, accounts, activeAccountId }: Props) {
  const showUser = ConnectionStore.isSignedIn.value && Boolean(userInfo.name || userInfo.email);
  return (
    <header class="flex items-center justify-between px-4 py-3 bg-bg-sidebar">
      <div class="flex items-center">
        <img src={wordmark} alt="Quillfern Agent" class="h-6 w-auto" />
        <div class="ml-5 pl-3 border-l border-border-subtle">
          <ConnectionIndicator />
        </div>
      </div>
      {showUser ? (
        <div class="flex items-center">
          <AccountSwitcher accounts={accounts} activeAccountId={activeAccountId} onSwitch={() => {}} />
          <span class="ml-3 text-sm text-fg-secondary">{userInfo.name || userInfo.email}</span>
          <div class="ml-2">
            <Avatar userInfo={userInfo} />
          </div>
        </div>
      ) : (
        <button class="btn btn-primary" onClick={sendOpenSettings}>
          <LogInIcon />
          Sign In
        </button>
      )}
    </header>
  );
}
