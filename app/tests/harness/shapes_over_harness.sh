#!/usr/bin/env bash
# Plume shapes and boundary features as a new user draws and reshapes them
# over korvel-harness with curl: add, update, list, GeoJSON and delete on a
# plumes layer; add, list and GeoJSON on a boundaries layer; and a KML
# placemark of two polygons, imported and reshaped, that keeps its second
# polygon. Each reply byte for byte as the front end receives it.
# Usage: shapes_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

no_rates='"flowRateKgPerHour":null,"flowRateMeanKgPerHour":null,"flowRateMinKgPerHour":null,"flowRateMaxKgPerHour":null,"flowRateSpreadPct":null'
null='{"ok":true,"value":null}'

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"

p=$(invoke layer_create '{"name":"Plumes","kind":"plumes"}' | jq -e '.value.id') || fail "layer_create plumes"
expect plume_add "{\"layerId\":$p,\"vertices\":[[0,0],[1,0],[1,1]]}" '{"ok":true,"value":0}'
expect layer_plumes_indexed "{\"layerId\":$p}" \
  "{\"ok\":true,\"value\":[{\"idx\":0,\"name\":null,\"vertices\":[[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,0.0]],$no_rates}]}"
expect plume_update "{\"layerId\":$p,\"idx\":0,\"name\":\"Stack\",\"vertices\":[[2,2],[3,2],[3,3]]}" "$null"
expect layer_plumes_indexed "{\"layerId\":$p}" \
  "{\"ok\":true,\"value\":[{\"idx\":0,\"name\":\"Stack\",\"vertices\":[[2.0,2.0],[3.0,2.0],[3.0,3.0],[2.0,2.0]],$no_rates}]}"
expect layer_plumes_geojson "{\"layerId\":$p}" \
  '{"ok":true,"value":"{\"features\":[{\"geometry\":{\"coordinates\":[[[2.0,2.0],[3.0,2.0],[3.0,3.0],[2.0,2.0]]],\"type\":\"Polygon\"},\"id\":0,\"properties\":{\"flowRate\":null,\"flowRateMax\":null,\"flowRateMean\":null,\"flowRateMin\":null,\"flowRateSpreadPct\":null,\"idx\":0,\"name\":\"Stack\"},\"type\":\"Feature\"}],\"type\":\"FeatureCollection\"}"}'
expect plume_delete "{\"layerId\":$p,\"idx\":0}" "$null"
expect plume_delete "{\"layerId\":$p,\"idx\":0}" \
  "{\"ok\":false,\"error\":{\"kind\":\"Core\",\"message\":\"core: invalid input: plume feature ($p, 0) not found\"}}"
expect layer_plumes_indexed "{\"layerId\":$p}" '{"ok":true,"value":[]}'

b=$(invoke layer_create '{"name":"Areas","kind":"boundaries"}' | jq -e '.value.id') || fail "layer_create boundaries"
expect boundary_add "{\"layerId\":$b,\"name\":\"B\",\"rings\":[[[2,0],[3,0],[3,1],[2,0]]]}" '{"ok":true,"value":0}'
expect layer_boundaries_indexed "{\"layerId\":$b}" \
  '{"ok":true,"value":[{"idx":0,"name":"B","rings":[[[2.0,0.0],[3.0,0.0],[3.0,1.0],[2.0,0.0]]]}]}'
expect layer_boundaries_geojson "{\"layerId\":$b}" \
  '{"ok":true,"value":"{\"features\":[{\"geometry\":{\"coordinates\":[[[2.0,0.0],[3.0,0.0],[3.0,1.0],[2.0,0.0]]],\"type\":\"Polygon\"},\"id\":0,\"properties\":{\"name\":\"B\"},\"type\":\"Feature\"}],\"type\":\"FeatureCollection\"}"}'
expect boundary_add "{\"layerId\":$b,\"rings\":[[[2,0],[3,0],[2,0]]]}" \
  '{"ok":false,"error":{"kind":"Internal","message":"internal: outer ring needs ≥4 points (got 3)"}}'

# One placemark of two polygons, the second with a hole.
cat >"$work/pair.kml" <<'KML'
<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2"><Document>
  <Placemark><name>Pair</name><MultiGeometry>
    <Polygon><outerBoundaryIs><LinearRing><coordinates>10,10 11,10 11,11 10,11 10,10</coordinates></LinearRing></outerBoundaryIs></Polygon>
    <Polygon><outerBoundaryIs><LinearRing><coordinates>-50,-30 -49,-30 -49,-29 -50,-29 -50,-30</coordinates></LinearRing></outerBoundaryIs>
      <innerBoundaryIs><LinearRing><coordinates>-49.5,-29.5 -49.25,-29.5 -49.25,-29.25 -49.5,-29.5</coordinates></LinearRing></innerBoundaryIs></Polygon>
  </MultiGeometry></Placemark>
</Document></kml>
KML
k=$(invoke layer_create '{"name":"Site","kind":"boundaries"}' | jq -e '.value.id') || fail "layer_create site"
invoke kml_import "{\"layerId\":$k,\"path\":\"$work/pair.kml\"}" | jq -e '.ok and .value.rowCount == 1' >/dev/null ||
  fail "kml_import"
expect layer_boundaries_indexed "{\"layerId\":$k}" \
  '{"ok":true,"value":[{"idx":0,"name":"Pair","rings":[[[10.0,10.0],[11.0,10.0],[11.0,11.0],[10.0,11.0],[10.0,10.0]]]}]}'
expect boundary_update "{\"layerId\":$k,\"idx\":0,\"name\":\"Pair\",\"rings\":[[[100,40],[101,40],[101,41],[100,40]]]}" "$null"
expect layer_boundaries_geojson "{\"layerId\":$k}" \
  '{"ok":true,"value":"{\"features\":[{\"geometry\":{\"coordinates\":[[[[100.0,40.0],[101.0,40.0],[101.0,41.0],[100.0,40.0]]],[[[-50.0,-30.0],[-49.0,-30.0],[-49.0,-29.0],[-50.0,-29.0],[-50.0,-30.0]],[[-49.5,-29.5],[-49.25,-29.5],[-49.25,-29.25],[-49.5,-29.5]]]],\"type\":\"MultiPolygon\"},\"id\":0,\"properties\":{\"name\":\"Pair\"},\"type\":\"Feature\"}],\"type\":\"FeatureCollection\"}"}'
expect layer_bbox "{\"layerId\":$k}" '{"ok":true,"value":{"minLat":-30.0,"maxLat":41.0,"minLon":-50.0,"maxLon":101.0}}'
echo "shapes over the harness: ok"
