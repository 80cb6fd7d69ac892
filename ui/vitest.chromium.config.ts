import { defineConfig } from "vitest/config";

// The page in headless Chromium, served by korvel-harness (KORV_HARNESS).
export default defineConfig({
  test: {
    include: ["tests/chromium/**/*.test.ts"],
    environment: "node",
    // Generous limits: ctest runs the files side by side, often beside
    // builds, and every wait ends as soon as its condition holds.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    fileParallelism: false,
    // A loaded machine can take many seconds to draw a map's first frame.
    expect: { poll: { timeout: 60_000 } },
  },
});
