import { defineConfig } from "vitest/config";

// The build output is embedded into the program file by file, so it must hold exactly the page's
// files: one script, one style sheet, the shell and the images from public/.
export default defineConfig({
  build: {
    // The output folder may lie outside ui/ (the program's build passes --outDir); stale hashed
    // files left there would be embedded too.
    emptyOutDir: true,
    // The webview supports module preloading itself; the polyfill would only add script.
    modulePreload: { polyfill: false },
    // The logo must stay a file of its own, never an inline data address.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
  },
});
