#!/usr/bin/env python3
"""The simulated home of `./dev run --demo`.

Starts quorbel4-hubsim with two Hue bridges, a Nanoleaf controller and a TRÅDFRI gateway on
loopback addresses of their own, then the server, and pairs every hub through the server's HTTP
interface as a person would: the Hue link button and the Nanoleaf pairing mode are pressed on the
simulator page, the gateway's security code is read from it. The first run names the devices,
puts them in rooms and adds an "Evening" script with a button trigger on the dimmer switch, a
time trigger and a sunset trigger. The home stands in Berlin unless QUORBEL4_LATITUDE and
QUORBEL4_LONGITUDE say otherwise, so that the sun's triggers and the adaptive white have a sun
to follow. Then it prints where the web UI and the simulator page are and runs until
interrupted. With --mqtt it also starts a private Mosquitto broker on loopback, which the server
joins, for trying the MQTT bridge and Home Assistant's discovery.

Everything it keeps lives in the state folder: the hub addresses and what was paired, the
simulated hubs' own pairings, and the logs. A later run takes the same addresses again, so the
server's database (which replays the stored pairings) and the simulated hubs still know each
other, and nothing is paired twice.

Loopback addresses are shared with the tests' allocator: a flock on a file per address under
/tmp/quorbel4-loopback, held while the demo runs, and a bind probe of every port the hub needs.
"""

import argparse
import errno
import fcntl
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid

LOCK_DIRECTORY = "/tmp/quorbel4-loopback"
# The demo starts its search away from the addresses tests take first, so a run of the tests
# beside it rarely moves it.
FIRST_ADDRESS = (2, 1)

HUB_PORTS = {
    "hue": [(443, socket.SOCK_STREAM), (80, socket.SOCK_STREAM), (2100, socket.SOCK_DGRAM)],
    "nanoleaf": [(16021, socket.SOCK_STREAM), (80, socket.SOCK_STREAM), (60222, socket.SOCK_DGRAM)],
    "tradfri": [(5684, socket.SOCK_DGRAM)],
}
# The home: slot name, kind, and the room its devices go in.
HUBS = [
    ("hue-living-room", "hue", "Living room"),
    ("hue-bedroom", "hue", "Bedroom"),
    ("nanoleaf-study", "nanoleaf", "Study"),
    ("tradfri-kitchen", "tradfri", "Kitchen"),
]

# Names for the devices of the recorded Hue home, by the names the bridge gives them.
HUE_NAMES = {
    "Hue light with color and color temperature 1": "floor lamp",
    "Hue light with color and color temperature 2": "lightstrip",
    "Hue light with color temperature only": "ceiling light",
    "Hue light with color only": "bloom",
    "Hue light with color and color temperature gradient": "gradient strip",
    "Hue on/off light": "plug",
    "Bay Window Lamp": "window lamp",
    "Hue Dimmer switch with 4 controls": "dimmer",
    "Hue motion sensor": "motion sensor",
    "Hue Smart button 1 control": "smart button",
    "Wall switch with 2 controls": "wall switch",
}

WAIT_FOR_DEVICES = 60  # seconds for a paired hub's devices to report
CHILD_STOP = 30  # seconds a child may take to stop on SIGTERM
DATABASE_STOP = 60  # seconds the private database may take to stop


def say(text):
    print(f"demo: {text}", flush=True)


class DemoError(Exception):
    pass


# ---- Loopback addresses ----

def can_bind(address, ports):
    for port, kind in ports:
        with socket.socket(socket.AF_INET, kind) as probe:
            if kind == socket.SOCK_STREAM:
                # As listeners bind: a connection left in TIME_WAIT does not count as taken.
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    return False
                raise DemoError(f"cannot bind port {port} on {address}: {error.strerror} "
                                "(the simulated hubs need root for ports below 1024)")
    return True


def hold(address, ports):
    """The open lock file of `address` when it is free for `ports`; None when it is not."""
    os.makedirs(LOCK_DIRECTORY, mode=0o1777, exist_ok=True)
    lock = open(os.path.join(LOCK_DIRECTORY, address), "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        lock.close()
        return None
    if not can_bind(address, ports):
        lock.close()
        return None
    return lock


def candidates():
    block, last = FIRST_ADDRESS
    order = [(b, n) for b in range(4) for n in range(1 if b else 2, 255)]
    start = order.index((block, last))
    for b, n in order[start:] + order[:start]:
        yield f"127.0.{b}.{n}"


def reserve(kind, wanted, taken):
    """The address for a hub: `wanted` when it is free again, else the first free one."""
    if wanted and wanted not in taken:
        lock = hold(wanted, HUB_PORTS[kind])
        if lock:
            return wanted, lock
    for address in candidates():
        if address in taken:
            continue
        lock = hold(address, HUB_PORTS[kind])
        if lock:
            return address, lock
    raise DemoError("no loopback address from 127.0.0.2 to 127.0.3.254 is free")


# ---- HTTP ----

def request(url, body=None, timeout=10):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if body is not None else {}
    req = urllib.request.Request(url, data=data, headers=headers, method="POST" if data else "GET")
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return json.loads(answer.read() or b"null")


def wait_for(what, check, limit):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            found = check()
            if found:
                return found
        except (OSError, urllib.error.URLError, ValueError) as error:
            last = error
        time.sleep(0.2)
    raise DemoError(f"waited {limit} s for {what}" + (f" (last error: {last})" if last else ""))


class Server:
    def __init__(self, url):
        self.url = url

    def state(self):
        return request(self.url + "state")

    def command(self, member, value):
        """POSTs one command; tried again while the server still waits for its bus."""
        def sent():
            try:
                return request(self.url + "command", {member: value}) or True
            except urllib.error.HTTPError as error:
                if error.code == 413:
                    return None
                raise DemoError(f"{member} refused: {error.code} {error.read().decode()}")
        return wait_for(f"the server to take {member}", sent, 30)

    def fresh_devices(self, hub):
        devices = (self.state().get("devices") or {}).values()
        return [d for d in devices
                if d["id"].startswith(hub + ":") and d.get("hwState") and not d["hwState"].get("stale")]


class Page:
    def __init__(self, url):
        self.url = url

    def hubs(self):
        return request(self.url + "hubs.json")["hubs"]

    def hub(self, address, kind):
        for view in self.hubs():
            if view["address"] == address and view["kind"] == kind:
                return view
        raise DemoError(f"the simulator has no {kind} hub on {address}")

    def act(self, view, action):
        request(f"{self.url}hubs/{view['index']}/act", action)


# ---- Processes ----

class Child:
    def __init__(self, name, argv, log_path, env=None):
        self.name = name
        self.log_path = log_path
        # The previous run's log stays beside it, for when a second run goes otherwise than the
        # first.
        if os.path.exists(log_path):
            os.replace(log_path, log_path + ".previous")
        self.log = open(log_path, "w")
        # A session of its own: a Ctrl-C in the terminal reaches the demo alone, which then stops
        # the server before the hubs, each once.
        self.process = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, env=env,
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def wait_for_line(self, text, limit):
        def printed():
            if self.process.poll() is not None:
                raise DemoError(f"{self.name} ended (status {self.process.returncode}):\n"
                                + self.output()[-3000:])
            return text in self.output()
        wait_for(f"{self.name} to print \"{text}\"", printed, limit)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(CHILD_STOP)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


# ---- The home ----

def pair(server, page, kind, address):
    """Pairs one hub as a person would; returns its ID."""
    view = page.hub(address, kind)
    if kind == "hue":
        hub = f"hue:{address}"
        page.act(view, {"linkButton": True})
        server.command("pairDevice", {"id": hub, "apiKey": ""})
    elif kind == "nanoleaf":
        hub = f"nanoleaf:{address}"
        page.act(view, {"pairingMode": True})
        server.command("pairDevice", {"id": hub, "apiKey": ""})
    else:
        hub = f"tradfri:{address}:5684"
        server.command("pairDevice", {"id": f"tradfri:{address}", "apiKey": view["pairing"]["code"]})
    wait_for(f"the devices of {hub}", lambda: server.fresh_devices(hub), WAIT_FOR_DEVICES)
    return hub


def aliases_for(server, hubs):
    """Names and rooms for the devices of the paired hubs, as (ID, alias) pairs."""
    devices = server.state().get("devices") or {}
    pairs = []
    for slot, kind, room, hub in hubs:
        own = sorted((d for i, d in devices.items() if i.startswith(hub + ":")), key=lambda d: d["id"])
        for number, device in enumerate(own, 1):
            name = (device.get("hwState") or {}).get("internalName") or device["id"]
            if kind == "hue":
                if name not in HUE_NAMES:
                    continue
                name = f"{room} {HUE_NAMES[name]}"
            elif kind == "nanoleaf":
                name = f"{room} panel {number}"
                pairs.append((device["id"], "quorbel:group:Wall panels"))
            else:
                # The recorded gateway's names are test data ("Test missing state").
                name = f"{room} light {number}"
            pairs.append((device["id"], f"quorbel:room:{room}"))
            pairs.append((device["id"], f"quorbel:name:{name}"))
    return pairs


def state_of(power, color=None, intensity=None):
    return {"power": power, "color": color, "intensity": intensity, "temperature": None}


def manual(power, color=None, intensity=None):
    return {"manual": state_of(power, color, intensity)}


# The living room bridge's entertainment area (its floor lamp, lightstrip and gradient strip), as
# the recorded bridge names it: an effect on it streams over DTLS.
ENTERTAINMENT_AREA = "Entertainmentroom 1"


def evening(hubs):
    """The Evening script: a slow gradient in the study, a quick one streamed to the living room's
    entertainment area, warm whites elsewhere."""
    living_room = next(hub for _, kind, _, hub in hubs if kind == "hue")
    return [
        {"assign": {"match": "quorbel:room:Study", "effect": {"gradient": {
            "states": [state_of(True, "hs:25.00,0.900", 0.6), state_of(True, "hs:330.00,0.700", 0.6),
                       state_of(True, "hs:45.00,0.800", 0.6)],
            "animationMs": 1500, "reverse": False, "interpolate": True}}}},
        {"assign": {"match": "quorbel:room:Kitchen", "effect": manual(True, "k:3000", 0.8)}},
        {"assign": {"match": "*", "effect": manual(True, "k:2400", 0.45)}},
        {"assign": {"match": f"{escaped(living_room)}:area:{ENTERTAINMENT_AREA}", "effect": {"gradient": {
            "states": [state_of(True, "hs:0.00,1.000", 0.8), state_of(True, "hs:120.00,1.000", 0.8),
                       state_of(True, "hs:240.00,1.000", 0.8)],
            "animationMs": 60, "reverse": False, "interpolate": True}}}},
    ]


def escaped(device_id):
    """A pattern that matches exactly this ID."""
    return re.sub(r"([\\*?\[\]{},!])", r"\\\1", device_id)


def seed(server, hubs):
    for device, alias in aliases_for(server, hubs):
        server.command("addAlias", {"match": escaped(device), "alias": alias})
    server.command("updateScript", {"name": "Evening", "lines": evening(hubs)})
    common = {"scriptTarget": "quorbel:room:*", "scriptPre": [], "scriptPost": []}
    dimmer = "quorbel:name:Living room dimmer"
    triggers = [
        {"name": "Dimmer On: evening", "event": "Button", "deviceMatch": dimmer,
         "parameter": "On", "scriptName": "Evening"},
        {"name": "Dimmer Off: all off", "event": "Button", "deviceMatch": dimmer,
         "parameter": "Off", "scriptName": "",
         "scriptPre": [{"assign": {"match": "*", "effect": manual(False)}}]},
        {"name": "Evening at seven", "event": "Time", "deviceMatch": "",
         "parameter": "19:00", "scriptName": "Evening"},
        {"name": "Evening at sunset", "event": "Sun", "deviceMatch": "",
         "parameter": "sunset", "scriptName": "Evening"},
    ]
    for trigger in triggers:
        server.command("updateTrigger", {"id": str(uuid.uuid4()), **common, **trigger})


def load(path):
    try:
        with open(path) as file:
            return json.load(file)
    except (OSError, ValueError):
        return {}


def save(path, content):
    temporary = path + ".new"
    with open(temporary, "w") as file:
        json.dump(content, file, indent=2)
    os.replace(temporary, path)


def free_port(preferred):
    """The preferred TCP port on 127.0.0.1 when it is free, else any free one."""
    for port in ([preferred] if preferred else []) + [0]:
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return probe.getsockname()[1]
            except OSError:
                continue
    raise DemoError("no free port for the MQTT broker")


def start_broker(folder, preferred):
    """A Mosquitto of the demo's own on 127.0.0.1, anonymous, keeping nothing; returns its child
    and its port."""
    port = free_port(preferred)
    config = os.path.join(folder, "mosquitto.conf")
    # Started as root, it would otherwise take the mosquitto user's rights.
    user = pwd.getpwuid(os.getuid()).pw_name
    with open(config, "w") as file:
        file.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   f"log_dest stdout\nuser {user}\n")
    broker = Child("mosquitto", ["mosquitto", "-c", config], os.path.join(folder, "mosquitto.log"))
    wait_for("the MQTT broker to listen", lambda: listening(port), 30)
    return broker, port


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def run(arguments):
    folder = os.path.join(arguments.state, "demo")
    os.makedirs(folder, exist_ok=True)
    home_path = os.path.join(folder, "home.json")
    home = load(home_path)
    addresses, locks, taken = {}, [], set()
    for slot, kind, _ in HUBS:
        address, lock = reserve(kind, home.get("addresses", {}).get(slot), taken)
        addresses[slot] = address
        locks.append(lock)
        taken.add(address)

    hubsim_argv = [arguments.hubsim, "--demo", "--state", os.path.join(folder, "hubsim"),
                   "--page", arguments.page]
    for slot, kind, _ in HUBS:
        hubsim_argv += [f"--{kind}", addresses[slot]]
    children = []
    stop_asked = []

    def stop_all(*_):
        # Only a plain flag: Event.set() in a handler can deadlock on the lock that the
        # interrupted Event.wait() holds.
        stop_asked.append(True)

    signal.signal(signal.SIGINT, stop_all)
    signal.signal(signal.SIGTERM, stop_all)
    try:
        hubsim = Child("quorbel4-hubsim", hubsim_argv, os.path.join(folder, "hubsim.log"))
        children.append(hubsim)
        hubsim.wait_for_line("quorbel4-hubsim: ready", 30)
        page_line = next(line for line in hubsim.output().splitlines() if "simulator page on " in line)
        page = Page(page_line.split("simulator page on ", 1)[1].strip())

        env = dict(os.environ, QUORBEL4_HTTP_LISTEN=arguments.listen)
        if not (env.get("QUORBEL4_LATITUDE") or env.get("QUORBEL4_LONGITUDE")):
            env.update(QUORBEL4_LATITUDE="52.52", QUORBEL4_LONGITUDE="13.405")
        mqtt_port = None
        if arguments.mqtt:
            broker, mqtt_port = start_broker(folder, home.get("mqttPort"))
            children.append(broker)
            env["QUORBEL4_MQTT_URL"] = f"mqtt://127.0.0.1:{mqtt_port}"
        server_process = Child("quorbel4-server", [arguments.server], os.path.join(folder, "server.log"), env)
        children.append(server_process)
        server_process.wait_for_line("[EVENT] Started()", 60)
        host, port = arguments.listen.rsplit(":", 1)
        server = Server(f"http://{host or '127.0.0.1'}:{port}/")

        paired = home.get("paired", {})
        hubs = []
        for slot, kind, room in HUBS:
            address = addresses[slot]
            hub = paired.get(slot)
            expected = {"hue": f"hue:{address}", "nanoleaf": f"nanoleaf:{address}",
                        "tradfri": f"tradfri:{address}:5684"}[kind]
            if hub and hub != expected:
                say(f"{hub} moved to {address}: forgetting the old address and pairing anew")
                server.command("forgetDevice", {"id": hub})
                hub = None
            if hub:
                try:
                    wait_for(f"the devices of {hub}", lambda h=hub: server.fresh_devices(h), WAIT_FOR_DEVICES)
                    say(f"{hub}: connected with the stored pairing")
                except DemoError:
                    say(f"{hub}: the stored pairing did not connect; pairing anew")
                    hub = None
            if not hub:
                say(f"pairing {expected} ({room})")
                hub = pair(server, page, kind, address)
            paired[slot] = hub
            hubs.append((slot, kind, room, hub))
            save(home_path, {"addresses": addresses, "paired": paired,
                             "mqttPort": mqtt_port or home.get("mqttPort")})

        if "Evening" not in (server.state().get("scripts") or {}):
            say("naming the devices, putting them in rooms, adding the Evening script and its triggers")
            seed(server, hubs)

        say("the simulated home is ready")
        say(f"web UI: {server.url}")
        say(f"simulator page: {page.url}")
        say(f"hubs: {', '.join(hub for _, _, _, hub in hubs)}")
        if mqtt_port:
            say(f"MQTT broker: mqtt://127.0.0.1:{mqtt_port} (its topics: quorbel4/#, and Home "
                "Assistant's discovery under homeassistant/#)")
        say(f"logs: {folder}/server.log, {folder}/hubsim.log; Ctrl-C stops the demo")
        while not stop_asked:
            time.sleep(0.5)
            for child in children:
                if child.process.poll() is not None:
                    raise DemoError(f"{child.name} ended (status {child.process.returncode}):\n"
                                    + child.output()[-3000:])
        say("stopping")
        return 0
    finally:
        for child in reversed(children):
            child.stop()
        for lock in locks:
            lock.close()


def stop_database(pid_file):
    """Stops the database ./dev started for this demo, so that Ctrl-C leaves nothing running."""
    try:
        with open(pid_file) as file:
            pid = int(file.read().strip())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        return
    deadline = time.monotonic() + DATABASE_STOP
    while time.monotonic() < deadline:
        try:
            # ./dev started it before it became this program, so it may be a child of ours.
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                break
        except ChildProcessError:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
        time.sleep(0.1)
    else:
        say(f"the database (pid {pid}) did not stop within {DATABASE_STOP} s")
        return
    say("stopped the demo's private database")


def main():
    parser = argparse.ArgumentParser(description="the simulated home of ./dev run --demo")
    parser.add_argument("--server", required=True, help="the quorbel4-server program")
    parser.add_argument("--hubsim", required=True, help="the quorbel4-hubsim program")
    parser.add_argument("--state", required=True, help="the folder the demo keeps its state in")
    parser.add_argument("--listen", required=True, help="the server's HTTP address, host:port")
    parser.add_argument("--page", required=True, help="the simulator page's address, host:port")
    parser.add_argument("--stop-database", metavar="PIDFILE",
                        help="the private database that ./dev started for the demo, stopped with it")
    parser.add_argument("--mqtt", action="store_true",
                        help="start a private Mosquitto broker and have the server join it")
    arguments = parser.parse_args()
    try:
        return run(arguments)
    except DemoError as error:
        say(f"error: {error}")
        return 1
    finally:
        if arguments.stop_database:
            stop_database(arguments.stop_database)


if __name__ == "__main__":
    sys.exit(main())
