#!/usr/bin/env bash
# Installs what is missing, builds the agent and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
. scripts/node-path.sh
cmake -S . -B build -G Ninja
cmake --build build --target quillfern-agent -j "$(nproc)"
exec ./build/quillfern-agent "$@"
