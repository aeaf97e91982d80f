#!/bin/sh
# Runs a command on a virtual X server of its own: with_xvfb.sh DISPLAY_NUMBER COMMAND [ARG...].
# -noreset keeps the server up between the command's X connections; the server is stopped when
# the command ends, and the command's exit status is the script's.
set -u
number=$1
shift
if [ -e "/tmp/.X11-unix/X$number" ]; then
  echo "with_xvfb.sh: display :$number is taken" >&2
  exit 1
fi
Xvfb ":$number" -noreset -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
i=0
while [ ! -S "/tmp/.X11-unix/X$number" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
DISPLAY=":$number" "$@"
