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
    // The map's rules and ours ship as one style sheet.
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        // The one sheet keeps the entry's name, as the page links it.
        assetFileNames: (asset) =>
          asset.names.includes("style.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
