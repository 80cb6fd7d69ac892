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
exec xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- "$@"
