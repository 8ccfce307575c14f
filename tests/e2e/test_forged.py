"""Errors that quote a request exactly but come from an address no answer
can come from, sent by a forger on the source host itself (by the loopback,
where the kernel checks no source): from the source's own address, from a
broadcast address (255.255.255.255, the source subnet's), for IPv6 from ::.
The destination answers every request late; each forged error must be
waited past, on a raw socket as root and on a ping socket as nobody, for
both families.  (0.0.0.0 cannot be sent this way: the kernel writes the
sender's address in its place; the matcher's tables cover it.)"""


import netlab
import test_ipv6

DELAY_MS = 150


class ForgedTest(netlab.LabTestCase):
    routers = 1
    ipv6 = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab.write_hosts(test_ipv6.names_for(cls.lab))
        cls.lab.ignore_echo()

    def start_forger(self, to, forged):
        return self.spawn_ready("src", "forger.py",
                                ["--interface", "east", "--to", to, "--from", forged], "forger")

    def start_destination(self, v6):
        lab = self.lab
        if v6:
            return self.spawn_responder(
                "responder6.py", ["--peer", lab.src6, "--address", lab.dst6,
                                  "--alt-source", lab.dst6, "--delay-ms", str(DELAY_MS),
                                  "--wrong", "", "--run-seconds", "60"])
        return self.spawn_responder(
            "responder.py", ["--peer", lab.src, "--alt-source", lab.dst,
                             "--delay-ms", str(DELAY_MS), "--wrong", "", "--run-seconds", "60"])

    def test_errors_from_addresses_that_never_answer_are_waited_past(self):
        lab = self.lab
        self.can_run_as_nobody()
        cases = [(False, lab.src, "own address"),
                 (False, "255.255.255.255", "limited broadcast"),
                 (False, netlab.BASE + ".1.255", "the subnet's broadcast"),
                 (True, lab.src6, "own address"),
                 (True, "::", "unspecified")]
        for v6, forged, what in cases:
            for ping_sockets in (False, True):
                with self.subTest(v6=v6, sender=what, ping_sockets=ping_sockets):
                    lab.set_ping_sockets(ping_sockets)
                    user = netlab.NOBODY if ping_sockets else None
                    destination = self.start_destination(v6)
                    forger = self.start_forger(lab.src6 if v6 else lab.src, forged)
                    try:
                        target = lab.dst6 if v6 else lab.dst
                        result = lab.tool("-w", "3000", "-c", "2", target, user=user)
                    finally:
                        answered = self.stop_responder(destination)
                        forger.kill()
                        forged_lines, forger_err = forger.communicate()
                    route = self.expected_route6(lab) if v6 else self.expected_route(lab)
                    doc = self.check_document(self.only_document(result), target, route,
                                              probes=2)
                    self.assertEqual(len(answered), 2, answered)
                    self.assertEqual(forged_lines.count("forged "), 2, (forged_lines, forger_err))
                    for ms in doc.hops[1].ms:
                        self.assertGreaterEqual(ms, DELAY_MS, doc)


if __name__ == "__main__":
    netlab.main()
