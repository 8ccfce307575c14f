"""Routers that keep Linux's default ICMP limits (6 errors at once to one
destination, then one a second): many probes a hop through them still give
a complete document, paced to the routers' budgets; a lost answer is asked
again, and a real gap stays a gap.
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

    def test_a_lost_answer_while_the_router_has_budget_is_asked_again(self):
        lab = self.limited_lab()
        lab.lose_second_of_three("r2")
        data = self.only_document(lab.tool("-w", "300", lab.dst))
        self.check_document(data, lab.dst, self.expected_route(lab))
        self.assertEqual(lab.dropped("r2"), 1)

    def test_a_router_that_stays_silent_once_its_budget_is_spent(self):
        lab = self.limited_lab()
        # r1 answers its first six probes, then no more: its seventh probe
        # is asked again twice and the document closes with the error there.
        lab.silence_after(1, 6)
        result = lab.tool("-w", "300", "-c", "10", lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, [(1, "error", None, 6)], ending="error")
        # The two probes that confirm the silence come once a 1 s and a 2 s
        # refill had time: the document closes within 2 x -w + 2.5 s of
        # the silence (here a bound far from it).
        # (The first of the three silences may be r1's own rationing.)
        self.assertIn(lab.dropped("r1"), (2, 3))
        self.assertGreater(result.elapsed, 2.5, result)
        self.assertLess(result.elapsed, 2 * (3 * 0.3 + 2.5) + 2.0, result)

    def test_a_router_that_never_answers_closes_within_the_wait(self):
        lab = self.limited_lab()
        lab.silence(2)
        result = lab.tool("-w", "1000", lab.dst)
        data = self.only_document(result)
        route = self.expected_route(lab)[:1] + [(2, "error", None, 0)]
        self.check_document(data, lab.dst, route, ending="error")
        self.assertEqual(lab.dropped("r2"), 3)
        # 2 x -w + 2.5 s after the first silence, here with a bound far from it.
        self.assertLess(result.elapsed, 2 * (3 * 1.0 + 2.5) + 2.0, result)

    def test_one_lost_error_among_thirty_hosts_costs_seconds(self):
        # Routers that do not ration: one lost answer is asked again once a
        # refill's time has passed, and must not pace every later probe to
        # r2 at one a second (thirty hosts would take 70 s).
        lab = netlab.Lab(routers=3)
        self.addCleanup(lab.close)
        hosts = lab.add_destinations(30)
        lab.lose_one("r2", 40)
        result = lab.tool("-n", "-w", "1000", *hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data, host in zip(self.documents(result, 30), hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route)
        self.assertEqual(lab.dropped("r2"), 1)
        self.assertLess(result.elapsed, 1.0 + 1.05 + 5.0, result)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
