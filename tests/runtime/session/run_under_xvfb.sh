#!/bin/sh
# Runs a command under a virtual X server of its own: run_under_xvfb.sh DISPLAY COMMAND...
# -noreset keeps the server up between the session's connections; the server ends with the script.
display=$1
shift
Xvfb "$display" -screen 0 2560x1600x24 -noreset -nolisten tcp >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
ready=no
for _ in $(seq 100); do
    if [ -S "/tmp/.X11-unix/X${display#:}" ]; then ready=yes; break; fi
    sleep 0.1
done
[ "$ready" = yes ] || { echo "Xvfb on $display did not start" >&2; exit 1; }
DISPLAY=$display "$@"
