#!/usr/bin/env bash
# Builds and runs every test: in the optimised build of scripts/build.sh
# (build/release, configured here when missing), under AddressSanitizer +
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and
# the fuzzers (packet decoder, configuration requests) for a fixed time. Each
# configuration builds only what it runs; the sanitizer and fuzzer builds keep
# line tables only (-g1: reports still name file and line, and the build is
# about a quarter faster). The output ends with a summary: one line per
# fuzzer (runs, seconds, crash or none), then every ctest summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Most tests wait on timers (hold times, retransmissions, a fabric's
# convergence) far more than they compute: two more at a time than there are
# cores keep the cores busy, which shortens the test stages on a small machine
# by about a third.
test_jobs=$((jobs + 2))
fuzz_seconds=${RIFT_FUZZ_SECONDS:-60}
config_fuzz_seconds=${RIFT_CONFIG_FUZZ_SECONDS:-30}
summaries=$(mktemp)
fuzz_summaries=$(mktemp)
trap 'rm -f "$summaries" "$fuzz_summaries"' EXIT
fuzz_failed=0

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

run_ctest() {  # title, dir, extra ctest args...
  local title=$1 dir=$2; shift 2
  local log=$dir/ctest-output.txt
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" 2>&1 | tee "$log"
  { echo "$title:"; grep -E '^[0-9]+% tests passed|^Total Test time' "$log"; } >>"$summaries"
}

# Runs one fuzzer for a fixed time. libFuzzer's output goes to
# build/test-fuzz/<fuzzer>.log; its progress lines (pulse, each at twice the
# runs of the last) are shown as it goes. Ends with one line, also kept for the
# summary: runs, seconds, and the failing input if one was found. A failing
# input fails the script, after the summary.
run_fuzzer() {  # title, seconds, executable, further libFuzzer arguments and corpus directories...
  local title=$1 seconds=$2 exe=$3; shift 3
  local name log artifacts status start runs found verdict
  name=$(basename "$exe")
  log=build/test-fuzz/$name.log
  artifacts=build/test-fuzz/$name-failures/
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  echo "== fuzzing $title for ${seconds}s ($name; libFuzzer's output in $log)"
  start=$SECONDS
  set +e
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$@" 2>&1 | tee "$log" | grep --line-buffered -E '^#[0-9]+[[:space:]]+(INITED|pulse|DONE)'
  status=${PIPESTATUS[0]}
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(ls "$artifacts" | head -n 1)
  if [ "$status" -eq 0 ]; then
    verdict="$name: ${runs:-?} runs in $((SECONDS - start)) s, no crash found"
  else
    tail -n 40 "$log"
    verdict="$name: FAILED (exit status $status) after ${runs:-?} runs in $((SECONDS - start)) s"
    verdict+="${found:+, failing input saved as $artifacts$found}"
    fuzz_failed=1
  fi
  echo "$verdict"
  echo "fuzzing: $verdict" >>"$fuzz_summaries"
}

echo "== building the tests in build/release (the optimised build)"
# Same configuration as scripts/build.sh, so the two share one build.
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs" --target all_tests
run_ctest "optimised build" build/release

echo "== building the tests with the address + undefined sanitizers"
configure build/test-asan -DRIFT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DRIFT_SANITIZE=address
cmake --build build/test-asan -j "$jobs" --target all_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest "address + undefined sanitizers" build/test-asan

echo "== building the threaded tests with the thread sanitizer"
configure build/test-tsan -DRIFT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DRIFT_SANITIZE=thread
cmake --build build/test-tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_ctest "thread sanitizer (threaded tests)" build/test-tsan -L threaded

echo "== building the fuzzers with clang (libFuzzer, address + undefined sanitizers): fuzz_protocol_packet" \
  "(the packet decoder, over the foundation) and fuzz_config_requests (the configuration service's requests," \
  "over the node and every library it links)"
CC=clang CXX=clang++ configure build/test-fuzz -DRIFT_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DRIFT_FUZZ=ON
cmake --build build/test-fuzz -j "$jobs" --target fuzz_protocol_packet fuzz_config_requests
mkdir -p build/test-fuzz/corpus build/test-fuzz/config-corpus
run_fuzzer "the packet decoder" "$fuzz_seconds" build/test-fuzz/fuzz/fuzz_protocol_packet -max_len=4096 \
  build/test-fuzz/corpus fuzz/corpus/protocol_packet
run_fuzzer "the configuration service's requests" "$config_fuzz_seconds" build/test-fuzz/rift-node/fuzz_config_requests \
  build/test-fuzz/config-corpus

echo "== summary"
cat "$fuzz_summaries" "$summaries"
if [ "$fuzz_failed" -ne 0 ]; then
  echo "fuzzing found a failing input (see above)"
  exit 1
fi
