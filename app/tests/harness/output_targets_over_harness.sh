#!/usr/bin/env bash
# What the commands that write where the user points them do with what is
# already under that name: a device, a FIFO with a reader or none, a socket,
# or a link to a device is refused before anything is written and stays as
# it was; a folder answers as the system does; a link to a regular file
# stays, the file it leads to replaced. Names as long as the folder takes
# write; one byte longer fails as the system fails it and leaves nothing.
# Usage: output_targets_over_harness.sh HARNESS QC_RESULT_JSON
set -euo pipefail
harness=$1
qc_result=$2
fail() { echo "FAIL: $*"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/harness_start.sh"
start_harness "$harness"

invoke project_new "{\"path\":\"$work/project\"}" | jq -e '.ok' >/dev/null || fail "project_new"
leaks=$(invoke layer_create '{"name":"Leaks","kind":"leaks"}' | jq -e '.value.id') || fail "layer_create"
expect leak_point_add "{\"layerId\":$leaks,\"lat\":47.25,\"lon\":8.5,\"value\":523.5}" '{"ok":true,"value":0}'

# Each writer by its short name: the command and its arguments around the
# output path (JSON).
writers=(csv kml pdf zip)
command_of() { case $1 in csv | kml) echo layer_export ;; pdf) echo qc_export_pdf ;; zip) echo support_report ;; esac; }
args_of() {
  local out
  out=$(jq -Rn --arg path "$2" '$path')
  case $1 in
    csv | kml) echo "{\"layerId\":$leaks,\"format\":\"$1\",\"outputPath\":$out}" ;;
    pdf) echo "{\"result\":$(cat "$qc_result"),\"generatedAt\":\"2025-03-04 14:05:09 UTC+1\",\"outputPath\":$out}" ;;
    zip) echo "{\"outputPath\":$out,\"includeDatabase\":true}" ;;
  esac
}
write_with() { invoke "$(command_of "$1")" "$(args_of "$1" "$2")"; }
error_reply() { jq -cn --arg kind "$1" --arg message "$2" '{ok:false,error:{kind:$kind,message:$message}}'; }
not_regular() { error_reply Internal "internal: refusing to write over $1: it is not a regular file"; }
# What the file holds when the writer wrote it whole.
check_written() {
  case $1 in
    csv) head -n 1 "$2" | grep -q '^lat,lon' || fail "$2: $(head -c 200 "$2")" ;;
    kml) xmllint --noout "$2" || fail "$2 is not well-formed" ;;
    pdf) [ "$(head -c 5 "$2")" = "%PDF-" ] || fail "$2 is no PDF" ;;
    zip) unzip -tq "$2" >/dev/null || fail "$2 is no whole archive" ;;
  esac
}

# The nodes, in a scratch folder of their own so that anything written
# beside them shows.
nodes=$work/nodes
mkdir "$nodes"
targets=(fifo "read fifo" socket)
mkfifo "$nodes/fifo" "$nodes/read fifo"
# Held open for reading and writing, so the open never waits for a writer.
exec {reader}<>"$nodes/read fifo"
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => shift, Listen => 1) or die "socket: $!\n"' "$nodes/socket"
if mknod "$nodes/null" c 1 3 2>/dev/null; then
  ln -s null "$nodes/to null"
  targets+=(null "to null")
else
  echo "note: mknod is not permitted here; the device cases are skipped"
fi
fingerprint() { stat -c '%F %t:%T %i %a' "$1"; }
declare -A before
for target in "${targets[@]}"; do before[$target]=$(fingerprint "$nodes/$target"); done
listing=$(ls -A "$nodes")
for writer in "${writers[@]}"; do
  for target in "${targets[@]}"; do
    path=$nodes/$target
    reply=$(write_with "$writer" "$path")
    [ "$reply" = "$(not_regular "$path")" ] || fail "$writer to $target: $reply"
    [ "$(fingerprint "$path")" = "${before[$target]}" ] || fail "$writer changed $target: $(fingerprint "$path")"
  done
done
[ "$(ls -A "$nodes")" = "$listing" ] || fail "files beside the nodes: $(ls -A "$nodes")"
[ -L "$nodes/to null" ] || [ ! -e "$nodes/null" ] || fail "the link to the device was replaced"
# Nothing reached the reader before this line.
echo "the only line" >&"$reader"
read -r -u "$reader" line
[ "$line" = "the only line" ] || fail "the FIFO's reader got: $line"
exec {reader}>&-

# A folder, and a link to a regular file.
mkdir "$work/folder"
for writer in "${writers[@]}"; do
  expect "$(command_of "$writer")" "$(args_of "$writer" "$work/folder")" \
    "$(error_reply Io "io: Is a directory (os error 21)")"
  echo "the earlier file" >"$work/real.$writer"
  ln -s "real.$writer" "$work/link.$writer"
  write_with "$writer" "$work/link.$writer" | jq -e '.ok' >/dev/null || fail "$writer through a link"
  [ -L "$work/link.$writer" ] || fail "$writer replaced the link"
  check_written "$writer" "$work/real.$writer"
done
[ -z "$(ls -A "$work/folder")" ] || fail "written into the folder: $(ls -A "$work/folder")"

# The longest name the folder takes, and one byte more.
long=$work/long
mkdir "$long"
for writer in "${writers[@]}"; do
  stem=$(printf "%0$((255 - 4))d" 0)
  write_with "$writer" "$long/$stem.$writer" | jq -e '.ok' >/dev/null || fail "$writer to a name of 255 bytes"
  check_written "$writer" "$long/$stem.$writer"
  rm "$long/$stem.$writer"
  expect "$(command_of "$writer")" "$(args_of "$writer" "$long/${stem}0.$writer")" \
    "$(error_reply Io "io: File name too long (os error 36)")"
  [ -z "$(ls -A "$long")" ] || fail "$writer left: $(ls -A "$long")"
done
echo "output targets over the harness: ok"
