import { defineConfig } from 'vite';

// The build output is compiled into the agent (ui/dist by default; the CMake build passes its own
// --outDir). The window serves it from the host's own origin at "/".
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist',
    target: 'es2022',
    // Every asset stays a file of its own: the page's policy allows scripts from its origin only.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
});
