#!/usr/bin/env bash
# Installs what is needed and builds the optimised program into build/release:
# libraries, tests and benchmarks (scripts/test.sh runs the tests from there).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== building the optimised libraries, tests and benchmarks in build/release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release
echo "== built; benchmarks: build/release/bench/rift_bench"
