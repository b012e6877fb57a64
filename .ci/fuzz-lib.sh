# shellcheck shell=bash
# Helpers shared by the fuzzing scripts (fuzz.sh, fuzz-corpus.sh, fuzz-coverage.sh); sourced,
# not run, from the repository root.
#
# The fuzz targets are named in one place: the skelvin_add_fuzz_target calls of
# fuzz/CMakeLists.txt. Configuring a build folder writes their names to fuzz_targets.txt there.
# A target's committed corpus is its generated seeds, fuzz/corpus/<target>/ (checked by the CTest
# test fuzz_seed_corpus), and its grown inputs, fuzz/grown/<target>/ (kept by fuzz-corpus.sh);
# either may be missing.

# The options of every fuzzing run: an input may take at most 10 s (the slowest committed ones
# take well under 0.1 s); the fast inputs are scheduled more than the rare whole-list ones; and
# the scheduler follows the hundred rarest features and those seen fewer than 8 times, not all
# those seen fewer than 255 times: it looks every feature of every run up in that list, which
# with the default took a third of the round trip's time.
FUZZ_RUN_OPTIONS=(-timeout=10 -rss_limit_mb=2048 -entropic_scale_per_exec_time=1
  -entropic_feature_frequency_threshold=8)

# fuzz_targets BUILD_FOLDER: the names of the fuzz targets, one a line.
fuzz_targets() {
  local list="$1/fuzz_targets.txt"
  if [ ! -s "$list" ]; then
    echo "no fuzz target list in $list: configure the build folder first" >&2
    return 1
  fi
  grep -v '^$' "$list"
}

# fuzz_corpus_folders TARGET: the committed corpus folders of TARGET that exist.
fuzz_corpus_folders() {
  local folder
  for folder in "fuzz/corpus/$1" "fuzz/grown/$1"; do
    if [ -d "$folder" ]; then
      echo "$folder"
    fi
  done
}

# fuzz_cores: how many targets to run at once, one core each.
fuzz_cores() {
  nproc 2> /dev/null || echo 1
}

# fuzz_grow TARGET SECONDS INTO LOG: fuzzes TARGET (preset `fuzz`) from its committed corpus for
# SECONDS with the options above, adding what it finds to the folder INTO (its crashes go to
# build/fuzz/artifacts/) and its output to LOG. Returns libFuzzer's exit status.
fuzz_grow() {
  local target="$1" seconds="$2" into="$3" log="$4"
  local -a folders
  mapfile -t folders < <(fuzz_corpus_folders "$target")
  mkdir -p "$into" build/fuzz/artifacts
  "build/fuzz/bin/$target" -max_total_time="$seconds" "${FUZZ_RUN_OPTIONS[@]}" \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "$into" "${folders[@]}" > "$log" 2>&1
}

# fuzz_each MOST FUNCTION TARGET...: runs FUNCTION TARGET for every TARGET in the background,
# at most MOST at once, and waits for them all.
fuzz_each() {
  local most="$1" function="$2"
  shift 2
  local target
  for target in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$most" ]; do
      wait -n || true
    done
    "$function" "$target" &
  done
  wait
}
