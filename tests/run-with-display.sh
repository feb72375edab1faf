#!/usr/bin/env bash
# Runs one GUI test on an X display of its own, so GUI tests can run in parallel
# without sharing focus, screens or a tray. VELMORA_XVFB_SCREEN gives another screen size.
set -u
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  display=$(( (RANDOM % 800) + 100 ))
  [ -e "/tmp/.X${display}-lock" ] && continue
  Xvfb ":${display}" -screen 0 "${VELMORA_XVFB_SCREEN:-1920x1080x24}" -nolisten tcp +extension GLX >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do
    [ -S "/tmp/.X11-unix/X${display}" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -S "/tmp/.X11-unix/X${display}" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
    DISPLAY=":${display}" "$@"
    status=$?
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    exit $status
  fi
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
done
echo "could not start Xvfb" >&2
exit 1
