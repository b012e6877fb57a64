#!/usr/bin/env bash
# Installs the Debian packages that the project uses, by group; with no group, all of them:
#
#   bash .ci/install-deps.sh               everything below (the README's one install command)
#   bash .ci/install-deps.sh build erasure test tools    what the README's test command uses
#
# Already installed packages are skipped. CI installs everything with it first; each CI script
# names the groups it needs as well, so that it also runs on its own.
#
#   build     compiler, CMake (3.25 or newer) and Ninja: `skelvin`, `quarnet` and the libraries
#   erasure   ISA-L's erasure code: the delivery library and all that uses it
#   test      GoogleTest, Google Benchmark (the test presets build the benchmarks too) and
#             pkg-config (the package test builds a consumer from the pkg-config file)
#   bench     Google Benchmark and Python 3: the benchmark program and bench/whole_run.py
#   tools     CLI11, libsodium, pkg-config and gnuplot: skelvin-dissect, skelvin-netsim, charts
#   clang     clang++ and its sanitizer and fuzzer runtimes: presets clang and fuzz
#   cover     LLVM's profile tools: the fuzz coverage report
#   netns     nftables, vde2, iproute2 and iputils-ping: test hosts in network namespaces
#             (.ci/netns.sh: loss, delay and jitter on real kernel paths)
#   valgrind  valgrind: skelvin under memcheck
#   cross     the s390x cross compiler and qemu-user: the byte order check on a big-endian target
#   ci        valgrind and cross together
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

declare -A groups=(
  [build]="g++ cmake ninja-build"
  [erasure]="libisal-dev"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev pkg-config"
  [bench]="libbenchmark-dev python3"
  [tools]="libcli11-dev libsodium-dev pkg-config gnuplot-nox"
  [clang]="clang libclang-rt-14-dev"
  [cover]="llvm-14"
  [netns]="nftables vde2 iproute2 iputils-ping"
  [valgrind]="valgrind"
  [cross]="g++-s390x-linux-gnu qemu-user"
  [ci]="valgrind g++-s390x-linux-gnu qemu-user"
)
order=(build erasure test bench tools clang cover netns valgrind cross)

if [ $# -eq 0 ]; then
  set -- "${order[@]}"
fi
packages=()
for group in "$@"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "install-deps: unknown group '$group' (groups: ${order[*]} ci)" >&2
    exit 2
  fi
  read -r -a list <<< "${groups[$group]}"
  packages+=("${list[@]}")
done
# Each package once, in the order first named.
declare -A seen=()
unique=()
for package in "${packages[@]}"; do
  if [ -z "${seen[$package]+set}" ]; then
    seen[$package]=1
    unique+=("$package")
  fi
done
ci_install "${unique[@]}"
