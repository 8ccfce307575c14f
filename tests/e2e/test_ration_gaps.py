"""A real gap stays a gap, soon: a router or a destination silent for good
ends the route within 2 x -w + 2.5 s of its first silence, whether silent
from the start or after answering a moment ago, both families, in labs
with ICMP limits off and in labs that keep Linux's.  Each case gets a fresh
lab, whose routers start with full budgets."""

import netlab
from test_ration_silence import SilenceCase

# -w of these runs, and the bound on the silence: 2 x -w + 2.5 s.
TIMEOUT = 0.3
SILENCE = 2 * TIMEOUT + 2.5


class GapTest(SilenceCase):
    def silent_after(self, lab, node, icmp_type, answered, ipv6):
        """node drops every ICMP message of this type after its first
        `answered`."""
        family, protocol = ("ip6", "icmpv6") if ipv6 else ("ip", "icmp")
        rule = "%s type %s counter drop" % (protocol, icmp_type)
        if answered:
            rule = ("%s type %s limit rate over 1/hour burst %d packets counter drop"
                    % (protocol, icmp_type, answered))
        lab._test_rule(node, rule, family=family)
        return family

    def test_a_router_silent_for_good_ends_the_route_soon(self):
        # Silent from the start, and silent after its first six answers:
        # the route ends at it, its silence asked again twice, within
        # 2 x -w + 2.5 s of the first silence (here a bound far from that;
        # with Linux's limits, r1's ten probes and r2's seventh wait for
        # their tokens first, 5 s).
        for linux_limits in (False, True):
            for ipv6 in (False, True):
                for answered in (0, 6):
                    with self.subTest(linux_limits=linux_limits, ipv6=ipv6, answered=answered):
                        lab = self.fresh_lab(ipv6=ipv6, linux_limits=linux_limits)
                        family = self.silent_after(lab, "r2", "time-exceeded", answered, ipv6)
                        target = lab.dst6 if ipv6 else lab.dst
                        probes = 10 if answered else 3
                        result = lab.tool("-n", "-w", str(int(TIMEOUT * 1000)),
                                          "-c", str(probes), target)
                        data = self.only_document(result)
                        route = self.route(lab, target, ipv6)[:1] + [(2, "error", None, answered)]
                        self.check_document(data, target, route, probes=probes, ending="error")
                        # The silence and the two probes that asked again, and
                        # at most three sent ahead of a budget by our count
                        # (IPv6: a refill is a small part of -w).  With Linux's
                        # limits the first silence after six answers may be
                        # r2's empty budget, not its rule.
                        dropped = lab.dropped("r2", family)
                        self.assertGreaterEqual(dropped, 2 if linux_limits and answered else 3)
                        self.assertLessEqual(dropped, 3 if not ipv6 else 6)
                        waits = 5 if linux_limits and answered else 0
                        self.assertLess(result.elapsed, 3 * SILENCE + 2 + waits, result)
                        lab.close()

    def test_a_destination_silent_for_good_ends_the_route_soon(self):
        # (family, answers before its silence, Linux's limits)
        cases = [(False, 0, False), (False, 0, True), (True, 0, True),
                 (False, 2, True), (True, 2, True)]
        for ipv6, answered, linux_limits in cases:
            with self.subTest(ipv6=ipv6, answered=answered, linux_limits=linux_limits):
                lab = self.fresh_lab(ipv6=ipv6, linux_limits=linux_limits)
                if answered:
                    self.silent_after(lab, "dst", "echo-reply", answered, ipv6)
                else:
                    lab.ignore_echo()
                target = lab.dst6 if ipv6 else lab.dst
                result = lab.tool("-n", "-w", str(int(TIMEOUT * 1000)), target)
                data = self.only_document(result)
                route = self.route(lab, target, ipv6)[:3] + [(4, "error", None, answered)]
                self.check_document(data, target, route, ending="error")
                self.assertLess(result.elapsed, 3 * SILENCE + 2, result)
                lab.close()


if __name__ == "__main__":
    netlab.main(needs=["nft"])
