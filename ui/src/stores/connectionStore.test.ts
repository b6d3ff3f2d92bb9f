import { beforeEach, describe, expect, it, vi } from "vitest";
import { ConnectionStore } from "./connectionStore";

describe("ConnectionStore", () => {
  beforeEach(() => {
    ConnectionStore.setSignedIn(false);
    ConnectionStore.setOnline(true);
    ConnectionStore.setUpdateRequired(false);
  });

  it("starts signed out, online, with no update required", async () => {
    // A fresh page: a new copy of the module, untouched by the other cases.
    vi.resetModules();
    const { ConnectionStore: fresh } = await import("./connectionStore");
    expect(fresh.isSignedIn.value).toBe(false);
    expect(fresh.getConnectionStatus()).toBe("not-signed-in");
    expect(fresh.isOnline.value).toBe(true);
    expect(fresh.updateRequired.value).toBe(false);
  });

  const cases = [
    { signedIn: false, online: true, status: "not-signed-in" },
    { signedIn: false, online: false, status: "not-signed-in" },
    { signedIn: true, online: true, status: "online" },
    { signedIn: true, online: false, status: "offline" },
  ];
  it.each(cases)("signed in $signedIn, online $online -> $status", ({ signedIn, online, status }) => {
    ConnectionStore.setSignedIn(signedIn);
    ConnectionStore.setOnline(online);
    expect(ConnectionStore.getConnectionStatus()).toBe(status);
    expect(ConnectionStore.getConnectionStatus(signedIn, online)).toBe(status);
  });

  it("reads offline once signed in after going offline while signed out", () => {
    ConnectionStore.setOnline(false);
    expect(ConnectionStore.getConnectionStatus()).toBe("not-signed-in");
    ConnectionStore.setSignedIn(true);
    expect(ConnectionStore.getConnectionStatus()).toBe("offline");
  });

  it("drops a required update at once", () => {
    ConnectionStore.setUpdateRequired(true);
    ConnectionStore.setUpdateRequired(false);
    expect(ConnectionStore.updateRequired.value).toBe(false);
  });
});
