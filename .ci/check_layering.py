#!/usr/bin/env python3
"""Checks the include rules of the layers over src/ and sim/; prints each breach, exits 1 on any.

Our own includes ("…") follow the table OWN_RULES:
- platform/* includes only platform/*: it stands below everything of ours;
- a hub driver (a folder of src/services that implements services/hub) includes no other driver,
  and nothing else but the entry point (src/cmd) includes a driver: a kind of hub is one folder
  and one line of wiring;
- the simulated hubs include nothing of the server's services or its entry point, so that they
  test the server without depending on it.
Libraries of others:
- no header includes a transport library (Boost, curl, libcoap, MariaDB, libmosquitto,
  OpenSSL): they stay in the .cpp files of the one library that speaks that protocol, and in the
  headers of its private folder (PRIVATE_FOLDERS), which only that library's own sources see;
- the astronomy library (ERFA) likewise stays in the .cpp files of the sun's library.
"""
import pathlib
import re
import sys
from typing import NamedTuple

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


class Rule(NamedTuple):
    """Files under one of `where` (and under none of `unless`) may include none of `forbidden`
    and, when `only` is given, nothing outside it; each is a tuple of path prefixes."""

    where: tuple
    why: str
    forbidden: tuple = ()
    only: tuple = ()
    unless: tuple = ()

    def broken_by(self, relative, included):
        if not relative.startswith(self.where) or relative.startswith(self.unless):
            return False
        if included.startswith(self.forbidden):
            return True
        return bool(self.only) and not included.startswith(self.only)


# The hub drivers, each a folder of its own under src/services.
DRIVERS = ("hue", "nanoleaf", "tradfri")
DRIVER_FOLDERS = tuple(f"src/services/{driver}/" for driver in DRIVERS)

# A folder that appears gets its rule here.
OWN_RULES = (
    Rule(where=("src/platform/",), only=("platform/",),
         why="platform includes something above it"),
    *(Rule(where=tuple(folder for folder in DRIVER_FOLDERS if folder != f"src/services/{driver}/"),
           forbidden=(f"services/{driver}/",), why="a driver includes another driver")
      for driver in DRIVERS),
    Rule(where=("src/",), unless=("src/cmd/",) + DRIVER_FOLDERS,
         forbidden=tuple(f"services/{driver}/" for driver in DRIVERS),
         why="only the entry point includes a driver"),
    Rule(where=("sim/",), forbidden=("services/", "cmd/"),
         why="a simulated hub includes the server it is meant to test"),
    Rule(where=("src/", "sim/"), unless=("src/platform/httpserver/",),
         forbidden=("platform/httpserver/connections/",),
         why="the HTTP server's connection units are its own"),
)

# Folders whose headers only their own library's sources see (quorbel_library's PRIVATE_FOLDER).
PRIVATE_FOLDERS = ("src/platform/httpserver/connections/", "src/platform/dtls/internal/")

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
    "mosquitto.h": ("libmosquitto", "src/platform/mqtt/"),
    "mqtt_protocol.h": ("libmosquitto", "src/platform/mqtt/"),
    "ldns": ("ldns", "src/platform/mdns/"),
}
# OpenSSL serves both HTTP libraries (TLS identities, peer keys), the CoAP one and the DTLS one.
OPENSSL_USERS = ("src/platform/httpserver/", "src/platform/http/", "src/platform/coap/",
                 "src/platform/dtls/")


def breaches(root, path):
    relative = path.relative_to(root).as_posix()
    is_header = path.suffix == ".h" and not relative.startswith(PRIVATE_FOLDERS)
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, included = match.groups()
        where = f"{relative}:{number}: {included}"
        if bracket == '"':
            for rule in OWN_RULES:
                if rule.broken_by(relative, included):
                    yield f"{where}: {rule.why}"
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
