#!/usr/bin/env bash
# Installs what is missing, builds the agent and opens its window.
#   bash scripts/run.sh           the agent with your own profile, against the real service
#   bash scripts/run.sh --demo    the agent with a fresh temporary profile against the local fake
#                                 cloud (a demo account, projects and media); closing the window
#                                 stops both and removes the profile
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  shift
fi
bash scripts/deps.sh
. scripts/node-path.sh
cmake -S . -B build -G Ninja
if [ "$demo" -eq 0 ]; then
  cmake --build build --target quillfern-agent -j "$(nproc)"
  exec ./build/quillfern-agent "$@"
fi

cmake --build build --target quillfern-agent quillfern-fake-cloud -j "$(nproc)"
profile=$(mktemp -d "${TMPDIR:-/tmp}/quillfern-demo.XXXXXX")
cloud_pid=""
stop_demo() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$profile"
}
trap stop_demo EXIT
trap 'exit 130' INT TERM

# The fake cloud picks a free port and says which when it is ready.
./build/tests/quillfern-fake-cloud --port 0 >"$profile/cloud.out" &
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
export HOME="$profile/home" XDG_DATA_HOME="$profile/home/.local/share" XDG_CACHE_HOME="$profile/home/.cache"
export XDG_CONFIG_HOME="$profile/home/.config"
data="$XDG_DATA_HOME/com.quillfern.proxy"
mkdir -p "$data" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
settings=$(printf '{"api_endpoint":"%s","api_key":"","default_project_id":"","max_concurrent_jobs":2,"cache_directory":"%s","cache_max_size_gb":50,"hardware_encoder":"None","auto_detect_hardware":true,"default_process_with_azure":false,"last_used_project_id":null,"save_proxy_locally":false,"proxy_save_location":"SameAsSource","custom_proxy_folder":null,"user_name":null,"user_email":null,"user_avatar":null,"show_debug_logs":true,"active_account_id":null,"accounts":[]}' \
  "$endpoint" "$XDG_CACHE_HOME/QuillfernProxy/cache")
sqlite3 "$data/quillfern.db" \
  "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('app_settings', '$settings');"

# A few short clips to drop on the window.
clips="$profile/clips"
mkdir -p "$clips"
for name in "harbour at dawn" "street interview"; do
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=3:size=640x360:rate=25 -f lavfi -i sine=duration=3 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$clips/$name.mov"
done

cat <<INFO
Demo cloud: $endpoint
  sign in with  editor@quillfern.test  /  correct horse
  (second-factor@quillfern.test / correct horse asks for the code 123456)
Clips to drop on the window: $clips
Closing the window ends the demo.
INFO
status=0
./build/quillfern-agent "$@" || status=$?
exit "$status"
