#!/usr/bin/env bash
# Runs the crash and fault campaigns against the fake cloud (the agent is the browser host, a child
# process; jobs encode with the real ffmpeg).
#
#   scripts/campaign.sh [full] [seed]
#
#   (no argument)  the short form, as CI runs it (ctest label "campaign")
#   full           the full form: more work, 60 kills, 8 fault rounds with denser faults
#   seed           replays a printed seed (QUILLFERN_CAMPAIGN_SEED); the fault campaign's round r
#                  uses seed + r
#
# Builds what they need in build/ first (BUILD=<folder> for another build folder). Each campaign
# prints its seed first and its counts at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
if [ "${1:-}" = full ]; then
  export QUILLFERN_CAMPAIGN=full
  shift
fi
if [ -n "${1:-}" ]; then export QUILLFERN_CAMPAIGN_SEED=$1; fi
cmake --build "$build" --target test_crash_campaign test_faults_campaign quillfern-browser-host
status=0
"$build/tests/test_crash_campaign" || status=1
"$build/tests/test_faults_campaign" || status=1
exit $status
