import { defineConfig } from "vitest/config";

// Unit tests of the stores, the helpers and the debug-log view; they run in a simulated page.
export default defineConfig({
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    globals: true,
    restoreMocks: true,
    // Some cases write the whole stored log a thousand times; a busy two-core machine needs room.
    testTimeout: 30000,
  },
});
