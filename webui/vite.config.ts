/// <reference types="vitest/config" />
// Builds the page into one script, one style sheet and its images. The shell serves the output
// from its own origin; relative asset addresses keep it working from any base.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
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
