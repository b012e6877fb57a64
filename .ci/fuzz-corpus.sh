#!/usr/bin/env bash
# Grows the fuzz targets' corpora and keeps what is worth committing (fuzz-lib.sh): each target
# fuzzes from its committed corpus for a given time (preset `fuzz`); then its grown inputs and
# the new ones, each at most FUZZ_GROWN_MAX_INPUT bytes, are merged against its generated seeds
# with libFuzzer's -set_cover_merge=1 -use_counters=0, the smallest set of inputs that reaches
# every edge that seeds and inputs reach together. That set replaces fuzz/grown/<target>/
# (libFuzzer names each file by the SHA-1 of its content). The seeds are never touched: they are
# written by skelvin_fuzz_seeds and checked by the CTest test fuzz_seed_corpus.
#
#   bash .ci/fuzz-corpus.sh [SECONDS [TARGET...]]
#     SECONDS  fuzzing time per target (default 600)
#     TARGET   the targets to grow (default: all)
#   FUZZ_JOBS              targets fuzzed at once (default: the number of cores)
#   FUZZ_GROWN_MAX_INPUT   the largest grown input kept, in bytes (default 4096)
#   FUZZ_GROWN_MAX_BYTES   the most a target's grown folder may hold (default 65536); beyond it
#                          the script stops without changing that folder
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
source .ci/fuzz-lib.sh

seconds="${1:-600}"
shift || true
jobs="${FUZZ_JOBS:-$(fuzz_cores)}"
max_input="${FUZZ_GROWN_MAX_INPUT:-4096}"
max_bytes="${FUZZ_GROWN_MAX_BYTES:-65536}"

bash .ci/install-deps.sh clang erasure
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(fuzz_targets build/fuzz)
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="build/fuzz/artifacts"

# grow TARGET: fuzzes TARGET into $work/TARGET.new, then merges into $work/TARGET.merged.
# shellcheck disable=SC2317  # called through fuzz_each
grow() {
  local target="$1"
  local bin="build/fuzz/bin/$target"
  mkdir -p "$work/$target.candidates" "$work/$target.merged"
  if ! fuzz_grow "$target" "$seconds" "$work/$target.new" "$work/$target.log"; then
    echo failed > "$work/$target.status"
    return
  fi
  # The merge starts from the seeds, which it keeps; what it adds to them is the grown set.
  if [ -d "fuzz/corpus/$target" ]; then
    cp fuzz/corpus/"$target"/* "$work/$target.merged/" 2> /dev/null || true
  fi
  local from
  for from in "fuzz/grown/$target" "$work/$target.new"; do
    if [ -d "$from" ]; then
      find "$from" -maxdepth 1 -type f -size -"$((max_input + 1))"c \
        -exec cp -t "$work/$target.candidates" {} +
    fi
  done
  if ! "$bin" -set_cover_merge=1 -use_counters=0 "${FUZZ_RUN_OPTIONS[@]}" \
      "$work/$target.merged" "$work/$target.candidates" > "$work/$target.merge.log" 2>&1; then
    echo "merge failed" > "$work/$target.status"
    return
  fi
  echo ok > "$work/$target.status"
}

echo "corpus: growing ${#targets[@]} targets for $seconds s each, $jobs at a time"
fuzz_each "$jobs" grow "${targets[@]}"

failed=0
for target in "${targets[@]}"; do
  status="$(cat "$work/$target.status")"
  if [ "$status" != ok ]; then
    tail -n 60 "$work/$target.log" "$work/$target.merge.log" 2> /dev/null || true
    echo "corpus: $target $status; a crash input is in $artifacts/"
    failed=1
    continue
  fi
  grown="$work/$target.grown"
  mkdir -p "$grown"
  for file in "$work/$target.merged"/*; do
    if [ ! -e "fuzz/corpus/$target/$(basename "$file")" ]; then
      cp "$file" "$grown/"
    fi
  done
  files="$(find "$grown" -type f | wc -l)"
  bytes="$(find "$grown" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }')"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")"
  if [ "$bytes" -gt "$max_bytes" ]; then
    echo "corpus: $target: the grown set holds $bytes bytes, more than $max_bytes;" \
      "fuzz/grown/$target/ is left as it was"
    failed=1
    continue
  fi
  rm -rf "fuzz/grown/$target"
  if [ "$files" -gt 0 ]; then
    mkdir -p "fuzz/grown/$target"
    cp "$grown"/* "fuzz/grown/$target/"
  fi
  echo "corpus: $target: $runs runs; fuzz/grown/$target/ now holds $files inputs, $bytes bytes"
done
exit "$failed"
