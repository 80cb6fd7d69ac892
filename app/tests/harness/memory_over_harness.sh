#!/usr/bin/env bash
# A project of two million points opened, analysed and closed eight times
# over the harness: each close gives back what the opening and the analyses
# took, so the harness's resident size after the last close stays within
# 400 MiB of its size before any project was opened.
# Usage: memory_over_harness.sh HARNESS KORV_GEN
set -euo pipefail
harness=$1
korv_gen=$2
cycles=${KORV_MEMORY_CYCLES:-8}
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

# A field of the harness's /proc status, in KiB.
status_kib() { awk -v field="$1:" '$1 == field { print $2 }' "/proc/$harness_pid/status"; }
ok() { jq -e '.ok' >/dev/null || fail "$1"; }

sleep 1
before=$(status_kib VmRSS)
echo "before any project: VmRSS $((before / 1024)) MiB, RssAnon $(($(status_kib RssAnon) / 1024)) MiB"

invoke project_new "{\"path\":\"$work/project\"}" | ok "project_new"
survey=$(invoke layer_create '{"name":"Survey","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"
"$korv_gen" sensor "$work/flight.csv" --rows 2000000 >/dev/null || fail "korv-gen"
invoke ingest_csv "{\"layerId\":$survey,\"path\":\"$work/flight.csv\",\"templateName\":\"Pergam Falcon Plus (position CSV)\",\"prewarm\":false}" |
  jq -e '.value.rowCount == 2000000' >/dev/null || fail "ingest"
rm "$work/flight.csv"
invoke project_close '{}' | ok "the first close"

# Each result layer goes again before the close, so every cycle opens the
# same 2 M points.
for cycle in $(seq "$cycles"); do
  invoke project_open "{\"path\":\"$work/project\"}" | ok "open $cycle"
  invoke qc_sensor_layer "{\"layerId\":$survey}" | ok "quality control $cycle"
  segmented=$(invoke algo_track_segmentation "{\"sourceLayerId\":$survey,\"outputLayerName\":null,\"overrides\":{}}" |
    jq -e '.value.outputLayerId') || fail "track segmentation $cycle"
  corrected=$(invoke algo_lateral_correction "{\"sourceLayerId\":$survey,\"outputLayerName\":null,\"skipInvalid\":true}" |
    jq -e '.value.outputLayerId') || fail "lateral correction $cycle"
  for layer in "$segmented" "$corrected"; do invoke layer_delete "{\"layerId\":$layer}" | ok "delete $layer"; done
  invoke project_close '{}' | ok "close $cycle"
  sleep 2
  echo "after close $cycle: VmRSS $(($(status_kib VmRSS) / 1024)) MiB, RssAnon $(($(status_kib RssAnon) / 1024)) MiB"
done

after=$(status_kib VmRSS)
[ $((after - before)) -le $((400 * 1024)) ] ||
  fail "VmRSS after $cycles closes is $((after / 1024)) MiB, against $((before / 1024)) MiB before any project"
echo "memory over the harness: ok"
