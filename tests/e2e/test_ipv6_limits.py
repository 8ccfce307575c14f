"""IPv6 routers that keep Linux's default ICMPv6 limits (net.ipv6.icmp.ratelimit
100 ms: six errors at once, then one every 100 ms per peer), as real routers
do.  Many probes to one router, and several hosts in one run, must still
give complete documents.  A fresh lab for each case: a new namespace starts
with a full bucket."""

import time

import netlab
import test_ipv6


class DefaultLimitsTest(netlab.LabTestCase):
    def lab_with_names(self):
        lab = netlab.Lab(routers=3, ipv6=True, linux_limits=True)
        self.addCleanup(lab.close)
        lab.write_hosts(test_ipv6.names_for(lab))
        return lab

    def route6(self, lab, upto=None):
        route = [(k, lab.near6[k]) for k in range(1, lab.routers + 1)]
        route.append((lab.routers + 1, lab.dst6))
        return [(count, ip, self.hostname_of(lab, ip)) for count, ip in route[:upto]]

    def test_ten_probes_a_hop(self):
        for ping_sockets in (False, True):
            with self.subTest(ping_sockets=ping_sockets):
                lab = self.lab_with_names()
                lab.set_ping_sockets(ping_sockets)
                data = self.only_document(lab.tool("-c", "10", lab.dst6))
                self.check_document(data, lab.dst6, self.route6(lab), probes=10)

    def test_three_hosts_in_one_run(self):
        lab = self.lab_with_names()
        hosts = [lab.dst6, lab.near6[3], "dst6.hopscope.test"]
        result = lab.tool(*hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        routes = [self.route6(lab), self.route6(lab, upto=3), self.route6(lab)]
        for data, target, route in zip(self.documents(result, 3), hosts, routes):
            self.check_document(data, target, route)

    def test_ten_runs_at_once(self):
        # Ten runs of two hosts each, started together, share r1's budget:
        # 60 errors, 6 at once and then one each 100 ms (5.4 s at least).
        # Every route whole; what fails is a probe sent with its whole -w
        # while the budget is out, or a refill learned slower than it is.
        lab = self.lab_with_names()
        hosts = [lab.dst6, "dst6.hopscope.test"]
        started = time.monotonic()
        children = [lab.start_tool(*hosts) for _ in range(10)]
        results = [netlab.finish(child, 170, "run %d" % i) + (child.returncode,)
                   for i, child in enumerate(children)]
        elapsed = time.monotonic() - started
        for i, (out, err, status) in enumerate(results):
            with self.subTest(run=i):
                self.assertEqual((status, err), (0, b""), out)
                docs = netlab.split_documents(out)
                self.assertEqual(len(docs), 2, out)
                for data, target in zip(docs, hosts):
                    self.check_document(data, target, self.route6(lab))
        self.assertLess(elapsed, 5.4 * 10)


if __name__ == "__main__":
    netlab.main()
