"""A clean route through three routers: hops, names, probe counts, the
options that shape the document, the hop limit and the stop at the
destination.  Raw-socket mode (a new namespace allows no ICMP datagram
socket)."""

import netlab

DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>'


class RouteTest(netlab.LabTestCase):
    routers = 3

    def test_full_route_layout(self):
        lab = self.lab
        result = lab.tool(lab.dst)
        data = self.only_document(result)
        self.check_document(data, lab.dst, self.expected_route(lab))
        text = data.decode()
        lines = text.split("\n")
        self.assertEqual(lines[0], DECLARATION)
        self.assertRegex(lines[1], r'^<urlset xmlns="https?://[^"]+">$')
        self.assertEqual(lines[2:4], ["<traceroute>", "\t<target>%s</target>" % lab.dst])
        # Hop 1 line for line: every piece on its own line, tabs as indent.
        self.assertEqual(lines[4:6], ["\t<hop>", "\t\t<count>1</count>"])
        for line in lines[6:9]:
            self.assertRegex(line, r"^\t\t<ms>\d+\.\d{3}</ms>$")
        self.assertEqual(lines[9:12], ["\t\t<hostname>r1.hopscope.test</hostname>",
                                       "\t\t<ip>%s</ip>" % lab.near[1], "\t</hop>"])
        self.assertTrue(text.endswith("\t</hop>\n</traceroute>\n</urlset>\n"), text)
        for line in lines[2:]:
            self.assertNotRegex(line, r"[ \r]", "indent is tabs, lines end in LF alone")

    def test_options_shape_every_hop(self):
        lab = self.lab
        # (arguments before the host, probes per hop, quiet, names)
        table = [
            ([], 3, False, True),
            (["-q"], 3, True, True),
            (["-n"], 3, False, False),
            (["-c", "5"], 5, False, True),
            (["-c", "1"], 1, False, True),
            (["-c", "0"], 3, False, True),
            (["-c", "-4"], 3, False, True),
            (["-c", "2", "-n", "-q"], 2, True, False),
            (["-nq"], 3, False, False),  # only the letter after "-" counts
            (["-qn"], 3, True, True),
            (["-z"], 3, False, True),
            (["-t"], 3, False, True),
            (["-i", "1"], 3, False, True),
            (["-w", "2000"], 3, False, True),
        ]
        for args, probes, quiet, names in table:
            with self.subTest(args=args):
                data = self.only_document(lab.tool(*(args + [lab.dst])))
                self.check_document(data, lab.dst, self.expected_route(lab, names=names),
                                    probes=probes, quiet=quiet)

    def test_hop_limit(self):
        lab = self.lab
        route = self.expected_route(lab)
        # -m N tries hops 1 .. N-1; the destination is hop 4.
        table = [("0", 0), ("1", 0), ("2", 1), ("3", 2), ("4", 3), ("5", 4), ("6", 4),
                 ("30", 4), ("-1", 4), ("-30", 4), ("3x", 2)]  # negative: the default, 30
        for limit, hops in table:
            with self.subTest(limit=limit):
                data = self.only_document(lab.tool("-m", limit, lab.dst))
                self.check_document(data, lab.dst, route[:hops])

    def test_a_hop_limit_past_255_ends_after_hop_255_in_a_routing_loop(self):
        # Routers 1 and 2 send a network to each other, so every time-to-live
        # expires in the loop; no time-to-live exists past 255.
        lab = self.lab
        looped = "%s.99" % netlab.BASE
        routes = {"src": lab.near[1], "r1": lab.near[2], "r2": lab.far[1]}
        for node, via in routes.items():
            lab.exec(node, ["ip", "route", "add", looped + ".0/24", "via", via])
        # Both send the loop's packets back out of the link they came in by:
        # no redirect may reach the source.
        for node in ("r1", "r2"):
            lab.sysctl(node, *["net.ipv4.conf.%s.send_redirects=0" % link
                               for link in ("all", "east", "west")])
        try:
            for limit in ("300", "256"):
                with self.subTest(limit=limit):
                    result = lab.tool("-n", "-c", "1", "-w", "1000", "-m", limit, looped + ".1")
                    route = [(k, lab.near[1] if k % 2 else lab.near[2], "!Unknown!")
                             for k in range(1, 256)]
                    self.check_document(self.only_document(result), looped + ".1", route,
                                        probes=1)
        finally:
            for node in routes:
                lab.exec(node, ["ip", "route", "del", looped + ".0/24"])

    def test_stops_at_the_destination(self):
        lab = self.lab
        r1 = (1, lab.near[1], "r1.hopscope.test")
        r2 = (2, lab.near[2], "r2.hopscope.test")
        table = [
            (lab.near[1], [r1]),
            (lab.near[2], [r1, r2]),
            # Router 2's far side answers the echo itself, from that address.
            (lab.far[2], [r1, (2, lab.far[2], "!Unknown!")]),
            ("dst", self.expected_route(lab)),
            ("dst.hopscope.test", self.expected_route(lab)),
        ]
        for target, route in table:
            with self.subTest(target=target):
                data = self.only_document(lab.tool(target))
                self.check_document(data, target, route)

    def test_options_apply_to_the_hosts_after_them(self):
        lab = self.lab
        result = lab.tool(lab.dst, "-n", lab.dst, "-q", "-c", "2", lab.dst)
        self.assertEqual(result.status, 0, result)
        first, second, third = self.documents(result, 3)
        self.check_document(first, lab.dst, self.expected_route(lab))
        self.check_document(second, lab.dst, self.expected_route(lab, names=False))
        self.check_document(third, lab.dst, self.expected_route(lab, names=False),
                            probes=2, quiet=True)

    def test_hop_without_a_name(self):
        lab = self.lab
        names = dict(lab.hosts)
        del names[lab.near[2]]
        lab.write_hosts(names)
        try:
            data = self.only_document(lab.tool(lab.dst))
            route = self.expected_route(lab)
            self.assertEqual(route[1][2], "!Unknown!")
            self.check_document(data, lab.dst, route)
        finally:
            names[lab.near[2]] = b"r2.hopscope.test"
            lab.write_hosts(names)


if __name__ == "__main__":
    netlab.main()
