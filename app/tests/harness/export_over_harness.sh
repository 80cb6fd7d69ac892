#!/usr/bin/env bash
# Layer export as a new user runs it over korvel-harness with curl: a
# project with a layer of every kind, made through the commands the front
# end uses, then every supported kind and format written out; each reply
# byte for byte and each file against its golden.
# Usage: export_over_harness.sh HARNESS GOLDEN_DIR
set -euo pipefail
harness=$1
golden=$2
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
create() { invoke layer_create "{\"name\":\"$1\",\"kind\":\"$2\"}" | jq -e '.value.id' || fail "layer_create $2"; }

sensor=$(create Survey sensor)
printf 'Lat,Lon,Alt,CH4\n47.25,8.5,500.5,1.5\n47.2500001,8.5000002,,0.1\n' >"$work/survey.csv"
invoke ingest_csv_manual "{\"args\":{\"layerId\":$sensor,\"path\":\"$work/survey.csv\",\"mapping\":{\"layerKind\":\"sensor\",\"latitude\":\"Lat\",\"longitude\":\"Lon\",\"altitude\":\"Alt\",\"primaryValue\":\"CH4\"},\"matchRegex\":\"\",\"saveAsTemplate\":null}}" \
  | jq -e '.ok' >/dev/null || fail "ingest sensor"

wind=$(create Mast wind)
printf 'Lat,Lon,Speed,Dir\n47.25,8.5,3.5,270\n' >"$work/mast.csv"
invoke ingest_csv_manual "{\"args\":{\"layerId\":$wind,\"path\":\"$work/mast.csv\",\"mapping\":{\"layerKind\":\"wind\",\"latitude\":\"Lat\",\"longitude\":\"Lon\",\"windSpeed\":\"Speed\",\"windDirection\":\"Dir\"},\"matchRegex\":\"\",\"saveAsTemplate\":null}}" \
  | jq -e '.ok' >/dev/null || fail "ingest wind"

plumes=$(create Plumes plumes)
expect plume_add "{\"layerId\":$plumes,\"vertices\":[[8.5,47.1],[8.51,47.1],[8.51,47.11]]}" '{"ok":true,"value":0}'
areas=$(create Areas boundaries)
expect boundary_add "{\"layerId\":$areas,\"name\":\"Site <A> & B\",\"rings\":[[[0,0],[1,0],[1,1],[0,0]]]}" '{"ok":true,"value":0}'
leaks=$(create Leaks leaks)
expect leak_point_add "{\"layerId\":$leaks,\"lat\":47.25,\"lon\":8.5,\"value\":523.5}" '{"ok":true,"value":0}'
expect leak_point_add "{\"layerId\":$leaks,\"lat\":47.5,\"lon\":8.25}" '{"ok":true,"value":1}'

export_pair() {
  local layer=$1 format=$2 name=$3 rows=$4
  expect layer_export "{\"layerId\":$layer,\"format\":\"$format\",\"outputPath\":\"$work/$name\"}" \
    "{\"ok\":true,\"value\":{\"rowsWritten\":$rows}}"
  cmp "$work/$name" "$golden/$name" || fail "$name differs from its golden"
  if [[ $name == *.kml ]]; then xmllint --noout "$work/$name" || fail "$name is not well-formed"; fi
}
export_pair "$sensor" csv survey.csv 2
export_pair "$wind" csv mast.csv 1
export_pair "$plumes" csv plumes.csv 1
export_pair "$plumes" kml plumes.kml 1
export_pair "$areas" kml areas.kml 1
export_pair "$leaks" csv leaks.csv 2
export_pair "$leaks" kml leaks.kml 2
expect layer_export "{\"layerId\":$areas,\"format\":\"csv\",\"outputPath\":\"$work/areas.csv\"}" \
  '{"ok":false,"error":{"kind":"Internal","message":"internal: Boundaries layers cannot be exported to csv (supported: kml)"}}'
[ ! -e "$work/areas.csv" ] || fail "a refused export left a file"

# Names XML 1.0 cannot hold fail the KML export and keep the file that was
# there; tab, line feed and letters beyond ASCII are written as they are.
named=$(create Named plumes)
square='"vertices":[[8.5,47.1],[8.51,47.1],[8.51,47.11]]'
expect plume_add "{\"layerId\":$named,\"name\":\"Zürich\\tÅ\\nsite\",$square}" '{"ok":true,"value":0}'
invoke layer_export "{\"layerId\":$named,\"format\":\"kml\",\"outputPath\":\"$work/named.kml\"}" | jq -e '.ok' >/dev/null ||
  fail "the name with a tab and a line feed"
xmllint --noout "$work/named.kml" || fail "named.kml is not well-formed"
grep -q "Zürich	Å" "$work/named.kml" || fail "named.kml: $(cat "$work/named.kml")"
areas_odd=$(create OddAreas boundaries)
expect boundary_add "{\"layerId\":$areas_odd,\"name\":\"fine\",\"rings\":[[[0,0],[1,0],[1,1],[0,0]]]}" '{"ok":true,"value":0}'
expect boundary_add "{\"layerId\":$areas_odd,\"name\":\"x\\uffffy\",\"rings\":[[[0,0],[1,0],[1,1],[0,0]]]}" '{"ok":true,"value":1}'
expect plume_add "{\"layerId\":$named,\"name\":\"a\\u0001b\",$square}" '{"ok":true,"value":1}'
kml_refused() {
  echo "{\"ok\":false,\"error\":{\"kind\":\"Format\",\"message\":\"format: kml parse error: KML cannot hold $1 in the name of feature $2\"}}"
}
for layer_char_idx in "$named U+0001 1" "$areas_odd U+FFFF 1"; do
  read -r layer char idx <<<"$layer_char_idx"
  printf 'the earlier file' >"$work/odd.kml"
  expect layer_export "{\"layerId\":$layer,\"format\":\"kml\",\"outputPath\":\"$work/odd.kml\"}" "$(kml_refused "$char" "$idx")"
  [ "$(cat "$work/odd.kml")" = 'the earlier file' ] || fail "a refused KML export changed the file"
done
[ -z "$(find "$work" -maxdepth 1 -name '*.tmp')" ] || fail "a refused export left its temporary"
echo "export over the harness: ok"
