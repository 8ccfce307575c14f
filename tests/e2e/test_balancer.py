"""Behind a per-flow load balancer: router 1 sends each echo request down
one of two paths of equal length by a hash of its addresses, protocol and
first four transport bytes (ICMP type, code, checksum; for IPv6 also the
flow label), as many routers do.  A trace whose probes changed checksum
would take both paths and report a route that does not exist (hop 2 from
one path, hop 3 from the other).  Every trace here must be one path, every
probe of a run counted on one branch, and each destination on the same
branch in every run, over raw and ping sockets, IPv4 and IPv6.

    src -- r1 --+-- a2 -- a3 -- a4 --+-- r5 -- dst
                +-- b2 -- b3 -- b4 --+

Link i joins its two nodes on 10.77.i.0/24 and fd00:77:i::/64, the first
node .1 (::1), the second .2 (::2), each on an interface "l<i>"; every node
routes each remote /24 (/64) along a shortest path, path A where both are.
r5 answers from the address it was reached on
(icmp_errors_use_inbound_ifaddr for IPv4; IPv6 does so by itself).  ICMP rate limits are off
(unless Diamond(linux_limits=True)): this lab is about paths, not rationing."""

import json
import re
import socket
import struct
import sys
import time

import netlab

BASE = "10.77"
BASE6 = "fd00:77"
LINKS = [("src", "r1"),                                       # 1
         ("r1", "a2"), ("a2", "a3"), ("a3", "a4"), ("a4", "r5"),  # 2 .. 5
         ("r5", "dst"),                                       # 6
         ("r1", "b2"), ("b2", "b3"), ("b3", "b4"), ("b4", "r5")]  # 7 .. 10
PATHS = {1: ["a2", "a3", "a4"], 2: ["b2", "b3", "b4"]}  # by the balancer's mark
DESTINATIONS = 6  # addresses on dst, each its own flow
RUNS = 24  # of each family and socket kind


class Diamond(netlab.Namespaces):
    nft_table = "balance"

    def __init__(self, linux_limits=False):
        super().__init__(netlab.PREFIX)
        self.linux_limits = linux_limits
        self.nodes = []
        for pair in LINKS:
            for node in pair:
                if node not in self.nodes:
                    self.nodes.append(node)
        self.neighbours = {node: [] for node in self.nodes}
        for i, (a, b) in enumerate(LINKS, start=1):
            self.neighbours[a].append((b, i))
            self.neighbours[b].append((a, i))
        self.dst = ["%s.6.%d" % (BASE, 2 if k == 0 else 10 + k) for k in range(DESTINATIONS)]
        self.dst6 = ["%s:6::%x" % (BASE6, 2 if k == 0 else 0x10 + k)
                     for k in range(DESTINATIONS)]
        self._open()

    tool = netlab.Lab.tool
    _tool_command = netlab.Lab._tool_command

    def address(self, node, link, v6=False):
        end = 1 if LINKS[link - 1][0] == node else 2
        if v6:
            return "%s:%d::%d" % (BASE6, link, end)
        return "%s.%d.%d" % (BASE, link, end)

    def steps_from(self, start):
        """{node: (hops, first node, first link)} of a shortest path from
        start to each node, path A first where both are."""
        found = {start: (0, None, None)}
        queue = [start]
        while queue:
            node = queue.pop(0)
            hops, first, first_link = found[node]
            for other, link in self.neighbours[node]:
                if other not in found:
                    found[other] = (hops + 1, first or other, first_link or link)
                    queue.append(other)
        return found

    def route(self, mark, target, v6=False):
        """[(count, ip)] of a trace to target down the path of this mark."""
        hops = [(1, self.address("r1", 1, v6))]
        last = 1
        for k, node in enumerate(PATHS[mark], start=2):
            last = 7 + k - 2 if mark == 2 else k
            hops.append((k, self.address(node, last, v6)))
        hops.append((5, self.address("r5", last + 1, v6)))
        hops.append((6, target))
        return hops

    def _build(self):
        for node in self.nodes:
            self._made.append(self.ns(node))
            netlab.run(["ip", "netns", "add", self.ns(node)])
            netlab.run(["ip", "-n", self.ns(node), "link", "set", "lo", "up"])
            settings = ["net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                        "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
                        # r5 takes packets from src on both paths, its route
                        # back is one of them.
                        "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
            if not self.linux_limits:
                settings += ["net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=1000000",
                             "net.ipv4.icmp_msgs_burst=1000000", "net.ipv6.icmp.ratelimit=0"]
            if node not in ("src", "dst"):
                settings += ["net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"]
            if node == "r5":
                settings.append("net.ipv4.icmp_errors_use_inbound_ifaddr=1")
            self.sysctl(node, *settings)
        for i, (a, b) in enumerate(LINKS, start=1):
            name = "l%d" % i
            netlab.run(["ip", "-n", self.ns(a), "link", "add", name, "type", "veth",
                        "peer", "name", name, "netns", self.ns(b)])
            for node in (a, b):
                netlab.run(["ip", "-n", self.ns(node), "addr", "add",
                            self.address(node, i) + "/24", "dev", name])
                netlab.run(["ip", "-n", self.ns(node), "-6", "addr", "add",
                            self.address(node, i, True) + "/64", "dev", name, "nodad"])
                netlab.run(["ip", "-n", self.ns(node), "link", "set", name, "up"])
        for address in self.dst[1:]:
            netlab.run(["ip", "-n", self.ns("dst"), "addr", "add", address + "/24", "dev", "l6"])
        for address in self.dst6[1:]:
            netlab.run(["ip", "-n", self.ns("dst"), "-6", "addr", "add", address + "/64",
                        "dev", "l6", "nodad"])
        for node in self.nodes:
            found = self.steps_from(node)
            lines, lines6 = [], []
            for i, (a, b) in enumerate(LINKS, start=1):
                if node in (a, b):
                    continue
                _, step, link = min(found[a], found[b], key=lambda f: f[0])
                via = self.address(step, link)
                via6 = self.address(step, link, True)
                lines.append("route add %s.%d.0/24 via %s" % (BASE, i, via))
                lines6.append("route add %s:%d::/64 via %s" % (BASE6, i, via6))
            self._batch(node, lines)
            self._batch(node, lines6, "-6")
        # The balancer: a mark of 1 or 2 from the hash, a routing table for
        # each towards the destination's link.
        lines, lines6 = [], []
        for mark, first in ((1, "a2"), (2, "b2")):
            link = 2 if mark == 1 else 7
            lines += ["rule add fwmark %d table %d" % (mark, 100 + mark),
                      "route add %s.6.0/24 via %s table %d" % (
                          BASE, self.address(first, link), 100 + mark)]
            lines6 += ["rule add fwmark %d table %d" % (mark, 100 + mark),
                       "route add %s:6::/64 via %s table %d" % (
                           BASE6, self.address(first, link, True), 100 + mark)]
        self._batch("r1", lines)
        self._batch("r1", lines6, "-6")
        self.balance()
        self._wait_for_links()
        self._fix_neighbours()

    def _fix_neighbours(self):
        # A neighbour not yet resolved holds back only the first packets
        # sent to it and drops the rest: permanent entries on every link.
        for i, (a, b) in enumerate(LINKS, start=1):
            name = "l%d" % i
            for here, there in ((a, b), (b, a)):
                listing = netlab.run(["ip", "-n", self.ns(there), "-j", "link", "show",
                                      "dev", name]).stdout
                mac = json.loads(listing)[0]["address"]
                for v6 in (False, True):
                    netlab.run(["ip", "-n", self.ns(here), "neigh", "replace",
                                self.address(there, i, v6), "lladdr", mac, "dev", name,
                                "nud", "permanent"])

    def _batch(self, node, lines, family="-4"):
        path = "%s/%s%s.ip" % (self._tmp, node, family)
        with open(path, "w") as batch:
            batch.write("\n".join(lines) + "\n")
        netlab.run(["ip", family, "-n", self.ns(node), "-batch", path])

    def balance(self):
        """The balancer's rules on r1, its counters at 0: every echo request
        from src is marked by the hash, then counted by destination and mark."""
        statements = []
        for family, hashed, request, addresses in (
                ("ip", "ip saddr . ip daddr . meta l4proto . @th,0,32",
                 "icmp type echo-request", self.dst),
                ("ip6", "ip6 saddr . ip6 daddr . meta l4proto . ip6 flowlabel . @th,0,32",
                 "icmpv6 type echo-request", self.dst6)):
            statements += ["table %s %s {" % (family, self.nft_table),
                           "chain prerouting {",
                           "type filter hook prerouting priority mangle; policy accept;",
                           'iifname "l1" %s meta mark set jhash %s mod 2 seed 0x5 offset 1' % (
                               request, hashed)]
            for address in addresses:
                for mark in PATHS:
                    statements.append("%s daddr %s meta mark %d counter" % (
                        family, address, mark))
            statements += ["}", "}"]
        self.nft("r1", statements)

    def branches(self, family):
        """{(destination, mark): requests counted} in the family's table."""
        listing = self.exec("r1", ["nft", "list", "table", family, self.nft_table]).stdout
        counts = {}
        for line in listing.decode().splitlines():
            match = re.search(r"daddr (\S+) meta mark 0x0*(\d+) counter packets (\d+)", line)
            if match:
                counts[(match.group(1), int(match.group(2)))] = int(match.group(3))
        return counts

    def _wait_for_links(self):
        # A veth pair carries packets once both ends have carrier.
        deadline = time.monotonic() + 10
        for node in self.nodes:
            while True:
                listing = netlab.run(["ip", "-n", self.ns(node), "-o", "link", "show"]).stdout
                waiting = [line for line in listing.decode().splitlines()
                           if ": lo:" not in line and "LOWER_UP" not in line]
                if not waiting:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("no carrier in %s: %s" % (self.ns(node), waiting))
                time.sleep(0.02)


def changing_checksums(target, count):
    """A stand-in for a tracer whose checksum changes with the sequence:
    echo requests with one identifier and rising sequences, no data."""
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    protocol = socket.IPPROTO_ICMPV6 if family == socket.AF_INET6 else socket.IPPROTO_ICMP
    sender = socket.socket(family, socket.SOCK_RAW, protocol)
    kind = 128 if family == socket.AF_INET6 else 8
    for sequence in range(count):
        message = struct.pack("!BBHHH", kind, 0, 0, 0x4a21, sequence)
        if family == socket.AF_INET:
            total = sum(struct.unpack("!4H", message))
            total = (total & 0xFFFF) + (total >> 16)
            total = (total & 0xFFFF) + (total >> 16)
            message = message[:2] + struct.pack("!H", ~total & 0xFFFF) + message[4:]
        sender.sendto(message, (target, 0))
    sender.close()


class BalancerTest(netlab.LabTestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.lab = Diamond()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def setUp(self):
        self.lab.balance()

    def set_ping_sockets(self, allowed):
        value = "0 2147483647" if allowed else "1 0"
        self.lab.sysctl("src", "net.ipv4.ping_group_range=" + value)

    def trace(self, *args):
        result = self.lab.tool("-n", "-w", "1000", *args)
        self.assertEqual((result.status, result.err), (0, b""), result)
        return netlab.split_documents(result.out)

    def path_of(self, data, target, v6):
        """The mark of the one path the document's route takes, or a failure
        that shows the route."""
        doc = netlab.parse_document(data)
        route = [(hop.count, hop.ip) for hop in doc.hops]
        for mark in PATHS:
            if route == self.lab.route(mark, target, v6):
                return mark
        self.fail("route of neither path (spliced?): %r" % (route,))

    def test_the_lab_splits_requests_whose_checksum_changes(self):
        # Without this the lab could not tell a spliced trace from a sound one.
        lab = self.lab
        script = "import sys; sys.path.insert(0, %r); import test_balancer as t; " \
                 "t.changing_checksums(sys.argv[1], 40)" % netlab.HERE
        for family, target in (("ip", lab.dst[0]), ("ip6", lab.dst6[0])):
            with self.subTest(target=target):
                lab.exec("src", [sys.executable, "-c", script, target])
                counts = lab.branches(family)
                self.assertGreater(counts[(target, 1)], 5, counts)
                self.assertGreater(counts[(target, 2)], 5, counts)

    def test_every_run_is_one_path_and_the_same_one(self):
        lab = self.lab
        for family, v6, targets in (("ip", False, lab.dst), ("ip6", True, lab.dst6)):
            for ping in (False, True):
                with self.subTest(family=family, ping=ping):
                    self.set_ping_sockets(ping)
                    lab.balance()
                    target = targets[0]
                    marks = set()
                    for run in range(RUNS):
                        before = lab.branches(family)
                        (data,) = self.trace(target)
                        marks.add(self.path_of(data, target, v6))
                        after = lab.branches(family)
                        moved = [mark for mark in PATHS
                                 if after[(target, mark)] != before[(target, mark)]]
                        self.assertEqual(len(moved), 1, "run %d: %r -> %r" % (run, before, after))
                    self.assertEqual(len(marks), 1, marks)
                    counts = lab.branches(family)
                    # 6 hops of 3 probes each run, all on the one branch.
                    self.assertEqual(sum(counts[(target, mark)] for mark in PATHS),
                                     RUNS * 18, counts)
        self.set_ping_sockets(False)

    def test_each_destination_keeps_its_flow_beside_others(self):
        # Six hosts, traced alone and then four at a time (-P): each one
        # path, each host on the same branch both ways and with either kind
        # of socket; the hosts between them take both branches.
        lab = self.lab
        for family, v6, targets in (("ip", False, lab.dst), ("ip6", True, lab.dst6)):
            with self.subTest(family=family):
                alone = {}
                for ping, target in zip([False, True] * DESTINATIONS, targets):
                    self.set_ping_sockets(ping)
                    (data,) = self.trace(target)
                    alone[target] = self.path_of(data, target, v6)
                self.assertEqual(set(alone.values()), set(PATHS), alone)
                for ping in (False, True):
                    self.set_ping_sockets(ping)
                    lab.balance()
                    documents = self.trace("-P", "4", *targets)
                    self.assertEqual(len(documents), DESTINATIONS)
                    for target, data in zip(targets, documents):
                        self.assertEqual(self.path_of(data, target, v6), alone[target], target)
                    counts = lab.branches(family)
                    for target in targets:
                        self.assertEqual(counts[(target, 3 - alone[target])], 0,
                                         (target, counts))
        self.set_ping_sockets(False)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
