#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`: clang++, ASan + UBSan, assertions compiled out)
# and runs each for a bounded time on its committed corpus (fuzz-lib.sh), which is only read:
# what libFuzzer adds goes to a scratch folder. Up to FUZZ_JOBS targets run at once, one core
# each. Fails on any crash, sanitizer report, leak or timeout; what libFuzzer found is kept in
# build/fuzz/artifacts/.
#
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_JOBS     targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
source .ci/fuzz-lib.sh

seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(fuzz_cores)}"

bash .ci/install-deps.sh clang erasure
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
mapfile -t targets < <(fuzz_targets build/fuzz)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build/fuzz/artifacts"

# run_target TARGET: fuzzes TARGET into $work/TARGET.new; leaves its log and its exit status.
# shellcheck disable=SC2317  # called through fuzz_each
run_target() {
  local status=0
  fuzz_grow "$1" "$seconds" "$work/$1.new" "$work/$1.log" || status=$?
  echo "$status" > "$work/$1.status"
}

echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at a time"
start=$SECONDS
fuzz_each "$jobs" run_target "${targets[@]}"

failed=0
for target in "${targets[@]}"; do
  log="$work/$target.log"
  if [ "$(cat "$work/$target.status")" != 0 ]; then
    tail -n 80 "$log"
    echo "fuzz: $target failed; its input is in $artifacts/"
    failed=1
    continue
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")"
  stats="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)"
  echo "fuzz: $target ok: $runs runs, $rate per second (${stats#*DONE   })"
done
echo "fuzz: done in $((SECONDS - start)) s"
exit "$failed"
