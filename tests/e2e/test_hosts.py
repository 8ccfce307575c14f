"""Several hosts on one command line, hosts that do not resolve, and names
and targets full of markup characters and bad bytes."""

import netlab

UNKNOWN = "nosuch.invalid"


class HostsTest(netlab.LabTestCase):
    routers = 3

    def route_to(self, target):
        lab = self.lab
        full = self.expected_route(lab)
        if target in (lab.dst, "dst"):
            return full
        return [hop for hop in full if hop[0] <= 2] if target == lab.near[2] else None

    def test_two_hosts_two_documents(self):
        lab = self.lab
        result = lab.tool(lab.dst, lab.near[2])
        first, second = self.documents(result, 2)
        self.assertEqual((result.status, result.err), (0, b""), result)
        self.check_document(first, lab.dst, self.route_to(lab.dst))
        self.check_document(second, lab.near[2], self.route_to(lab.near[2]))
        self.assertEqual(netlab.parse_document(first).uri, netlab.parse_document(second).uri)
        self.assertEqual(result.out, first + second)

    def test_unknown_host_among_others(self):
        lab = self.lab
        table = [
            [lab.dst, UNKNOWN, lab.near[2]],
            [UNKNOWN, lab.dst],
            [lab.dst, UNKNOWN],
            [UNKNOWN, "dst", "also.nosuch.invalid", lab.near[2]],
        ]
        for hosts in table:
            with self.subTest(hosts=hosts):
                result = lab.tool(*hosts)
                self.assertEqual(result.status, 1, result)
                unknown = [h for h in hosts if h.endswith(".invalid")]
                known = [h for h in hosts if not h.endswith(".invalid")]
                self.assertEqual(result.err.decode().splitlines(),
                                 ["ping: unknown host %s" % h for h in unknown])
                docs = self.documents(result, len(known))
                for data, target in zip(docs, known):
                    self.check_document(data, target, self.route_to(target))

    def test_only_unknown_hosts(self):
        result = self.lab.tool(UNKNOWN)
        self.assertEqual((result.status, result.out), (1, b""), result)
        self.assertEqual(result.err, b"ping: unknown host %s\n" % UNKNOWN.encode())

    def test_names_with_markup_and_bad_bytes(self):
        lab = self.lab
        saved = dict(lab.hosts)
        names = dict(saved)
        names[lab.near[1]] = b"a&b<c>d\"e'f"
        names[lab.near[2]] = b"caf\xe9\x01x"        # Latin-1 byte and a control byte
        names[lab.near[3]] = b"\xc3\xa9t\xc3\xa9.test"  # valid UTF-8 kept as it is
        lab.write_hosts(names)
        try:
            for args in ([], ["-q"]):
                with self.subTest(args=args):
                    result = lab.tool(*(args + [lab.dst]))
                    data = self.only_document(result)
                    target, hops = netlab.xml_view(data)
                    self.assertEqual(target, lab.dst)
                    self.assertEqual([h[3] for h in hops],
                                     [lab.near[1], lab.near[2], lab.near[3], lab.dst])
                    self.assertEqual(hops[0][2], "a&b<c>d\"e'f")
                    replaced = hops[1][2]
                    self.assertTrue(replaced.startswith("caf") and replaced.endswith("x"),
                                    replaced)
                    self.assertNotIn("\x01", replaced)
                    self.assertNotIn("\xe9", replaced)
                    self.assertEqual(hops[2][2], "\xe9t\xe9.test")
                    self.assertEqual(hops[3][2], "dst.hopscope.test")
                    doc = netlab.parse_document(data)
                    self.assertEqual(len(doc.hops), 4)
                    self.assertEqual([len(h.ms) for h in doc.hops], [0 if args else 3] * 4)
        finally:
            lab.write_hosts(saved)

    def test_destinations_no_route_leads_to_one_host_by_are_refused(self):
        lab = self.lab
        # Refused before any probe, each with its line, whatever follows.
        table = [
            ("255.255.255.255", "the broadcast address"),
            ("224.0.0.1", "a multicast address"),
            ("239.1.2.3", "a multicast address"),
            ("0.0.0.0", "the unspecified address"),
            ("::ffff:224.0.0.1", "a multicast address"),
            ("ff02::1", "a multicast address"),
            ("::", "the unspecified address"),
        ]
        for host, kind in table:
            with self.subTest(host=host):
                result = lab.tool("-w", "500", host, lab.dst)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err.decode(),
                                 "ping: host %s is %s, which cannot be traced\n" % (host, kind))
                self.check_document(self.documents(result, 1)[0], lab.dst,
                                    self.route_to(lab.dst))

    def test_an_ipv4_mapped_address_is_traced_over_ipv4(self):
        # The lab carries no IPv6 at all: only the IPv4 route can answer.
        lab = self.lab
        for target in ("::ffff:" + lab.dst, "::FFFF:" + lab.near[2]):
            with self.subTest(target=target):
                data = self.only_document(lab.tool("-w", "500", target))
                ipv4 = target.split(":")[-1]
                self.check_document(data, target, self.route_to(ipv4))

    def test_target_shown_as_typed(self):
        lab = self.lab
        # inet_addr reads the address and stops at the white space.
        table = [
            lab.dst + " <b>&",
            lab.dst + " \"quoted\" 'single' <tag attr=\"v\">&amp;",
            lab.dst + "\t<x>\n",
        ]
        for target in table:
            with self.subTest(target=target):
                data = self.only_document(lab.tool(target))
                view_target, hops = netlab.xml_view(data)
                self.assertEqual(view_target, target)
                self.assertEqual([h[3] for h in hops], [ip for _, ip, _ in self.route_to(lab.dst)])
                doc = netlab.parse_document(data)
                self.assertEqual(doc.ending, "closed")

    def test_target_with_bad_bytes(self):
        lab = self.lab
        for junk in (b" \xff\xfe", b" \x01\x1b[0m", b" \xc3(", b" \xed\xa0\x80"):
            with self.subTest(junk=junk):
                target = lab.dst.encode() + junk
                data = self.only_document(lab.tool(target))
                view_target, hops = netlab.xml_view(data)
                self.assertTrue(view_target.startswith(lab.dst + " "), view_target)
                self.assertEqual(len(hops), 4)
                self.assertEqual(hops[-1][3], lab.dst)
                for char in view_target:
                    self.assertTrue(char in "\t\n\r" or ord(char) >= 0x20, view_target)


if __name__ == "__main__":
    netlab.main()
