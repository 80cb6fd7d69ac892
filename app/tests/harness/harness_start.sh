# Sourced by the scripts that drive korvel-harness over HTTP.
# start_harness HARNESS [FLAG...]: starts it on a free port with a fresh
# folder `work`, sets `url`, and records its event stream in "$work/sse"
# once subscribed; both processes and the folder go on exit.
# start_with_mcp HARNESS TOKEN: start_harness in a data folder of its own
# whose MCP server is on, on a free port, with TOKEN; sets `mcp_addr`, and
# the folder goes on exit too.
# mcp_rpc BODY [CURL_FLAG...]: POSTs one JSON-RPC body there with the token.
# invoke CMD ARGS_JSON: POSTs one command and prints the reply.
# expect CMD ARGS_JSON REPLY: invokes and fails unless the reply is REPLY
# byte for byte.

stop_harness() {
  [ -n "${events_pid:-}" ] && kill "$events_pid" 2>/dev/null || true
  [ -n "${harness_pid:-}" ] && kill "$harness_pid" 2>/dev/null || true
  rm -rf "$work"
}

start_harness() {
  local harness=$1
  shift
  work=$(mktemp -d)
  harness_pid=""
  events_pid=""
  trap stop_harness EXIT
  "$harness" --port 0 "$@" >"$work/stdout" 2>"$work/stderr" &
  harness_pid=$!
  local line=""
  for _ in $(seq 200); do
    line=$(head -n 1 "$work/stdout" 2>/dev/null || true)
    [[ $line == "listening on http://127.0.0.1:"* ]] && break
    sleep 0.05
  done
  if [[ $line != "listening on http://127.0.0.1:"* ]]; then
    echo "FAIL: harness did not start: '$line'"
    cat "$work/stderr"
    exit 1
  fi
  url=${line#listening on }
  curl -sN "$url/events" >"$work/sse" &
  events_pid=$!
  for _ in $(seq 200); do grep -q '^: subscribed' "$work/sse" 2>/dev/null && break; sleep 0.05; done
}

invoke() { curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"cmd\":\"$1\",\"args\":$2}" "$url/invoke"; }

expect() {
  local reply
  reply=$(invoke "$1" "$2")
  [ "$reply" = "$3" ] || { echo "FAIL: $1 $2: got $reply, expected $3"; exit 1; }
}

start_with_mcp() {
  mcp_token=$2
  mcp_home=$(mktemp -d)
  mkdir -p "$mcp_home/com.ostrel.korvel"
  printf '{"enabled":true,"port":0,"token":"%s"}' "$mcp_token" >"$mcp_home/com.ostrel.korvel/mcp.json"
  chmod 600 "$mcp_home/com.ostrel.korvel/mcp.json"
  export XDG_DATA_HOME=$mcp_home
  start_harness "$1"
  trap 'stop_harness; rm -rf "$mcp_home"' EXIT
  mcp_addr=$(invoke mcp_status '{}' | jq -er '.value.boundAddr') || {
    echo "FAIL: no MCP server: $(invoke mcp_status '{}')"
    exit 1
  }
}

mcp_rpc() {
  local body=$1
  shift
  curl -s "$@" -X POST -H "Authorization: Bearer $mcp_token" -H 'Content-Type: application/json' \
    -H 'Accept: application/json, text/event-stream' --data-binary "$body" "$mcp_addr"
}
