import { defineConfig } from "vitest/config";

// The catalogue's support address is the build setting the crash screen
// uses; a CMake run passes its own through KORV_SUPPORT_ADDRESS.
if (process.env.KORV_SUPPORT_ADDRESS) process.env.VITE_SUPPORT_ADDRESS ??= process.env.KORV_SUPPORT_ADDRESS;

// Unit tests: plain Node by default (the checks of the build's output in
// dist/); the front end's own modules run under jsdom, chosen per file with
// a "@vitest-environment jsdom" comment.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
    // The source scans take seconds on a loaded machine.
    testTimeout: 30_000,
  },
});
