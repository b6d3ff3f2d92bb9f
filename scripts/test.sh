#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite: the web interface unit tests, the
# browser and desktop end-to-end tests and the campaigns on a plain build; the C++ suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, and their threaded part once more under
# ThreadSanitizer; the fuzz runs. Prints each step's time at the end.
#
# Every suite runs with a search path that holds only the programs of the packages deps.sh
# installs and of a plain Debian 12 base (scripts/deps-path.sh), so that a test calling a program
# nobody installs fails here, with the program's name, and not only on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."

# Step timing: each step's wall time, and the processor time its programs used (which tells on a
# busy machine what the step would take on idle cores), printed when the run ends, also when a
# step failed.
step_times=()
step_name=""
step_start=0
step_cpu_start=0
run_started=$SECONDS
# Milliseconds of processor time (user + system) used so far by the programs this script ran, in
# cpu_now. (The builtin "times" must run in this shell, not in a command substitution.)
times_file=$(mktemp)
cpu_now=0
read_cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] }; printf "%d", n * 1000 }' \
    "$times_file")
}
# Call read_cpu first (step_line itself runs in a command substitution).
step_line() {
  printf '%-34s %5d s wall %6d s cpu%s' "$step_name" $((SECONDS - step_start)) $(((cpu_now - step_cpu_start + 500) / 1000)) "$1"
}
report_times() {
  local rc=$?
  read_cpu
  [ -n "$step_name" ] && step_times+=("$(step_line '  (failed)')")
  echo "--- step times"
  for line in "${step_times[@]}"; do echo "  $line"; done
  printf '  %-34s %5d s wall %6d s cpu\n' "total" $((SECONDS - run_started)) $(((cpu_now + 500) / 1000))
  rm -f "$times_file"
  return $rc
}
trap report_times EXIT
step() {
  step_name=$1
  shift
  step_start=$SECONDS
  read_cpu
  step_cpu_start=$cpu_now
  echo "--- $step_name"
  "$@"
  read_cpu
  step_times+=("$(step_line '')")
  step_name=""
}

step "install dependencies" bash scripts/deps.sh
. scripts/node-path.sh

jobs=$(nproc)
# Most tests spend their time waiting (on the programs they start, on the fake cloud, on an
# answer held on purpose, on the browser), so the test steps run two of them per core to keep the
# cores busy.
test_jobs=$((jobs * 2))
# The compiler cache lives where the machine keeps it (ccache's own default folder), so a later
# run on the same machine, also from another clone, compiles only what changed.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

test_path="$PWD/build/test-path"
step "test search path" bash scripts/deps-path.sh "$test_path"
in_test_path() { env PATH="$test_path" "$@"; }

# The plain build holds what the window, the browser suites, the campaigns and the benchmarks need
# (the C++ suites run in the sanitizer build below), without debug information, which would take
# half its compile time. Compiling the test programs here too, for gcc's warnings, would add about
# 10 minutes of two cores to the run: scripts/gcc-check.sh does that on its own.
step "configure" cmake -S . -B build -G Ninja -DQUILLFERN_WERROR=ON -DQUILLFERN_BUILD_CPP_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "${launcher[@]}"
step "build" cmake --build build -j "$jobs"
step "test" in_test_path ctest --test-dir build --output-on-failure -j "$test_jobs"

# The sanitizer build holds only what the C++ suites and the fuzzers run: the library, the test
# programs and their helpers (the cpp_tests target) and the fuzz targets, not the window, the
# browser host's page or the benchmarks. It is a clang build: clang compiles the test programs'
# checked code in about 60 % of gcc's time, and its library carries libFuzzer's coverage, so the
# fuzzers need no build of their own.
step "sanitizer configure" cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUILLFERN_WERROR=ON -DQUILLFERN_SANITIZE=ON -DQUILLFERN_FUZZ=ON \
  -DQUILLFERN_BUILD_WINDOW=OFF -DQUILLFERN_BUILD_BENCH=OFF -DQUILLFERN_BUILD_UI=OFF "${launcher[@]}"
step "sanitizer build" cmake --build build-asan --target cpp_tests fuzz_targets -j "$jobs"
# The test programs' own code is compiled there without optimisation (tests/CMakeLists.txt), and
# its larger frames need more than the usual 8 MiB of stack where a test builds a value nested
# 5,000 deep.
export UBSAN_OPTIONS=print_stacktrace=1
step "sanitizer test" in_test_path bash -c 'ulimit -s 65536 && exec "$@"' ctest \
  ctest --test-dir build-asan -L cpp --output-on-failure -j "$test_jobs"
unset UBSAN_OPTIONS

# The thread checker needs a build of its own (it cannot be combined with the address checker).
# It builds and runs only the concurrency run and the suites of the threaded parts (label
# "cpp-tsan", see tests/CMakeLists.txt): the queue and pipeline, downloads, renewals and the
# commands. A report stops the program at once, so a report in a child process fails its test too.
step "thread sanitizer configure" cmake -S . -B build-tsan -G Ninja -DQUILLFERN_WERROR=ON -DQUILLFERN_SANITIZE=thread \
  -DQUILLFERN_BUILD_WINDOW=OFF -DQUILLFERN_BUILD_BENCH=OFF -DQUILLFERN_BUILD_UI=OFF "${launcher[@]}"
step "thread sanitizer build" cmake --build build-tsan --target tsan_tests -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
step "thread sanitizer test" in_test_path ctest --test-dir build-tsan -L tsan --output-on-failure -j "$test_jobs"
unset TSAN_OPTIONS

step "fuzz" in_test_path env QUILLFERN_FUZZ_BUILD=build-asan bash scripts/fuzz.sh 60
echo "all suites passed"
