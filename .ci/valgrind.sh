#!/usr/bin/env bash
# Runs skelvin (preset `default`) under valgrind's memcheck: no memory error and no leak, and
# the same output as without it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps.sh build erasure valgrind
cmake --preset default > /dev/null
cmake --build --preset default --target skelvin

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
start=$SECONDS
if ! valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect,possible \
    build/default/bin/skelvin > "$work/stdout" 2> "$work/valgrind.log"; then
  cat "$work/valgrind.log"
  echo "valgrind: skelvin failed"
  exit 1
fi
if ! cmp -s "$work/stdout" tests/data/skelvin_expected_output.txt; then
  diff "$work/stdout" tests/data/skelvin_expected_output.txt | head -n 20
  echo "valgrind: skelvin printed something else under valgrind"
  exit 1
fi
grep -E "ERROR SUMMARY|in use at exit|definitely lost" "$work/valgrind.log" | sed 's/^==[0-9]*== /valgrind: /'
echo "valgrind: skelvin clean in $((SECONDS - start)) s"
