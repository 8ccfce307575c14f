"""Budgets that are not a router's time exceeded: a destination that
rations its echo replies (6 at once, then one a second), and "no route"
errors, which Linux rations apart (ip_error's route.error_cost and
error_burst, on top of icmp_ratelimit).  Complete documents, in about the
least time each allows.  Each case gets a fresh lab."""

import time

import netlab


class RationedRepliesTest(netlab.LabTestCase):
    def fresh_lab(self, count=1, linux_limits=True):
        lab = netlab.Lab(routers=3, linux_limits=linux_limits)
        self.addCleanup(lab.close)
        return lab, lab.add_destinations(count)

    def test_a_destination_that_rations_its_echo_replies(self):
        # Only the destination rations: the routers' limits are off.
        lab, _ = self.fresh_lab(linux_limits=False)
        lab.nft("dst", ["table ip hopscope_test {",
                        "chain output_probes {",
                        "type filter hook output priority 0; policy accept;",
                        "icmp type echo-reply limit rate 1/second burst 6 packets accept",
                        "icmp type echo-reply counter drop",
                        "}",
                        "}"])
        hosts = [lab.dst] * 3
        started = time.monotonic()
        result = lab.tool("-n", "-w", "1000", "-c", "10", *hosts, timeout=150)
        elapsed = time.monotonic() - started
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data in self.documents(result, 3):
            self.check_document(data, lab.dst, self.expected_route(lab, names=False),
                                probes=10)
        # 30 echo replies: 6 at once, then one a second.
        self.assertLess(elapsed, 24 * 2 + 10, elapsed)

    def test_a_prohibit_route_over_several_hosts(self):
        lab, hosts = self.fresh_lab(5)
        lab.route_to_destination(2, "prohibit")
        started = time.monotonic()
        result = lab.tool("-n", "-w", "1000", "-c", "1", *hosts, timeout=150)
        elapsed = time.monotonic() - started
        self.assertEqual((result.status, result.err), (0, b""), result)
        route = self.expected_route(lab, names=False)[:2]
        for data, host in zip(self.documents(result, 5), hosts):
            self.check_document(data, host, route, probes=1)
        # 5 answers from r2: 2 at once, then one every 2 s.
        self.assertLess(elapsed, 6 * 2 + 10, elapsed)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
