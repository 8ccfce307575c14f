"""Standard output that cannot be written: a full device, a closed
descriptor, a pipe whose reader has gone.  The report that could not be
written turns status 0 into 1 with one "ping: cannot write the report to
standard output: REASON" line; a usage exit stays 2; a run that writes
nothing is not a failure.  A pipe without a reader kills the process with
SIGPIPE, as it does any filter in a shell pipeline; where SIGPIPE is
ignored the write fails with EPIPE and is reported like any other, and no
host after it is traced."""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import netlab  # noqa: E402

CANNOT_WRITE = b"ping: cannot write the report to standard output: "
NO_SPACE = CANNOT_WRITE + b"No space left on device\n"
BAD_DESCRIPTOR = CANNOT_WRITE + b"Bad file descriptor\n"
BROKEN_PIPE = CANNOT_WRITE + b"Broken pipe\n"
STARS = b"*" * 56


class OutputTest(netlab.LabTestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab(routers=1)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def tearDown(self):
        self.lab.set_ping_sockets(False)

    def run_tool(self, args, stdout, shell_redirect=None, ignore_sigpipe=False):
        """(status, stderr) of hopscope in the source namespace; status is
        negative for a signal.  shell_redirect is applied by sh before exec."""
        command = [netlab.TOOL] + list(args)
        if shell_redirect is not None:
            command = ["sh", "-c", 'exec "$0" "$@" ' + shell_redirect] + command
        preexec = None
        if ignore_sigpipe:
            def preexec():
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        child = self.lab.spawn("src", command, stdin=subprocess.DEVNULL, stdout=stdout,
                               stderr=subprocess.PIPE, preexec_fn=preexec)
        try:
            _, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise AssertionError("hopscope %r ran past 60 s" % (args,))
        return child.returncode, err

    def to_dev_full(self, *args):
        with open("/dev/full", "wb") as full:
            return self.run_tool(args, full)

    def with_stdout_closed(self, *args):
        return self.run_tool(args, subprocess.DEVNULL, shell_redirect=">&-")

    def to_pipe_without_reader(self, *args, ignore_sigpipe=False):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return self.run_tool(args, writer, ignore_sigpipe=ignore_sigpipe)
        finally:
            os.close(writer)

    def many_hosts(self, count=20):
        # Several buffers' worth of report, so that writes fail mid-run too.
        return ["-c", "5"] + [self.lab.dst] * count

    # -- a full device ------------------------------------------------------

    def test_trace_to_a_full_device_ends_with_status_1(self):
        lab = self.lab
        # The same run to a pipe that is read: a document and status 0.
        data = self.only_document(lab.tool("-c", "2", lab.dst))
        self.check_document(data, lab.dst, self.expected_route(lab), probes=2)
        self.assertEqual(self.to_dev_full("-c", "2", lab.dst), (1, NO_SPACE))

    def test_failures_during_the_run_give_one_line(self):
        self.assertEqual(self.to_dev_full(*self.many_hosts()), (1, NO_SPACE))

    def test_nothing_written_is_no_failure(self):
        for args in (["-n"], ["-n", "-q", "-c", "5", "-w", "100"]):
            with self.subTest(args=args):
                self.assertEqual(self.to_dev_full(*args), (0, b""))

    def test_unknown_host_alone_says_only_that(self):
        status, err = self.to_dev_full("nosuch.invalid")
        self.assertEqual((status, err), (1, b"ping: unknown host nosuch.invalid\n"))

    def test_unknown_host_and_a_trace_say_both(self):
        lab = self.lab
        status, err = self.to_dev_full("nosuch.invalid", lab.dst)
        self.assertEqual((status, err), (1, b"ping: unknown host nosuch.invalid\n" + NO_SPACE))

    def test_usage_exit_stays_2(self):
        status, err = self.to_dev_full()
        self.assertEqual(status, 2, err)
        self.assertTrue(err.startswith(STARS + b"\n"), err)
        self.assertNotIn(CANNOT_WRITE, err)

    def test_usage_after_a_trace_stays_2_and_says_why_the_report_is_missing(self):
        status, err = self.to_dev_full(self.lab.dst, "-c")
        self.assertEqual(status, 2, err)
        self.assertTrue(err.startswith(STARS + b"\n"), err)
        self.assertTrue(err.endswith(b"\n" + NO_SPACE), err)
        self.assertEqual(err.count(CANNOT_WRITE), 1, err)

    # -- a closed descriptor --------------------------------------------------

    def test_closed_stdout_ends_with_status_1(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            for args in (["-c", "2", lab.dst], self.many_hosts()):
                with self.subTest(ping_sockets=ping_sockets, hosts=len(args) - 2):
                    self.assertEqual(self.with_stdout_closed(*args), (1, BAD_DESCRIPTOR))

    def test_closed_stdin_and_stdout_end_with_status_1(self):
        # The echo socket must not land on descriptor 0 or 1 either way.
        status, err = self.run_tool(["-c", "2", self.lab.dst], subprocess.DEVNULL,
                                    shell_redirect="<&- >&-")
        self.assertEqual((status, err), (1, BAD_DESCRIPTOR))

    # -- a pipe whose reader has gone -------------------------------------------

    def test_pipe_without_reader_kills_with_sigpipe(self):
        for args in (["-c", "2", self.lab.dst], self.many_hosts()):
            with self.subTest(hosts=len(args) - 2):
                self.assertEqual(self.to_pipe_without_reader(*args), (-signal.SIGPIPE, b""))

    def test_pipe_without_reader_and_sigpipe_ignored_ends_with_status_1(self):
        for args in (["-c", "2", self.lab.dst], self.many_hosts()):
            with self.subTest(hosts=len(args) - 2):
                self.assertEqual(self.to_pipe_without_reader(*args, ignore_sigpipe=True),
                                 (1, BROKEN_PIPE))

    def test_pipe_without_reader_and_sigpipe_ignored_stops_tracing(self):
        """Once a write has failed nobody gets the rest: 200 hosts are not
        all traced.  The destination counts the requests that reach it."""
        lab = self.lab
        lab.nft("dst", ["table ip hopscope_test {", "chain input_probes {",
                        "type filter hook input priority 0; policy accept;",
                        "icmp type echo-request counter", "}", "}"])
        try:
            result = self.to_pipe_without_reader("-n", *[lab.dst] * 200, ignore_sigpipe=True)
            requests = lab.dropped("dst")
        finally:
            lab.clear_faults()
        self.assertEqual(result, (1, BROKEN_PIPE))
        # Three a host; a few buffers' worth of documents at most.
        self.assertLess(requests, 3 * 40, requests)

    def test_pipe_without_reader_and_nothing_written_is_no_failure(self):
        self.assertEqual(self.to_pipe_without_reader("-n"), (0, b""))


if __name__ == "__main__":
    netlab.main()
