#!/usr/bin/env bash
# scripts/run.sh --demo --keep-profile with a kept profile whose agent runs: the script must stop
# with the agent's own "already running" text before it changes anything (no installing, no
# building, no rewritten settings), and go on when nobody holds the profile. The script runs from
# a copy of the checkout's scripts folder whose deps.sh only notes that it ran.
#   demo_profile_lock.sh <quillfern-agent>
set -euo pipefail
agent=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$work/checkout/scripts"
cp "$source_dir/scripts/run.sh" "$work/checkout/scripts/"
printf '#!/usr/bin/env bash\ntouch "%s/deps-ran"\nexit 3\n' "$work" >"$work/checkout/scripts/deps.sh"
profile="$work/checkout/build/demo-profile"
data="$profile/home/.local/share/com.quillfern.proxy"
mkdir -p "$data"
printf 'settings of the running agent\n' >"$data/quillfern.db"
printf 'listening on http://127.0.0.1:1/\n' >"$profile/cloud.out"
: >"$data/agent.lock"
before=$(cd "$profile" && find . -type f -exec md5sum {} + | sort)

# The running agent's lock, held by this shell as the agent holds it.
exec 8<"$data/agent.lock"
flock -n 8 || fail "could not take the lock for the test"

# What the agent itself says about this profile.
set +e
HOME="$profile/home" XDG_DATA_HOME="$profile/home/.local/share" XDG_CACHE_HOME="$profile/home/.cache" \
  XDG_CONFIG_HOME="$profile/home/.config" DISPLAY= WAYLAND_DISPLAY= "$agent" >/dev/null 2>"$work/agent.err" 8<&-
agent_status=$?
bash "$work/checkout/scripts/run.sh" --demo --keep-profile >"$work/run.out" 2>"$work/run.err" 8<&-
script_status=$?
set -e
[ "$agent_status" -ne 0 ] || fail "the agent started on a profile in use"
expected=$(grep 'already running' "$work/agent.err") || fail "the agent said: $(cat "$work/agent.err")"
[ "$script_status" -eq 1 ] || fail "run.sh ended with $script_status, expected 1; it said: $(cat "$work/run.err")"
[ "$(cat "$work/run.err")" = "$expected" ] || fail "run.sh said '$(cat "$work/run.err")', the agent says '$expected'"
[ ! -e "$work/deps-ran" ] || fail "run.sh went on to install and build"
after=$(cd "$profile" && find . -type f -exec md5sum {} + | sort)
[ "$before" = "$after" ] || fail "run.sh changed the profile: $(diff <(echo "$before") <(echo "$after"))"

# Nobody holds the profile: the script goes on (to the stand-in for installing, here).
exec 8<&-
set +e
bash "$work/checkout/scripts/run.sh" --demo --keep-profile >"$work/run.out" 2>"$work/run.err"
script_status=$?
set -e
[ -e "$work/deps-ran" ] || fail "run.sh stopped on a profile nobody uses: $(cat "$work/run.err")"
[ "$script_status" -eq 3 ] || fail "run.sh ended with $script_status after the installing step failed"
echo "PASS: a kept profile in use stops run.sh with the agent's text; a free one does not"
