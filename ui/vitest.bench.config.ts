import { defineConfig } from "vitest/config";

// Front-end benchmarks in headless Chromium against korvel-harness; they
// print BENCH lines and never fail on a short target.
export default defineConfig({
  test: {
    // The other files there are what the benchmarks share.
    include: ["bench/ui_*.ts"],
    environment: "node",
    testTimeout: 120_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
