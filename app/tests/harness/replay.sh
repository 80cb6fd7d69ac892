#!/usr/bin/env bash
# Replays the golden bus cases over a fresh korvel-harness: each request is
# POSTed to /invoke, events are read from /events. A case file is an array of
# {request: {cmd, args | argsText}, reply, events}; job ids are compared by
# order of first appearance.
# Usage: replay.sh HARNESS CASES_DIR
set -euo pipefail
harness=$1
cases_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness" --test-commands

# The SSE stream as one JSON array of {event, data}.
events_json() {
  awk '/^event: /{name=substr($0, 8)} /^data: /{printf "{\"event\":\"%s\",\"data\":%s}\n", name, substr($0, 7)}' \
    "$work/sse" | jq -s .
}

normalise='def ids: [.. | strings | select(test("^job-[0-9]+$"))]
             | reduce .[] as $s ([]; if any(.[]; . == $s) then . else . + [$s] end);
           . as $doc | ($doc | ids) as $ids
           | $doc | walk(if type == "string" and test("^job-[0-9]+$")
                         then . as $s | "job-#" + ([range(0; $ids | length) | select($ids[.] == $s)][0] | tostring)
                         else . end)'

failures=0
seen=0
mkdir "$work/root" "$work/cases"
for source in "$cases_dir"/*.json; do
  # Folders in the cases stand under @ROOT@, a folder of this run alone.
  file="$work/cases/$(basename "$source")"
  sed "s|@ROOT@|$work/root|g" "$source" >"$file"
  count=$(jq length "$file")
  replies="[]"
  for ((index = 0; index < count; index++)); do
    cmd=$(jq -c ".[$index].request.cmd" "$file")
    args=$(jq -r ".[$index].request | if has(\"argsText\") then .argsText else (.args | tojson) end" "$file")
    reply=$(curl -s -X POST -H 'Content-Type: application/json' --data-binary "{\"cmd\":$cmd,\"args\":$args}" "$url/invoke")
    replies=$(jq -c --argjson r "$reply" '. + [$r]' <<<"$replies")
  done
  wanted=$((seen + $(jq '[.[].events | length] | add' "$file")))
  for _ in $(seq 100); do
    [ "$(events_json | jq length)" -ge "$wanted" ] && break
    sleep 0.05
  done
  actual=$(events_json | jq -c --argjson replies "$replies" --slurpfile cases "$file" --argjson from "$seen" '
    .[$from:] as $events
    | reduce range(0; $cases[0] | length) as $i ({at: 0, out: []};
        ($cases[0][$i].events | length) as $n
        | .out += [{reply: $replies[$i], events: $events[.at:(.at + $n)]}] | .at += $n)
    | .out + (if ($events | length) > .at then [{extra_events: $events[.at:]}] else [] end)')
  expected=$(jq -c '[.[] | {reply, events}]' "$file")
  if [ "$(jq -cS "$normalise" <<<"$actual")" != "$(jq -cS "$normalise" <<<"$expected")" ]; then
    echo "MISMATCH in $(basename "$file")"
    echo "  expected: $expected"
    echo "  actual:   $actual"
    failures=$((failures + 1))
  fi
  seen=$wanted
done

if [ "$failures" -gt 0 ]; then exit 1; fi
echo "golden bus cases over the harness: ok"
