"""SIGINT while a probe waits at a silent hop ends the process by SIGINT,
leaving the document cut short.  With names on, the pieces after a hop
whose name is still being looked up are held back until it is known, so
the document may stop earlier than without."""

import os
import pty
import signal
import subprocess
import time
import tty

import netlab

SLOW_MS = 10000


class InterruptTest(netlab.LabTestCase):
    routers = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab.silence(2)

    def interrupt_at_hop_2(self, *options, **streams):
        """Starts a slow trace, sends SIGINT once the probe of hop 2 has been
        dropped, and returns the process."""
        lab = self.lab
        before = lab.dropped("r2")
        child = lab.start_tool(*options, "-w", str(SLOW_MS), lab.dst, **streams)
        deadline = time.monotonic() + 20
        while lab.dropped("r2") == before and child.poll() is None:
            self.assertLess(time.monotonic(), deadline, "hop 2 was never probed")
            time.sleep(0.02)
        self.assertIsNone(child.poll(), "hopscope ended before SIGINT")
        os.kill(child.pid, signal.SIGINT)
        return child

    def check_cut_short(self, out):
        doc = netlab.parse_document(out, partial=True)
        self.assertIsNone(doc.ending, out)
        self.assertNotIn(b"</urlset>", out)
        if doc.hops:
            first = doc.hops[0]
            self.assertEqual(first.count, 1, doc)
            self.assertIn(first.ip, (None, self.lab.near[1]), doc)
        self.assertLessEqual(len(doc.hops), 2, doc)
        return doc

    def test_sigint_into_a_pipe(self):
        child = self.interrupt_at_hop_2()
        out, err = child.communicate(timeout=30)
        self.assertEqual(child.returncode, -signal.SIGINT, (out, err))
        self.check_cut_short(out)

    def test_sigint_on_a_terminal(self):
        lab = self.lab
        # What the terminal would show once every piece before the wait is out.
        whole = (b"\t<hop>\n\t\t<count>1</count>\n", b"\t\t<hostname>%s</hostname>\n"
                 b"\t\t<ip>%s</ip>\n\t</hop>\n\t<hop>\n\t\t<count>2</count>\n")
        for options, name in ((["-n"], b"!Unknown!"), ([], b"r1.hopscope.test")):
            with self.subTest(options=options):
                master, slave = pty.openpty()
                tty.setraw(slave)  # no CR added to the line ends
                try:
                    child = self.interrupt_at_hop_2(*options, stdout=slave)
                finally:
                    os.close(slave)
                out = b""
                while True:
                    try:
                        piece = os.read(master, 65536)
                    except OSError:  # EIO: the terminal's last writer is gone
                        break
                    if not piece:
                        break
                    out += piece
                os.close(master)
                child.wait(timeout=30)
                err = child.stderr.read()
                child.stderr.close()
                self.assertEqual(child.returncode, -signal.SIGINT, (out, err))
                doc = self.check_cut_short(out)
                self.assertEqual(doc.hops[0].count, 1, out)
                self.assertEqual(len(doc.hops[0].ms), 3, out)
                head = out[out.index(whole[0]):]
                ms = b"".join(b"\t\t<ms>%.3f</ms>\n" % m for m in doc.hops[0].ms)
                rest = whole[1] % (name, lab.near[1].encode())
                if options:
                    # A terminal gets each line as it is written: everything
                    # up to the hop that was waiting is there.
                    self.assertEqual(head, whole[0] + ms + rest, out)
                else:
                    # Up to where hop 1's name was still owed, at least its
                    # times, then nothing out of order.
                    self.assertTrue((whole[0] + ms + rest).startswith(head), out)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
