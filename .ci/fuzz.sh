#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang++, ASan + UBSan, assertions compiled out)
# and runs each for a bounded time on a copy of its committed seed corpus, so that the corpus
# itself is never changed. Fails on any crash, sanitizer report, leak or timeout; what libFuzzer
# found is kept in build/fuzz/artifacts/.
#
#   FUZZ_SECONDS  time per target (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

seconds="${FUZZ_SECONDS:-60}"
targets=(fuzz_parse_update fuzz_buffer fuzz_round_trip fuzz_dissect fuzz_client_datagram fuzz_server_datagram
  fuzz_gate)

ci_install clang libclang-rt-14-dev
cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build/fuzz/artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  cp -r "fuzz/corpus/$target" "$work/$target"
  log="$work/$target.log"
  start=$SECONDS
  # -timeout: one input may take at most 10 s (the slowest seeds take well under 0.1 s).
  # -entropic_scale_per_exec_time: schedule the fast inputs more than the rare whole-list ones.
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$work/$target" > "$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: $target failed; its input is in $artifacts/"
    exit 1
  fi
  stats="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  echo "fuzz: $target ok in $((SECONDS - start)) s: ${stats}"
done
