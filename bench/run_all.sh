#!/usr/bin/env bash
# Runs every benchmark program of a build folder, then prints the summary of their ratios.
# Each program prints its own "ratio:" lines (figures against a reference measured in the same run)
# and fails when it measured nothing; one that cannot run here (status 77) is skipped.
set -euo pipefail
build="${1:?usage: run_all.sh BUILD_DIR}"
status=0
failed=()
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
while IFS= read -r -d '' program; do
  name="$(basename "$program")"
  printf '\n== %s\n' "$name"
  # The console table may leave colour codes in front of a line: strip them for the summary.
  output="$(mktemp)"
  ran=0
  "$program" --benchmark_counters_tabular=true --benchmark_color=false 2>&1 | tee "$output" || ran=$?
  if ((ran == 77)); then
    printf '%s: skipped\n' "$name" >>"$summary"
  elif ((ran != 0)); then
    status=1
    failed+=("$name")
  fi
  sed 's/\x1b\[[0-9;]*m//g' "$output" | { grep -E '^ratio:' || true; } | sed "s/^/$name: /" >>"$summary"
  rm -f "$output"
done < <(find "$build/bench" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
printf '\n== summary of ratios\n'
cat "$summary"
((${#failed[@]} == 0)) || printf '\nfailed: %s\n' "${failed[*]}"
exit $status
