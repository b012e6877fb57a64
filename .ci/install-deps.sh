#!/usr/bin/env bash
# Installs the Debian packages that the project uses, by group; with no group, all of them.
# Already installed packages are skipped. CI calls this before each step's first use of a
# package; on a new machine, `bash .ci/install-deps.sh` makes every README command work.
#
#   build   compiler, CMake and Ninja: enough for `skelvin`, `quarnet` and the libraries
#   test    GoogleTest and Google Benchmark: the test suite and the benchmarks
#   tools   CLI11, libsodium and gnuplot: skelvin-dissect, skelvin-netsim and its charts
#   clang   clang++ and its sanitizer and fuzzer runtimes: presets clang, asan, fuzz
#   cover   LLVM's profile tools: the fuzz coverage report
#   ci      valgrind, the s390x cross compiler and qemu-user: the last CI steps
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

declare -A groups=(
  [build]="g++ cmake ninja-build"
  [test]="libgtest-dev libgmock-dev libbenchmark-dev"
  [tools]="libcli11-dev libsodium-dev pkg-config gnuplot-nox"
  [clang]="clang libclang-rt-14-dev"
  [cover]="llvm-14"
  [ci]="valgrind g++-s390x-linux-gnu qemu-user"
)
order=(build test tools clang cover ci)

if [ $# -eq 0 ]; then
  set -- "${order[@]}"
fi
packages=()
for group in "$@"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "install-deps: unknown group '$group' (groups: ${order[*]})" >&2
    exit 2
  fi
  read -r -a list <<< "${groups[$group]}"
  packages+=("${list[@]}")
done
ci_install "${packages[@]}"
