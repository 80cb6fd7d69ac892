import { defineConfig } from "vitest/config";

// The page in headless Chromium, served by korvel-harness (KORV_HARNESS).
export default defineConfig({
  test: {
    include: ["tests/chromium/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
