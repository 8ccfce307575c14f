"""IPv6 traces in a chain that carries both families: literals, IPv6-only
names, names with both families and the -6 and -4 options, both families
in one run, the ping and raw ICMPv6 sockets, scoped addresses, and a
destination that answers wrongly first (faults: test_ipv6_faults.py)."""

import json
import subprocess
import sys
import time

import netlab

NOBODY = 65534
TIMEOUT_MS = 400
SIX = b"six.hopscope.test"


def names_for(lab):
    """Reverse names for both families; dst6.hopscope.test has only an IPv6
    address, dual.hopscope.test both."""
    names = {lab.near[k]: b"r%d.hopscope.test" % k for k in lab.near}
    names[lab.dst] = b"dst.hopscope.test dual.hopscope.test"
    for k in lab.near6:
        names[lab.near6[k]] = b"r%d.%s" % (k, SIX)
    names[lab.dst6] = b"dst6.hopscope.test dual.hopscope.test"
    return names


class Ipv6Case(netlab.LabTestCase):
    routers = 3

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab(routers=cls.routers, ipv6=True)
        cls.lab.write_hosts(names_for(cls.lab))

    def setUp(self):
        self.lab.clear_faults()
        self.lab.set_ping_sockets(False)

    def route6(self, names=True, upto=None):
        lab = self.lab
        route = [(k, lab.near6[k]) for k in range(1, lab.routers + 1)]
        route.append((lab.routers + 1, lab.dst6))
        if upto is not None:
            route = route[:upto]
        return [(count, ip, self.hostname_of(lab, ip) if names else "!Unknown!")
                for count, ip in route]

    def route4(self):
        return self.expected_route(self.lab)


class FamiliesTest(Ipv6Case):
    def test_an_ipv6_literal_is_traced_over_ipv6(self):
        lab = self.lab
        long_form = "fd00:0077:0004:0000:0000:0000:0000:0002"
        self.assertEqual(lab.dst6, "fd00:77:4::2")
        for args, target, names, probes, quiet in (
                ([lab.dst6], lab.dst6, True, 3, False),
                (["-n", "-c", "5", long_form], long_form, False, 5, False),
                (["-q", "FD00:77:4::2"], "FD00:77:4::2", True, 3, True)):
            with self.subTest(args=args):
                data = self.only_document(lab.tool(*args))
                self.check_document(data, target, self.route6(names=names), probes=probes,
                                    quiet=quiet)

    def test_an_ipv6_only_name_is_traced_over_ipv6_with_every_hop_named(self):
        data = self.only_document(self.lab.tool("dst6.hopscope.test"))
        route = self.route6()
        self.assertEqual([hop[2] for hop in route],
                         ["r1.six.hopscope.test", "r2.six.hopscope.test",
                          "r3.six.hopscope.test", "dst6.hopscope.test"])
        self.check_document(data, "dst6.hopscope.test", route)

    def test_a_name_with_both_families_follows_the_options_before_it(self):
        lab = self.lab
        name = "dual.hopscope.test"
        result = lab.tool(name, "-6", name, "-4", name, "-6", "-4", name)
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, 4)
        for data, family in zip(docs, (4, 6, 4, 4)):
            self.check_document(data, name, self.route4() if family == 4 else self.route6())

    def test_both_families_in_one_run(self):
        lab = self.lab
        hosts = [lab.dst, lab.dst6, lab.near6[2], lab.near[2], "dst6.hopscope.test"]
        result = lab.tool(*hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        routes = [self.route4(), self.route6(), self.route6(upto=2), self.route4()[:2],
                  self.route6()]
        for data, target, route in zip(self.documents(result, len(hosts)), hosts, routes):
            self.check_document(data, target, route)

    def test_names_without_an_address_of_the_family_asked_for(self):
        lab = self.lab
        table = [
            (["-6", "dst.hopscope.test"], ["dst.hopscope.test"], []),
            (["-6", "r1.hopscope.test", lab.dst6], ["r1.hopscope.test"], [lab.dst6]),
            (["nosuch.invalid", "-6", "nosuch.invalid", "dst6.hopscope.test"],
             ["nosuch.invalid", "nosuch.invalid"], ["dst6.hopscope.test"]),
        ]
        for args, unknown, traced in table:
            with self.subTest(args=args):
                result = lab.tool(*args)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err.decode().splitlines(),
                                 ["ping: unknown host %s" % h for h in unknown])
                for data, target in zip(self.documents(result, len(traced)), traced):
                    self.check_document(data, target, self.route6())


class SocketsTest(Ipv6Case):
    def sockets_during_a_trace(self, user=None, ipv4=False):
        """Holds an IPv6 trace (or an IPv4 one) at a silent hop 2 and reads
        its sockets."""
        lab = self.lab
        if ipv4:
            lab.silence(2)
        else:
            lab.silence6(2)
        try:
            return self.sockets_at_silent_hop(lab.dst if ipv4 else lab.dst6,
                                              "ip" if ipv4 else "ip6",
                                              ("raw", "icmp", "raw6", "icmp6"), user)
        finally:
            lab.clear_faults()

    def check_runs(self, user=None):
        lab = self.lab
        for args, probes, quiet, names in (([], 3, False, True),
                                           (["-c", "5", "-n"], 5, False, False),
                                           (["-q"], 3, True, True)):
            with self.subTest(args=args):
                data = self.only_document(lab.tool(*(args + [lab.dst6]), user=user))
                self.check_document(data, lab.dst6, self.route6(names=names), probes=probes,
                                    quiet=quiet)
        result = lab.tool(lab.dst6, lab.dst, lab.near6[2], user=user)
        docs = self.documents(result, 3)
        self.check_document(docs[0], lab.dst6, self.route6())
        self.check_document(docs[1], lab.dst, self.route4())
        self.check_document(docs[2], lab.near6[2], self.route6(upto=2))

    def test_raw_sockets_as_root_when_ping_sockets_are_closed(self):
        self.assertEqual(self.sockets_during_a_trace(), {"raw", "raw6"})
        # A run whose hosts are all IPv4 addresses opens no ICMPv6 socket.
        self.assertEqual(self.sockets_during_a_trace(ipv4=True), {"raw"})
        self.check_runs()

    def test_ping_sockets_unprivileged(self):
        self.can_run_as_nobody()
        self.lab.set_ping_sockets(True)
        self.assertEqual(self.sockets_during_a_trace(user=NOBODY), {"icmp", "icmp6"})
        self.assertEqual(self.sockets_during_a_trace(user=NOBODY, ipv4=True), {"icmp"})
        self.check_runs(user=NOBODY)

    def test_no_icmpv6_socket_is_told_once_and_only_for_ipv6_hosts(self):
        self.can_run_as_nobody()
        lab = self.lab
        result = lab.tool("-w", "300", lab.dst, user=NOBODY)
        self.assertEqual(len(result.err.decode().splitlines()), 1, result)
        self.assertNotIn(b"ICMPv6", result.err, result)
        result = lab.tool("-w", "300", lab.dst6, lab.near6[2], lab.dst, user=NOBODY)
        self.assertEqual(result.status, 1, result)
        lines = result.err.decode().splitlines()
        self.assertEqual(len(lines), 2, result)
        self.assertTrue(lines[0].startswith("ping: no ICMPv6 socket could be opened: "), lines)
        self.assertTrue(lines[1].startswith("ping: no ICMP socket could be opened: "), lines)
        for data, target in zip(self.documents(result, 3), (lab.dst6, lab.near6[2], lab.dst)):
            self.check_document(data, target, [(1, "error", None, 0)], ending="error")


class ScopeTest(Ipv6Case):
    """The source has two links, and only the one called "side" leads to
    the neighbour fe80::be: a scoped address goes out by the link it names,
    and the document shows the target as typed and the address as inet_ntop
    writes it."""

    routers = 1
    NEIGHBOUR = "fe80::be"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lab = cls.lab
        lab._made.append(lab.ns("nb"))
        netlab.run(["ip", "netns", "add", lab.ns("nb")])
        lab.sysctl("nb", "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                   "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0")
        netlab.run(["ip", "-n", lab.ns("src"), "link", "add", "side", "type", "veth",
                    "peer", "name", "west", "netns", lab.ns("nb")])
        ends = (("src", "side", "fe80::a"), ("nb", "west", cls.NEIGHBOUR))
        for node, link, address in ends:
            # Only the address given: none made from the link's MAC.
            netlab.run(["ip", "-n", lab.ns(node), "link", "set", link, "addrgenmode", "none"])
            netlab.run(["ip", "-n", lab.ns(node), "-6", "addr", "add", address + "/64",
                        "dev", link, "nodad"])
            netlab.run(["ip", "-n", lab.ns(node), "link", "set", link, "up"])
        # Neighbour discovery of a fresh link loses its first solicitation.
        macs = {}
        for node, link, _ in ends:
            listing = json.loads(netlab.run(["ip", "-n", lab.ns(node), "-j", "link", "show",
                                             "dev", link]).stdout)
            macs[node] = listing[0]["address"]
        for (node, link, _), (peer, _, peer_address) in zip(ends, reversed(ends)):
            netlab.run(["ip", "-n", lab.ns(node), "-6", "neigh", "replace", peer_address,
                        "lladdr", macs[peer], "dev", link, "nud", "permanent"])
        deadline = time.monotonic() + 10
        while b"LOWER_UP" not in netlab.run(["ip", "-n", lab.ns("src"), "link", "show",
                                             "side"]).stdout:
            if time.monotonic() > deadline:
                raise RuntimeError("no carrier on side")
            time.sleep(0.02)

    def test_a_scoped_address_goes_out_by_the_link_it_names(self):
        lab = self.lab
        table = [
            (self.NEIGHBOUR + "%side", [(1, self.NEIGHBOUR, "!Unknown!")], "closed"),
            ("FE80:0::BE%side", [(1, self.NEIGHBOUR, "!Unknown!")], "closed"),
            # The other link has no such neighbour.
            (self.NEIGHBOUR + "%east", [(1, "error", None, 0)], "error"),
        ]
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            for target, route, ending in table:
                with self.subTest(ping_sockets=ping_sockets, target=target):
                    data = self.only_document(lab.tool("-n", "-w", "500", target))
                    self.check_document(data, target, route, ending=ending)

    def test_a_scope_that_names_no_link_is_an_unknown_host(self):
        result = self.lab.tool("-n", self.NEIGHBOUR + "%nosuch", self.NEIGHBOUR + "%side")
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, b"ping: unknown host fe80::be%nosuch\n")
        self.check_document(self.documents(result, 1)[0], self.NEIGHBOUR + "%side",
                            [(1, self.NEIGHBOUR, "!Unknown!")])


class HostileTest(Ipv6Case):
    """The destination answers every probe first with wrong answers, then
    after a delay with the right one."""

    routers = 1
    DELAY_MS = 150

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = "%s:%d::77" % (netlab.BASE6, cls.routers + 1)
        cls.lab.exec("dst", ["ip", "-6", "addr", "add", cls.other + "/64", "dev", "west",
                             "nodad"])
        cls.lab.ignore_echo()

    def setUp(self):
        self.lab.set_ping_sockets(False)

    def start_responder(self, wrong):
        lab = self.lab
        return self.spawn_responder(
            "responder6.py", ["--peer", lab.src6, "--address", lab.dst6, "--alt-source", self.other,
                              "--delay-ms", str(self.DELAY_MS), "--wrong", wrong,
                              "--run-seconds", "30"])

    def test_only_the_right_answer_counts(self):
        lab = self.lab
        kinds = ("seq", "old", "id", "source", "request", "unreach", "elsewhere", "dup", "toobig",
                 "seq,old,id,source,request,unreach,elsewhere,dup,toobig")
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            # A ping socket is never given the quoted IPv6 header: the kernel
            # reads it itself whatever its version field and source say, so
            # only the raw path can tell.
            for wrong in kinds + (() if ping_sockets else ("version", "foreign")):
                for probes in (1, 3):
                    with self.subTest(ping_sockets=ping_sockets, wrong=wrong, probes=probes):
                        responder = self.start_responder(wrong)
                        try:
                            result = lab.tool("-w", "3000", "-c", str(probes), lab.dst6,
                                              lab.dst6)
                        finally:
                            answered = self.stop_responder(responder)
                        self.assertEqual((result.status, result.err), (0, b""), result)
                        for data in self.documents(result, 2):
                            doc = self.check_document(data, lab.dst6, self.route6(),
                                                      probes=probes)
                            for ms in doc.hops[1].ms:
                                self.assertGreaterEqual(ms, self.DELAY_MS, doc)
                        self.assertEqual(len(answered), 2 * probes, answered)
                        self.assertEqual(len(set(answered)), 2 * probes, answered)

    def test_an_answer_planted_for_the_next_request_is_no_answer(self):
        """After each right reply the destination sends a reply for the next
        sequence.  With one probe a hop, the next request is the next
        host's hop 1, sent only after the destination's reverse lookup,
        which a DNS server that never answers holds for a second: the planted
        reply is queued before that request goes out, and must not answer it."""
        lab = self.lab
        names = names_for(lab)
        del names[lab.dst6]
        lab.write_hosts(names)
        sink = lab.spawn("src", [sys.executable, "-c",
                                 "import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('127.0.0.1', 53))\n"
                                 "print('ready', flush=True)\n"
                                 "while True: s.recv(4096)\n"],
                         stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(sink.stdout.readline(), "ready\n")
            for ping_sockets in (False, True):
                lab.set_ping_sockets(ping_sockets)
                with self.subTest(ping_sockets=ping_sockets):
                    responder = self.start_responder("plant")
                    try:
                        result = lab.tool("-c", "1", lab.dst6, lab.dst6, lab.dst6)
                    finally:
                        answered = self.stop_responder(responder)
                    self.assertEqual((result.status, result.err), (0, b""), result)
                    route = [self.route6()[0], (2, lab.dst6, "!Unknown!")]
                    for data in self.documents(result, 3):
                        doc = self.check_document(data, lab.dst6, route, probes=1)
                        self.assertGreaterEqual(doc.hops[1].ms[0], self.DELAY_MS, doc)
                    self.assertEqual(len(answered), 3, answered)
        finally:
            sink.kill()
            sink.communicate()
            lab.write_hosts(names_for(lab))

    def test_without_the_responder_the_destination_is_silent(self):
        result = self.lab.tool("-w", "300", self.lab.dst6)
        data = self.only_document(result)
        self.check_document(data, self.lab.dst6, [self.route6()[0], (2, "error", None, 0)],
                            ending="error")


if __name__ == "__main__":
    netlab.main(needs=["nft", "setpriv"])
