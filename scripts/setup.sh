#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and CI need.
# Idempotent and quiet: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libfmt-dev libyaml-cpp-dev libcli11-dev libhiredis-dev redis-server
  libtbb-dev libedit-dev tao-pegtl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-graph-dev
  clang libclang-rt-14-dev
  libthrift-dev libboost-dev thrift-compiler python3-thrift
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq >/dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
