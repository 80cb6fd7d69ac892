#!/usr/bin/env bash
# Temporaries of atomic saves whose process is gone are removed at start;
# one of a running process is kept. Then a harness killed (-9) during
# mcp_regenerate_token, twenty times: after each next start no mcp.json
# temporary is left and mcp.json holds a whole token.
# Usage: stale_temporaries_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
data_home=$(mktemp -d)
app_data=$data_home/com.ostrel.korvel
mkdir -p "$app_data/templates"
export XDG_DATA_HOME=$data_home
printf '{"enabled":false,"port":0,"token":"planted"}' >"$app_data/mcp.json"

# A pid that has ended: a child that has been waited for.
sh -c 'exit 0' &
ended=$!
wait "$ended"
kill -0 "$ended" 2>/dev/null && fail "pid $ended still runs"
sleep 600 &
running=$!
planted=(mcp.json."$ended".1.tmp recent.json."$ended".77.tmp templates/mine.yaml."$ended".3.tmp)
for name in "${planted[@]}"; do echo secret >"$app_data/$name"; done
echo secret >"$app_data/mcp.json.$running.1.tmp"
echo kept >"$app_data/notes.$ended.tmp"

cleanup() { stop_harness; kill "$running" 2>/dev/null || true; rm -rf "$data_home"; }
# start_harness sets its own exit trap; this one also ends the sleeper.
start() { start_harness "$harness"; trap cleanup EXIT; }
start
for name in "${planted[@]}"; do [ ! -e "$app_data/$name" ] || fail "$name was kept"; done
[ -e "$app_data/mcp.json.$running.1.tmp" ] || fail "the running process's temporary was removed"
[ -e "$app_data/notes.$ended.tmp" ] || fail "a file of another form was removed"
rm "$app_data/mcp.json.$running.1.tmp" "$app_data/notes.$ended.tmp"
stop_harness

token_of() { jq -er '.token | select(test("^[A-Za-z0-9_-]{43}$"))' "$app_data/mcp.json"; }
for round in $(seq 20); do
  start
  leftovers=$(find "$app_data" -maxdepth 1 -name 'mcp.json.*.tmp' | wc -l)
  [ "$leftovers" -eq 0 ] || fail "round $round: $(ls "$app_data")"
  [ "$round" -eq 1 ] || token_of >/dev/null || fail "round $round: mcp.json: $(cat "$app_data/mcp.json")"
  # Regenerations back to back; the kill lands in one of them, at a point
  # that moves from round to round.
  (while invoke mcp_regenerate_token '{}' >/dev/null 2>&1; do :; done) &
  writer=$!
  sleep "0.0$((round % 10))"
  for _ in $(seq 200); do token_of >/dev/null 2>&1 && break; sleep 0.01; done
  kill -9 "$harness_pid"
  wait "$harness_pid" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  harness_pid=""
  stop_harness
done
start
leftovers=$(find "$app_data" -maxdepth 1 -name 'mcp.json.*.tmp' | wc -l)
[ "$leftovers" -eq 0 ] || fail "after the last kill: $(ls "$app_data")"
token_of >/dev/null || fail "mcp.json after the last kill: $(cat "$app_data/mcp.json")"
echo "stale temporaries over the harness: ok"
