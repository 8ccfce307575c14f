"""A destination that answers each echo request first with wrong replies
(wrong sequence, wrong identifier, another source address, a source
quench, an unreachable about a request some other host sent) and only
after a delay with the right one.  The tool must wait for the right reply.
A ping socket is never shown the quoted IP header (the kernel reads it),
so only the raw path is held to the quoted source."""

import netlab

DELAY_MS = 150


class ResponderTest(netlab.LabTestCase):
    routers = 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = cls.lab.dst_net + ".77"
        cls.lab.exec("dst", ["ip", "addr", "add", cls.other + "/24", "dev", "west"])
        cls.lab.ignore_echo()

    def start_responder(self, wrong):
        return self.spawn_responder(
            "responder.py", ["--peer", self.lab.src, "--alt-source", self.other,
                             "--delay-ms", str(DELAY_MS), "--wrong", wrong, "--run-seconds", "30"])

    def test_right_reply_wins(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            kinds = ("seq", "id", "source", "quench", "seq,id,source,quench", "source,id,seq")
            for wrong in kinds + (() if ping_sockets else ("foreign", "foreign,quench,seq")):
                for probes in (1, 3):
                    with self.subTest(ping_sockets=ping_sockets, wrong=wrong, probes=probes):
                        responder = self.start_responder(wrong)
                        try:
                            result = lab.tool("-w", "3000", "-c", str(probes), lab.dst)
                        finally:
                            answered = self.stop_responder(responder)
                        data = self.only_document(result)
                        doc = self.check_document(
                            data, lab.dst,
                            [(1, lab.near[1], "r1.hopscope.test"),
                             (2, lab.dst, "dst.hopscope.test")], probes=probes)
                        # Every probe to the destination was answered once,
                        # late, and the time shown is that of the late reply.
                        self.assertEqual(len(answered), probes, answered)
                        self.assertEqual(len(set(answered)), probes, answered)
                        for ms in doc.hops[1].ms:
                            self.assertGreaterEqual(ms, DELAY_MS, doc)

    def test_responder_alone_is_the_only_answer(self):
        # Without the responder the destination is silent: the replies above
        # came from it, not from the kernel.
        result = self.lab.tool("-w", "300", self.lab.dst)
        data = self.only_document(result)
        self.check_document(data, self.lab.dst,
                            [(1, self.lab.near[1], "r1.hopscope.test"), (2, "error", None, 0)],
                            ending="error")


if __name__ == "__main__":
    netlab.main()
