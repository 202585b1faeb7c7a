#!/usr/bin/env bash
# The desktop entry names the program as one argument of its Exec line, what
# ever the install path holds: for each path below, the install's own code
# writes the entry, desktop-file-validate accepts it, and GIO, launching it,
# runs the program at exactly that path with one argument.
#
#   exec_quoting_test.sh <cmake> <entry template> <cmake/desktop_entry.cmake>
set -euo pipefail
cmake=$1
template=$2
writer=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=(
  'plain'
  'with space'
  'dollar $HOME and ${PATH}'
  "quotes \" and ' here"
  'back\slash and \\ two'
  'back`tick`'
  'semi;colon & amp | pipe'
  'star * question ? hash #'
  'paren (x) tilde ~ <lt> >gt'
  'é unicode'
)

failed=0
for name in "${names[@]}"; do
  dir="$work/$name"
  mkdir -p "$dir"
  program="$dir/prog"
  report="$work/report"
  rm -f "$report"
  printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$#" > %q\n' "$report" >"$program"
  # The report path has no special character; the program's own path does.
  chmod 755 "$program"
  entry="$work/app.desktop"
  "$cmake" -DTEMPLATE="$template" -DPROGRAM="$program" -DIDENTIFIER=test.quoting -DOUTPUT="$entry" -P "$writer"
  if ! desktop-file-validate "$entry"; then
    echo "FAIL [$name]: desktop-file-validate refused: $(grep '^Exec=' "$entry")"
    failed=1
    continue
  fi
  touch "$work/a file"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS gio launch "$entry" "$work/a file" >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    [[ -s $report ]] && break
    sleep 0.05
  done
  expected=$(printf '%s\n%s' "$program" 1)
  if [[ ! -s $report || $(cat "$report") != "$expected" ]]; then
    echo "FAIL [$name]: $(grep '^Exec=' "$entry") ran as: $(cat "$report" 2>/dev/null || echo nothing)"
    failed=1
  else
    echo "ok   [$name]: $(grep '^Exec=' "$entry")"
  fi
done
# Paths that no Exec line can name: the install stops instead of writing one.
for name in 'percent %u' $'line\nbreak' $'tab\there'; do
  "$cmake" -DTEMPLATE="$template" -DPROGRAM="$work/$name/prog" -DIDENTIFIER=test.quoting \
    -DOUTPUT="$work/refused.desktop" -P "$writer" >/dev/null 2>&1 || true
  if [[ -e $work/refused.desktop ]]; then
    echo "FAIL: an entry was written for $(printf '%q' "$name")"
    failed=1
    rm -f "$work/refused.desktop"
  else
    echo "ok   refused: $(printf '%q' "$name")"
  fi
done
exit $failed
