#!/usr/bin/env bash
# The main road in the real window under a virtual display, as a user meets it, against the fake
# cloud: a signed-in profile, a generated clip dragged onto the window from another program, a
# click on "Start Processing", the job encoded and uploaded. The fake cloud must hold the proxy
# byte for byte and the window must show the job complete. On the way, a picture of each view
# (add files, proxy queue, upload queue, download media, download queue, the settings dialog and
# help) is kept under the artifact folder.
#   window_main_road.sh <quillfern-agent> <quillfern-fake-cloud> <x11_close_window> <x11_drag_files>
#                       <x11_pointer> <artifact folder>
set -euo pipefail
agent=$1
fake_cloud=$2
closer=$3
dragger=$4
pointer=$5
artifacts=$6
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
cloud_pid=""
xvfb_pid=""
cleanup() {
  cp "$work/agent.err" "$artifacts/main-road-agent.log" 2>/dev/null || true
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
    xwd -id "$wid" -silent 2>/dev/null | convert xwd:- "$artifacts/main-road-failure.png" 2>/dev/null &&
      echo "--- the window at the failure: $artifacts/main-road-failure.png"
  fi
  if [ -n "${db:-}" ] && [ -f "$db" ]; then
    echo "--- jobs in the store"
    sqlite3 "$db" "SELECT id, status, progress, error_message FROM jobs" 2>&1 || true
  fi
  if [ -n "$agent_pid" ]; then
    if kill -0 "$agent_pid" 2>/dev/null; then echo "--- the agent is still running"; else echo "--- the agent had exited"; fi
  fi
  echo "--- agent standard error (last lines)"
  tail -n 60 "$work/agent.err" 2>/dev/null || true
  echo "--- agent standard output (last lines)"
  tail -n 20 "$work/agent.out" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

. "$(dirname "$0")/window_test_lib.sh"
start_display "$work" 1600 1000 || fail "Xvfb did not start"
export NO_AT_BRIDGE=1
# The host's debug lines carry the page's calls and console.
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"

start_fake_cloud "$fake_cloud" "$work" || fail "the fake cloud did not start"

# A clip of another program's making, with a space in its name as users' files have.
mkdir -p "$work/videos"
clip="$work/videos/harbour take 1.mov"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=2 \
  -f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -preset ultrafast -c:a aac -shortest "$clip" ||
  fail "ffmpeg could not make the clip"

# A signed-in profile whose settings name the fake cloud and its project "Launch Film".
session=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"email":"editor@quillfern.test"}' "$cloud/__fake/session")
token=$(sed -nE 's/.*"access_token":"([^"]+)".*/\1/p' <<<"$session")
[ -n "$token" ] || fail "the fake cloud gave no session: $session"
home="$work/home"
data="$home/.local/share/com.quillfern.proxy"
db="$data/quillfern.db"
mkdir -p "$data" "$home/.cache/proxies"
record=$(printf '{"api_endpoint":"%s","default_project_id":"proj-1","max_concurrent_jobs":2,"cache_directory":"%s","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":false,"default_process_with_azure":false,"last_used_project_id":null,"save_proxy_locally":false,"proxy_save_location":"SameAsSource","custom_proxy_folder":null,"user_avatar":null,"show_debug_logs":false,"api_key":"%s","user_name":"Eddie Editor","user_email":"editor@quillfern.test","active_account_id":"acct-1","accounts":[{"id":"acct-1","name":"Studio One","permission":"admin"}]}' \
  "$cloud" "$home/.cache/proxies" "$token")
sqlite3 "$db" "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('app_settings', '${record//\'/\'\'}');"

HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
  "$agent" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!

# The main window at its configured size: another short-lived window of the same name and class
# (200x200) may exist for a moment while the program starts.
window_id() {
  { xwininfo -root -tree 2>/dev/null || true; } | grep '"Quillfern Agent": ("com.quillfern.proxy"' | grep ' 1000x700+' |
    awk '{print $1}' | head -n1
}
wid=""
found_window() { wid=$(window_id) && [ -n "$wid" ]; }
# Generous: on a loaded machine the store, the settings and the web process all come first.
wait_for 180 found_window || fail "no window titled \"Quillfern Agent\" appeared"
painted() { grep -qE 'Shell painted with data at [0-9]+ \(signed in: true;' "$work/agent.out" "$work/agent.err"; }
wait_for 180 painted || fail "the signed-in shell did not report its first frame with data"

shot() { xwd -id "$wid" -silent | convert xwd:- "$artifacts/$1.png" || fail "screenshot $1 failed"; echo "screenshot: $artifacts/$1.png"; }

# The window's parts at 1000x700: the sidebar is 256 px wide, the status bar the bottom 48 px.
size=$(xwininfo -id "$wid" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w " " h}')
read -r win_w win_h <<<"$size"
main_x=257
footer_y=$((win_h - 48))
accent=007acc

# True when a filled button of the accent colour (at least 1,000 such pixels in one group) shows
# in the rectangle; sets button_x, button_y to its middle and button_right to its right edge.
accent_button() {
  local spots
  spots=$("$pointer" spots "$wid" "$1" "$2" "$3" "$4" $accent 2 2>/dev/null) || return 1
  local line
  line=$(awk '$5 >= 1000 {print; exit}' <<<"$spots")
  [ -n "$line" ] || return 1
  read -r bx by bw bh _ <<<"$line"
  button_x=$((bx + bw / 2))
  button_y=$((by + bh / 2))
  button_right=$((bx + bw))
}

# Clicks like a user who sees what is under the pointer: moves there, waits until the page shows
# the control under it as hovered (its hover colour near the point), then clicks. A click sent
# before the page has taken the pointer's arrival can go astray.
press() {
  local x=$1 y=$2 hover=$3
  "$pointer" move "$wid" "$x" "$y"
  hovered() { "$pointer" spots "$wid" $((x - 12)) $((y - 6)) 24 12 "$hover" 2 >/dev/null 2>&1; }
  wait_for 20 hovered || fail "the control at $x,$y did not show the pointer over it"
  "$pointer" click "$wid" "$x" "$y"
}
bg_hover=2a2d2e    # secondary buttons
bg_active=37373d   # sidebar entries
primary_hover=005a9e

# The project of the profile has been read: the drop zone's "Browse Files" is enabled (a disabled
# one is drawn half transparent, not in the accent colour).
drop_zone_ready() { accent_button $main_x 60 $((win_w - main_x)) $((footer_y - 60)); }
wait_for 60 drop_zone_ready || fail "the drop zone did not become ready for the project"
shot view-add-files

# The clip dragged from another program onto the window.
"$dragger" "$wid" "$clip" || fail "the window did not accept the dropped clip"
job_row() { sqlite3 "$db" "SELECT id || '|' || project_id || '|' || status FROM jobs" 2>/dev/null || true; }
queued() { row=$(job_row) && [ -n "$row" ]; }
row=""
wait_for 30 queued || fail "the dropped clip did not become a job"
[ "$(wc -l <<<"$row")" -eq 1 ] || fail "expected one job, the store holds: $row"
IFS='|' read -r job_id job_project job_status <<<"$row"
[ "$job_project" = "proj-1" ] || fail "the job is for project '$job_project', expected proj-1"
[ "$job_status" = "pending" ] || fail "the new job is $job_status, expected pending"
echo "job $job_id queued for proj-1"

# The page shows the proxy queue and "Start Processing" is enabled.
start_button() { accent_button $main_x "$footer_y" $((win_w - main_x)) 48; }
wait_for 30 start_button || fail "\"Start Processing\" did not become enabled"
shot view-proxy-queue
press "$button_x" "$button_y" $primary_hover

status_of() { sqlite3 "$db" "SELECT status FROM jobs WHERE id = '$job_id'" 2>/dev/null || true; }
settled() {
  local s
  s=$(status_of)
  [ "$s" = complete ] || [ "$s" = failed ] || [ "$s" = cancelled ]
}
wait_for 180 settled || fail "the job did not finish (status $(status_of))"
[ "$(status_of)" = complete ] || fail "the job ended $(status_of): $(sqlite3 "$db" "SELECT error_message FROM jobs WHERE id = '$job_id'")"

# The fake cloud holds the proxy byte for byte.
proxy=$(sqlite3 "$db" "SELECT proxy_path FROM jobs WHERE id = '$job_id'")
upload_id=$(sqlite3 "$db" "SELECT upload_id FROM jobs WHERE id = '$job_id'")
[ -s "$proxy" ] || fail "the proxy $proxy is missing"
[ -n "$upload_id" ] || fail "the job has no upload id"
object=$(curl -sf -X POST -H 'Content-Type: application/json' -d "{\"upload_id\":\"$upload_id\"}" "$cloud/__fake/upload/object") ||
  fail "the fake cloud has no completed object for upload $upload_id"
sed -nE 's/^\{"hex":"([0-9a-f]*)"\}$/\1/p' <<<"$object" >"$work/object.hex"
od -An -v -tx1 "$proxy" | tr -d ' \n' >"$work/proxy.hex"
echo >>"$work/proxy.hex"
cmp -s "$work/object.hex" "$work/proxy.hex" ||
  fail "the uploaded object ($(($(wc -c <"$work/object.hex") / 2)) bytes) differs from the proxy ($(stat -c %s "$proxy") bytes)"
echo "upload $upload_id: the proxy's $(stat -c %s "$proxy") bytes, byte for byte"

# The sidebar's entries, found by their icons (the proxy queue's icon has the accent colour that
# the selected entry's frame also has, so it is the one between the first two found).
entry_y() {
  local icons
  icons=$("$pointer" spots "$wid" 20 60 40 $((footer_y - 60)) 4ec9b0~10,4fc1ff~10 10) || return 1
  [ "$(wc -l <<<"$icons")" -eq 4 ] || return 1
  local ys
  ys=$(awk '{print $2 + int($4 / 2)}' <<<"$icons")
  case $1 in
    add-files) sed -n 1p <<<"$ys" ;;
    proxy) echo $((($(sed -n 1p <<<"$ys") + $(sed -n 2p <<<"$ys")) / 2)) ;;
    uploads) sed -n 2p <<<"$ys" ;;
    media-browser) sed -n 3p <<<"$ys" ;;
    downloads) sed -n 4p <<<"$ys" ;;
  esac
}
# True when the selected entry's frame (rows of the accent colour across the sidebar) encloses y.
selected_at() {
  local rows
  rows=$("$pointer" rows "$wid" 0 60 256 $((footer_y - 60)) $accent 150 2>/dev/null) || return 1
  [ "$(head -n1 <<<"$rows")" -lt "$1" ] && [ "$(tail -n1 <<<"$rows")" -gt "$1" ]
}
open_view() {
  local y
  y=$(entry_y "$1") || fail "the sidebar's entries were not found"
  # The selected entry has no hover colour of its own: it is clicked at once.
  if selected_at "$y"; then "$pointer" click "$wid" 128 "$y"; else press 128 "$y" $bg_active; fi
  wait_for 20 selected_at "$y" || fail "the entry of view $1 was not selected after a click"
}

# A finished normal job belongs to the upload queue; its card shows it complete.
open_view uploads
complete_colour=4ec9b0
card_complete() { "$pointer" spots "$wid" $main_x 60 $((win_w - main_x)) $((footer_y - 60)) $complete_colour 4 >/dev/null 2>&1; }
wait_for 30 card_complete || fail "the window does not show the job complete"
shot main-road-complete

# A picture of each of the other views. Each waits for the view's own condition; the short pause
# before a picture only lets the page finish painting (the picture is an artifact to look at, not
# a condition of the test).
settle() { sleep 1; }
media_loaded() { grep -q 'Page call get_project_media answered' "$work/agent.err"; }
# The project's media drawn as cards (the cards' raised background, which the loading view lacks).
media_cards() {
  local spots
  spots=$("$pointer" spots "$wid" $main_x 60 $((win_w - main_x)) $((footer_y - 60)) 2d2d30 2 2>/dev/null) || return 1
  [ -n "$(awk '$5 >= 5000 {print; exit}' <<<"$spots")" ]
}
open_view media-browser
wait_for 30 media_loaded || fail "the project's media were not listed"
wait_for 30 media_cards || fail "the project's media cards were not drawn"
settle
shot view-download-media
open_view downloads
settle
shot view-download-queue
open_view proxy
settle
shot view-proxy-queue-after

# A dialog covers the window with a dark layer: the status bar's own background colour is gone.
footer_plain() { "$pointer" spots "$wid" 0 "$footer_y" "$win_w" 48 2a2a2e 2 >/dev/null 2>&1; }
covered() { ! footer_plain; }
# The settings dialog, from the status bar's right-most button, with its settings loaded (its
# "Save" is enabled); closed again with "Cancel", just left of "Save".
press $((win_w - 32)) $((footer_y + 24)) $bg_hover
settings_loaded() { covered && accent_button $main_x 60 $((win_w - main_x)) $((footer_y - 60)); }
wait_for 30 settings_loaded || fail "the settings dialog did not open with its settings"
settle
shot view-settings
press $((button_x - (button_right - button_x) - 8 - 35)) "$button_y" $bg_hover
wait_for 20 footer_plain || fail "the settings dialog did not close on \"Cancel\""
# Help, from the button left of it: its section list marks the current view's section.
press $((win_w - 72)) $((footer_y + 24)) $bg_hover
help_open() { covered && "$pointer" spots "$wid" $main_x 60 $((win_w - main_x)) $((footer_y - 60)) $accent 2 >/dev/null 2>&1; }
wait_for 20 help_open || fail "help did not open"
settle
shot view-help

violations=$(policy_violations "$work/agent.err" "$work/agent.out")
[ -z "$violations" ] || fail "the page reported policy violations: $(head -n3 <<<"$violations")"
echo "main road passed"
"$closer" "$wid" || fail "could not ask the window to close"
exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
wait_for 15 exited || fail "the agent did not exit after its window closed"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
[ "$status" -eq 0 ] || fail "the agent exited with status $status"
echo "window main road test passed"
