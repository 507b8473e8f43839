#!/usr/bin/env bash
# Installs what is needed and builds the optimised program into build/release
# with its libraries, tests and benchmarks (scripts/test.sh runs the tests from
# there); then runs the example fabric as the README shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== building the optimised libraries, tests and benchmarks in build/release"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release
echo "== built; benchmarks: build/release/bench/rift_bench"

echo "== running the example fabric for 15 s; every node's TIE dump follows"
build/release/rift -vv -R 15 topology -D examples/fat_tree_k2.yaml
