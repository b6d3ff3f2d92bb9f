#!/usr/bin/env bash
# The interface's shell in the real window under a virtual display, against the fake cloud:
# screenshots signed out and signed in at 1000x700 and at the 800x500 minimum (kept as
# artifacts), and the time from starting the agent to the first frame that shows the signed-in
# shell with its data. The figures are printed; QUILLFERN_PERF_BUDGETS=1 makes them conditions.
#   desktop_shell.sh <quillfern-agent> <quillfern-fake-cloud> <x11_close_window> <x11_resize_window>
#                    <x11_pointer> <artifact folder>
set -euo pipefail
agent=$1
fake_cloud=$2
closer=$3
resizer=$4
pointer=$5
artifacts=$6
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
cloud_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  if declare -F stop_display >/dev/null; then stop_display; else [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; fi
  if declare -F remove_work >/dev/null; then remove_work "$work"; else rm -rf "$work" || true; fi
}
trap cleanup EXIT
trap 'fail "line $LINENO failed: $BASH_COMMAND"' ERR

fail() {
  echo "FAIL: $*"
  echo "--- agent standard error (last lines)"
  tail -n 30 "$work/agent.err" 2>/dev/null || true
  echo "--- agent standard output (last lines)"
  tail -n 30 "$work/agent.out" 2>/dev/null || true
  if declare -F display_report >/dev/null; then display_report; fi
  exit 1
}

. "$(dirname "$0")/window_test_lib.sh"
start_display "$work" 1600 1000 || fail "Xvfb did not start"
export NO_AT_BRIDGE=1
# The host's debug lines carry the page's console, where the shell reports its first frame.
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"

start_fake_cloud "$fake_cloud" "$work" || fail "the fake cloud did not start"

# A fresh profile whose settings name the fake cloud, with the given extra settings keys.
seed_profile() {
  local home=$1 extra=$2
  local data="$home/.local/share/com.quillfern.proxy"
  mkdir -p "$data" "$home/.cache/proxies"
  local record
  record=$(printf '{"api_endpoint":"%s","default_project_id":"","max_concurrent_jobs":2,"cache_directory":"%s","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":false,"default_process_with_azure":false,"last_used_project_id":null,"save_proxy_locally":false,"proxy_save_location":"SameAsSource","custom_proxy_folder":null,"user_avatar":null,"show_debug_logs":false,%s}' \
    "$cloud" "$home/.cache/proxies" "$extra")
  sqlite3 "$data/quillfern.db" "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('app_settings', '${record//\'/\'\'}');"
}

# The main window at its configured size: another short-lived window of the same name and class
# (200x200) may exist for a moment while the program starts.
window_id() {
  { xwininfo -root -tree 2>/dev/null || true; } | grep '"Quillfern Agent": ("com.quillfern.proxy"' | grep ' 1000x700+' |
    awk '{print $1}' | head -n1
}
window_size() { xwininfo -id "$1" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
shot() { xwd -id "$1" -silent | convert xwd:- "$artifacts/$2.png" || fail "screenshot $2 failed"; echo "screenshot: $artifacts/$2.png"; }
now_ms() { date +%s%3N; }

# The header's "Connected" dot (the theme's green): drawn once the first connection check found
# the user signed in and the service answering.
CONNECTED_GREEN=00c950
# The status bar's background: at 800x500 it fills whole rows at the window's foot once the page
# has laid itself out at that size (before that, the foot shows the middle of the old layout).
STATUS_BAR=2a2a2e

# The picture once the page drew itself at the new size: the status bar at the foot, and two
# pictures in a row alike (a frame half drawn differs from the next).
settled_shot() {
  local wid=$1 name=$2 previous="" current
  laid_out() { "$pointer" rows "$wid" 0 456 800 44 "$STATUS_BAR" 780 >/dev/null; }
  wait_for 60 laid_out || fail "$name: the page was not laid out at 800x500"
  local deadline=$((SECONDS + 30))
  while :; do
    current=$(xwd -id "$wid" -silent | md5sum)
    [ "$current" = "$previous" ] && break
    [ $SECONDS -lt $deadline ] || { echo "note: $name still changing after 30 s; the last picture is kept"; break; }
    previous=$current
    sleep 0.2
  done
  shot "$wid" "$name"
}

# Runs the agent on a profile until the shell has painted with its data, keeps the two
# screenshots and the agent's log, closes the window. Sets last_line (the page's report),
# painted_ms (its time after the start) and shown_ms (when the window first showed the
# "Connected" dot, signed in only).
run_agent() {
  local name=$1 home=$2
  : >"$work/agent.out"
  : >"$work/agent.err"
  local started
  started=$(now_ms)
  run_started=$started
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
    "$agent" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  local wid=""
  found_window() { wid=$(window_id); [ -n "$wid" ]; }
  wait_for 180 found_window || fail "$name: no window"
  shown_ms=""
  if [ "$name" = signed-in ]; then
    # Looked at every 20 ms from outside the program: what the user sees, whatever the page
    # believes about its frames.
    connected_shown() { "$pointer" spots "$wid" 240 0 200 52 "$CONNECTED_GREEN" 1 >/dev/null; }
    local deadline=$((SECONDS + 180))
    until connected_shown; do
      [ $SECONDS -lt $deadline ] || fail "$name: the window never showed the Connected dot"
      sleep 0.02
    done
    shown_ms=$(($(now_ms) - started))
  fi
  painted() { grep -qE 'Shell painted with data at [0-9]+' "$work/agent.out" "$work/agent.err"; }
  wait_for 180 painted || fail "$name: the shell did not report its first frame with data"
  last_line=$(cat "$work/agent.out" "$work/agent.err" | grep -oE 'Shell painted with data at [0-9]+ \(signed in: (true|false); [a-z0-9 ]+\).*' | head -n1)
  shot "$wid" "shell-$name-1000x700"
  "$resizer" "$wid" 800 500
  resized() { [ "$(window_size "$wid")" = "800x500" ]; }
  wait_for 30 resized || fail "$name: the window did not take 800x500"
  settled_shot "$wid" "shell-$name-800x500"
  "$closer" "$wid"
  exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
  wait_for 30 exited || fail "$name: the agent did not exit after its window closed"
  wait "$agent_pid" || fail "$name: the agent exited with an error"
  agent_pid=""
  cp "$work/agent.err" "$artifacts/shell-$name-agent.log"
  local painted_at=${last_line#Shell painted with data at }
  painted_at=${painted_at%% *}
  painted_ms=$((painted_at - started))
  echo "$name: $last_line"
  echo "$name: the page reported its frame with data $painted_ms ms after the start"
}

# The page's own figures from its report: its script work, and when the page began (its
# navigation) after the start of the agent.
page_figures() {
  local began
  script_ms=$(sed -nE 's/.*script work before first render: ([0-9]+) ms.*/\1/p' <<<"$last_line")
  began=$(sed -nE 's/.*page began at ([0-9]+).*/\1/p' <<<"$last_line")
  [ -n "$script_ms" ] && [ -n "$began" ] || fail "the page did not report its figures: $last_line"
  page_began_ms=$((began - run_started))
}

seed_profile "$work/out" '"api_key":"","user_name":null,"user_email":null,"active_account_id":null,"accounts":[]'
run_agent signed-out "$work/out"
grep -q '(signed in: false;' <<<"$last_line" || fail "signed out: the shell reported a signed-in user"
page_figures
echo "signed out: the page began $page_began_ms ms after the start; script work before the first render: $script_ms ms"

session=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"email":"editor@quillfern.test"}' "$cloud/__fake/session")
token=$(sed -nE 's/.*"access_token":"([^"]+)".*/\1/p' <<<"$session")
[ -n "$token" ] || fail "the fake cloud gave no session: $session"
seed_profile "$work/in" "\"api_key\":\"$token\",\"user_name\":\"Eddie Editor\",\"user_email\":\"editor@quillfern.test\",\"active_account_id\":\"acct-1\",\"accounts\":[{\"id\":\"acct-1\",\"name\":\"Studio One\",\"permission\":\"admin\"},{\"id\":\"acct-2\",\"name\":\"Second Cut\",\"permission\":\"editor\"}]"
run_agent signed-in "$work/in"
grep -q '(signed in: true;' <<<"$last_line" || fail "signed in: the shell did not show a signed-in user"
page_figures
echo "first paint of the signed-in shell with data: shown in the window $shown_ms ms after the start, reported by the page at $painted_ms ms (target: at most 1500 ms)"
echo "signed in: the page began $page_began_ms ms after the start; script work before the first render: $script_ms ms (target: at most 100 ms)"
if [ "${QUILLFERN_PERF_BUDGETS:-}" = 1 ]; then
  [ "$shown_ms" -le 1500 ] || fail "the signed-in shell was shown $shown_ms ms after the start (budget 1500 ms)"
  [ "$script_ms" -le 100 ] || fail "the page's script work before its first render took $script_ms ms (budget 100 ms)"
fi
echo "desktop shell test passed"
