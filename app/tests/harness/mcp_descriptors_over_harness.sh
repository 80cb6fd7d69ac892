#!/usr/bin/env bash
# With its file descriptors used up by idle MCP clients, the server waits
# between failed accepts rather than spinning, logs the failure once, and
# serves new clients once the idle ones leave.
# Usage: mcp_descriptors_over_harness.sh HARNESS
set -euo pipefail
harness=$1
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_with_mcp "$harness" descriptortokendescriptortokendescriptor12
ulimit -n 4096

port=${mcp_addr#http://127.0.0.1:}
port=${port%/mcp}
ping_status() { mcp_rpc '{"jsonrpc":"2.0","id":1,"method":"ping"}' -o /dev/null -w '%{http_code}' --max-time 5 || true; }
[ "$(ping_status)" = 200 ] || fail "the server does not answer before the test"

# CPU time of the harness in clock ticks: user plus system.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$harness_pid/stat"; }
prlimit --pid "$harness_pid" --nofile=256:256 || fail "prlimit"

# No /invoke from here until the clients leave: the harness's own listener
# would fail its accept too.
idle=()
for _ in $(seq 300); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "connect"
  idle+=("$fd")
done
sleep 1
before=$(cpu_ticks)
sleep 5
after=$(cpu_ticks)
ticks=$((after - before))
hz=$(getconf CLK_TCK)
[ $((ticks * 1000 / hz)) -lt 200 ] || fail "the server used $((ticks * 1000 / hz)) ms of CPU in 5 s with its descriptors used up"
kill -0 "$harness_pid" || fail "the harness ended"
for fd in "${idle[@]}"; do exec {fd}>&-; done

served=""
for _ in $(seq 50); do
  [ "$(ping_status)" = 200 ] && { served=yes; break; }
  sleep 0.1
done
[ -n "$served" ] || fail "new clients are not served after the idle ones left"
failures=$(grep -c 'accepting a connection failed: Too many open files; retrying' "$work/stdout" || true)
[ "$failures" -eq 1 ] || fail "the failure was logged $failures times: $(grep -i accept "$work/stdout" | head -5)"
echo "MCP server with its descriptors used up: ok"
