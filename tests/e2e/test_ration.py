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
        # The extra probe waited for a token of r1's budget.
        self.assertGreater(result.elapsed, 1.0, result)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
