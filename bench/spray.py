"""The sprayed forger of the hostile review, as a script to run by hand (it
takes seconds and proves a rate, so it is no test):

    sudo python3 bench/spray.py [HOPSCOPE ...]      (default: build/hopscope)

For each binary, a route src - r1 - dst whose destination is silent, and
beside r1 a forger namespace that sees none of the probes.  A first run of
the tool shows the forger its ping socket's identifier (as a capture of one
run would); the tool then traces dst again while the forger sprays, for the
identifiers the kernel would hand out next, destination unreachable
messages from 198.51.100.66 that quote every sequence number, as fast as it
can.  A ping socket whose identifier the kernel handed out in sequence is
fooled within the first probe's wait; one bound to a random identifier
leaves 32 bits to guess and is not.  Everything stays inside the
namespaces made here, which are removed on exit."""

import os
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import netlab  # noqa: E402

FORGED = "198.51.100.66"
GUESSES = 3  # the next identifiers the kernel hands out after the one seen

SPRAYER = r"""
import socket, struct, sys, time
sys.path.insert(0, %(support)r)
from icmp import checksum, icmp_error
src, dst, forged = %(src)r, %(dst)r, %(forged)r
identifiers = %(identifiers)r

def ip(source, destination, payload, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, ttl, 1, 0,
                    socket.inet_aton(source), socket.inet_aton(destination))
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:] + payload

packets = []
for seq in range(65536):
    for ident in identifiers:
        request = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
        request = request[:2] + struct.pack("!H", checksum(request)) + request[4:]
        packets.append(ip(forged, src, icmp_error(3, 1, ip(src, dst, request, ttl=1)[:28])))
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
print("ready", flush=True)
start, sent = time.monotonic(), 0
while True:
    for p in packets:
        try:
            s.sendto(p, (src, 0))
        except OSError:
            pass
    sent += len(packets)
    print("sent %%d at %%.0f a second" %% (sent, sent / (time.monotonic() - start)), flush=True)
"""


def bound_identifier(lab):
    """The port of the one ping socket in src, once there is one."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        lines = lab.exec("src", ["cat", "/proc/net/icmp"]).stdout.decode().splitlines()[1:]
        if lines:
            return int(lines[0].split()[1].split(":")[1], 16)
        time.sleep(0.005)
    raise RuntimeError("no ping socket seen")


def trial(lab, tool):
    netlab.TOOL = tool
    scout = lab.start_tool("-n", "-c", "1", "-w", "2000", lab.dst)
    seen = bound_identifier(lab)
    scout.communicate(timeout=30)
    guesses = [(seen + k) & 0xFFFF for k in range(1, GUESSES + 1)]
    script = SPRAYER % {"support": os.path.join(HERE, "..", "tests", "support"),
                        "src": lab.src, "dst": lab.dst, "forged": FORGED,
                        "identifiers": guesses}
    sprayer = lab.spawn("fg", [sys.executable, "-c", script], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    try:
        if sprayer.stdout.readline() != "ready\n":
            raise RuntimeError("sprayer: " + sprayer.stderr.read())
        started = time.monotonic()
        result = lab.tool("-n", "-c", "1", "-w", "3000", lab.dst)
        elapsed = time.monotonic() - started
    finally:
        sprayer.kill()
        out, _ = sprayer.communicate()
    rate = [line for line in out.splitlines() if line.startswith("sent")]
    fooled = ("<ip>%s</ip>" % FORGED).encode() in result.out
    return seen, guesses, fooled, elapsed, rate[-1] if rate else "sent fewer than one round"


def main():
    tools = [os.path.abspath(t) for t in sys.argv[1:]] or [
        os.path.join(HERE, "..", "build", "hopscope")]
    if os.geteuid() != 0:
        sys.exit("spray.py needs root for its namespaces")
    netlab.install_cleanup_handlers()
    lab = netlab.Lab(routers=1)
    try:
        fg = lab.ns("fg")
        netlab.run(["ip", "netns", "add", fg])
        lab._made.append(fg)
        netlab.run(["ip", "-n", lab.ns("r1"), "link", "add", "side", "type", "veth", "peer",
                    "name", "side", "netns", fg])
        netlab.run(["ip", "-n", lab.ns("r1"), "addr", "add", "10.77.9.1/24", "dev", "side"])
        netlab.run(["ip", "-n", fg, "addr", "add", "10.77.9.2/24", "dev", "side"])
        for ns in (lab.ns("r1"), fg):
            netlab.run(["ip", "-n", ns, "link", "set", "side", "up"])
        netlab.run(["ip", "-n", fg, "route", "add", "10.77.1.0/24", "via", "10.77.9.1"])
        netlab.run(["ip", "-n", lab.ns("src"), "route", "add", "198.51.100.0/24", "via",
                    lab.near[1]])
        lab.ignore_echo()
        lab.set_ping_sockets(True)
        for tool in tools:
            seen, guesses, fooled, elapsed, rate = trial(lab, tool)
            print("%s: identifier seen %d, sprayed %s; %s after %.0f ms (%s)" % (
                tool, seen, guesses, "FOOLED, the route ended at %s" % FORGED if fooled
                else "not fooled, the trace closed at its silent hop", elapsed * 1000, rate))
    finally:
        lab.close()


if __name__ == "__main__":
    main()
