# Sourced by the scripts that drive korvel-harness over HTTP.
# start_harness HARNESS [FLAG...]: starts it on a free port with a fresh
# folder `work`, sets `url`, and records its event stream in "$work/sse"
# once subscribed; both processes and the folder go on exit.
# invoke CMD ARGS_JSON: POSTs one command and prints the reply.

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
