#!/usr/bin/env bash
# The Debian package as an owner installs it: ./dev package makes it from the release build, dpkg
# installs it into a scratch root (the machine itself stays as it is), and the installed server
# answers --version and --check-config against this run's test database. It depends on the Debian
# packages of the libraries it links, and its unit passes systemd-analyze verify where systemd is.
set -euo pipefail
root="$1"
fail() { echo "package_install_test: $*" >&2; exit 1; }

"$root/dev" package
deb="$(ls -t "$root"/build/packages/quorbel4_*.deb | head -n 1)"
[[ -f "$deb" ]] || fail "no package in build/packages"

# The libraries it links, named as Debian packages that this machine has installed.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
mapfile -t packages < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*)//; s/ //g' | grep -v '^$')
for library in libc6 libstdc++6 libssl3 libcurl4 libmariadb3 libfmt9; do
  printf '%s\n' "${packages[@]}" | grep -qxF "$library" || fail "Depends names no $library"
done
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    fail "it depends on $package, which is not an installed package here"
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status"
# The scratch root has none of the libraries, which the machine's own copies stand in for.
dpkg --root="$scratch" --log=/dev/null --force-depends --install "$deb"
dpkg --root="$scratch" --status quorbel4 | grep -q '^Status: install ok installed' || fail "not installed"
for file in usr/bin/quorbel4-server usr/share/quorbel4/schema.sql usr/share/quorbel4/quorbel4.env.example \
  usr/lib/systemd/system/quorbel4.service usr/share/doc/quorbel4/README.md; do
  [[ -f "$scratch/$file" ]] || fail "the package has no /$file"
done
cmp "$scratch/usr/share/quorbel4/schema.sql" "$root/db/schema.sql" || fail "the schema differs from db/schema.sql"
grep -qx 'ExecStart=/usr/bin/quorbel4-server' "$scratch/usr/lib/systemd/system/quorbel4.service" ||
  fail "the unit does not start the installed server"

# cmake --install into a prefix of its own puts the same files there, the unit naming that prefix.
prefix="$scratch/opt/quorbel4"
cmake --install "$root/build/release" --prefix "$prefix" >/dev/null
for file in bin/quorbel4-server share/quorbel4/schema.sql share/quorbel4/quorbel4.env.example \
  lib/systemd/system/quorbel4.service share/doc/quorbel4/README.md; do
  [[ -f "$prefix/$file" ]] || fail "cmake --install put no $file under the prefix"
done
grep -qx "ExecStart=$prefix/bin/quorbel4-server" "$prefix/lib/systemd/system/quorbel4.service" ||
  fail "the unit of cmake --install does not start the server it installed"

server="$scratch/usr/bin/quorbel4-server"
version="$("$server" --version)"
[[ "$version" =~ ^quorbel4-server\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version said: $version"
echo "$version"

if [[ -n "${QUORBEL4_TEST_DB_HOST:-}" ]]; then
  check() {
    env -i PATH="$PATH" QUORBEL4_DB_HOST="$QUORBEL4_TEST_DB_HOST" QUORBEL4_DB_PORT="$QUORBEL4_TEST_DB_PORT" \
      QUORBEL4_DB_USER="$QUORBEL4_TEST_DB_USER" QUORBEL4_DB_PASSWORD="$QUORBEL4_TEST_DB_PASSWORD" \
      QUORBEL4_DB_SCHEMA="$1" QUORBEL4_HTTP_LISTEN=127.0.0.1:0 "$server" --check-config
  }
  checked="$(check "$QUORBEL4_TEST_DB_SCHEMA")" || fail "--check-config failed on the test database: $checked"
  grep -q '^The configuration is fine\.$' <<<"$checked" || fail "--check-config said: $checked"
  ! grep -qF "$QUORBEL4_TEST_DB_PASSWORD" <<<"$checked" || fail "--check-config showed the password"
  # Told of a database that is not there, its advice names the schema it installed.
  ! checked="$(check "${QUORBEL4_TEST_DB_SCHEMA}_never_made")" || fail "--check-config passed a missing database"
  grep -qF "< $scratch/usr/share/quorbel4/schema.sql" <<<"$checked" ||
    fail "--check-config does not point at the installed schema: $checked"
elif [[ "${CI:-}" == true ]]; then
  fail "no test database (QUORBEL4_TEST_DB_HOST): run the tests through ./dev test"
else
  echo "package_install_test: no test database, --check-config not tried against one"
fi

if command -v systemd-analyze >/dev/null; then
  # The installed unit as it is, but for its program, which lives in the scratch root; anything
  # it says (an unknown key, a value it cannot parse, a missing program) is a fault.
  unit="$scratch/verify/quorbel4.service"
  mkdir -p "$scratch/verify"
  sed "s|/usr/bin/quorbel4-server|$server|g" "$scratch/usr/lib/systemd/system/quorbel4.service" >"$unit"
  said="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify failed: $said"
  [[ -z "$said" ]] || fail "systemd-analyze verify found faults in the unit: $said"
  echo "systemd-analyze verify: the unit is sound"
else
  echo "package_install_test: no systemd-analyze here, the unit was not verified"
fi
