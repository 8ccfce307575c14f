"""Routers that keep Linux's default ICMP limits (6 errors at once to one
destination, then one a second): many probes a hop through them still give
a complete document, paced to the routers' budgets; a real gap stays a gap.
Each case gets a fresh lab, whose routers start with full budgets."""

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
        lab.silence_after(1, 6)
        result = lab.tool("-w", "300", "-c", "10", lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, [(1, "error", None, 6)], ending="error")
        # The extra probes waited for a token of r1's budget, at most two of
        # them: the document closes within a few seconds of the silence.
        self.assertGreater(result.elapsed, 1.0, result)
        self.assertLess(result.elapsed, 3 * 0.3 + 2.0 + 2.0, result)

    def test_a_router_that_never_answers_closes_within_the_wait(self):
        lab = self.limited_lab()
        lab.silence(2)
        result = lab.tool("-w", "1000", lab.dst)
        data = self.only_document(result)
        route = self.expected_route(lab)[:1] + [(2, "error", None, 0)]
        self.check_document(data, lab.dst, route, ending="error")
        self.assertLess(result.elapsed, 1.0 + 2.0, result)

    def test_one_lost_error_among_thirty_hosts_costs_seconds(self):
        # Routers that do not ration: one lost answer must not pace every
        # later probe to r2 at one a second (thirty hosts would take 70 s).
        # The silence is tried again while r2 may yet be a router whose
        # budget the run has spent, and is a gap at hop 2 once r2 has
        # answered far beyond any rationing router's rule.
        lab = netlab.Lab(routers=3)
        self.addCleanup(lab.close)
        hosts = lab.add_destinations(30)
        lab.lose_one("r2", 40)
        result = lab.tool("-n", "-w", "1000", *hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        gaps = 0
        for data, host in zip(self.documents(result, 30), hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            if netlab.parse_document(data).ending == "error":
                gaps += 1
                route = route[:1] + [(2, "error", None, 1)]
                self.check_document(data, host, route, ending="error")
            else:
                self.check_document(data, host, route)
        self.assertLessEqual(gaps, 1)
        self.assertEqual(lab.dropped("r2"), 1)
        self.assertLess(result.elapsed, 1.0 + 5.0, result)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
