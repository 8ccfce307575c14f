"""Faults in a chain that carries both families, each made in both and
giving documents of the same shape: a silent router, a destination that
does not answer, an unreachable answer, and local route failures.  Apart
from test_ipv6.py so that the two run in parallel."""

import netlab
from test_ipv6 import TIMEOUT_MS, Ipv6Case


class FaultsTest(Ipv6Case):
    """Each fault made in both families gives documents of the same shape."""

    def tool(self, *args):
        return self.lab.tool("-w", str(TIMEOUT_MS), *args)

    def shape(self, data):
        doc = netlab.parse_document(data)
        lab = self.lab
        names = {lab.near6[k]: "r%d" % k for k in lab.near6}
        names.update({lab.near[k]: "r%d" % k for k in lab.near})
        names.update({lab.dst: "dst", lab.dst6: "dst", "error": "error"})
        return doc.ending, [(hop.count, len(hop.ms), names.get(hop.ip, hop.ip)) for hop in doc.hops]

    def both(self, fault4, fault6, *args):
        lab = self.lab
        shapes = []
        for fault, target in ((fault4, lab.dst), (fault6, lab.dst6)):
            lab.clear_faults()
            fault()
            shapes.append(self.shape(self.only_document(self.tool(*(list(args) + [target])))))
        self.assertEqual(shapes[0], shapes[1])
        return shapes[1]

    def test_a_silent_router_closes_the_document_at_its_hop(self):
        lab = self.lab
        shape = self.both(lambda: lab.silence(2), lambda: lab.silence6(2))
        self.assertEqual(shape, ("error", [(1, 3, "r1"), (2, 0, "error")]))

    def test_a_destination_that_does_not_answer_closes_at_its_hop(self):
        lab = self.lab
        shape = self.both(lab.ignore_echo, lab.ignore_echo)
        self.assertEqual(shape, ("error", [(1, 3, "r1"), (2, 3, "r2"), (3, 3, "r3"),
                                           (4, 0, "error")]))

    def test_an_unreachable_answer_is_handled_as_for_ipv4(self):
        lab = self.lab
        self.both(lambda: lab.reject_forwarding(3), lambda: lab.reject_forwarding6(3), "-m", "7")

    def test_a_local_route_failure_is_a_probe_without_an_answer(self):
        lab = self.lab
        for kind in ("unreachable", "prohibit", "blackhole"):
            for ping_sockets in (False, True):
                with self.subTest(kind=kind, ping_sockets=ping_sockets):
                    lab.set_ping_sockets(ping_sockets)
                    lab.exec("src", ["ip", "-6", "route", "replace", kind, "fd00:99::/64"])
                    try:
                        result = lab.tool("-w", "2000", "fd00:99::1", lab.dst6)
                    finally:
                        lab.exec("src", ["ip", "-6", "route", "del", kind, "fd00:99::/64"])
                    self.assertEqual((result.status, result.err), (0, b""), result)
                    first, second = self.documents(result, 2)
                    self.check_document(first, "fd00:99::1", [(1, "error", None, 0)],
                                        ending="error")
                    self.check_document(second, lab.dst6, self.route6())


if __name__ == "__main__":
    netlab.main(needs=["nft"])
