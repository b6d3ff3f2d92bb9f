import { invoke } from "../host";
import type { AppSettings, ConnectionTestResult } from "./records";
import { ConnectionStore } from "../stores/connectionStore";
import { logDebug } from "../stores/logStore";

export const CONNECTION_CHECK_INTERVAL_MS = 30_000;

const SOURCE = "connection";

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// One connection check: with a stored access token the service is asked to accept it; without
// one only the version check runs. Each outcome writes the connection store as follows:
//   token, answer "auth_failed"  -> signed out, online, update flag from the answer
//   token, any other answer      -> signed in, online, update flag from the answer
//   token, no answer (error)     -> signed in, offline, update flag unchanged
//   no token, version answer     -> signed out, online unchanged, update flag = answer
//   no token, version error      -> signed out, online and update flag unchanged
// The token itself is never logged.
export async function checkConnection(): Promise<void> {
  logDebug("Starting connection check...", SOURCE);
  let settings: AppSettings;
  try {
    settings = await invoke<AppSettings>("get_settings");
  } catch (error) {
    logDebug(`Connection check error: ${errorText(error)}`, SOURCE);
    return;
  }
  const hasToken = typeof settings.api_key === "string" && settings.api_key !== "";
  logDebug(`Settings loaded: api_key=${hasToken ? "present" : "empty"}, endpoint=${settings.api_endpoint}`, SOURCE);

  if (hasToken) {
    logDebug("API key present, testing API connection...", SOURCE);
    let result: ConnectionTestResult;
    try {
      result = await invoke<ConnectionTestResult>("test_api_connection", {
        endpoint: settings.api_endpoint,
        apiKey: settings.api_key,
      });
    } catch (error) {
      logDebug(`API test failed: ${errorText(error)}`, SOURCE);
      ConnectionStore.setOnline(false);
      ConnectionStore.setSignedIn(true);
      return;
    }
    logDebug(`API test result: ${result.status}`, SOURCE);
    ConnectionStore.setOnline(true);
    ConnectionStore.setUpdateRequired(result.update_required === true);
    if (result.status === "auth_failed") {
      logDebug("Auth failed (401), token expired - sign in required", SOURCE);
      ConnectionStore.setSignedIn(false);
    } else {
      ConnectionStore.setSignedIn(true);
      logDebug("Auth valid, user is signed in", SOURCE);
    }
    return;
  }

  logDebug("No API key, user not signed in", SOURCE);
  try {
    ConnectionStore.setUpdateRequired((await invoke<boolean>("check_agent_version")) === true);
  } catch {
    // A failed version check says nothing about the update: leave the flag as it is.
  }
  ConnectionStore.setSignedIn(false);
}
