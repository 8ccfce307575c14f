"""Routers that keep Linux's default ICMP limits (6 errors at once to one
destination, then one a second): many probes through them still give
complete documents, paced to the routers' budgets; a real gap stays a gap;
routers without limits are not paced.  Each case gets a fresh lab, whose
routers start with full budgets."""

import netlab


class RationTest(netlab.LabTestCase):
    def limited_lab(self):
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        return lab

    def test_ten_probes_a_hop_give_a_complete_document(self):
        lab = self.limited_lab()
        result = lab.tool("-c", "10", lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, self.expected_route(lab), probes=10)

    def test_five_hosts_through_the_same_routers(self):
        lab = self.limited_lab()
        hosts = lab.add_destinations(5)
        result = lab.tool("-n", *hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, 5)
        for data, host in zip(docs, hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route)
        # r1 must send 15 errors, 6 at once and then one a second: 9 s is
        # the least any prober could take.  Twice that would mean the pace
        # is not the routers' own.
        self.assertLess(result.elapsed, 20.0, result)

    def test_a_silence_while_the_router_has_budget_is_a_gap(self):
        lab = self.limited_lab()
        lab.lose_second_of_three("r2")
        data = self.only_document(lab.tool("-w", "300", lab.dst))
        route = self.expected_route(lab)[:1] + [(2, "error", None, 1)]
        self.check_document(data, lab.dst, route, ending="error")
        self.assertEqual(lab.dropped("r2"), 1)

    def test_a_router_that_stays_silent_once_its_budget_is_spent(self):
        lab = self.limited_lab()
        # r1 answers its first six probes, then no more: its seventh probe
        # gets one more try and the document closes with the error there.
        lab._output_rule("r1", "icmp type time-exceeded limit rate over 1/hour burst 6 "
                         "packets counter drop")
        result = lab.tool("-w", "300", "-c", "10", lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, [(1, "error", None, 6)], ending="error")
        # The extra probe waited for a token of r1's budget.
        self.assertGreater(result.elapsed, 1.0, result)

    def test_routers_that_do_not_ration_are_not_paced(self):
        lab = netlab.Lab(routers=3)
        self.addCleanup(lab.close)
        hosts = lab.add_destinations(20)
        result = lab.tool("-n", *hosts)
        docs = self.documents(result, 20)
        for data, host in zip(docs, hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route)
        # Paced at one error a second, r1's 60 errors would take 54 s.
        self.assertLess(result.elapsed, 10.0, result)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
