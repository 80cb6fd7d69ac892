#!/usr/bin/env bash
# The commands that write where the user points them refuse every spelling
# of the open project's own files, before anything is opened: the database
# stays whole and reopens with its layers, and a file beside it still works.
# Usage: project_files_over_harness.sh HARNESS QC_RESULT_JSON
set -euo pipefail
harness=$1
qc_result=$2
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

project=$work/project
invoke project_new "{\"path\":\"$project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
sensor=$(invoke layer_create '{"name":"Survey","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"
printf 'Lat,Lon,CH4\n47.25,8.5,1.5\n47.2500001,8.5000002,0.1\n' >"$work/survey.csv"
invoke ingest_csv_manual "{\"args\":{\"layerId\":$sensor,\"path\":\"$work/survey.csv\",\"mapping\":{\"layerKind\":\"sensor\",\"latitude\":\"Lat\",\"longitude\":\"Lon\",\"primaryValue\":\"CH4\"},\"matchRegex\":\"\",\"saveAsTemplate\":null}}" \
  | jq -e '.ok' >/dev/null || fail "ingest"
layers_before=$(invoke layer_list '{}')

ln -s "$project/project.db" "$work/link.db"
ln "$project/project.db" "$work/hard.db"
mkdir "$work/elsewhere"
targets=(
  "$project/project.db" "$project/project.db-wal" "$project/project.db-shm" "$project/project.db-journal"
  "$work/link.db" "$work/hard.db" "$project/./project.db" "$work/elsewhere/../project/project.db"
)
refused() {
  jq -cn --arg path "$1" '{ok:false,error:{kind:"Internal",message:("internal: refusing to write over the open project'"'"'s file " + $path)}}'
}
for target in "${targets[@]}"; do
  json_target=$(jq -Rn --arg t "$target" '$t')
  expect layer_export "{\"layerId\":$sensor,\"format\":\"csv\",\"outputPath\":$json_target}" "$(refused "$target")"
  expect qc_export_pdf "{\"result\":$(cat "$qc_result"),\"generatedAt\":\"2025-03-04 14:05:09 UTC+1\",\"outputPath\":$json_target}" \
    "$(refused "$target")"
  for with_database in false true; do
    expect support_report "{\"outputPath\":$json_target,\"includeDatabase\":$with_database}" "$(refused "$target")"
  done
done
[ -L "$work/link.db" ] || fail "the link was replaced"
[ ! -e "$project/project.db-journal" ] || fail "a journal was created"
leftovers=$(find "$project" -name '*.tmp' | wc -l)
[ "$leftovers" -eq 0 ] || fail "temporaries left beside the project: $(ls -a "$project")"

# Beside the project, each still writes.
expect layer_export "{\"layerId\":$sensor,\"format\":\"csv\",\"outputPath\":\"$project/survey.csv\"}" \
  '{"ok":true,"value":{"rowsWritten":2}}'
expect qc_export_pdf "{\"result\":$(cat "$qc_result"),\"generatedAt\":\"2025-03-04 14:05:09 UTC+1\",\"outputPath\":\"$project/report.pdf\"}" \
  '{"ok":true,"value":null}'
invoke support_report "{\"outputPath\":\"$project/support.zip\",\"includeDatabase\":true}" | jq -e '.ok' >/dev/null ||
  fail "support_report beside the project"
# The whole listing first: a grep -q that stops early under pipefail would
# fail the pipe whenever unzip is still writing.
listing=$(unzip -l "$project/support.zip")
grep -q 'database/project.db' <<<"$listing" || fail "the archive lacks the database: $listing"

expect project_close '{}' '{"ok":true,"value":null}'
[ "$(sqlite3 "$project/project.db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check"
invoke project_open "{\"path\":\"$project\"}" | jq -e '.ok' >/dev/null || fail "project_open"
[ "$(invoke layer_list '{}')" = "$layers_before" ] || fail "layers after reopening: $(invoke layer_list '{}')"
echo "project files over the harness: ok"
