#!/usr/bin/env bash
# Decodes the sample tiles of tiles_tests with the front end's vector-tile
# decoder. Usage: node_decode_check.sh TILES_TESTS UI_NODE_MODULES OUT_DIR
# Exits 77 (skipped) when the front end's packages are not installed.
set -euo pipefail
tests=$1 modules=$2 out=$3
if [ ! -f "$modules/@mapbox/vector-tile/index.js" ] || [ ! -f "$modules/pbf/index.js" ]; then
  echo "skipped: @mapbox/vector-tile and pbf are not installed in $modules"
  exit 77
fi
rm -rf "$out"
mkdir -p "$out"
KORV_TILE_SAMPLES=$out "$tests" --gtest_filter=MvtNodeSamples.WriteSampleTiles >/dev/null
node "$(dirname "$0")/decode_tiles.mjs" "$modules" "$out"
