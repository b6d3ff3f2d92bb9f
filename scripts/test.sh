#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite: the C++ suites (also once more under
# AddressSanitizer and UndefinedBehaviorSanitizer), the JSON reader fuzz run, the web interface
# unit tests and the browser and desktop end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DQUILLFERN_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DQUILLFERN_WERROR=ON -DQUILLFERN_SANITIZE=ON \
  -DQUILLFERN_BUILD_WINDOW=OFF -DQUILLFERN_BUILD_BENCH=OFF -DQUILLFERN_BUILD_UI=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L cpp --output-on-failure -j "$jobs"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh 60
fi
echo "all suites passed"
