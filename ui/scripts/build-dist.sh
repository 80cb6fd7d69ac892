#!/usr/bin/env bash
# Builds ui/dist (glyphs, pictures, the Vite build) and packs it into the
# C++ asset table. Several build folders may run this at once: they take
# turns, since all of them write ui/dist.
# Usage: build-dist.sh GLYPH_TOOL OUTPUT_CPP SUPPORT_ADDRESS
set -euo pipefail
glyph_tool=$1
output_cpp=$2
support_address=$3
ui=$(cd "$(dirname "$0")/.." && pwd)
fonts=/usr/share/fonts/truetype/open-sans

# Vite 8 and Vitest 4 need Node 20.19 or newer.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "ui: Node 20.19 or newer is needed to build the front end (found $(node --version))" >&2
  exit 1
fi

exec 9>"$ui/.build.lock"
flock 9

stamp="$ui/node_modules/.korvel-installed"
if [ ! -f "$stamp" ] || [ "$ui/package-lock.json" -nt "$stamp" ]; then
  (cd "$ui" && npm ci --no-audit --no-fund)
  touch "$stamp"
fi

generated="$ui/.generated"
rm -rf "$generated"
mkdir -p "$generated/onboarding"
for face in Regular Bold; do
  mkdir -p "$generated/glyphs/Open Sans $face"
  "$glyph_tool" "$fonts/OpenSans-$face.ttf" "Open Sans $face" "$generated/glyphs/Open Sans $face" 0-255 8192-8447
done

rsvg-convert -w 256 -h 256 "$ui/pictures/app-icon.svg" -o "$generated/app-icon.png"
picture() {  # name width height
  rsvg-convert -w "$2" -h "$3" "$ui/pictures/$1.svg" -o "$generated/$1.png"
  cwebp -quiet -q 82 "$generated/$1.png" -o "$generated/onboarding/$1.webp"
  rm "$generated/$1.png"
}
picture Falcon_Plus 514 833
picture Falcon_G2 1005 1000
picture SensorX_Sniffer 1537 1023

(cd "$ui" && VITE_SUPPORT_ADDRESS="$support_address" npm run --silent build)
mkdir -p "$(dirname "$output_cpp")"
node "$ui/scripts/pack-assets.mjs" "$ui/dist" "$output_cpp"
