import { appVersion, osArch, osPlatform, osVersion } from "./hostOps";

export interface SystemInfo {
  version?: string;
  platform?: string;
  arch?: string;
  osVersion?: string;
}

// Reads the facts in a fixed order and stops at the first failure, keeping what it read.
export async function collectSystemInfo(): Promise<SystemInfo> {
  const info: SystemInfo = {};
  try {
    info.version = await appVersion();
    info.platform = await osPlatform();
    info.arch = await osArch();
    info.osVersion = await osVersion();
  } catch (error) {
    console.error("Failed to get system info:", error);
  }
  return info;
}
