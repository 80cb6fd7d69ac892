import { defineConfig } from "vitest/config";

// The page in headless Chromium, served by korvel-harness (KORV_HARNESS).
export default defineConfig({
  test: {
    include: ["tests/chromium/**/*.test.ts"],
    environment: "node",
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A loaded machine can take seconds to draw a map's first frame.
    expect: { poll: { timeout: 20_000 } },
  },
});
