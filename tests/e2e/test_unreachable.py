"""A router that declares the destination unreachable, in labs that keep
Linux's default ICMP limits: the document ends at the hop that answered so,
with that answer's time and the router's address, and closes normally; no
later probe is sent.  Each case gets a fresh lab (full budgets)."""

import netlab


class UnreachableTest(netlab.LabTestCase):
    def limited_lab(self):
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        return lab

    def ends_at(self, lab, hop, router, probes_there=1, names=True):
        """The route up to hop, whose answers came from router."""
        route = self.expected_route(lab, names=names)[:hop - 1]
        ip = lab.near[router]
        route.append((hop, ip, self.hostname_of(lab, ip) if names else "!Unknown!",
                      probes_there))
        return route

    def test_reject_in_a_routers_forward_chain(self):
        lab = self.limited_lab()
        lab.reject_forwarding(2, "admin-prohibited")
        data = self.only_document(lab.tool(lab.dst))
        # r2's TTL check comes first: hop 2 is its time exceeded, hop 3 its
        # reject, on the first probe.
        self.check_document(data, lab.dst, self.ends_at(lab, 3, 2))
        self.assertEqual(lab.dropped("r2"), 1)

    def test_prohibit_and_missing_routes(self):
        for kind in ("prohibit", None):
            with self.subTest(route=kind):
                lab = self.limited_lab()
                lab.route_to_destination(2, kind)
                data = self.only_document(lab.tool(lab.dst))
                # The route lookup comes before the TTL check: r2 answers
                # the first probe that reaches it.
                self.check_document(data, lab.dst, self.ends_at(lab, 2, 2))
                lab.close()

    def test_unreachable_on_a_later_probe_of_the_hop(self):
        lab = self.limited_lab()
        # Of the probes r2 forwards, it rejects every second one: hop 3's
        # first probe reaches r3, its second is rejected by r2.
        lab.nft("r2", ["table ip hopscope_test {",
                       "chain forward_probes {",
                       "type filter hook forward priority 0; policy accept;",
                       "icmp type echo-request numgen inc mod 2 1 counter "
                       "reject with icmp type host-unreachable",
                       "}",
                       "}"])
        data = self.only_document(lab.tool("-c", "5", lab.dst))
        # The hop keeps both times; its address is its first answer's, r3's.
        self.check_document(data, lab.dst, self.ends_at(lab, 3, 3, probes_there=2), probes=5)
        self.assertEqual(lab.dropped("r2"), 1)

    def test_several_hosts_through_the_rejecting_router(self):
        lab = self.limited_lab()
        hosts = lab.add_destinations(5)
        lab.reject_forwarding(2, "admin-prohibited")
        result = lab.tool("-n", *hosts)
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, 5)
        for data, host in zip(docs, hosts):
            self.check_document(data, host, self.ends_at(lab, 3, 2, names=False))
        # One reject per host, never a repeat.
        self.assertEqual(lab.dropped("r2"), 5)

    def test_a_refused_prefix_after_earlier_hosts_spent_the_routers_budget(self):
        # r2 is the router that rations (r1 does not): the hosts before pace
        # it to its refill, then it refuses the destination's prefix with
        # net-unreachable.  Linux's route check takes a second's tokens even
        # when its ICMP limit then drops the answer, so the refusal needs 2 s
        # of tokens: the hosts after must end at it all the same, not at a
        # gap, whatever -w.
        for timeout, reachable in (("300", 2), ("1000", 2), ("300", 4)):
            with self.subTest(w=timeout, reachable=reachable):
                lab = self.limited_lab()
                lab.sysctl("r1", "net.ipv4.icmp_ratelimit=0")
                hosts = lab.add_destinations_elsewhere(reachable)
                lab.route_to_destination(2, None)
                refused = [lab.dst] * 3
                result = lab.tool("-n", "-w", timeout, *(hosts + refused), timeout=170)
                self.assertEqual((result.status, result.err), (0, b""), result)
                docs = self.documents(result, len(hosts) + len(refused))
                for data, host in zip(docs, hosts):
                    route = self.expected_route(lab, names=False)
                    route[-1] = (route[-1][0], host, "!Unknown!")
                    self.check_document(data, host, route)
                for data in docs[len(hosts):]:
                    self.check_document(data, lab.dst, self.ends_at(lab, 2, 2, names=False))
                lab.close()


if __name__ == "__main__":
    netlab.main(needs=["nft"])
