#!/usr/bin/env bash
# What the toolkit draws and holds for the page in the real window under a virtual display: the
# pop-up list of a drop-down is drawn dark like the page, and the Debug Logs view's "Copy" puts
# the log export on the X clipboard. Pictures of both are kept under the artifact folder.
#   window_toolkit.sh <quillfern-agent> <quillfern-fake-cloud> <x11_close_window> <x11_pointer>
#                     <x11_watch_maps> <artifact folder>
set -euo pipefail
agent=$1
fake_cloud=$2
closer=$3
pointer=$4
watcher=$5
artifacts=$6
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
cloud_pid=""
xvfb_pid=""
watch_pid=""
cleanup() {
  cp "$work/agent.err" "$artifacts/toolkit-agent.log" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  if declare -F stop_display >/dev/null; then stop_display; else [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; fi
  if declare -F remove_work >/dev/null; then remove_work "$work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

fail() {
  echo "FAIL: $*"
  if [ -n "${wid:-}" ]; then
    xwd -root -silent 2>/dev/null | convert xwd:- "$artifacts/toolkit-failure.png" 2>/dev/null &&
      echo "--- the screen at the failure: $artifacts/toolkit-failure.png"
  fi
  echo "--- agent standard error (last lines)"
  tail -n 40 "$work/agent.err" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

# xclip reads the clipboard as another program would; Debian's package "xclip".
command -v xclip >/dev/null || fail "xclip is not installed (Debian package xclip)"

. "$(dirname "$0")/window_test_lib.sh"
start_display "$work" 1600 1000 || fail "Xvfb did not start"
export NO_AT_BRIDGE=1
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"
start_fake_cloud "$fake_cloud" "$work" || fail "the fake cloud did not start"

# A signed-in profile with the debug log shown.
session=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"email":"editor@quillfern.test"}' "$cloud/__fake/session")
token=$(sed -nE 's/.*"access_token":"([^"]+)".*/\1/p' <<<"$session")
[ -n "$token" ] || fail "the fake cloud gave no session: $session"
home="$work/home"
data="$home/.local/share/com.quillfern.proxy"
mkdir -p "$data" "$home/.cache/proxies"
record=$(printf '{"api_endpoint":"%s","default_project_id":"","max_concurrent_jobs":2,"cache_directory":"%s","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":false,"default_process_with_azure":false,"last_used_project_id":"proj-1","save_proxy_locally":false,"proxy_save_location":"SameAsSource","custom_proxy_folder":null,"user_avatar":null,"show_debug_logs":true,"api_key":"%s","user_name":"Eddie Editor","user_email":"editor@quillfern.test","active_account_id":"acct-1","accounts":[{"id":"acct-1","name":"Studio One","permission":"admin"}]}' \
  "$cloud" "$home/.cache/proxies" "$token")
sqlite3 "$data/quillfern.db" "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('app_settings', '${record//\'/\'\'}');"

HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
  "$agent" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!

window_id() {
  { xwininfo -root -tree 2>/dev/null || true; } | grep '"Quillfern Agent": ("com.quillfern.proxy"' | grep ' 1000x700+' |
    awk '{print $1}' | head -n1
}
wid=""
found_window() { wid=$(window_id) && [ -n "$wid" ]; }
wait_for 180 found_window || fail "no window titled \"Quillfern Agent\" appeared"
painted() { grep -qE 'Shell painted with data at [0-9]+ \(signed in: true;' "$work/agent.out" "$work/agent.err"; }
wait_for 180 painted || fail "the signed-in shell did not report its first frame with data"
shot() { xwd -id "$1" -silent | convert xwd:- "$artifacts/$2.png" || fail "screenshot $2 failed"; echo "screenshot: $artifacts/$2.png"; }

main_x=257
footer_y=$((700 - 48))
accent=007acc
press() {
  local x=$1 y=$2 hover=$3
  "$pointer" move "$wid" "$x" "$y"
  hovered() { "$pointer" spots "$wid" $((x - 12)) $((y - 6)) 24 12 "$hover" 2 >/dev/null 2>&1; }
  wait_for 20 hovered || fail "the control at $x,$y did not show the pointer over it"
  "$pointer" click "$wid" "$x" "$y"
}
# The mean lightness (0 to 100) of a window's picture.
lightness() { xwd -id "$1" -silent | convert xwd:- -colorspace Gray -format '%[fx:int(100*mean)]' info:; }

# 1. The Mode drop-down of the processing options, once the project list has loaded (the project
# box below it is then drawn: a second input frame in the panel).
frames() { "$pointer" spots "$wid" $((main_x + 16)) 60 256 $((footer_y - 60)) 3e3e42 4 2>/dev/null || true; }
panel_ready() { [ "$(frames | awk '$4 >= 24 && $4 <= 32' | wc -l)" -ge 2 ]; }
wait_for 60 panel_ready || fail "the processing options were not drawn with their project box"
read -r sx sy sw sh _ <<<"$(frames | awk '$4 >= 24 && $4 <= 32' | head -n1)"
"$watcher" >"$work/maps" &
watch_pid=$!
wait_for 10 grep -q '^ready$' "$work/maps" || fail "the map watcher did not start"
"$pointer" click "$wid" $((sx + sw / 2)) $((sy + sh / 2))
popup=""
popup_shown() {
  local id
  for id in $(sed -nE 's/^mapped (0x[0-9a-f]+)$/\1/p' "$work/maps"); do
    [ "$id" = "$wid" ] && continue
    xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    popup=$id
    return 0
  done
  return 1
}
wait_for 20 popup_shown || fail "clicking the Mode drop-down showed no pop-up list"
# The list's own drawing takes a moment after its window is mapped.
painted_popup() { [ "$(xwd -id "$popup" -silent | convert xwd:- -format '%k' info:)" -gt 2 ]; }
wait_for 10 painted_popup || fail "the pop-up list was never drawn"
# The picture of the window with the list laid over it where the screen shows it.
origin() { xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4} END {print x " " y}'; }
read -r wx wy <<<"$(origin "$wid")"
read -r px py <<<"$(origin "$popup")"
xwd -id "$popup" -silent | convert xwd:- "$work/popup.png"
xwd -id "$wid" -silent | convert xwd:- "$work/popup.png" -geometry "+$((px - wx))+$((py - wy))" -composite \
  "$artifacts/toolkit-dropdown-open.png"
echo "screenshot: $artifacts/toolkit-dropdown-open.png"
light=$(lightness "$popup")
echo "pop-up list lightness: $light of 100"
[ "$light" -le 40 ] || fail "the drop-down's pop-up list is drawn light ($light of 100) on the dark page"
"$pointer" click "$wid" 600 30  # closes the list without a choice
gone() { ! xwininfo -id "$popup" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_for 10 gone || fail "the pop-up list did not close"

# 2. The Debug Logs entry: the last of the sidebar, one entry's pitch below Download Queue.
entry_ys() {
  "$pointer" spots "$wid" 20 60 40 $((footer_y - 60)) 4ec9b0~10,4fc1ff~10 10 2>/dev/null | awk '{print $2 + int($4 / 2)}'
}
four_entries() { [ "$(entry_ys | wc -l)" -eq 4 ]; }
wait_for 20 four_entries || fail "the sidebar's entries were not found"
ys=$(entry_ys)
media_y=$(sed -n 3p <<<"$ys")
downloads_y=$(sed -n 4p <<<"$ys")
logs_y=$((2 * downloads_y - media_y))
press 128 "$logs_y" 37373d
# The view's toolbar: Copy, Send to Support and Clear, outlined in the default border colour,
# Copy the left-most; the log already holds the connection checks' lines, so Copy is enabled.
toolbar() { "$pointer" spots "$wid" $((main_x + 400)) 60 $((1000 - main_x - 400)) 60 3e3e42 2 2>/dev/null | awk '$4 >= 24 && $4 <= 32' | head -n1; }
copy_enabled() {
  local line
  line=$(toolbar)
  [ -n "$line" ] || return 1
  read -r tx ty tw th _ <<<"$line"
  # A disabled button is drawn at half opacity: its frame no longer has the full border colour.
  "$pointer" spots "$wid" "$tx" "$ty" 30 "$th" 3e3e42 2 >/dev/null 2>&1
}
wait_for 30 copy_enabled || fail "the Debug Logs view did not show an enabled Copy button"
read -r tx ty tw th _ <<<"$(toolbar)"
# Whatever was on the clipboard before is not the export.
printf 'before' | xclip -selection clipboard -i
press $((tx + 24)) $((ty + th / 2)) 2a2d2e
copied() { xclip -o -selection clipboard 2>/dev/null | head -n1 | grep -qE '^Quillfern Agent( v[0-9.]+)?$'; }
wait_for 20 copied || fail "after Copy the clipboard holds: $(xclip -o -selection clipboard 2>/dev/null | head -c 200)"
xclip -o -selection clipboard >"$artifacts/toolkit-clipboard.txt"
grep -q 'Auth valid, user is signed in' "$artifacts/toolkit-clipboard.txt" || fail "the clipboard's export lacks the log's lines"
echo "clipboard after Copy: $(wc -l <"$artifacts/toolkit-clipboard.txt") lines, first: $(head -n1 "$artifacts/toolkit-clipboard.txt")"
shot "$wid" toolkit-logs-copied
grep -q 'Failed to copy logs' "$work/agent.err" "$work/agent.out" && fail "the page reported a failed copy"

"$closer" "$wid" || fail "could not ask the window to close"
exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 15 exited || fail "the agent did not exit after its window closed"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || fail "the agent exited with status $status"
echo "window toolkit test passed"
