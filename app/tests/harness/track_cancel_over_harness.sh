#!/usr/bin/env bash
# Track segmentation of a one-file survey of two million points stops when
# cancelled: a cancel sent the moment the job is announced, and one sent
# while the survey lines are being found, each end the job "cancelled"
# within two seconds, and no layer is written.
# Usage: track_cancel_over_harness.sh HARNESS KORV_GEN
set -euo pipefail
harness=$1
korv_gen=$2
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
survey=$(invoke layer_create '{"name":"Survey","kind":"sensor"}' | jq -e '.value.id') || fail "layer_create"
"$korv_gen" sensor "$work/flight.csv" --rows 2000000 >/dev/null || fail "korv-gen"
invoke ingest_csv "{\"layerId\":$survey,\"path\":\"$work/flight.csv\",\"templateName\":\"Pergam Falcon Plus (position CSV)\",\"prewarm\":false}" |
  jq -e '.value.rowCount == 2000000' >/dev/null || fail "ingest"
rm "$work/flight.csv"
layers_before=$(invoke layer_list '{}')

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The jobId of the newest "started" event of the track segmentation.
started_job() { grep '"kind":"started"' "$work/sse" | grep 'Detecting survey lines' | tail -n 1 | sed 's/^data: //' | jq -r '.jobId'; }
event_of() { grep "\"jobId\":\"$1\"" "$work/sse" | grep "\"kind\":\"$2\"" | tail -n 1 | sed 's/^data: //'; }

# Cancels the next run when `ready JOB` first holds; prints the milliseconds
# from the later of the announcement and the cancel to the job's end.
cancelled_run() {
  local ready=$1 before job="" announced sent ended
  before=$(grep -c 'Detecting survey lines' "$work/sse" || true)
  invoke algo_track_segmentation "{\"sourceLayerId\":$survey,\"outputLayerName\":null}" >"$work/reply" &
  local run=$!
  for _ in $(seq 6000); do
    if [ "$(grep -c 'Detecting survey lines' "$work/sse" || true)" -gt "$before" ]; then job=$(started_job); break; fi
    sleep 0.01
  done
  [ -n "$job" ] || fail "the job was never announced"
  announced=$(now_ms)
  for _ in $(seq 6000); do "$ready" "$job" && break; sleep 0.01; done
  invoke progress_cancel "{\"jobId\":\"$job\"}" >/dev/null
  sent=$(now_ms)
  for _ in $(seq 3000); do [ -n "$(event_of "$job" done)" ] && break; sleep 0.01; done
  ended=$(now_ms)
  wait "$run"
  [ "$(event_of "$job" done | jq -c '{success, message}')" = '{"success":false,"message":"cancelled"}' ] ||
    fail "the job ended $(event_of "$job" done)"
  jq -e '.error.kind == "Cancelled"' "$work/reply" >/dev/null || fail "the reply: $(cat "$work/reply")"
  [ "$(invoke layer_list '{}')" = "$layers_before" ] || fail "a cancelled run wrote a layer"
  echo $((ended - (sent > announced ? sent : announced)))
}
at_once() { true; }
# A quarter of the points' segments checked: detection is under way.
a_quarter_in() {
  local progress
  progress=$(event_of "$1" progress)
  [ -n "$progress" ] && jq -e '.current * 4 >= .total' <<<"$progress" >/dev/null
}

for ready in at_once a_quarter_in; do
  ms=$(cancelled_run "$ready") || fail "$ready: $ms"
  [ "$ms" -le 2000 ] || fail "cancelled $ready, the job ended $ms ms later"
  echo "cancelled $ready: ended after $ms ms"
done
echo "track segmentation cancelled over the harness: ok"
