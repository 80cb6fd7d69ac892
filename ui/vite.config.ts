import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Glyphs and pictures are made by the CMake build into .generated/ and
// copied into dist/ as they are.
export default defineConfig({
  plugins: [react()],
  publicDir: ".generated",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Every file stays its own asset: the table has no room for inlined data.
    assetsInlineLimit: 0,
  },
  server: { port: 1420, strictPort: true },
});
