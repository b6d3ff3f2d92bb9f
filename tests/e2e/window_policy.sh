#!/usr/bin/env bash
# The window's policy, seen in the real window: the window probe shows the pages of
# tests/e2e/window_pages under the embedded interface's own policy. A progress bar drawn by its
# style attribute takes 40% of its track (style attributes apply), and an image over plain http is
# refused and reported where the desktop smoke test looks for violations; an answer reaches the page
# after the events its call sent. The window starts loading its page before the set-up step,
# which here lasts until a page call reaches the core or 8 s have passed: the page's first call,
# made as soon as its script runs, is answered once the set-up has ended, never before.
#   window_policy.sh <quillfern-window-probe> <page folder>
set -euo pipefail
probe=$1
pages=$2
here=$(dirname "$0")
. "$here/window_test_lib.sh"
work=$(mktemp -d)
probe_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  if declare -F stop_display >/dev/null; then stop_display; else [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; fi
  if declare -F remove_work >/dev/null; then remove_work "$work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- probe standard error (last lines)"
  tail -n 40 "$work/probe.err" 2>/dev/null || true
  echo "--- probe standard output"
  cat "$work/probe.out" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

start_display "$work" 1600 1000 || fail "Xvfb did not start"
export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"
export NO_AT_BRIDGE=1
mkdir -p "$HOME"
"$probe" "$pages" 8000 >"$work/probe.out" 2>"$work/probe.err" &
probe_pid=$!

reported() { grep -q "^probe: .*\"check\":\"$1\"" "$work/probe.out"; }
wait_for 60 reported progress || fail "the page reported no progress bar width"
line=$(grep '^probe: .*"check":"progress"' "$work/probe.out")
echo "$line"
[ "$line" = 'probe: {"bar":200,"check":"progress","track":500}' ] ||
  fail "the progress bar is not 40% of its 500 px track under the page's policy: $line"

wait_for 30 reported refused-load || fail "the page reported no refused load"
line=$(grep '^probe: .*"check":"refused-load"' "$work/probe.out")
echo "$line"
[ "$line" = 'probe: {"check":"refused-load","loaded":false}' ] || fail "the policy let an http image load: $line"
refused() { [ -n "$(policy_violations "$work/probe.err" "$work/probe.out")" ]; }
wait_for 10 refused || fail "the refused load was not reported where the smoke test looks"
echo "reported: $(policy_violations "$work/probe.err" "$work/probe.out" | head -n1)"
wait_for 30 reported setup || fail "the page reported no answer to its first call"
line=$(grep '^probe: .*"check":"setup"' "$work/probe.out")
echo "$line"
[ "$line" = 'probe: {"check":"setup","done":true}' ] || fail "the page's first call reached the core before its set-up ended: $line"

wait_for 30 reported order || fail "the page reported no order of events and answers"
line=$(grep '^probe: .*"check":"order"' "$work/probe.out")
echo "$line"
[ "$line" = 'probe: {"check":"order","events":200,"late":[]}' ] ||
  fail "an answer reached the page before the events of its call: $line"
echo "window policy test passed"
