"""-P N: up to N hosts traced at once.  Sixteen destinations behind the same
three routers answer every echo request 200 ms late: the documents of -P 8
are those of one host at a time but for their times, in the order of the
arguments, and the run is several times quicker.  A write that fails and
Ctrl+C stop every trace and leave a well-formed prefix.  (Through routers
that keep Linux's limits: test_parallel_limits.py.)"""

import os
import re
import signal
import sys
import time

import netlab

HOSTS = 16
LATE_MS = 200
MS_LINE = re.compile(rb"\t\t<ms>\d+\.\d{3}</ms>\n")


class ParallelTest(netlab.LabTestCase):
    routers = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hosts = cls.lab.add_destinations(HOSTS)
        cls.lab.ignore_echo()

    def setUp(self):
        self.responder = self.spawn_responder(
            "responder.py", ["--peer", self.lab.src, "--alt-source", self.lab.dst,
                             "--delay-ms", str(LATE_MS), "--wrong", "", "--from-target",
                             "--run-seconds", "120"])

    def tearDown(self):
        self.stop_responder(self.responder)

    def route(self, host):
        route = self.expected_route(self.lab)
        route[-1] = (route[-1][0], host, self.hostname_of(self.lab, host))
        return route

    def check_late(self, result):
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, HOSTS)
        for data, host in zip(docs, self.hosts):
            doc = self.check_document(data, host, self.route(host))
            for ms in doc.hops[-1].ms:
                self.assertGreaterEqual(ms, LATE_MS, doc)
        return MS_LINE.sub(b"", result.out)

    def test_late_destinations_one_at_a_time_and_eight_at_once(self):
        lab = self.lab
        one = lab.tool(*self.hosts, timeout=120)
        many = lab.tool("-P", "8", *self.hosts, timeout=120)
        self.assertEqual(self.check_late(many), self.check_late(one))
        sys.stderr.write("%d hosts %d ms late: one at a time %.2f s, -P 8 %.2f s\n"
                         % (HOSTS, LATE_MS, one.elapsed, many.elapsed))
        # 16 x 3 x 200 ms at the least one at a time, 2 x 3 x 200 ms with -P 8.
        self.assertGreater(one.elapsed, 2 * many.elapsed, (one.elapsed, many.elapsed))

    def run_into(self, stdout, *args):
        """The tool with standard output on stdout and SIGPIPE ignored."""
        child = self.lab.start_tool(*args, stdout=stdout,
                                    preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                                     signal.SIG_IGN))
        _, err = child.communicate(timeout=120)
        return child.returncode, err

    def test_a_failed_write_stops_every_trace(self):
        cases = [("closed pipe", "Broken pipe"), ("/dev/full", "No space left on device")]
        for target, why in cases:
            with self.subTest(target=target):
                self.stop_responder(self.responder)
                self.setUp()
                if target == "/dev/full":
                    with open("/dev/full", "wb") as full:
                        status, err = self.run_into(full, "-P", "8", *self.hosts)
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    try:
                        status, err = self.run_into(writer, "-P", "8", *self.hosts)
                    finally:
                        os.close(writer)
                self.assertEqual(status, 1, err)
                self.assertEqual(err, b"ping: cannot write the report to standard output: "
                                      b"%s\n" % why.encode())
                # The first document's first write fails: the traces that
                # had begun stop at their next probe, so far fewer than
                # the 48 late requests of a whole run are answered.
                answered = self.stop_responder(self.responder)
                self.assertLess(len(answered), 24, answered)
                self.setUp()

    def test_ctrl_c_stops_every_trace_and_leaves_a_well_formed_prefix(self):
        # Thirty-two documents, four waves of eight: SIGINT once the first
        # document is out, with the others' traces under way.
        lab = self.lab
        hosts = self.hosts + self.hosts
        child = lab.start_tool("-P", "8", *hosts)
        out = b""
        deadline = time.monotonic() + 30
        while b"</urlset>" not in out:
            self.assertLess(time.monotonic(), deadline, out)
            piece = os.read(child.stdout.fileno(), 65536)
            self.assertNotEqual(piece, b"", "hopscope ended before SIGINT")
            out += piece
        os.kill(child.pid, signal.SIGINT)
        rest, err = child.communicate(timeout=30)
        out += rest
        self.assertEqual(child.returncode, -signal.SIGINT, (out, err))
        docs = netlab.split_documents(out)
        self.assertLess(len(docs), len(hosts), out)
        for i, data in enumerate(docs):
            last = i == len(docs) - 1
            doc = netlab.parse_document(data, partial=last)
            self.assertEqual(doc.target, hosts[i], data)
            if not last:
                self.check_document(data, hosts[i], self.route(hosts[i]))


if __name__ == "__main__":
    netlab.main()
