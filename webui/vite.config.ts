/// <reference types="vitest/config" />
// Builds the page into one script, one style sheet and its images. The shell serves the output
// at the root of its own origin and shows the page for any path it does not have, so asset
// addresses are absolute: from "tessel://app/a/b" a relative one would miss the assets.
import { readFileSync } from "node:fs";
import { defineConfig } from "vite";

// The one version number of Tessel is the CMake project's; the page reads it from there.
const cmakeLists = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
// The update test builds a second page as a later release with TESSEL_TEST_APP_VERSION.
const appVersion =
  process.env.TESSEL_TEST_APP_VERSION ?? /project\(Tessel VERSION ([0-9]+\.[0-9]+\.[0-9]+)/.exec(cmakeLists)?.[1] ?? "0.0.0";

export default defineConfig({
  base: "/",
  define: { __TESSEL_APP_VERSION__: JSON.stringify(appVersion) },
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.TESSEL_WEBUI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "jsdom",
    // The suite shares the machine with the native builds and tests; generous limits keep a
    // slow moment from reading as a failure.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
