#!/usr/bin/env bash
# Builds and runs every test: a plain build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the threaded tests under ThreadSanitizer,
# and the packet decoder fuzzer for a fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${RIFT_FUZZ_SECONDS:-60}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DRIFT_BENCH=OFF "$@" >/dev/null
}

echo "== plain build"
configure build/test-plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test-plain -j "$jobs"
ctest --test-dir build/test-plain --output-on-failure -j "$jobs"

echo "== address + undefined sanitizer build"
configure build/test-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DRIFT_SANITIZE=address
cmake --build build/test-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/test-asan --output-on-failure -j "$jobs"

echo "== packet decoder fuzzer (${fuzz_seconds}s)"
CC=clang CXX=clang++ configure build/test-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIFT_FUZZ=ON
cmake --build build/test-fuzz -j "$jobs" --target fuzz_protocol_packet
mkdir -p build/test-fuzz/corpus
build/test-fuzz/fuzz/fuzz_protocol_packet -max_total_time="$fuzz_seconds" -max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=256 \
  -print_final_stats=1 build/test-fuzz/corpus fuzz/corpus/protocol_packet 2>&1 | tail -n 20

echo "== thread sanitizer build (threaded tests)"
configure build/test-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DRIFT_SANITIZE=thread
# Only the threaded test executables run under TSan: build just those.
threaded_targets=$(ninja -C build/test-tsan -t targets all | grep -oE '^[A-Za-z0-9_]+_threaded:' | grep -v '^cmake_' | tr -d ':' | sort -u)
[ -n "$threaded_targets" ] && cmake --build build/test-tsan -j "$jobs" --target $threaded_targets
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/test-tsan --output-on-failure -j "$jobs" -L threaded --no-tests=ignore
