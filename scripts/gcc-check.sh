#!/usr/bin/env bash
# Builds everything with gcc and warnings as errors, the C++ tests and the benchmarks included, at
# the optimisation of a release build. No step of test.sh does: its plain build leaves the test
# programs out, the checked build that runs them is clang's, and the thread checker's build
# compiles a few of them at -O1. gcc warns where clang does not, and at -O2 and above gcc 12 also
# warns falsely about a string literal added in front of a temporary string: build the string
# first, or use fmt::format.
#
# From a cold compiler cache this costs about as much as the plain build itself (some 10 minutes
# of two cores), more than test.sh's time allows; with the cache of an earlier run it compiles
# only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
. scripts/node-path.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

cmake -S . -B build-gcc -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DQUILLFERN_WERROR=ON \
  -DQUILLFERN_BUILD_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build build-gcc -j "$(nproc)"
echo "gcc builds everything without a warning"
