#!/usr/bin/env bash
# Every setting the server reads is the same list in four places: the server's own table (which
# --check-config checks), the variables it reads, the README's table and the example environment
# file that owners copy.
set -euo pipefail
root="$1"
names() { grep -o 'QUORBEL4_[A-Z_]*' | grep -v '^QUORBEL4_TEST_' | sort -u; }

checked="$(names <"$root/src/cmd/quorbel4-server/settings.cpp")"
read_by_server="$(cat "$root/src/cmd/quorbel4-server/environment.cpp" "$root/src/services/httpapiv1/service.h" |
  grep -o '"QUORBEL4_[A-Z_]*"' | names)"
readme="$(grep -E '^\| `QUORBEL4_' "$root/README.md" | names)"
example="$(grep -E '^#?QUORBEL4_[A-Z_]+=' "$root/deploy/quorbel4.env.example" | sed 's/=.*//' | names)"

status=0
for list in read_by_server readme example; do
  if [[ "${!list}" != "$checked" ]]; then
    echo "the settings of $list differ from those --check-config checks:"
    diff <(printf '%s\n' "$checked") <(printf '%s\n' "${!list}") || true
    status=1
  fi
done
exit $status
