#!/usr/bin/env bash
# Installs what is missing, builds the agent and opens its window.
#   bash scripts/run.sh           the agent with your own profile, against the real service
#   bash scripts/run.sh --demo    the agent with a fresh temporary profile against the local fake
#                                 cloud (a demo account, projects and media); closing the window
#                                 stops both and removes the profile
#   bash scripts/run.sh --demo --keep-profile
#                                 the same with a profile kept in build/demo-profile, used again by
#                                 the next such run, so that a restart of the agent can be tried
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
keep=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
  if [ "${1:-}" = "--keep-profile" ]; then
    keep=1
    shift
  fi
fi
# A kept profile that an agent uses right now is left alone: the agent holds an flock on its data
# folder's lock file, and a second agent would refuse to start anyway, after this script had
# rewritten its settings and restarted its stand-in. The lock is tried here first, and held (on
# descriptor 9) while this script prepares the profile, so that two such runs do not prepare it
# at once; it is let go just before the agent starts.
kept_profile="$PWD/build/demo-profile"
kept_data="$kept_profile/home/.local/share/com.quillfern.proxy"
if [ "$keep" -eq 1 ] && [ -f "$kept_data/agent.lock" ]; then
  exec 9<"$kept_data/agent.lock"
  if ! flock -n 9; then
    echo "Another Quillfern Agent is already running with the data folder $kept_data. Close it before starting a new one." >&2
    exit 1
  fi
fi

bash scripts/deps.sh
. scripts/node-path.sh
cmake -S . -B build -G Ninja
if [ "$demo" -eq 0 ]; then
  cmake --build build --target quillfern-agent -j "$(nproc)"
  exec ./build/quillfern-agent "$@"
fi

cmake --build build --target quillfern-agent quillfern-fake-cloud -j "$(nproc)"
if [ "$keep" -eq 1 ]; then
  profile="$kept_profile"
  mkdir -p "$profile"
else
  profile=$(mktemp -d "${TMPDIR:-/tmp}/quillfern-demo.XXXXXX")
fi
cloud_pid=""
stop_demo() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  [ "$keep" -eq 1 ] || rm -rf "$profile"
}
trap stop_demo EXIT
trap 'exit 130' INT TERM

# The fake cloud picks a free port and says which when it is ready. In the demo it is paced
# (about 4 MB/s up and down) and offers a large medium to download; with a kept profile it keeps
# the media that uploads made in the profile. It must not inherit the lock's descriptor.
cloud_args=(--port 0 --demo)
[ "$keep" -eq 1 ] && cloud_args+=(--keep-state "$profile/cloud")
./build/tests/quillfern-fake-cloud "${cloud_args[@]}" >"$profile/cloud.out" 9<&- &
cloud_pid=$!
endpoint=""
for _ in $(seq 200); do
  endpoint=$(sed -nE 's#^listening on (http://127\.0\.0\.1:[0-9]+)/$#\1#p' "$profile/cloud.out")
  [ -n "$endpoint" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$endpoint" ] || { echo "the fake cloud did not start" >&2; exit 1; }

# A fresh profile whose settings name the fake cloud; everything else starts from the defaults.
# A kept profile only learns the fake cloud's new address (the cloud's sessions start afresh on
# every run: sign in again).
export HOME="$profile/home" XDG_DATA_HOME="$profile/home/.local/share" XDG_CACHE_HOME="$profile/home/.cache"
export XDG_CONFIG_HOME="$profile/home/.config"
data="$XDG_DATA_HOME/com.quillfern.proxy"
mkdir -p "$data" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
if [ -f "$data/quillfern.db" ]; then
  sqlite3 "$data/quillfern.db" \
    "UPDATE settings SET value = json_set(value, '$.api_endpoint', '$endpoint') WHERE key = 'app_settings';"
else
  settings=$(printf '{"api_endpoint":"%s","api_key":"","default_project_id":"","max_concurrent_jobs":2,"cache_directory":"%s","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":true,"default_process_with_azure":false,"last_used_project_id":null,"save_proxy_locally":false,"proxy_save_location":"SameAsSource","custom_proxy_folder":null,"user_name":null,"user_email":null,"user_avatar":null,"show_debug_logs":true,"active_account_id":null,"accounts":[]}' \
    "$endpoint" "$XDG_CACHE_HOME/QuillfernProxy/cache")
  sqlite3 "$data/quillfern.db" \
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('app_settings', '$settings');"
fi

# Clips to drop on the window: two short ones; one whose proxy takes about half a minute to encode
# on two cores, long enough to pause, resume or cancel; and one of about 150 MB, whose upload in
# "Direct Upload (No Proxy)" mode lasts long enough to pause and resume.
clips="$profile/clips"
mkdir -p "$clips"
make_clip() {
  local file="$clips/$1" seconds=$2 size=$3
  shift 3
  [ -s "$file" ] && return 0
  ffmpeg -loglevel error -f lavfi -i "testsrc2=duration=$seconds:size=$size:rate=25" -f lavfi -i "sine=duration=$seconds" \
    -c:v libx264 "$@" -pix_fmt yuv420p -c:a aac -shortest "$file.tmp.mov" && mv "$file.tmp.mov" "$file"
}
echo "Making the demo clips in $clips ..."
make_clip "harbour at dawn.mov" 3 640x360
make_clip "street interview.mov" 3 640x360
make_clip "long take.mov" 55 1920x1080 -preset ultrafast
make_clip "large upload.mov" 30 1920x1080 -preset ultrafast -b:v 40M -minrate 40M -maxrate 40M -bufsize 8M \
  -x264-params nal-hrd=cbr

cat <<INFO
Demo cloud: $endpoint
  sign in with  editor@quillfern.test  /  correct horse
    (account "Studio One" with the project "Launch Film", account "Second Cut" with "Side Project")
  Launch Film holds "large download.bin" (200 MB of generated bytes); the stand-in sends and takes
  about 4 MB/s, so a large download or upload can be paused and resumed
  second factor: second-factor@quillfern.test  /  correct horse  asks for the code 123456
  share link (paste it in Download Media while signed out): $endpoint/share?token=share-token-1
Clips to drop on the window: $clips
Closing the window ends the demo.
INFO
if [ "$keep" -eq 1 ]; then
  echo "The profile stays in $profile for the next run with --demo --keep-profile (remove the folder to start afresh)."
fi
status=0
exec 9<&-
./build/quillfern-agent "$@" || status=$?
exit "$status"
