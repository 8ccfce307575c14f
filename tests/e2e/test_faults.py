"""Faults on the route: a silent router, a lost probe, a destination that
ignores echo, a router answering with net-unreachable.  The document ends
with the error close at the first hop that stays silent (its probe asked
again twice), and closes normally at the hop that answered unreachable."""

import netlab

TIMEOUT_MS = 300


class FaultTest(netlab.LabTestCase):
    routers = 3

    def setUp(self):
        self.lab.clear_faults()
        # Each case's lost probe meets routers that have their budgets by
        # the tool's count, as in a first run.
        self.lab.new_table()

    def tool(self, *args):
        return self.lab.tool("-w", str(TIMEOUT_MS), *args)

    def cut_route(self, silent_hop, probes_answered):
        """The full route up to silent_hop, which times out after
        probes_answered replies."""
        route = self.expected_route(self.lab)[:silent_hop - 1]
        route.append((silent_hop, "error", None, probes_answered))
        return route

    def test_silent_router(self):
        lab = self.lab
        for router in (1, 2, 3):
            for args, probes, quiet in ([], 3, False), (["-c", "5"], 5, False), (["-q"], 3, True):
                with self.subTest(router=router, args=args):
                    lab.clear_faults()
                    lab.silence(router)
                    result = self.tool(*(args + [lab.dst]))
                    data = self.only_document(result)
                    self.check_document(data, lab.dst, self.cut_route(router, 0),
                                        probes=probes, quiet=quiet, ending="error")
                    self.assertTrue(data.endswith(
                        b"\t\t<count>%d</count>\n\t\t<ip>error</ip>\n\t</hop>\n"
                        b"</traceroute>\n</urlset>\n" % router), data)
                    self.assertGreaterEqual(result.elapsed, TIMEOUT_MS / 1000.0)
                    # The trace gave up once the hop's first probe and both
                    # probes that asked again got no answer.
                    self.assertEqual(lab.dropped("r%d" % router), 3)

    def test_default_timeout_is_waited_out(self):
        lab = self.lab
        lab.silence(1)
        for args in ([], ["-w", "-5"]):  # a negative value means the default, 3000 ms
            with self.subTest(args=args):
                result = lab.tool(*(args + [lab.dst]))
                data = self.only_document(result)
                self.check_document(data, lab.dst, [(1, "error", None, 0)], ending="error")
                self.assertGreaterEqual(result.elapsed, 3.0)

    def test_second_probe_lost(self):
        lab = self.lab
        # (node whose answer is lost, hop, ICMP type of its answer): one of
        # every three lost, never two in a row, is no gap; the probe is
        # asked again and the hop shows every probe's time.
        table = [("r1", 1, "time-exceeded"), ("r2", 2, "time-exceeded"),
                 ("r3", 3, "time-exceeded"), ("dst", 4, "echo-reply")]
        for node, hop, icmp_type in table:
            for probes, lost in ((3, 1), (5, 2)):
                with self.subTest(node=node, probes=probes):
                    lab.clear_faults()
                    lab.new_table()
                    lab.lose_second_of_three(node, icmp_type)
                    data = self.only_document(self.tool("-c", str(probes), lab.dst))
                    self.check_document(data, lab.dst, self.expected_route(lab), probes=probes)
                    self.assertEqual(lab.dropped(node), lost)

    def test_one_probe_per_hop_is_never_the_second(self):
        lab = self.lab
        lab.lose_second_of_three("r2")
        data = self.only_document(self.tool("-c", "1", lab.dst))
        self.check_document(data, lab.dst, self.expected_route(lab), probes=1)
        self.assertEqual(lab.dropped("r2"), 0)

    def test_hop_address_is_the_first_replies_source(self):
        lab = self.lab
        other = "%s.2.99" % netlab.BASE
        saved = dict(lab.hosts)
        lab.write_hosts(dict(saved, **{other: b"r2-other.hopscope.test"}))
        try:
            for which, hop_2 in ((0, (2, other, "r2-other.hopscope.test")),
                                 (1, (2, lab.near[2], "r2.hopscope.test")),
                                 (2, (2, lab.near[2], "r2.hopscope.test"))):
                with self.subTest(which=which):
                    lab.clear_faults()
                    lab.disguise_one_of_three(2, which, other)
                    route = self.expected_route(lab)
                    route[1] = hop_2
                    data = self.only_document(self.tool(lab.dst))
                    self.check_document(data, lab.dst, route)
                    self.assertEqual(lab.dropped("r2"), 1)
        finally:
            lab.write_hosts(saved)

    def test_destination_ignores_echo(self):
        lab = self.lab
        lab.ignore_echo()
        result = self.tool(lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, self.cut_route(4, 0), ending="error")
        self.assertGreaterEqual(result.elapsed, TIMEOUT_MS / 1000.0)

    def test_unreachable_ends_the_route(self):
        lab = self.lab
        lab.reject_forwarding(3)
        data = self.only_document(self.tool("-m", "7", lab.dst))
        route = self.expected_route(lab)[:3]
        # Router 3 rejects the first probe of hop 4: the route ends there,
        # with that answer's time and router 3's address, and closes.
        route.append((4, lab.near[3], "r3.hopscope.test", 1))
        self.check_document(data, lab.dst, route)
        self.assertEqual(lab.dropped("r3"), 1)

if __name__ == "__main__":
    netlab.main(needs=["nft"])
