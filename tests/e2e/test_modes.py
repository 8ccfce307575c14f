"""Raw-socket mode and ICMP datagram ("ping") socket mode, for root and for
an unprivileged user, and the run that can open no socket at all."""

import os
import subprocess

import netlab

NOBODY = 65534


class ModesTest(netlab.LabTestCase):
    routers = 3

    def setUp(self):
        self.lab.clear_faults()
        self.lab.set_ping_sockets(False)

    def sockets_during_a_trace(self, user=None):
        """Holds a trace at a silent hop 2 and reads its sockets meanwhile."""
        self.lab.silence(2)
        try:
            return self.sockets_at_silent_hop(self.lab.dst, "ip", ("raw", "icmp"), user)
        finally:
            self.lab.clear_faults()

    def check_route_run(self, user=None):
        lab = self.lab
        for args, probes, quiet, names in (([], 3, False, True), (["-c", "5", "-n"], 5, False, False),
                                           (["-q"], 3, True, True)):
            with self.subTest(args=args):
                data = self.only_document(lab.tool(*(args + [lab.dst]), user=user))
                self.check_document(data, lab.dst, self.expected_route(lab, names=names),
                                    probes=probes, quiet=quiet)
        result = lab.tool(lab.dst, lab.near[2], user=user)
        first, second = self.documents(result, 2)
        self.check_document(first, lab.dst, self.expected_route(lab))
        self.check_document(second, lab.near[2], self.expected_route(lab)[:2])

    def test_raw_mode_for_root(self):
        self.assertEqual(self.sockets_during_a_trace(), {"raw"})
        self.check_route_run()

    def test_ping_mode_for_root(self):
        self.lab.set_ping_sockets(True)
        self.assertEqual(self.sockets_during_a_trace(), {"icmp"})
        self.check_route_run()

    def test_ping_mode_unprivileged(self):
        self.can_run_as_nobody()
        self.lab.set_ping_sockets(True)
        self.assertEqual(self.sockets_during_a_trace(user=NOBODY), {"icmp"})
        self.check_route_run(user=NOBODY)

    def test_no_socket_at_all(self):
        self.can_run_as_nobody()
        lab = self.lab
        for hosts in ([lab.dst], [lab.dst, lab.near[2]]):
            with self.subTest(hosts=hosts):
                result = lab.tool("-w", "300", *hosts, user=NOBODY)
                # A run that could trace nothing is a failure.
                self.assertEqual(result.status, 1, result)
                lines = result.err.decode().splitlines()
                self.assertEqual(len(lines), 1, result)
                self.assertTrue(lines[0].startswith("ping: "), result)
                for data, target in zip(self.documents(result, len(hosts)), hosts):
                    self.check_document(data, target, [(1, "error", None, 0)], ending="error")
                    self.assertTrue(data.endswith(
                        b"\t<hop>\n\t\t<count>1</count>\n\t\t<ip>error</ip>\n\t</hop>\n"
                        b"</traceroute>\n</urlset>\n"), data)


if __name__ == "__main__":
    netlab.main(needs=["nft", "setpriv"])
