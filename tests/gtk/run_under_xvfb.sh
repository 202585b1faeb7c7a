#!/bin/sh
# Runs a program on a private Xvfb display, with openbox when it is installed
# (maximize, fullscreen and focus need a window manager). Usage: run_under_xvfb.sh PROGRAM [ARGS...]
set -u

display=""
n=90
while [ "$n" -lt 200 ]; do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    display=$n
    break
  fi
  n=$((n + 1))
done
if [ -z "$display" ]; then
  echo "run_under_xvfb: no free display number" >&2
  exit 1
fi

Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT INT TERM

# Wait for the server's socket, at most about 10 seconds.
i=0
while [ ! -e "/tmp/.X11-unix/X$display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "run_under_xvfb: Xvfb did not start on :$display" >&2
    exit 1
  fi
  sleep 0.1
done

export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
if [ "${RUN_UNDER_XVFB_NO_WM:-0}" != 1 ] && command -v openbox >/dev/null 2>&1; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
fi

"$@"
status=$?
exit "$status"
