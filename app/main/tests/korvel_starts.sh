#!/usr/bin/env bash
# Starts the program on a virtual display with a fresh XDG_DATA_HOME, waits
# for its start line, ends it with SIGTERM (which takes the exit path) and
# checks that it ended cleanly.
# Usage: korvel_starts.sh PATH_TO_KORVEL
set -euo pipefail
korvel=$1
here=$(cd "$(dirname "$0")" && pwd)
data_home=$(mktemp -d)
trap 'rm -rf "$data_home"' EXIT
export XDG_DATA_HOME=$data_home KORVEL=$korvel
# Its MCP server takes a free port, never the program's own.
mkdir -p "$data_home/com.ostrel.korvel"
printf '{"enabled":true,"port":0,"token":"%s"}' "$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')" \
  >"$data_home/com.ostrel.korvel/mcp.json"

bash "$here/../../../platform/tests/window/run_under_xvfb.sh" bash -c '
  log_file=$XDG_DATA_HOME/com.ostrel.korvel/logs/Korvel.log
  "$KORVEL" &
  pid=$!
  for _ in $(seq 100); do
    if grep -Eq "^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[korv_app\]\[INFO\] Korvel .* starting$" "$log_file" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  sleep 1
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  if [ "$status" != 0 ]; then
    echo "korvel ended with status $status" >&2
    cat "$log_file" >&2 || true
    exit 1
  fi
  grep -q "application exit" "$log_file" || { echo "no exit line in $log_file" >&2; exit 1; }
'
