# Sourced by the desktop tests: waiting on conditions, a virtual display of their own, and the
# check for policy violations in the window's console output.

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# Starts Xvfb on a free display (it picks the number itself and writes it once it listens, so
# tests running at the same time never share one), exports DISPLAY and returns once the server
# answers a client: it writes the number before it has finished starting.
# Sets xvfb_pid and display_log.   start_display <work folder> <width> <height>
start_display() {
  display_log="$1/xvfb.log"
  Xvfb -displayfd 3 -screen 0 "${2}x${3}x24" -nolisten tcp 3>"$1/display" 2>"$display_log" &
  xvfb_pid=$!
  wait_for 20 test -s "$1/display" || return 1
  export DISPLAY=":$(head -n1 "$1/display")"
  wait_for 20 display_answers || return 1
}
display_answers() { xwininfo -root >/dev/null 2>&1; }

# Stops the display's server and waits until it has exited (up to 5 s), so that the next test's
# server never starts while this one is still closing its display.
stop_display() {
  [ -n "${xvfb_pid:-}" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || return 0
  local tries
  for tries in $(seq 50); do
    kill -0 "$xvfb_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$xvfb_pid" 2>/dev/null || true
}

# For a failure's report: the display, whether its server still runs, and what it wrote.
display_report() {
  local state="not running"
  [ -n "${xvfb_pid:-}" ] && kill -0 "$xvfb_pid" 2>/dev/null && state="running"
  echo "--- display ${DISPLAY:-(none)}: its server ${xvfb_pid:-(none)} is $state; it wrote:"
  tail -n 20 "${display_log:-/dev/null}" 2>/dev/null || true
  display_answers && echo "(the display answers now)" || echo "(the display does not answer now)"
}

# Starts the fake cloud on a free port and waits until it listens. Its output goes to
# <work folder>/cloud.out and cloud.err. Sets cloud_pid and cloud (its base URL).
#   start_fake_cloud <fake cloud program> <work folder>
start_fake_cloud() {
  "$1" --port 0 >"$2/cloud.out" 2>"$2/cloud.err" &
  cloud_pid=$!
  wait_for 20 grep -qE '^listening on http://127\.0\.0\.1:[0-9]+/$' "$2/cloud.out" || return 1
  cloud=$(sed -nE 's#^listening on (http://127\.0\.0\.1:[0-9]+)/$#\1#p' "$2/cloud.out")
}

# With host logging at debug level the window writes the page's console to standard error, a
# refused load or evaluation as "CONSOLE SECURITY ERROR Refused to ...". Prints such lines of the
# given files (nothing when there are none).
policy_violations() {
  grep -hiE 'CONSOLE SECURITY|Refused to|Content Security Policy' "$@" 2>/dev/null || true
}

# Removes a test's work folder. The window's helper processes may still be writing into it for a
# moment after the program they belong to exited; a folder left behind fails no test.
remove_work() {
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "note: $1 could not be removed"
}
