#!/usr/bin/env bash
# Desktop smoke test: the real quillfern-agent under a virtual display with a temporary HOME. The
# window opens titled "Quillfern Agent" at 1000x700, centred, with its minimum size and icon; the
# embedded page loads under its policy and its first call reaches the bridge and is answered; files
# dragged onto the window arrive with their real paths; a screenshot is kept; the agent exits
# cleanly when its window is closed. A store that cannot be opened ends the agent with "Failed to
# initialize database" before any window is shown.
#   desktop_smoke.sh <quillfern-agent> <x11_close_window> <x11_drag_files> <artifact folder> <x11_watch_maps>
set -euo pipefail
agent=$1
closer=$2
dragger=$3
artifacts=$4
watcher=$5
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
xvfb_pid=""
watch_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  if declare -F stop_display >/dev/null; then stop_display; else [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; fi
  if declare -F remove_work >/dev/null; then remove_work "$work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

fail() {
  echo "FAIL: $*"
  if [ -n "$agent_pid" ] && ! kill -0 "$agent_pid" 2>/dev/null; then
    local status=0
    wait "$agent_pid" || status=$?
    echo "--- the agent had already exited with status $status"
    agent_pid=""
  fi
  if [ -n "${DISPLAY:-}" ]; then
    echo "--- windows on $DISPLAY"
    xwininfo -root -tree 2>&1 | grep -E '0x[0-9a-f]+ "' | head -n 20 || true
  fi
  echo "--- agent standard error (last lines)"
  tail -n 40 "$work/agent.err" 2>/dev/null || true
  echo "--- agent standard output (last lines)"
  tail -n 40 "$work/agent.out" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

. "$(dirname "$0")/window_test_lib.sh"
screen_w=1600
screen_h=1000
start_display "$work" $screen_w $screen_h || fail "Xvfb did not start"

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"
export NO_AT_BRIDGE=1
mkdir -p "$HOME"
"$agent" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!

# Walking the tree fails now and then while windows come and go: such a walk counts as "not yet".
# The toolkit keeps other windows with the program's title and class (the drag-and-drop's helper
# windows, 1x1 and off screen, and unmapped ones): the window is the one that is shown and managed.
window_line() {
  local candidate id info
  while IFS= read -r candidate; do
    id=$(awk '{print $1}' <<<"$candidate")
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q 'Map State: IsViewable' <<<"$info" && grep -q 'Override Redirect State: no' <<<"$info" || continue
    printf '%s\n' "$candidate"
    return 0
  done < <({ xwininfo -root -tree 2>/dev/null || true; } | grep '"Quillfern Agent": ("com.quillfern.proxy"' || true)
}
geometry_of() { { grep -oE '[0-9]+x[0-9]+\+[0-9]+\+[0-9]+' <<<"$1" || true; } | head -n1; }
# Keeps the line of the walk that found the window: a second walk may fail where this one worked.
has_window() {
  line=$(window_line)
  [ -n "$line" ] && [ -n "$(geometry_of "$line")" ]
}
line=""
wait_for 60 has_window || fail "no window titled \"Quillfern Agent\" appeared"
wid=$(awk '{print $1}' <<<"$line")
# The window is mapped first and moved to the centre just after: wait for the place it settles
# at, and fail when that is not the expected one.
expected="1000x700+$(((screen_w - 1000) / 2))+$(((screen_h - 700) / 2))"
geometry=$(geometry_of "$line")
centred() {
  has_window && geometry=$(geometry_of "$line") && [ "$geometry" = "$expected" ]
}
wait_for 30 centred || fail "window geometry $geometry, expected $expected (1000x700, centred)"
echo "window $wid: $geometry"

answered() { grep -qE 'Page call [^ ]+ (answered|failed: )' "$work/agent.err"; }
wait_for 60 answered || fail "no page call reached the bridge"

# The web view may replace the top-level X window once while the page starts (a new window with
# another visual, the same title, size and properties), so the window is looked up again for
# every use, and a use that meets a window that has just gone is made once more on its successor.
window_id() { has_window && wid=$(awk '{print $1}' <<<"$line"); }
on_window() {
  window_id || return 1
  local used=$wid
  "$@" "$wid" && return 0
  window_id && [ "$wid" != "$used" ] && "$@" "$wid"
}
read_props() { props=$(xprop -id "$1"); }
read_icon() { icon=$(xprop -id "$1" -f _NET_WM_ICON 32c ' = $0, $1' _NET_WM_ICON); }
on_window read_props || fail "could not read the window's properties"
grep -q '^WM_NAME(.*) = "Quillfern Agent"$' <<<"$props" || fail "window title is not \"Quillfern Agent\""
grep -q 'program specified minimum size: 800 by 500' <<<"$props" || fail "minimum size is not 800x500"
on_window read_icon || fail "could not read the window's icon"
[ "$icon" = "_NET_WM_ICON(CARDINAL) = 256, 256" ] || fail "the window has no 256x256 icon: $icon"
grep -E 'Page call [^ ]+ (answered|failed: )' "$work/agent.err" | sed 's/^.*\] /bridge: /' | head -n 5
if grep -qE 'Page call [a-z_]+ failed: ' "$work/agent.err"; then
  grep -qE 'failed: Command [a-z_]+ not found' "$work/agent.err" ||
    fail "a core command failed with another text than \"Command {} not found\""
fi
violations=$(policy_violations "$work/agent.err" "$work/agent.out")
[ -z "$violations" ] || fail "the page reported policy violations: $(head -n3 <<<"$violations")"
# It stays where it settled.
has_window && [ "$(geometry_of "$line")" = "$expected" ] ||
  fail "the window moved to $(geometry_of "$line") after it was centred"
[ -d "$XDG_DATA_HOME/com.quillfern.proxy/webview" ] || fail "no page storage under the app's data folder"

sleep 1
xwd -root -silent | convert xwd:- "$artifacts/desktop-smoke.png" || fail "screenshot failed"
echo "screenshot: $artifacts/desktop-smoke.png"

# Files dragged from another program arrive through the window's own drop handling.
mkdir -p "$work/videos"
touch "$work/videos/clip one.mov" "$work/videos/B.MP4"
drag_onto() { "$dragger" "$1" "$work/videos/clip one.mov" "$work/videos/B.MP4"; }
on_window drag_onto || fail "the window did not accept the dropped files"
dropped() { grep -qF "Files dropped on the window: [\"$work/videos/clip one.mov\", \"$work/videos/B.MP4\"]" "$work/agent.err"; }
wait_for 10 dropped || fail "the drop did not reach the host with its paths"
echo "drop: 2 files with their paths"

on_window "$closer" || fail "could not ask the window to close"
exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 15 exited || fail "the agent did not exit after its window closed"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || fail "the agent exited with status $status"

# A store that cannot be opened (its file is a folder): the agent ends with status 1 and the
# error, and no window of any kind was mapped meanwhile.
export HOME="$work/broken"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config"
mkdir -p "$XDG_DATA_HOME/com.quillfern.proxy/quillfern.db"
"$watcher" >"$work/maps" 2>&1 &
watch_pid=$!
watching() { grep -qx ready "$work/maps"; }
wait_for 20 watching || fail "the map watcher did not start"
status=0
timeout 60 "$agent" >"$work/agent.out" 2>"$work/agent.err" || status=$?
[ "$status" -eq 1 ] || fail "with a store that cannot be opened the agent exited with status $status, expected 1"
grep -q '^Failed to initialize database: ' "$work/agent.err" || fail "no \"Failed to initialize database\" on standard error"
"$watcher" --end || fail "could not end the map watch"
wait "$watch_pid" || fail "the map watcher failed"
watch_pid=""
if grep -q '^mapped ' "$work/maps"; then fail "a window was shown before the store failed: $(grep '^mapped ' "$work/maps" | head -n3)"; fi
echo "unopenable store: exit 1, \"$(head -n1 "$work/agent.err")\", no window shown"
echo "desktop smoke test passed"
