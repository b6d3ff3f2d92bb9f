#!/usr/bin/env bash
# A second start on a data folder in use, under a virtual display: the agent refuses with a dialog
# drawn in the window's dark variant and titled with the agent's name (a picture of it is kept
# under the artifact folder), and exits once it is closed. The data folder's lock is held by this
# script, as a running agent holds it.
#   window_second_start.sh <quillfern-agent> <x11_close_window> <artifact folder>
set -euo pipefail
agent=$1
closer=$2
artifacts=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  if declare -F stop_display >/dev/null; then stop_display; fi
  if declare -F remove_work >/dev/null; then remove_work "$work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- agent standard error"
  cat "$work/agent.err" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

. "$(dirname "$0")/window_test_lib.sh"
start_display "$work" 1000 700 || fail "Xvfb did not start"
export NO_AT_BRIDGE=1

home="$work/home"
data="$home/.local/share/com.quillfern.proxy"
mkdir -p "$data"
: >"$data/agent.lock"
exec 8<"$data/agent.lock"
flock -n 8 || fail "could not take the data folder's lock"

HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
  "$agent" >"$work/agent.out" 2>"$work/agent.err" 8<&- &
agent_pid=$!

# The dialog: the one top-level window of the program that is more than a toolkit stub.
dialog=""
found_dialog() {
  dialog=$({ xwininfo -root -tree 2>/dev/null || true; } | grep -E '^ +0x[0-9a-f]+ ' | grep -v ' 10x10+' | grep -v ' 1x1+' |
    grep -E '\("(quillfern-agent|com\.quillfern\.proxy)"' | awk '{print $1}' | head -n1)
  [ -n "$dialog" ]
}
wait_for 60 found_dialog || fail "no dialog appeared"
grep -q 'already running' "$work/agent.err" || fail "the agent did not say why it refused"
title=$(xprop -id "$dialog" WM_NAME | sed -nE 's/^WM_NAME\([A-Z_0-9]+\) = "(.*)"$/\1/p')
[ "$title" = "Quillfern Agent" ] || fail "the dialog is titled '$title'"

# Drawn dark: the dialog's mean brightness (0-255) is that of a dark surface. Its text is drawn
# once it is mapped; an unpainted window reads black, so the wait is for a surface that is not.
brightness=""
painted() {
  brightness=$(xwd -id "$dialog" -silent 2>/dev/null | convert xwd:- -colorspace Gray -resize 1x1! -format '%[fx:int(255*mean)]' info: 2>/dev/null) &&
    [ -n "$brightness" ] && [ "$brightness" -gt 5 ]
}
wait_for 30 painted || fail "the dialog was never drawn"
xwd -id "$dialog" -silent | convert xwd:- "$artifacts/second-start-dialog.png"
echo "screenshot: $artifacts/second-start-dialog.png (mean brightness $brightness)"
[ "$brightness" -lt 100 ] || fail "the dialog is drawn light (mean brightness $brightness)"

"$closer" "$dialog" || fail "the dialog could not be closed"
agent_exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 30 agent_exited || fail "the agent did not end after its dialog closed"
set +e
wait "$agent_pid"
status=$?
set -e
agent_pid=""
[ "$status" -eq 1 ] || fail "the agent ended with $status, expected 1"
echo "PASS: the second start's dialog is dark and titled \"$title\""
