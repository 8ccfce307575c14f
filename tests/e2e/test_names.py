"""Reverse names from a real DNS server in the source's namespace, looked up
beside the probing: dnsmasq serving PTR records from a file and logging
every query, and a server that reads every query and never answers.  The
hosts file then holds only localhost, so every name comes from DNS, and the
resolver waits 1 s for an answer, once (netlab's resolv.conf)."""

import os
import re
import subprocess
import sys
import time

import netlab

HOSTS = 20
TIMEOUT_S = 1.0  # options timeout:1 attempts:1


SILENT_SERVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    # The question's name, label by label, after the 12-byte header.
    labels, at = [], 12
    while at < len(data) and data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
        at += 1 + data[at]
    print("query", ".".join(labels), flush=True)
"""


def ptr_name(address):
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


class NamesTest(netlab.LabTestCase):
    routers = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lab = cls.lab
        # Twenty hosts behind the same three routers: addresses of the
        # destination's link, all on the destination.
        cls.hosts = ["%s.%d" % (lab.dst_net, 2 + i) for i in range(HOSTS)]
        cls.names = {lab.near[k]: "r%d.dns.test" % k for k in lab.near}
        for i, address in enumerate(cls.hosts):
            if i % 4 != 3:  # every fourth host has no PTR record
                cls.names[address] = "h%d.dns.test" % i
        cls.add_hosts(lab)

    @classmethod
    def add_hosts(cls, lab):
        for address in cls.hosts[1:]:
            lab.exec("dst", ["ip", "addr", "add", address + "/24", "dev", "west"])
        lab.write_hosts({})

    def setUp(self):
        self.server = None

    def tearDown(self):
        if self.server is not None and self.server.poll() is None:
            self.server.kill()
            self.server.wait()
        for stream in (self.server.stdout, self.server.stderr) if self.server else ():
            if stream is not None:
                stream.close()

    def expected_text(self, target, quiet=True):
        """The whole -q document for a target, as lookups in line give it."""
        lab = self.lab
        route = [lab.near[k] for k in sorted(lab.near)] + [target]
        text = (netlab.DECLARATION +
                b'<urlset xmlns="http://hopscope.example.org/projects/hopscope.php">\n'
                b"<traceroute>\n\t<target>%s</target>\n" % target.encode())
        for count, ip in enumerate(route, start=1):
            text += b"\t<hop>\n\t\t<count>%d</count>\n\t\t<hostname>%s</hostname>\n" \
                    b"\t\t<ip>%s</ip>\n\t</hop>\n" % (count, self.names.get(ip, "!Unknown!")
                                                    .encode(), ip.encode())
        return text + b"</traceroute>\n</urlset>\n"

    def start_dnsmasq(self, lab=None):
        lab = lab or self.lab
        folder = os.path.join(lab._tmp, "dns")
        os.makedirs(folder, exist_ok=True)
        records = os.path.join(folder, "records")
        with open(records, "w") as out:
            for address, name in self.names.items():
                out.write("%s %s\n" % (address, name))
        log = os.path.join(folder, "queries.log")
        if os.path.exists(log):
            os.unlink(log)
        self.server = lab.spawn("src", [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--addn-hosts=" + records, "--listen-address=127.0.0.1",
            "--bind-interfaces", "--port=53", "--user=root", "--pid-file=",
            "--log-queries", "--log-facility=" + log, "--cache-size=0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Ready once it answers a lookup; that query is taken off the count.
        deadline = time.monotonic() + 10
        while True:
            probe = lab.exec("src", ["getent", "hosts", lab.near[1]], check=False)
            if probe.returncode == 0:
                break
            self.assertIsNone(self.server.poll(), self.server.stderr.read().decode())
            self.assertLess(time.monotonic(), deadline, "dnsmasq never answered")
            time.sleep(0.05)
        return log

    @staticmethod
    def ptr_queries(log, since=0):
        with open(log) as lines:
            text = lines.read()
        return re.findall(r"query\[PTR\] (\S+) from 127\.0\.0\.1", text)[since:]

    def test_one_query_per_distinct_address_and_the_documents_of_lookups_in_line(self):
        lab = self.lab
        log = self.start_dnsmasq()
        before = len(self.ptr_queries(log))
        for quiet in (True, False):
            with self.subTest(quiet=quiet):
                options = ["-q"] if quiet else []
                started = len(self.ptr_queries(log))
                result = lab.tool(*options, *self.hosts, timeout=120)
                self.assertEqual((result.status, result.err), (0, b""), result)
                docs = self.documents(result, HOSTS)
                for data, target in zip(docs, self.hosts):
                    if quiet:
                        self.assertEqual(data, self.expected_text(target), target)
                    else:
                        route = [(k, lab.near[k], self.names[lab.near[k]]) for k in lab.near]
                        route.append((4, target, self.names.get(target, "!Unknown!")))
                        self.check_document(data, target, route)
                asked = self.ptr_queries(log, started)
                distinct = [lab.near[k] for k in lab.near] + self.hosts
                self.assertEqual(sorted(asked), sorted(ptr_name(a) for a in distinct))
        self.assertGreater(len(self.ptr_queries(log)), before)

    def test_names_from_dns_match_those_from_the_hosts_file(self):
        lab = self.lab
        self.start_dnsmasq()
        from_dns = lab.tool("-q", *self.hosts[:5])
        lab.write_hosts({address: name.encode() for address, name in self.names.items()})
        try:
            self.server.kill()
            self.server.wait()
            from_file = lab.tool("-q", *self.hosts[:5])
        finally:
            lab.write_hosts({})
        self.assertEqual((from_dns.status, from_dns.err), (0, b""), from_dns)
        self.assertEqual(from_dns.out, from_file.out)

    def test_routers_that_keep_linux_rate_limits(self):
        # Ten hosts send each router ten probes: past the default bucket of
        # six, so the trace paces itself to the routers' rationing, and
        # every hop that answered is named from one query.
        # A fresh lab: a router's bucket starts full only once.
        with netlab.Lab(routers=3) as lab:
            self.add_hosts(lab)
            for k in lab.near:
                lab.sysctl("r%d" % k, "net.ipv4.icmp_ratelimit=1000",
                           "net.ipv4.icmp_msgs_per_sec=1000", "net.ipv4.icmp_msgs_burst=50")
            log = self.start_dnsmasq(lab)
            started = len(self.ptr_queries(log))
            result = lab.tool("-c", "1", *self.hosts[:10], timeout=120)
            asked = self.ptr_queries(log, started)
        self.assertEqual((result.status, result.err), (0, b""), result)
        answered = set()
        for data, target in zip(self.documents(result, 10), self.hosts):
            doc = netlab.parse_document(data)
            for hop in doc.hops:
                if hop.ip not in (None, "error"):
                    answered.add(hop.ip)
                    self.assertEqual(hop.hostname, self.names.get(hop.ip, "!Unknown!"), data)
        self.assertIn(lab.near[1], answered)
        self.assertEqual(sorted(asked), sorted(ptr_name(a) for a in answered))

    def start_silent_server(self):
        self.server = self.lab.spawn("src", [sys.executable, "-c", SILENT_SERVER],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(self.server.stdout.readline(), b"ready\n")

    def silent_queries(self):
        """The names asked so far, once the server has read everything."""
        self.server.kill()
        out, _ = self.server.communicate()
        return [line.split()[1].decode() for line in out.splitlines()
                if line.startswith(b"query ")]

    def test_a_silent_server_costs_one_timeout_for_the_run_not_one_per_hop(self):
        lab = self.lab
        self.start_silent_server()
        # Host 1: four new addresses at once; host 2: one new; host 3 again:
        # every failure remembered.  In line and without the cache that
        # would be 4 + 4 + 4 timeouts; every lookup is in flight at once.
        targets = [self.hosts[0], self.hosts[1], self.hosts[0]]
        result = lab.tool("-q", *targets, timeout=120)
        asked = self.silent_queries()
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, 3)
        for data, target in zip(docs, targets):
            doc = netlab.parse_document(data)
            self.assertEqual(doc.ending, "closed", data)
            self.assertEqual([h.hostname for h in doc.hops], ["!Unknown!"] * 4, data)
            self.assertEqual([h.ip for h in doc.hops],
                             [lab.near[1], lab.near[2], lab.near[3], target], data)
        distinct = [lab.near[k] for k in lab.near] + targets[:2]
        self.assertEqual(sorted(asked), sorted(ptr_name(a) for a in distinct))
        # One timeout's worth: far from the twelve of lookups in line.
        self.assertGreater(result.elapsed, TIMEOUT_S * 0.9, result)
        self.assertLess(result.elapsed, 4 * TIMEOUT_S, result)
        sys.stderr.write("silent DNS server, 3 hosts: %.2f s\n" % result.elapsed)

    def test_ten_hosts_behind_a_silent_server_wait_one_timeout_in_all(self):
        # Thirteen new addresses, ten of them one per host: a document that
        # waited for its names before the next trace began would cost ten
        # timeouts; one at a time and with -P alike, the run costs about one.
        lab = self.lab
        targets = self.hosts[:10]
        for options in ([], ["-P", "8"]):
            with self.subTest(options=options):
                self.start_silent_server()
                result = lab.tool(*options, "-q", *targets, timeout=120)
                asked = self.silent_queries()
                self.assertEqual((result.status, result.err), (0, b""), result)
                for data, target in zip(self.documents(result, 10), targets):
                    doc = netlab.parse_document(data)
                    self.assertEqual(doc.target, target, data)
                    self.assertEqual([h.hostname for h in doc.hops], ["!Unknown!"] * 4, data)
                distinct = [lab.near[k] for k in lab.near] + targets
                self.assertEqual(sorted(asked), sorted(ptr_name(a) for a in distinct))
                self.assertGreater(result.elapsed, TIMEOUT_S * 0.9, result)
                self.assertLess(result.elapsed, 4 * TIMEOUT_S, result)
                sys.stderr.write("silent DNS server, 10 hosts %s: %.2f s\n"
                                 % (" ".join(options), result.elapsed))


if __name__ == "__main__":
    netlab.main(needs=["dnsmasq", "getent"])
