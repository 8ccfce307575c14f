"""The report goes out as the trace goes: every hop that closes and every
document that ends is on the descriptor at once, so that a run killed
mid-way keeps what it finished and a reader on a pipe gets each document
before the run ends.  In both forms, XML and JSON Lines, with the traces in
line and on threads of their own (-P 2: the writer is woken for each
piece a trace queues, not only when a trace ends)."""

import json
import os
import select
import signal
import time

import netlab

SLOW_MS = 10000


class StreamTest(netlab.LabTestCase):
    routers = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab.silence(3)  # the destination's route waits at hop 3

    def start_and_wait_at_hop_3(self, *options):
        """Starts a run whose first host (router 1) is reached at once and
        whose second (the destination) waits at the silent hop 3."""
        lab = self.lab
        before = lab.dropped("r3")
        child = lab.start_tool(*options, "-n", "-w", str(SLOW_MS), lab.near[1], lab.dst)
        deadline = time.monotonic() + 20
        while lab.dropped("r3") == before and child.poll() is None:
            self.assertLess(time.monotonic(), deadline, "hop 3 was never probed")
            time.sleep(0.02)
        return child

    FORMS = ([], ["-j"], ["-P", "2"], ["-j", "-P", "2"])

    def check_kept(self, json_form, out):
        lab = self.lab
        if json_form:
            first, cut = out.split(b"\n", 1)
            line = json.loads(first)
            self.assertEqual((line["target"], line["end"]), (lab.near[1], "reached"))
            # The second line is cut after its last finished hop.
            self.assertTrue(cut.startswith(b'{"target":"%s",' % lab.dst.encode()), out)
            hops = json.loads(cut + b"]}")["hops"]
            self.assertEqual([h["address"] for h in hops], [lab.near[1], lab.near[2]], out)
            return
        first, second = netlab.split_documents(out)
        self.assertEqual(netlab.parse_document(first).ending, "closed", out)
        doc = netlab.parse_document(second, partial=True)
        self.assertIsNone(doc.ending, out)
        self.assertEqual([h.ip for h in doc.hops[:2]], [lab.near[1], lab.near[2]], out)
        self.assertTrue(second.endswith(b"\t</hop>\n"), out)

    def test_a_killed_run_keeps_its_finished_route_and_hops(self):
        for options in self.FORMS:
            with self.subTest(options=options):
                child = self.start_and_wait_at_hop_3(*options)
                time.sleep(1)
                self.assertIsNone(child.poll(), "hopscope ended before the kill")
                child.kill()
                out, err = child.communicate(timeout=30)
                self.assertEqual(child.returncode, -signal.SIGKILL, (out, err))
                self.check_kept("-j" in options, out)

    def test_a_reader_on_a_pipe_gets_a_finished_document_before_the_run_ends(self):
        end = {False: b"</urlset>\n", True: b"}\n"}
        for options in self.FORMS:
            with self.subTest(options=options):
                child = self.start_and_wait_at_hop_3(*options)
                got = b""
                deadline = time.monotonic() + 5
                while end["-j" in options] not in got:
                    left = deadline - time.monotonic()
                    self.assertGreater(left, 0, "no finished document came: %r" % got)
                    ready, _, _ = select.select([child.stdout], [], [], left)
                    if ready:
                        piece = os.read(child.stdout.fileno(), 65536)
                        self.assertTrue(piece, "the output ended: %r" % got)
                        got += piece
                self.assertIsNone(child.poll(), "the run ended first")
                child.kill()
                child.communicate(timeout=30)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
