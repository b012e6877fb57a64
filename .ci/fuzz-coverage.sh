#!/usr/bin/env bash
# Which lines and branches of net/, world/, codec/, delivery/ and tools/dissect/ the fuzz corpora
# reach, by clang's source-based coverage (preset `fuzz-coverage`). Every fuzz target
# (fuzz-lib.sh) first grows a corpus from its committed one for a fixed time (preset `fuzz`);
# then the coverage build replays the committed corpus alone and together with the grown one.
# For each of the two it prints llvm-cov's report of those folders' files, a line per folder,
# and the lines of codec/ that no input reached.
#
#   FUZZ_COVERAGE_SECONDS  how long each target grows its corpus (default 300; 0: no growing,
#                          the committed corpus alone)
#   FUZZ_JOBS              targets grown at once (default: the number of cores)
#   FUZZ_COVERAGE_KEEP     a folder to keep the grown corpora and the profiles in (default:
#                          none, everything goes with the scratch folder)
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh
source .ci/fuzz-lib.sh

seconds="${FUZZ_COVERAGE_SECONDS:-300}"
jobs="${FUZZ_JOBS:-$(fuzz_cores)}"
subsystems=(net world codec delivery tools/dissect)
root="$PWD"
cover_build="$root/build/fuzz-coverage"

bash .ci/install-deps.sh clang cover erasure
cmake --preset fuzz-coverage > /dev/null
cmake --build --preset fuzz-coverage
mapfile -t targets < <(fuzz_targets "$cover_build")

work="${FUZZ_COVERAGE_KEEP:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

# Growing: each target fuzzes (sanitizers on, as in CI) into $work/<target>.grown.
# shellcheck disable=SC2317  # called through fuzz_each
grow_target() {
  local status=0
  rm -rf "$work/$1.grown"
  fuzz_grow "$1" "$seconds" "$work/$1.grown" "$work/$1.grow.log" || status=$?
  echo "$status" > "$work/$1.grow.status"
}

if [ "$seconds" -gt 0 ]; then
  cmake --preset fuzz > /dev/null
  cmake --build --preset fuzz
  echo "coverage: growing ${#targets[@]} corpora for $seconds s each, $jobs at a time"
  fuzz_each "$jobs" grow_target "${targets[@]}"
  for target in "${targets[@]}"; do
    if [ "$(cat "$work/$target.grow.status")" != 0 ]; then
      tail -n 80 "$work/$target.grow.log"
      echo "coverage: $target failed while growing; its input is in build/fuzz/artifacts/"
      exit 1
    fi
    echo "coverage: $target grew $(find "$work/$target.grown" -type f | wc -l) inputs" \
      "($(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.grow.log") runs)"
  done
fi

# replay NAME [with-grown]: runs every target of the coverage build over its corpus once and
# merges the profiles into $work/NAME.profdata.
replay() {
  local name="$1" grown="${2:-}"
  local target
  local -a folders profiles=()
  for target in "${targets[@]}"; do
    mapfile -t folders < <(fuzz_corpus_folders "$target")
    if [ -n "$grown" ] && [ -d "$work/$target.grown" ]; then
      folders+=("$work/$target.grown")
    fi
    if [ ${#folders[@]} -eq 0 ]; then
      continue
    fi
    if ! LLVM_PROFILE_FILE="$work/$name-$target.profraw" "$cover_build/bin/$target" -runs=0 \
        "${FUZZ_RUN_OPTIONS[@]}" "${folders[@]}" > "$work/$name-$target.log" 2>&1; then
      tail -n 40 "$work/$name-$target.log"
      echo "coverage: $target failed to replay its corpus"
      exit 1
    fi
    profiles+=("$work/$name-$target.profraw")
  done
  llvm-profdata-14 merge -sparse "${profiles[@]}" -o "$work/$name.profdata"
}

# llvm-cov takes the first program by itself and every further one after -object.
objects=()
for target in "${targets[@]}"; do
  if [ ${#objects[@]} -gt 0 ]; then
    objects+=(-object)
  fi
  objects+=("$cover_build/bin/$target")
done

# The files of a subsystem: its folder, and the same folder under the build tree's include
# links, through which its headers are included.
sources_of() {
  local subsystem
  for subsystem in "$@"; do
    echo "$root/$subsystem"
    if [ -e "$cover_build/include/skelvin/$subsystem" ]; then
      echo "$cover_build/include/skelvin/$subsystem"
    fi
  done
}

# llvm-cov warns about the targets' own helpers that one target does not use (no profile
# record); the figures of the libraries are not affected.
cov() {
  llvm-cov-14 "$@" 2> >(grep -v 'functions have mismatched data' >&2)
}

report() {
  local name="$1" title="$2"
  local profile="$work/$name.profdata"
  local -a sources
  mapfile -t sources < <(sources_of "${subsystems[@]}")
  echo
  echo "== coverage of net/, world/, codec/, delivery/ and tools/dissect/: $title"
  cov report "${objects[@]}" -instr-profile="$profile" "${sources[@]}"
  echo
  printf '%-8s %22s %26s\n' "" "lines covered" "branches covered"
  local subsystem
  for subsystem in "${subsystems[@]}"; do
    mapfile -t sources < <(sources_of "$subsystem")
    cov report "${objects[@]}" -instr-profile="$profile" "${sources[@]}" |
      awk -v name="$subsystem/" '$1 == "TOTAL" {
        printf "%-8s %8s (%5d of %5d) %8s (%5d of %5d)\n", name, $10, $8 - $9, $8, $13, $11 - $12, $11
      }'
  done
  echo
  echo "== lines of codec/ that no input reached: $title"
  mapfile -t sources < <(sources_of codec)
  cov export "${objects[@]}" -instr-profile="$profile" -format=lcov "${sources[@]}" |
    awk -v build="$cover_build/include/skelvin/" -v root="$root/" '
      /^SF:/ { file = substr($0, 4); shown = file; sub(build, "", shown); sub(root, "", shown) }
      /^DA:/ {
        split(substr($0, 4), field, ",")
        if (field[2] == 0) {
          line = ""
          command = "sed -n " field[1] "p \"" file "\""
          command | getline line
          close(command)
          printf "%s:%s: %s\n", shown, field[1], line
        }
      }'
}

replay committed
report committed "the committed corpus"
if [ "$seconds" -gt 0 ]; then
  replay grown with-grown
  report grown "the committed corpus and what $seconds s of fuzzing per target added"
fi
