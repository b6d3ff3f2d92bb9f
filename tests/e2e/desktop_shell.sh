#!/usr/bin/env bash
# The interface's shell in the real window under a virtual display, against the fake cloud:
# screenshots signed out and signed in at 1000x700 and at the 800x500 minimum (kept as
# artifacts), and the time from starting the agent to the first frame that shows the signed-in
# shell with its data.
#   desktop_shell.sh <quillfern-agent> <quillfern-fake-cloud> <x11_close_window> <x11_resize_window> <artifact folder>
set -euo pipefail
agent=$1
fake_cloud=$2
closer=$3
resizer=$4
artifacts=$5
mkdir -p "$artifacts"
work=$(mktemp -d)
agent_pid=""
cloud_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- agent standard error (last lines)"
  tail -n 30 "$work/agent.err" 2>/dev/null || true
  echo "--- agent standard output (last lines)"
  tail -n 30 "$work/agent.out" 2>/dev/null || true
  exit 1
}

wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1
# The host's debug lines carry the page's console, where the shell reports its first frame.
export QUILLFERN_LOG="error,quillfern_proxy_client_lib::host=debug"

"$fake_cloud" --port 0 >"$work/cloud.out" 2>"$work/cloud.err" &
cloud_pid=$!
cloud_ready() { grep -qE '^listening on http://127\.0\.0\.1:[0-9]+/$' "$work/cloud.out"; }
wait_for 20 cloud_ready || fail "the fake cloud did not start"
cloud=$(sed -nE 's#^listening on (http://127\.0\.0\.1:[0-9]+)/$#\1#p' "$work/cloud.out")

# A fresh profile whose settings name the fake cloud, with the given extra settings keys.
seed_profile() {
  local home=$1 extra=$2
  local data="$home/.local/share/com.quillfern.proxy"
  mkdir -p "$data"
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

# Runs the agent on a profile until the shell has painted with its data, keeps the two
# screenshots, closes the window. Prints the milliseconds from start to that frame.
run_agent() {
  local name=$1 home=$2
  : >"$work/agent.out"
  : >"$work/agent.err"
  local started
  started=$(date +%s%3N)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
    "$agent" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  painted() { grep -qE 'Shell painted with data at [0-9]+' "$work/agent.out" "$work/agent.err"; }
  wait_for 60 painted || fail "$name: the shell did not report its first frame with data"
  local at
  at=$(cat "$work/agent.out" "$work/agent.err" | grep -oE 'Shell painted with data at [0-9]+ \(signed in: (true|false); [a-z0-9 ]+\)' | head -n1)
  local wid
  wid=$(window_id)
  [ -n "$wid" ] || fail "$name: no window"
  shot "$wid" "shell-$name-1000x700"
  "$resizer" "$wid" 800 500
  resized() { [ "$(window_size "$wid")" = "800x500" ]; }
  wait_for 10 resized || fail "$name: the window did not take 800x500"
  # The window has its new size; give the page a moment to lay itself out and paint again before
  # the picture (an artifact to look at, not a condition of the test).
  sleep 2
  shot "$wid" "shell-$name-800x500"
  "$closer" "$wid"
  exited() { ! kill -0 "$agent_pid" 2>/dev/null; }
  wait_for 15 exited || fail "$name: the agent did not exit after its window closed"
  wait "$agent_pid" || fail "$name: the agent exited with an error"
  agent_pid=""
  local painted_at=${at#Shell painted with data at }
  painted_at=${painted_at%% *}
  echo "$name: $at; $((painted_at - started)) ms after start"
  last_ms=$((painted_at - started))
  last_line=$at
}

seed_profile "$work/out" '"api_key":"","user_name":null,"user_email":null,"active_account_id":null,"accounts":[]'
run_agent signed-out "$work/out"
grep -q '(signed in: false;' <<<"$last_line" || fail "signed out: the shell reported a signed-in user"

session=$(curl -sf -X POST -H 'Content-Type: application/json' -d '{"email":"editor@quillfern.test"}' "$cloud/__fake/session")
token=$(sed -nE 's/.*"access_token":"([^"]+)".*/\1/p' <<<"$session")
[ -n "$token" ] || fail "the fake cloud gave no session: $session"
seed_profile "$work/in" "\"api_key\":\"$token\",\"user_name\":\"Eddie Editor\",\"user_email\":\"editor@quillfern.test\",\"active_account_id\":\"acct-1\",\"accounts\":[{\"id\":\"acct-1\",\"name\":\"Studio One\",\"permission\":\"admin\"},{\"id\":\"acct-2\",\"name\":\"Second Cut\",\"permission\":\"editor\"}]"
run_agent signed-in "$work/in"
grep -q '(signed in: true;' <<<"$last_line" || fail "signed in: the shell did not show a signed-in user"
echo "first paint of the signed-in shell with data: $last_ms ms after start (target: at most 1500 ms)"
echo "desktop shell test passed"
