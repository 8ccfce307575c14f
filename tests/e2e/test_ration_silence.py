"""A silence is a gap only once the hop stays silent: a router that lets
fewer errors through at once than Linux, a destination that rations its
echo replies, answers lost on a link (a router or destination silent for
good: test_ration_gaps.py).  Each case gets a fresh lab, whose routers
start with full budgets."""

import netlab


def limit_rule(family, icmp_type, rate, burst):
    """An output rule that lets `burst` messages of this type through at
    once, then `rate` a second, and drops the rest."""
    protocol = "icmp" if family == "ip" else "icmpv6"
    return ["table %s hopscope_test {" % family,
            "chain output_probes {",
            "type filter hook output priority 0; policy accept;",
            "%s type %s limit rate %d/second burst %d packets accept"
            % (protocol, icmp_type, rate, burst),
            "%s type %s counter drop" % (protocol, icmp_type),
            "}",
            "}"]


class SilenceCase(netlab.LabTestCase):
    """The labs and checks of these tests (test_ration_gaps.py too)."""

    def fresh_lab(self, ipv6=False, linux_limits=False):
        lab = netlab.Lab(routers=3, ipv6=ipv6, linux_limits=linux_limits)
        self.addCleanup(lab.close)
        return lab

    def route(self, lab, target, ipv6=False):
        route = (self.expected_route6(lab, names=False) if ipv6
                 else self.expected_route(lab, names=False))
        route[-1] = (route[-1][0], target, "!Unknown!")
        return route

    def check_whole(self, lab, result, hosts, ipv6=False, probes=3):
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data, host in zip(self.documents(result, len(hosts)), hosts):
            self.check_document(data, host, self.route(lab, host, ipv6), probes=probes)


class SilenceTest(SilenceCase):
    def test_a_filter_that_lets_two_through_at_once(self):
        # A burst of 2, then one a second, at r1: every host of the run
        # whole, at either family.
        for ipv6 in (False, True):
            with self.subTest(ipv6=ipv6):
                lab = self.fresh_lab(ipv6=ipv6)
                lab.nft("r1", limit_rule("ip6" if ipv6 else "ip", "time-exceeded", 1, 2))
                hosts = [lab.dst6 if ipv6 else lab.dst] * 4
                result = lab.tool("-n", "-w", "1000", *hosts, timeout=170)
                self.check_whole(lab, result, hosts, ipv6)
                # r1 sends 12 errors: 2 at once, then one a second, 10 s at
                # least.  What fails is a pause per probe or a wait per try.
                self.assertLess(result.elapsed, 10 * 4 + 20, result)

    def test_ipv6_traces_at_once_through_linux_limits(self):
        # Ten IPv6 traces, five at once, through routers that keep Linux's
        # IPv6 rule (6 at once, then one each 100 ms or less): every route
        # whole, paced to that rule (r1 sends 30 errors: 2.4 s at least;
        # what fails here is a -w per probe past the burst).
        lab = self.fresh_lab(ipv6=True, linux_limits=True)
        hosts = [lab.dst6] * 10
        result = lab.tool("-n", "-P", "5", *hosts, timeout=170)
        self.check_whole(lab, result, hosts, ipv6=True)
        self.assertLess(result.elapsed, 2.4 * 10 + 10, result)

    def test_a_destination_that_rations_its_echo_replies_two_a_second(self):
        lab = self.fresh_lab()
        lab.nft("dst", limit_rule("ip", "echo-reply", 2, 2))
        hosts = [lab.dst] * 4
        result = lab.tool("-n", "-w", "1000", *hosts, timeout=170)
        self.check_whole(lab, result, hosts)

    def test_steady_loss_that_never_loses_two_in_a_row(self):
        # One of every three of r2's errors lost, at a router that does not
        # ration, and at one that keeps Linux's limits.
        for linux_limits in (False, True):
            with self.subTest(linux_limits=linux_limits):
                lab = self.fresh_lab(linux_limits=linux_limits)
                hosts = lab.add_destinations(4)
                lab.lose_second_of_three("r2")
                result = lab.tool("-n", "-w", "500", *hosts, timeout=170)
                self.check_whole(lab, result, hosts)
                self.assertGreaterEqual(lab.dropped("r2"), 4)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
