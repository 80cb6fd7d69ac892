#!/usr/bin/env bash
# Positions that are not finite never reach a stored layer: a wind clamp so
# small that the weighted centroid overflows is refused before the leaks
# layer is made, over the bus and over MCP; rows logged at infinity are
# refused or skipped by lateral correction, and left out of the plume run
# and the leak run as if the layer did not hold them.
# Usage: non_finite_positions_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_with_mcp "$harness" nonfinitetokennonfinitetokennonfinitetoken1

ok() { invoke "$1" "$2" | jq -e '.ok' >/dev/null || fail "$1 $2: $(invoke "$1" "$2")"; }
create() { invoke layer_create "{\"name\":\"$1\",\"kind\":\"$2\"}" | jq -e '.value.id' || fail "layer_create $1"; }
ingest() {
  local layer=$1 file=$2 mapping
  mapping='{"layerKind":"sensor","latitude":"Lat","longitude":"Lon","altitude":"Alt","pitch":"Pitch","roll":"Roll","heading":"Heading","primaryValue":"CH4"}'
  ok ingest_csv_manual "{\"args\":{\"layerId\":$layer,\"path\":\"$file\",\"mapping\":$mapping,\"matchRegex\":\"\",\"saveAsTemplate\":null}}"
}
# The survey: thirty readings a metre apart going north, ten of them over
# the leak threshold; `skip` leaves one row out.
survey() {
  local skip=${1:--1}
  echo 'Lat,Lon,Alt,Pitch,Roll,Heading,CH4'
  for i in $(seq 0 29); do
    [ "$i" -eq "$skip" ] && continue
    local ch4=1.5
    [ "$i" -ge 10 ] && [ "$i" -lt 20 ] && ch4=$((400 + 50 * (i % 7)))
    awk -v i="$i" -v ch4="$ch4" 'BEGIN { printf "%.7f,8.5,30,%d,1.5,90,%s\n", 47.25 + i * 0.00000898, i % 3, ch4 }'
  done
}

ok project_new "{\"path\":\"$work/project\"}"
survey >"$work/survey.csv"
survey 5 >"$work/survey_without_5.csv"
survey 15 >"$work/survey_without_15.csv"
sensor=$(create Survey sensor)
ingest "$sensor" "$work/survey.csv"
wind=$(create Tripod wind)
printf 'Lat,Lon,Speed,Dir\n47.25,8.5,3.0,270\n47.25,8.5,3.4,265\n' >"$work/tripod.csv"
ok ingest_csv_manual "{\"args\":{\"layerId\":$wind,\"path\":\"$work/tripod.csv\",\"mapping\":{\"layerKind\":\"wind\",\"latitude\":\"Lat\",\"longitude\":\"Lon\",\"windSpeed\":\"Speed\",\"windDirection\":\"Dir\"},\"matchRegex\":\"\",\"saveAsTemplate\":null}}"

# ---- a wind clamp that overflows the weights, over the bus and over MCP
mcp_call() { mcp_rpc "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"$1\",\"arguments\":$2}}"; }
layers_before=$(invoke layer_list '{}')
for clamp in 1e-306 1e-310 5e-324; do
  args="{\"sourceLayerId\":$sensor,\"windLayerId\":$wind,\"overrides\":{\"windPositionDClampM\":$clamp}}"
  refusal="leak detection: the weighted centroid of cluster 0 is not finite (windPositionDClampM $clamp)"
  expect algo_leak_detection "$args" "{\"ok\":false,\"error\":{\"kind\":\"Internal\",\"message\":\"internal: $refusal\"}}"
  [ "$(invoke layer_list '{}')" = "$layers_before" ] || fail "clamp $clamp over the bus left a layer"
  answer=$(mcp_call run_leak_detection "$args")
  [ "$(jq -r '.result.isError' <<<"$answer")" = true ] || fail "clamp $clamp over MCP: $answer"
  [ "$(jq -r '.result.content[0].text' <<<"$answer")" = "$refusal" ] || fail "clamp $clamp over MCP: $answer"
  [ "$(invoke layer_list '{}')" = "$layers_before" ] || fail "clamp $clamp over MCP left a layer"
done
invoke algo_leak_detection "{\"sourceLayerId\":$sensor,\"windLayerId\":$wind,\"overrides\":{}}" |
  jq -e '.ok and .value.outputLayerName == "Survey_leaks_300" and .value.leakCount == 1' >/dev/null ||
  fail "the default run after the refusals"

# ---- rows logged at infinity, set by SQL with the project closed
inf_lat=$(create InfLat sensor)
ingest "$inf_lat" "$work/survey.csv"
inf_lon=$(create InfLon sensor)
ingest "$inf_lon" "$work/survey.csv"
inf_selected=$(create InfSelected sensor)
ingest "$inf_selected" "$work/survey.csv"
without_5=$(create Without5 sensor)
ingest "$without_5" "$work/survey_without_5.csv"
without_15=$(create Without15 sensor)
ingest "$without_15" "$work/survey_without_15.csv"
plumes=$(create Plumes plumes)
expect plume_add "{\"layerId\":$plumes,\"vertices\":[[8.4999,47.2501],[8.5004,47.2501],[8.5004,47.2503],[8.4999,47.2503]]}" \
  '{"ok":true,"value":0}'
ok project_close '{}'
sqlite3 "$work/project/project.db" <<SQL || fail "sqlite3"
UPDATE sensor_point SET lat = 9e999 WHERE layer_id = $inf_lat AND idx = 5;
UPDATE sensor_rtree SET min_lat = 9e999, max_lat = 9e999 WHERE id = ($inf_lat << 32) + 5;
UPDATE sensor_point SET lon = 9e999 WHERE layer_id = $inf_lon AND idx = 5;
UPDATE sensor_rtree SET min_lon = 9e999, max_lon = 9e999 WHERE id = ($inf_lon << 32) + 5;
UPDATE sensor_point SET lat = 9e999 WHERE layer_id = $inf_selected AND idx = 15;
UPDATE sensor_rtree SET min_lat = 9e999, max_lat = 9e999 WHERE id = ($inf_selected << 32) + 15;
SQL
ok project_open "{\"path\":\"$work/project\"}"

for layer_name in "$inf_lat InfLat" "$inf_lon InfLon"; do
  read -r layer name <<<"$layer_name"
  layers_before=$(invoke layer_list '{}')
  expect algo_lateral_correction "{\"sourceLayerId\":$layer,\"skipInvalid\":false}" \
    "{\"ok\":false,\"error\":{\"kind\":\"Internal\",\"message\":\"internal: lateral correction: \\\"$name\\\": row 5: corrected position is not finite\"}}"
  [ "$(invoke layer_list '{}')" = "$layers_before" ] || fail "$name: a refused correction left a layer"
  invoke algo_lateral_correction "{\"sourceLayerId\":$layer,\"skipInvalid\":true}" |
    jq -e ".ok and .value.outputLayerName == \"${name}_corrected\" and .value.rowCount == 29 and .value.skippedCount == 1" \
      >/dev/null || fail "$name with skipInvalid"
  invoke layer_list '{}' | jq -e ".value[] | select(.name == \"${name}_corrected\") | .rowCount == 29" >/dev/null ||
    fail "$name: the corrected layer"
done

plume_of() {
  invoke algo_plume_q "{\"sourceLayerId\":$1,\"windLayerId\":$wind,\"plumeLayerId\":$plumes}" | jq -ce '.value' ||
    fail "plume run over layer $1: $(invoke algo_plume_q "{\"sourceLayerId\":$1,\"windLayerId\":$wind,\"plumeLayerId\":$plumes}")"
}
[ "$(plume_of "$inf_lat")" = "$(plume_of "$without_5")" ] || fail "plume: $(plume_of "$inf_lat") against $(plume_of "$without_5")"

leaks_of() {
  invoke algo_leak_detection "{\"sourceLayerId\":$1,\"outputLayerName\":\"$2\",\"overrides\":{}}" | jq -e '.value.outputLayerId' ||
    fail "leak run over layer $1"
}
with_inf=$(leaks_of "$inf_selected" "leaks with inf")
without=$(leaks_of "$without_15" "leaks without")
ok layer_export "{\"layerId\":$with_inf,\"format\":\"csv\",\"outputPath\":\"$work/with_inf.csv\"}"
ok layer_export "{\"layerId\":$without,\"format\":\"csv\",\"outputPath\":\"$work/without.csv\"}"
cmp "$work/with_inf.csv" "$work/without.csv" || fail "leaks: $(cat "$work/with_inf.csv") against $(cat "$work/without.csv")"
grep -qi 'inf' "$work/with_inf.csv" && fail "an infinite position was exported: $(cat "$work/with_inf.csv")"
echo "non-finite positions over the harness: ok"
