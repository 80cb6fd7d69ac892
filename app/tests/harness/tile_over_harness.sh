#!/usr/bin/env bash
# A tile through korvel-harness as the window's korv scheme answers it: a GET
# whose Host is korv.localhost. Checks status, headers in order, the bytes
# against tile_mvt, a 404 with its readable body, and the map-debug event.
# Usage: tile_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"


invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
id=$(invoke layer_create '{"name":"survey","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"
# Three points near 47.0°N 8.2°E, inside tile 14/8565/5762, written beside the store.
sqlite3 "$work/project/project.db" <<SQL
PRAGMA foreign_keys = ON;
INSERT INTO source_file (layer_id, file_idx, source_path, display_name, row_count, ingest_ts_ms)
  VALUES ($id, 1, 'a.csv', 'a.csv', 3, 0);
INSERT INTO sensor_point (layer_id, idx, file_idx, lat, lon, value) VALUES
  ($id, 0, 1, 47.0, 8.2, 1.5), ($id, 1, 1, 47.001, 8.201, 2.5), ($id, 2, 1, 47.002, 8.202, NULL);
INSERT INTO sensor_rtree VALUES
  (($id << 32) | 0, 47.0, 47.0, 8.2, 8.2), (($id << 32) | 1, 47.001, 47.001, 8.201, 8.201),
  (($id << 32) | 2, 47.002, 47.002, 8.202, 8.202);
SQL

tile="/tile/+$id/value/14/8565/5762.mvt?k=r1"
status=$(curl -s -D "$work/head" -o "$work/body" -w '%{http_code}' -H 'Host: korv.localhost' "$url$tile")
[ "$status" = 200 ] || fail "status $status: $(cat "$work/body")"
headers=$(tr -d '\r' <"$work/head" | grep -iE '^(content-type|access-control-allow-origin|cache-control|pragma|x-content-type-options):')
expected_headers=$'Content-Type: application/vnd.mapbox-vector-tile\nAccess-Control-Allow-Origin: *\nCache-Control: no-store, no-cache, must-revalidate\nPragma: no-cache'
[ "$headers" = "$expected_headers" ] || fail "200 headers: $headers"

invoke tile_mvt "{\"layerId\":$id,\"z\":14,\"x\":8565,\"y\":5762}" | jq -r '.value[]' |
  LC_ALL=C awk '{printf "%c", $1}' >"$work/expected"
cmp -s "$work/body" "$work/expected" || fail "the tile differs from tile_mvt's bytes"

status=$(curl -s -D "$work/head404" -o "$work/body404" -w '%{http_code}' -H 'Host: korv.localhost' \
  "$url/tile/$id/value/14/8565/5762.MVT")
[ "$status" = 404 ] || fail "upper-case suffix gave $status"
[ "$(cat "$work/body404")" = "not a tile URI: korv://localhost/tile/$id/value/14/8565/5762.MVT" ] ||
  fail "404 body: $(cat "$work/body404")"
headers=$(tr -d '\r' <"$work/head404" | grep -iE '^(content-type|access-control-allow-origin|cache-control|pragma|x-content-type-options):')
expected_headers=$'Access-Control-Allow-Origin: *\nContent-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff'
[ "$headers" = "$expected_headers" ] || fail "404 headers: $headers"

for _ in $(seq 100); do grep -q '^event: korv://map-debug' "$work/sse" && break; sleep 0.05; done
# sed reads to the end: a head that left early would break the pipe under pipefail.
grep -A1 '^event: korv://map-debug' "$work/sse" | grep '^data: ' | sed -n '1{s/^data: //;p}' |
  jq -e "(.layerId == $id) and (.mode == \"raw\") and (.featureCount == 3)" >/dev/null ||
  fail "no map-debug event for the tile: $(cat "$work/sse")"
echo "tile over the harness: ok"
