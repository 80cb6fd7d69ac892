#!/usr/bin/env bash
# korvel-harness whose mcp.json cannot be read (a folder in its place): set-up
# says why on standard error and goes on without the MCP server; the other
# commands work and the MCP commands find no manager.
# Usage: mcp_without_settings.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
data_home=$(mktemp -d)
mkdir -p "$data_home/com.ostrel.korvel/mcp.json"
export XDG_DATA_HOME=$data_home
start_harness "$harness"
trap 'stop_harness; rm -rf "$data_home"' EXIT

invoke() { curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"cmd\":\"$1\",\"args\":$2}" "$url/invoke"; }

grep -qxF 'mcp: failed to init manager: io: Is a directory (os error 21)' "$work/stderr" ||
  fail "stderr: $(cat "$work/stderr")"
[ "$(invoke project_active '{}')" = '{"ok":true,"value":null}' ] || fail "project_active: $(invoke project_active '{}')"
invoke tos_status '{}' | jq -e '.ok' >/dev/null || fail "tos_status"
expected='{"ok":false,"error":"no state `manager` is registered for command `mcp_status`"}'
answer=$(invoke mcp_status '{}')
[ "$answer" = "$expected" ] || fail "mcp_status: $answer"
echo "ok"
