#!/bin/sh
# Runs a command on its own virtual X server: with_xvfb.sh DISPLAY_NUMBER SCREEN COMMAND...
# (SCREEN as WIDTHxHEIGHTxDEPTH). -noreset keeps the server up between the command's connections.
# The display number is the caller's own, so X tests of other runs never share a server; the
# server is stopped when the script ends, however it ends, and the command's status is the script's.
set -u
number=$1
screen=$2
shift 2
if [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; then
  echo "with_xvfb.sh: display :$number is in use" >&2
  exit 1
fi
Xvfb ":$number" -screen 0 "$screen" -noreset -nolisten tcp >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
i=0
while [ ! -S "/tmp/.X11-unix/X$number" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "with_xvfb.sh: Xvfb :$number did not start" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$number" "$@"
