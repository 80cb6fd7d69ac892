#!/usr/bin/env bash
# Temporaries of atomic saves are removed at start when their lock is free,
# whatever process id their name holds; one whose lock is held is kept.
# Each start is in a pid namespace of its own, so the harness is pid 1 as
# the killed one was. Then a harness killed (-9) during
# mcp_regenerate_token, twenty times: after each next start no temporary
# is left and mcp.json holds a whole token.
# Usage: stale_temporaries_over_harness.sh HARNESS
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
data_home=$(mktemp -d)
app_data=$data_home/com.ostrel.korvel
mkdir -p "$app_data/templates"
export XDG_DATA_HOME=$data_home
printf '{"enabled":false,"port":0,"token":"planted"}' >"$app_data/mcp.json"

harness=$1
if unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  harness=$data_home/harness-in-its-own-pid-namespace
  printf '#!/bin/sh\nexec unshare --pid --fork --mount-proc --kill-child "%s" "$@"\n' "$1" >"$harness"
  chmod +x "$harness"
else
  echo "note: no pid namespace here; the harness runs with its own pid"
fi
# Ends the harness with SIGKILL, the one signal it takes as pid 1 of a
# namespace (it has no handler for the others), and waits for it.
end_harness() {
  local child
  child=$(cat "/proc/$harness_pid/task/$harness_pid/children" 2>/dev/null || true)
  kill -9 "${child:-$harness_pid}" 2>/dev/null || true
  wait "$harness_pid" 2>/dev/null || true
  harness_pid=""
  stop_harness
}

# Held by a process of the test until it is killed, as a writer holds its
# temporary; the lock is taken before this returns.
hold_lock() {
  (exec {fd}<"$1" && flock "$fd" && exec sleep 600) &
  holders+=($!)
  for _ in $(seq 200); do flock -n "$1" true || return 0; sleep 0.01; done
  fail "no lock on $1"
}
holders=()

# A pid that has ended, and one that runs.
sh -c 'exit 0' &
ended=$!
wait "$ended"
sleep 600 &
running=$!
removed=(
  mcp.json.1.5.tmp .korvel-Gone01.tmp recent.json."$ended".77.tmp mcp.json."$running".1.tmp
  templates/mine.yaml."$ended".3.tmp templates/.korvel-Gone02.tmp
)
kept=(.korvel-Held01.tmp mcp.json.2.9.tmp templates/.korvel-Held02.tmp notes."$ended".tmp .korvel-Gone03.part)
for name in "${removed[@]}" "${kept[@]}"; do echo secret >"$app_data/$name"; done
for name in .korvel-Held01.tmp mcp.json.2.9.tmp templates/.korvel-Held02.tmp; do hold_lock "$app_data/$name"; done

cleanup() {
  [ -z "${harness_pid:-}" ] || end_harness
  kill "$running" "${holders[@]}" 2>/dev/null || true
  rm -rf "$data_home"
}
# start_harness sets its own exit trap; this one also ends the sleepers.
start() { start_harness "$harness"; trap cleanup EXIT; }
start
for name in "${removed[@]}"; do [ ! -e "$app_data/$name" ] || fail "$name was kept"; done
for name in "${kept[@]}"; do [ -e "$app_data/$name" ] || fail "$name was removed"; done
kill "${holders[@]}"
for name in "${kept[@]}"; do rm "$app_data/$name"; done
end_harness

temporaries() { find "$app_data" -maxdepth 2 \( -name '*.tmp' -o -name '*.part' \) | wc -l; }
token_of() { jq -er '.token | select(test("^[A-Za-z0-9_-]{43}$"))' "$app_data/mcp.json"; }
for round in $(seq 20); do
  start
  [ "$(temporaries)" -eq 0 ] || fail "round $round: $(ls -A "$app_data")"
  [ "$round" -eq 1 ] || token_of >/dev/null || fail "round $round: mcp.json: $(cat "$app_data/mcp.json")"
  # Regenerations back to back; the kill lands in one of them, at a point
  # that moves from round to round.
  (while invoke mcp_regenerate_token '{}' >/dev/null 2>&1; do :; done) &
  writer=$!
  sleep "0.0$((round % 10))"
  for _ in $(seq 200); do token_of >/dev/null 2>&1 && break; sleep 0.01; done
  end_harness
  wait "$writer" 2>/dev/null || true
done
start
[ "$(temporaries)" -eq 0 ] || fail "after the last kill: $(ls -A "$app_data")"
token_of >/dev/null || fail "mcp.json after the last kill: $(cat "$app_data/mcp.json")"
echo "stale temporaries over the harness: ok"
