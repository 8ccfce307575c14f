"""Signals end to end.  During a trace, SIGINT, SIGTERM, SIGHUP and SIGQUIT
end the process by that very signal and leave the document cut short; a
signal that whoever started the tool ignores stays ignored; SIGINT while
the first host's name is being looked up ends the run (a host argument has
begun the tracing); SIGINT that comes after the handler is in place but
before any host argument is swallowed, and -t makes it end the run; stop
and continue, and signals ignored by default, leave the probes' waits
whole.

The window before the first host argument lasts microseconds, so strace
puts the signal there: it raises it as a system call of the tool begins
(the one that installs the last handler, or the closing of the socket
after the arguments), and the tool's own handler gets it."""

import os
import pty
import resource
import shutil
import signal
import subprocess
import sys
import tty

import trustnet

SILENT_WAIT_MS = 20000
STALL_NAME = "stall.trust.test"


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class SignalTest(trustnet.TrustCase):
    @classmethod
    def setUpClass(cls):
        net = trustnet.chain(1, pool=4)
        cls.net = net
        cls.dst = net.address[("dst", 2)]
        cls.r1 = net.address[("r1", 1)]
        cls.late = net.pools["dst"][0]
        net.write_names({cls.r1: "r1.trust.test", cls.dst: "dst.trust.test",
                         cls.late: "late.trust.test"})

    def setUp(self):
        self.net.nft("dst", [])

    def start_on_terminal(self, args, **kwargs):
        """The tool with a raw pseudo-terminal as its standard output, so
        that each line is there as soon as it is written."""
        master, slave = pty.openpty()
        tty.setraw(slave)
        try:
            child = self.net.start_tool(args, stdout=slave, **kwargs)
        finally:
            os.close(slave)
        return child, master

    @staticmethod
    def read_terminal(master):
        out = b""
        while True:
            try:
                piece = os.read(master, 65536)
            except OSError:  # EIO once the last writer is gone
                break
            if not piece:
                break
            out += piece
        os.close(master)
        return out

    def wait_at_silent_destination(self, child):
        trustnet.wait_until(lambda: self.net.dropped("dst") > 0 or child.poll() is not None, 20,
                            "the probe of hop 2")
        self.assertIsNone(child.poll(), "hopscope ended before the signal")

    def test_signal_during_a_trace_ends_the_process_by_it(self):
        net = self.net
        cases = [(number, options) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                                  signal.SIGQUIT) for options in ([], ["-n"])]
        for number, options in cases:
            with self.subTest(signal=number.name, options=options):
                net.drop_echo_replies("dst")
                child, master = self.start_on_terminal(
                    options + ["-w", str(SILENT_WAIT_MS), self.dst], preexec_fn=no_core_dump)
                try:
                    self.wait_at_silent_destination(child)
                    os.kill(child.pid, number)
                    child.wait(timeout=20)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                out = self.read_terminal(master)
                err = child.stderr.read()
                child.stderr.close()
                self.assertEqual(child.returncode, -number, (out, err))
                self.assertEqual(err, b"")
                doc = trustnet.netlab.parse_document(out, partial=True)
                self.assertIsNone(doc.ending, out)
                hops = [(h.count, h.ip, h.hostname, len(h.ms)) for h in doc.hops]
                if options:
                    self.assertEqual(hops, [(1, self.r1, "!Unknown!", 3), (2, None, None, 0)], out)
                    self.assertTrue(out.endswith(b"\t<hop>\n\t\t<count>2</count>\n"), out)
                else:
                    # The pieces after a name still owed are held back: the
                    # document may stop before hop 1's name, never out of
                    # order.
                    whole = [(1, self.r1, "r1.trust.test", 3), (2, None, None, 0)]
                    self.assertIn(hops, ([(1, None, None, 3)], whole[:1], whole), out)
                    self.assertTrue(out.endswith(b"\n"), out)

    def test_signals_ignored_by_the_caller_stay_ignored(self):
        net = self.net
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=number.name):
                net.nft("dst", [])
                net.drop_echo_replies("dst")

                def ignore(number=number):
                    no_core_dump()
                    signal.signal(number, signal.SIG_IGN)

                child = net.start_tool(["-w", "1500", self.dst], preexec_fn=ignore)
                try:
                    self.wait_at_silent_destination(child)
                    os.kill(child.pid, number)
                    out, err = child.communicate(timeout=30)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                self.assertEqual((child.returncode, err), (0, b""), out)
                docs = trustnet.netlab.split_documents(out)
                self.assertEqual(len(docs), 1, out)
                self.check_document(docs[0], self.dst, [(1, self.r1, "r1.trust.test"),
                                                        (2, "error", None, 0)], ending="error")

    def test_sigint_while_the_first_host_is_looked_up(self):
        net = self.net
        for options in ([], ["-t"]):
            with self.subTest(options=options):
                sink = trustnet.DnsSink(net)
                child = net.start_tool(options + [STALL_NAME, self.dst])
                try:
                    sink.wait_for_query()
                    self.assertIsNone(child.poll())
                    os.kill(child.pid, signal.SIGINT)
                    out, err = child.communicate(timeout=20)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                    sink.stop()
                self.assertEqual(child.returncode, -signal.SIGINT, (out, err))
                self.assertEqual((out, err), (b"", b""))

    # -- before the first host, with strace ---------------------------------------

    def strace_run(self, args, syscall, pick, number):
        """Runs the tool under strace twice: once to count its calls of
        syscall, then with `number` raised on entry to the call that
        pick(lines) chose (1-based).  Returns (status, out, err, log)."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        log = self.net.scratch("signal.strace")
        env = trustnet.asan_env(detect_leaks=0)  # the leak checker cannot run under a tracer
        dry = self.net.exec("src", ["strace", "-o", log, "-e", "trace=" + syscall, trustnet.tool()]
                            + args, check=False, env=env)
        self.assertEqual(dry.returncode, 0, dry)
        with open(log) as trace:
            calls = [line for line in trace if line.startswith(syscall + "(")]
        when = pick(calls)
        injected = self.net.exec(
            "src", ["strace", "-o", log, "-e", "trace=" + syscall, "-e",
                    "inject=%s:signal=%s:when=%d" % (syscall, number.name, when),
                    trustnet.tool()] + args, check=False, env=env)
        with open(log) as trace:
            text = trace.read()
        self.assertIn("--- %s {si_signo=%s" % (number.name, number.name), text)
        return injected.returncode, injected.stdout, injected.stderr, text

    @staticmethod
    def last_handler_installed(calls):
        handlers = [i for i, line in enumerate(calls, 1)
                    if line.startswith("rt_sigaction(SIGTERM, {sa_handler=0x")]
        return handlers[-1]

    def test_sigint_before_the_first_host_is_swallowed(self):
        # (signal, status, whether the trace is done)
        table = [(signal.SIGINT, 0, True), (signal.SIGTERM, -signal.SIGTERM, False),
                 (signal.SIGHUP, -signal.SIGHUP, False)]
        for number, status, traced in table:
            with self.subTest(signal=number.name):
                code, out, err, log = self.strace_run(["-c", "3", self.dst], "rt_sigaction",
                                                      self.last_handler_installed, number)
                self.assertEqual(code, status, (out, err, log))
                self.assertEqual(err, b"")
                if traced:
                    docs = trustnet.netlab.split_documents(out)
                    self.assertEqual(len(docs), 1, out)
                    self.check_document(docs[0], self.dst, self.expected(self.net, self.dst))
                else:
                    self.assertEqual(out, b"")

    def test_minus_t_lets_sigint_end_the_run_before_any_host(self):
        # A run with options only ends by closing its socket: SIGINT then.
        for options, status in ((["-n"], 0), (["-t"], -signal.SIGINT), (["-t", "-n"], -signal.SIGINT),
                                (["-z", "-q"], 0)):
            with self.subTest(options=options):
                code, out, err, log = self.strace_run(options, "close", len, signal.SIGINT)
                self.assertEqual((code, out, err), (status, b"", b""), log)

    # -- job control and signals ignored by default ---------------------------

    def test_stop_continue_and_default_ignored_signals_keep_every_wait(self):
        net = self.net
        net.sysctl("dst", "net.ipv4.icmp_echo_ignore_all=1")
        responder = net.spawn("src", [sys.executable, os.path.join(trustnet.HERE, "responder.py"),
                                      "%s=%s:answer:300" % (net.ns("dst"), self.late)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = trustnet.LineReader(responder.stdout)
        child = None
        try:
            self.assertEqual(lines.line(20), "ready")
            child = net.start_tool(["-c", "4", "-w", "5000", self.late])
            for _ in range(4):
                lines.until("request", 20)
                for number in (signal.SIGTSTP, signal.SIGCONT, signal.SIGWINCH, signal.SIGCHLD,
                               signal.SIGURG, signal.SIGSTOP, signal.SIGCONT):
                    os.kill(child.pid, number)
            out, err = child.communicate(timeout=30)
        finally:
            if child is not None and child.poll() is None:
                child.kill()
                child.communicate()
            responder.kill()
            responder.communicate()
            net.sysctl("dst", "net.ipv4.icmp_echo_ignore_all=0")
        self.assertEqual((child.returncode, err), (0, b""), out)
        docs = trustnet.netlab.split_documents(out)
        self.assertEqual(len(docs), 1, out)
        self.check_document(docs[0], self.late, self.expected(net, self.late), probes=4)


if __name__ == "__main__":
    trustnet.main(needs=["nft"])
