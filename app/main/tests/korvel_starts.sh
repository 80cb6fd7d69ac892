#!/usr/bin/env bash
# Runs the program with a fresh XDG_DATA_HOME and checks that it exits 0
# leaving its log file behind.
# Usage: korvel_starts.sh PATH_TO_KORVEL
set -euo pipefail
korvel=$1
data_home=$(mktemp -d)
trap 'rm -rf "$data_home"' EXIT

XDG_DATA_HOME=$data_home "$korvel"

log_file=$data_home/com.ostrel.korvel/logs/Korvel.log
if [ ! -f "$log_file" ]; then
  echo "missing $log_file" >&2
  exit 1
fi
if ! grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[korv_app\]\[INFO\] Korvel .* starting$' "$log_file"; then
  echo "no start line in $log_file:" >&2
  cat "$log_file" >&2
  exit 1
fi
