import { osInfo } from "../host";
import { UPDATE_DOWNLOAD_BASE_URL } from "../lib/config";
import { openUrl } from "../lib/hostOps";
import { sendOpenSettings } from "../lib/pageEvents";
import { logDebug } from "../stores/logStore";
import { DownloadIcon, LogInIcon, SettingsIcon, VideoIcon, WarningIcon, XIcon } from "./icons";

// The update package for this machine's platform.
export function updatePackageUrl(platform: string | undefined): string {
  const file = platform === "windows" ? "quillfern-agent-windows.zip" : "quillfern-agent-mac.zip";
  return `${UPDATE_DOWNLOAD_BASE_URL}/assets/downloads/${file}`;
}

interface WelcomeProps {
  onSharedLink: () => void;
  onProcessOnly: () => void;
}

export function WelcomeScreen({ onSharedLink, onProcessOnly }: WelcomeProps) {
  return (
    <div class="flex flex-col items-center justify-center h-full bg-bg-secondary px-8 overflow-auto">
      <div class="flex flex-col items-center w-full max-w-lg text-center">
        <div class="flex items-center justify-center w-20 h-20 rounded-full bg-accent-primary bg-op-20 mb-4">
          <VideoIcon size={40} class="text-accent-primary" />
        </div>
        <h1 class="text-2xl font-semibold text-fg-primary mb-2">Welcome to Quillfern Agent</h1>
        <p class="text-sm text-fg-secondary mb-6">
          Create optimized proxy videos for editing, upload to Quillfern, or download media files.
        </p>
        <div class="flex flex-col gap-3 w-full max-w-xs">
          <button class="btn btn-primary w-full" onClick={sendOpenSettings}>
            <LogInIcon />
            Sign In to Quillfern
          </button>
          <button class="btn btn-secondary w-full" onClick={onSharedLink}>
            <DownloadIcon />
            Download from Shared Link
          </button>
          <button class="btn btn-secondary w-full" onClick={onProcessOnly}>
            <SettingsIcon />
            Process Only Mode
          </button>
        </div>
        <p class="mt-6 text-xs text-fg-disabled">Have a share link? Download media files without signing in.</p>
      </div>
    </div>
  );
}

async function downloadUpdate(): Promise<void> {
  const url = updatePackageUrl(osInfo()?.platform);
  try {
    await openUrl(url);
  } catch (error) {
    try {
      await navigator.clipboard.writeText(url);
    } catch (clipboardError) {
      console.error("Failed to copy the update address:", clipboardError);
    }
    logDebug(`Failed to open URL, copied to clipboard: ${error instanceof Error ? error.message : String(error)}`, "update");
  }
}

export function UpdateRequiredScreen() {
  return (
    <div class="flex flex-col items-center justify-center h-full bg-bg-secondary px-8 overflow-auto">
      <div class="flex flex-col items-center w-full max-w-lg text-center">
        <div class="flex items-center justify-center w-20 h-20 rounded-full bg-amber-500 bg-op-20 mb-4">
          <WarningIcon size={40} class="text-amber-500" />
        </div>
        <h1 class="text-2xl font-semibold text-fg-primary mb-2">Update Required</h1>
        <p class="text-sm text-fg-secondary mb-6">
          A new version of Quillfern Agent is required to continue. Please download the latest version.
        </p>
        <button class="btn btn-primary w-full max-w-xs" onClick={() => void downloadUpdate()}>
          <DownloadIcon />
          Download Update
        </button>
      </div>
    </div>
  );
}

interface BannerProps {
  onSignIn: () => void;
  onClose: () => void;
}

export function SessionExpiredBanner({ onSignIn, onClose }: BannerProps) {
  return (
    <div role="alert" class="flex items-center gap-3 px-4 py-2.5 bg-red-500 bg-op-15 border-b border-red-500 border-op-30">
      <WarningIcon size={16} class="shrink-0 text-red-400" />
      <span class="flex-1 min-w-0 text-sm text-red-300">Session expired. Please sign in again to continue uploading.</span>
      <button class="btn btn-primary" onClick={onSignIn}>
        Sign In
      </button>
      <button class="text-red-400 hover:text-red-300" title="Close" aria-label="Close" onClick={onClose}>
        <XIcon size={16} />
      </button>
    </div>
  );
}
