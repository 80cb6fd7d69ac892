// Packs every file below a folder into a C++ source: one Brotli stream per
// file, entries sorted by path, and the SHA-256 source hash of each script.
// Usage: node pack-assets.mjs DIST_DIR OUTPUT_CPP
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

function filesBelow(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    return entry.isDirectory() ? filesBelow(full) : [full];
  });
}

function cppString(text) {
  return '"' + text.replace(/[\\"]/g, (c) => "\\" + c) + '"';
}

function byteRows(bytes) {
  const rows = [];
  for (let i = 0; i < bytes.length; i += 24) {
    rows.push(Array.from(bytes.subarray(i, i + 24), (b) => String(b)).join(","));
  }
  return rows.join(",\n");
}

const [distDir, outputPath] = process.argv.slice(2);
if (!distDir || !outputPath) {
  console.error("usage: node pack-assets.mjs DIST_DIR OUTPUT_CPP");
  process.exit(2);
}

const assets = filesBelow(distDir)
  .map((file) => ({ path: "/" + relative(distDir, file).split(sep).join("/"), bytes: readFileSync(file) }))
  .sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));
if (!assets.some((asset) => asset.path === "/index.html")) {
  console.error(`pack-assets: ${distDir} holds no index.html`);
  process.exit(1);
}

const arrays = [];
const entries = [];
const hashes = [];
assets.forEach((asset, index) => {
  const stream = brotliCompressSync(asset.bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_SIZE_HINT]: asset.bytes.length,
    },
  });
  arrays.push(`// ${asset.path}: ${asset.bytes.length} bytes\nconstexpr std::uint8_t kAsset${index}[] = {\n${byteRows(stream)}};`);
  entries.push(`    {${cppString(asset.path)}, kAsset${index}},`);
  if (asset.path.endsWith(".js")) {
    hashes.push(`    ${cppString("'sha256-" + createHash("sha256").update(asset.bytes).digest("base64") + "'")},`);
  }
});

const hashSpan = hashes.length ? "kScriptHashes" : "std::span<const std::string_view>{}";
const source = `// Generated from the front end's build by ui/scripts/pack-assets.mjs; do not edit.
#include <cstdint>
#include <string_view>

#include "app/assets.hpp"

namespace korv {
namespace {

${arrays.join("\n\n")}

constexpr AssetEntry kEntries[] = {
${entries.join("\n")}
};
${hashes.length ? `\nconstexpr std::string_view kScriptHashes[] = {\n${hashes.join("\n")}\n};\n` : ""}
}  // namespace

const EmbeddedAssets& embedded_assets() {
  static const EmbeddedAssets assets{kEntries, ${hashSpan}, {}};
  return assets;
}

}  // namespace korv
`;

// Leave an unchanged table alone so nothing recompiles.
if (!existsSync(outputPath) || readFileSync(outputPath, "utf8") !== source) writeFileSync(outputPath, source);
