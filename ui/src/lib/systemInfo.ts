import { osInfo } from "../host";
import { appVersion } from "./hostOps";

export interface SystemInfo {
  version?: string;
  platform?: string;
  arch?: string;
  osVersion?: string;
}

// Reads the facts in a fixed order and stops at the first failure, keeping what it read. The
// version is a host query; the operating-system facts come from the object the host places in
// every page, so no os command is called.
export async function collectSystemInfo(): Promise<SystemInfo> {
  const info: SystemInfo = {};
  try {
    info.version = await appVersion();
    const os = osInfo();
    if (os === null) throw new Error("The host's operating-system facts are not available");
    info.platform = os.platform;
    info.arch = os.arch;
    info.osVersion = os.version;
  } catch (error) {
    console.error("Failed to get system info:", error);
  }
  return info;
}
