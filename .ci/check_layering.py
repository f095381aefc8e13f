#!/usr/bin/env python3
"""Checks the include rules of the layers over src/ and sim/; prints each breach, exits 1 on any.

- platform/* includes only platform/*: it stands below everything of ours;
- a hub driver (a folder of src/services that implements services/hub) includes no other driver,
  and nothing else but the entry point (src/cmd) includes a driver: a kind of hub is one folder
  and one line of wiring;
- no header includes a transport library (Boost, curl, libcoap, MariaDB, OpenSSL): they stay in
  the .cpp files of the one library that speaks that protocol;
- the astronomy library (ERFA) likewise stays in the .cpp files of the sun's library.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Where a transport library's headers may be included, by the first part of their path.
TRANSPORTS = {
    "boost": ("Boost", "src/platform/httpserver/"),
    "curl": ("curl", "src/platform/http/"),
    "coap3": ("libcoap", "src/platform/coap/"),
    "mysql.h": ("MariaDB", "src/platform/mysql/"),
    "mariadb": ("MariaDB", "src/platform/mysql/"),
    "errmsg.h": ("MariaDB", "src/platform/mysql/"),
    "erfa.h": ("ERFA", "src/services/sun/"),
    "erfam.h": ("ERFA", "src/services/sun/"),
}
# The hub drivers, each a folder of its own under src/services.
DRIVERS = ("hue", "nanoleaf", "tradfri")


def driver_of(path):
    """The driver whose folder holds a path of src/ or of an include, or None."""
    parts = path.split("/")
    if len(parts) >= 3 and parts[0] == "services" and parts[1] in DRIVERS:
        return parts[1]
    if len(parts) >= 4 and parts[:2] == ["src", "services"] and parts[2] in DRIVERS:
        return parts[2]
    return None


# OpenSSL serves both HTTP libraries (TLS identities, peer keys) and the CoAP one.
OPENSSL_USERS = ("src/platform/httpserver/", "src/platform/http/", "src/platform/coap/")


def breaches(root, path):
    relative = path.relative_to(root).as_posix()
    is_header = path.suffix == ".h"
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, included = match.groups()
        where = f"{relative}:{number}: {included}"
        if bracket == '"':
            if relative.startswith("src/platform/") and not included.startswith("platform/"):
                yield f"{where}: platform includes something above it"
            target = driver_of(included)
            if relative.startswith("src/") and target is not None:
                own = driver_of(relative)
                if own is not None and own != target:
                    yield f"{where}: a driver includes another driver"
                elif own is None and not relative.startswith("src/cmd/"):
                    yield f"{where}: only the entry point includes a driver"
            continue
        first = included.split("/")[0]
        if first == "openssl":
            if is_header or not relative.startswith(OPENSSL_USERS):
                yield f"{where}: OpenSSL outside the .cpp files of the TLS users"
        elif first in TRANSPORTS:
            name, home = TRANSPORTS[first]
            if is_header:
                yield f"{where}: {name} in a header"
            elif not relative.startswith(home):
                yield f"{where}: {name} outside {home}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = []
    for folder in ("src", "sim"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".h", ".cpp") and path.is_file():
                found.extend(breaches(root, path))
    for breach in found:
        print(breach)
    if found:
        print(f"{len(found)} layering breach(es)")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
