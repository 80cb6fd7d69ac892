#!/usr/bin/env bash
# A user's templates as the front end meets them over korvel-harness: a
# template whose pattern has a count above 1000 sits in the templates folder
# and no longer stops a CSV ingest by a built-in template, and a manual
# mapping takes a pattern in verbose syntax.
# Usage: templates_over_harness.sh HARNESS (XDG_DATA_HOME set to a folder of its own)
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
templates="$XDG_DATA_HOME/com.ostrel.korvel/templates"
rm -rf "$templates"
mkdir -p "$templates"
start_harness "$harness"

expect_ok() {
  local what=$1 reply=$2
  jq -e '.ok' >/dev/null <<<"$reply" || fail "$what: $reply"
}

cat >"$templates/long_gap.yaml" <<'YAML'
name: Long gap
file-type: CSV
match-regex: 'Latitude.{0,2000}GAS:Methane'
file-format: { has-header: true }
data-mapping:
  latitude: { header: Latitude }
  longitude: { header: Longitude }
YAML
csv="$work/survey.csv"
printf '%s\n' 'Date,Time,Pitch,Roll,Heading,Latitude,Longitude,Altitude,Velocity,GAS:Methane' \
  '2024/03/05,12:00:01.250,1.5,-0.5,180,48.1,11.51,500,12,51' \
  '2024/03/05,12:00:02.250,1.5,-0.5,180,48.1,11.52,500,12,52' >"$csv"

reply=$(invoke project_new "{\"path\":\"$work/project\"}")
expect_ok project_new "$reply"
layer=$(invoke layer_create '{"name":"survey","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"

reply=$(invoke ingest_match "{\"path\":\"$csv\"}")
expect_ok ingest_match "$reply"
jq -e '[.value[].name] | index("Long gap") != null' >/dev/null <<<"$reply" ||
  fail "the user template does not match: $reply"

reply=$(invoke ingest_csv "{\"layerId\":$layer,\"path\":\"$csv\",\"templateName\":\"Pergam Falcon Plus (position CSV)\",\"prewarm\":false}")
expect_ok ingest_csv "$reply"
[ "$(jq '.value.rowCount' <<<"$reply")" = 2 ] || fail "ingest_csv rows: $reply"

manual=$(invoke layer_create '{"name":"manual","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"
mapping='{"layerKind":"sensor","latitude":"Latitude","longitude":"Longitude"}'
reply=$(invoke ingest_csv_manual "{\"args\":{\"layerId\":$manual,\"path\":\"$csv\",\"mapping\":$mapping,\"matchRegex\":\"(?x) lat , lon\",\"saveAsTemplate\":null}}")
expect_ok ingest_csv_manual "$reply"
[ "$(jq '.value.rowCount' <<<"$reply")" = 2 ] || fail "ingest_csv_manual rows: $reply"

rm -rf "$templates"
echo "templates over the harness: ok"
