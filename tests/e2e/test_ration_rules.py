"""Routers that ration otherwise than Linux's default: a slower refill
(2 s), a faster one (250 ms), a filter that lets 5 errors through at once
and then 10 a second.  The tool learns each one's rule from what it does:
every document complete, in about the least time the rule allows.  Each
case gets a fresh lab, whose routers start with full budgets."""

import time

import netlab


class LearnedRulesTest(netlab.LabTestCase):
    def lab_with_rule(self, count, linux_limits=True):
        lab = netlab.Lab(routers=3, linux_limits=linux_limits)
        self.addCleanup(lab.close)
        return lab, lab.add_destinations(count)

    def check_run(self, lab, hosts, probes, least):
        started = time.monotonic()
        result = lab.tool("-n", "-w", "1000", "-c", str(probes), *hosts, timeout=150)
        elapsed = time.monotonic() - started
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data, host in zip(self.documents(result, len(hosts)), hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route, probes=probes)
        # A few silences (one -w each) teach the rule; the rest is its pace.
        self.assertLess(elapsed, least * 2 + 10, elapsed)
        return elapsed

    def test_a_router_that_refills_every_2_seconds(self):
        lab, hosts = self.lab_with_rule(3)
        lab.sysctl("r1", "net.ipv4.icmp_ratelimit=2000")
        # r1 sends 9 errors: 6 at once, then one every 2 s.
        self.check_run(lab, hosts, 3, (9 - 6) * 2.0)

    def test_a_router_that_refills_every_250_ms(self):
        lab, hosts = self.lab_with_rule(5)
        for router in ("r1", "r2", "r3"):
            lab.sysctl(router, "net.ipv4.icmp_ratelimit=250")
        # Each trace, each router: 6 errors at once and 4 more at four a
        # second, while the other hops' time regrows its budget.
        self.check_run(lab, hosts, 10, 5 * 3 * 4 * 0.25)

    def test_a_filter_with_a_burst_of_5(self):
        # Only the filter rations: the kernel's own limits are off.
        lab, hosts = self.lab_with_rule(5, linux_limits=False)
        lab.nft("r1", ["table ip hopscope_test {",
                       "chain output_probes {",
                       "type filter hook output priority 0; policy accept;",
                       "icmp type time-exceeded limit rate 10/second burst 5 packets accept",
                       "icmp type time-exceeded counter drop",
                       "}",
                       "}"])
        # 50 errors: 5 at once, then ten a second.
        self.check_run(lab, hosts, 10, (50 - 5) * 0.1)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
