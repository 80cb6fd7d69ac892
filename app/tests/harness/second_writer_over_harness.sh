#!/usr/bin/env bash
# One project open in several processes: while the first ingests a large
# file, an edit in another waits for the database the busy timeout long
# before it answers "database is locked", or succeeds once the ingest has
# ended; none fails at once.
# Usage: second_writer_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
shared=$(mktemp -d)
others=()
cleanup() {
  stop_harness
  for pid in "${others[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$shared"
}
start_harness "$harness"
trap cleanup EXIT
first=$url

# Another harness on the same machine: its address in "$shared/url.N".
start_other() {
  local n=$1
  "$harness" --port 0 >"$shared/out.$n" 2>&1 &
  others+=($!)
  for _ in $(seq 200); do
    grep -q '^listening on ' "$shared/out.$n" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^listening on //p' "$shared/out.$n" | head -n 1 >"$shared/url.$n"
  [ -s "$shared/url.$n" ] || fail "harness $n did not start"
}
invoke_at() {
  curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"cmd\":\"$2\",\"args\":$3}" "$1/invoke"
}

project=$shared/project
invoke_at "$first" project_new "{\"path\":\"$project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
create() { invoke_at "$first" layer_create "{\"name\":\"$1\",\"kind\":\"$2\"}" | jq -e '.value.id' || fail "layer_create $1"; }
survey=$(create Survey sensor)
leaks=$(create Leaks leaks)
plumes=$(create Plumes plumes)
areas=$(create Areas boundaries)
awk 'BEGIN { print "Lat,Lon,CH4"; for (i = 0; i < 2500000; ++i) printf "%.7f,%.7f,%d\n", 47 + i * 1e-7, 8 + i * 1e-7, i % 900 }' \
  >"$shared/large.csv"

edits=(
  "leak_point_add {\"layerId\":$leaks,\"lat\":47.25,\"lon\":8.5,\"value\":500}"
  "plume_add {\"layerId\":$plumes,\"vertices\":[[8.5,47.1],[8.51,47.1],[8.51,47.11]]}"
  "boundary_add {\"layerId\":$areas,\"name\":\"A\",\"rings\":[[[0,0],[1,0],[1,1],[0,0]]]}"
  "layer_rename {\"layerId\":$areas,\"name\":\"Renamed\"}"
  "layer_create {\"name\":\"New\",\"kind\":\"leaks\"}"
)
for n in "${!edits[@]}"; do
  start_other "$n"
  invoke_at "$(cat "$shared/url.$n")" project_open "{\"path\":\"$project\"}" | jq -e '.ok' >/dev/null ||
    fail "project_open in harness $n"
done

mapping='{"layerKind":"sensor","latitude":"Lat","longitude":"Lon","primaryValue":"CH4"}'
invoke_at "$first" ingest_csv_manual \
  "{\"args\":{\"layerId\":$survey,\"path\":\"$shared/large.csv\",\"mapping\":$mapping,\"matchRegex\":\"\",\"saveAsTemplate\":null}}" \
  >"$shared/ingest" &
ingest=$!
# The ingest holds the write lock from its first row.
for _ in $(seq 100); do grep -q '"kind":"progress"' "$work/sse" 2>/dev/null && break; sleep 0.05; done
grep -q '"kind":"progress"' "$work/sse" || fail "the ingest reported no progress"

editors=()
for n in "${!edits[@]}"; do
  read -r command args <<<"${edits[$n]}"
  (
    began=$(date +%s%N)
    answer=$(invoke_at "$(cat "$shared/url.$n")" "$command" "$args")
    echo "$(( ($(date +%s%N) - began) / 1000000 )) $answer" >"$shared/edit.$n"
  ) &
  editors+=($!)
done
wait "$ingest" "${editors[@]}"
jq -e '.ok and .value.rowCount == 2500000' "$shared/ingest" >/dev/null || fail "the ingest: $(cat "$shared/ingest")"

locked='{"ok":false,"error":{"kind":"Core","message":"core: storage error: database is locked"}}'
waited=0
for n in "${!edits[@]}"; do
  read -r command _ <<<"${edits[$n]}"
  read -r ms answer <"$shared/edit.$n"
  if [ "$answer" = "$locked" ]; then
    [ "$ms" -ge 4500 ] || fail "$command answered \"database is locked\" after $ms ms"
    waited=$((waited + 1))
  else
    jq -e '.ok' <<<"$answer" >/dev/null || fail "$command: $answer after $ms ms"
  fi
  echo "$command: $ms ms: $answer"
done
[ "$waited" -gt 0 ] || fail "every edit came after the ingest: the test did not hold the lock"
echo "a second writer over the harness: ok"
