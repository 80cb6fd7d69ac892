#!/usr/bin/env bash
# Runs the window tests on a virtual display with their own session bus.
# The WebKit switches live here only: software GL, no DMA-BUF renderer, no
# accessibility bus; the sandbox goes only as root without user namespaces.
# Usage: run_under_xvfb.sh TEST_EXECUTABLE [gtest arguments]
set -euo pipefail
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
if [ "$(id -u)" = 0 ] && ! unshare --user --map-root-user true 2>/dev/null; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
# The server picks a free display itself and names it once it accepts
# clients: suites started together never share one, as a display chosen
# beforehand by looking for a free number can be.
coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp; }
xvfb_pid=$XVFB_PID
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
if ! read -r -t 60 display <&"${XVFB[0]}"; then
  echo "run_under_xvfb.sh: Xvfb named no display within 60 s" >&2
  exit 1
fi
export DISPLAY=":$display"
unset XAUTHORITY
dbus-run-session -- "$@"
