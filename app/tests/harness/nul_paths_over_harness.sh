#!/usr/bin/env bash
# Every command that takes a file path refuses one holding a NUL byte before
# it opens anything: the file the path names up to the NUL is neither read
# into a layer nor written, and no source file is recorded.
# Usage: nul_paths_over_harness.sh HARNESS QC_RESULT_JSON
set -euo pipefail
harness=$1
qc_result=$2
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
create() { invoke layer_create "{\"name\":\"$1\",\"kind\":\"$2\"}" | jq -e '.value.id' || fail "layer_create $1"; }
sensor=$(create Survey sensor)
wind=$(create Tripod wind)
areas=$(create Areas boundaries)
leaks=$(create Leaks leaks)
expect leak_point_add "{\"layerId\":$leaks,\"lat\":47.25,\"lon\":8.5,\"value\":523.5}" '{"ok":true,"value":0}'

printf 'Lat,Lon,CH4\n47.25,8.5,1.5\n' >"$work/s.csv"
printf 'Lat,Lon,Speed,Dir\n47.25,8.5,3.5,270\n' >"$work/w.csv"
printf '<Placemark><Polygon><outerBoundaryIs><LinearRing><coordinates>0,0 1,0 1,1 0,0</coordinates></LinearRing></outerBoundaryIs></Polygon></Placemark>' \
  >"$work/b.kml"
for name in out.csv out.kml report.pdf support.zip; do printf 'the earlier file' >"$work/$name"; done
files=(s.csv w.csv b.kml out.csv out.kml report.pdf support.zip)
checksums() { (cd "$work" && sha256sum "${files[@]}"); }
before=$(checksums)

nul() { echo "\"$work/$1\\u0000x\""; }
mapping='{"layerKind":"sensor","latitude":"Lat","longitude":"Lon","primaryValue":"CH4"}'
ingest_refusal='{"ok":false,"error":{"kind":"Format","message":"format: io: path contains a NUL byte"}}'
io_refusal='{"ok":false,"error":{"kind":"Io","message":"io: path contains a NUL byte"}}'
# Fields of a case: command, arguments, reply.
sep=$'\x1f'
cases=(
  "ingest_csv${sep}{\"layerId\":$sensor,\"path\":$(nul s.csv),\"templateName\":\"Pergam Falcon Plus (position CSV)\",\"prewarm\":false}${sep}$ingest_refusal"
  "ingest_csv_manual${sep}{\"args\":{\"layerId\":$sensor,\"path\":$(nul s.csv),\"mapping\":$mapping,\"matchRegex\":\"\",\"saveAsTemplate\":null}}${sep}$ingest_refusal"
  "ingest_csv_wind${sep}{\"layerId\":$wind,\"paths\":[$(nul w.csv)],\"templateName\":\"E2 anemometer (tripod CSV)\",\"options\":{\"averageSingle\":false}}${sep}$ingest_refusal"
  "ingest_match${sep}{\"path\":$(nul s.csv)}${sep}$ingest_refusal"
  "ingest_csv_headers${sep}{\"path\":$(nul s.csv)}${sep}$ingest_refusal"
  "ingest_suggest_match_regex${sep}{\"path\":$(nul s.csv)}${sep}$ingest_refusal"
  "kml_import${sep}{\"layerId\":$areas,\"path\":$(nul b.kml)}${sep}$ingest_refusal"
  "layer_export${sep}{\"layerId\":$leaks,\"format\":\"csv\",\"outputPath\":$(nul out.csv)}${sep}$io_refusal"
  "layer_export${sep}{\"layerId\":$leaks,\"format\":\"kml\",\"outputPath\":$(nul out.kml)}${sep}$io_refusal"
  "qc_export_pdf${sep}{\"result\":$(jq -c . "$qc_result"),\"generatedAt\":\"2025-03-04 14:05:09 UTC+1\",\"outputPath\":$(nul report.pdf)}${sep}$io_refusal"
  "support_report${sep}{\"outputPath\":$(nul support.zip),\"includeDatabase\":false}${sep}$io_refusal"
)
for entry in "${cases[@]}"; do
  IFS=$sep read -r command args reply <<<"$entry"
  expect "$command" "$args" "$reply"
done

[ "$(checksums)" = "$before" ] || fail "a file was changed: $(checksums)"
for layer in "$sensor" "$wind" "$areas"; do
  expect layer_files "{\"layerId\":$layer}" '{"ok":true,"value":[]}'
done
left=$(find "$work" -mindepth 1 -maxdepth 1 \( -name '*.tmp' -o -name '.korvel-*' -o -name '*x' \))
[ -z "$left" ] || fail "a file was left: $left (now: $(ls -a "$work"))"
echo "paths with a NUL over the harness: ok"
