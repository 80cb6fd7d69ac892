import { defineConfig } from "vitest/config";

// Unit tests: plain Node, reading the build's output in dist/.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
