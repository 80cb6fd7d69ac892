#!/usr/bin/env bash
# Leak points as a new user places them over korvel-harness with curl: a
# project, a leaks layer, two points, a listing, a removal and a listing
# again; each reply byte for byte as the front end receives it.
# Usage: leak_points_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

expect() {
  local reply
  reply=$(invoke "$1" "$2")
  [ "$reply" = "$3" ] || fail "$1 $2: got $reply, expected $3"
}

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
id=$(invoke layer_create '{"name":"Leaks","kind":"leaks"}' | jq -e '.value.id') || fail "layer_create"

expect leak_point_add "{\"layerId\":$id,\"lat\":47.25,\"lon\":8.5,\"value\":523.5}" '{"ok":true,"value":0}'
expect leak_point_add "{\"layerId\":$id,\"lat\":47.5,\"lon\":8.25}" '{"ok":true,"value":1}'
expect leak_points_list "{\"layerId\":$id}" \
  '{"ok":true,"value":[{"idx":0,"lat":47.25,"lon":8.5,"value":523.5},{"idx":1,"lat":47.5,"lon":8.25,"value":null}]}'
expect leak_point_remove "{\"layerId\":$id,\"idx\":0}" '{"ok":true,"value":null}'
expect leak_points_list "{\"layerId\":$id}" '{"ok":true,"value":[{"idx":1,"lat":47.5,"lon":8.25,"value":null}]}'
expect leak_point_remove "{\"layerId\":$id,\"idx\":0}" \
  "{\"ok\":false,\"error\":{\"kind\":\"Core\",\"message\":\"core: invalid input: sensor point ($id, 0) not found\"}}"
echo "leak points over the harness: ok"
