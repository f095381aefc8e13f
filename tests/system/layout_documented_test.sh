#!/usr/bin/env bash
# The README's layout table names every folder there is: each folder of src/, sim/ and bench/ with
# files of its own, the top-level folders, and the first level of tests/ and frontend/ (deeper,
# tests/ takes the path of the module it tests, and the web UI's folders are its own).
set -euo pipefail
root="$1"
cd "$root"

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . \( -path ./.git -o -path ./build -o -path ./.local -o -path ./frontend/node_modules \
      -o -path ./frontend/build -o -path ./frontend/.test-build \) -prune -o -type f -print |
      sed 's|^\./||'
  fi
}

# The folders the table must name: the top-level ones and the first level of tests/ and
# frontend/, and each folder of src/, sim/ and bench/ that holds files of its own.
folders() {
  files | awk -F/ '
    NF > 1 { print $1 }
    NF > 2 && ($1 == "tests" || $1 == "frontend") { print $1 "/" $2 }
    NF > 2 && ($1 == "src" || $1 == "sim" || $1 == "bench") {
      folder = $1
      for (i = 2; i < NF; i++) folder = folder "/" $i
      print folder
    }' |
    sort -u |
    while IFS= read -r folder; do
      # tests/bus tests src/bus, tests/sim the simulators.
      if [[ "$folder" == tests/* && ( -d "src/${folder#tests/}" || -d "${folder#tests/}" ) ]]; then
        continue
      fi
      printf '%s\n' "$folder"
    done
}

table="$(sed -n '/^## Layout$/,/^## /p' README.md)"
status=0
while IFS= read -r folder; do
  if ! grep -qF "\`$folder\`" <<<"$table" && ! grep -qF "\`$folder/\`" <<<"$table"; then
    echo "the README's layout table does not name $folder"
    status=1
  fi
done < <(folders)
exit $status
