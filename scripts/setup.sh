#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and CI need.
# Idempotent: packages already present are left as they are. Says which
# packages it installs and shows apt's progress while it does.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libfmt-dev libyaml-cpp-dev libcli11-dev libhiredis-dev redis-server
  libedit-dev tao-pegtl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libboost-graph-dev
  clang libclang-rt-14-dev
  libthrift-dev libboost-dev thrift-compiler python3 python3-thrift
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} Debian packages are installed"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
echo "setup: updating the package lists"
"${sudo_cmd[@]}" apt-get update -q
echo "setup: installing (this takes a few minutes on a fresh machine)"
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
