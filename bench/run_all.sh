#!/usr/bin/env bash
# Runs every benchmark program of a build folder and prints its ratio summary.
# Each program prints its own "ratio:" lines (figures against a reference measured in the same run).
set -euo pipefail
build="${1:?usage: run_all.sh BUILD_DIR}"
status=0
while IFS= read -r -d '' program; do
  printf '\n== %s\n' "$(basename "$program")"
  "$program" --benchmark_counters_tabular=true || status=1
done < <(find "$build/bench" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
exit $status
