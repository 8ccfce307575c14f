"""hopscope under valgrind's memcheck: real traces through routers of a
namespace chain, names on, several probes, over raw and ICMP datagram
sockets, with a timeout and an unknown host too.  Not one error and nothing
lost (definitely, indirectly or possibly); what glibc's resolver keeps in
static storage stays "still reachable" and is no leak."""

import os
import re
import shutil
import subprocess
import sys

import memlab
from memlab import netlab

VALGRIND_FAILED = 99
UNKNOWN = "nosuch.invalid"


class ValgrindTest(memlab.MemoryCase):
    routers = 2
    scratch_prefix = "hopscope-valgrind-"

    def memcheck(self, *args):
        """(status, stdout, stderr, valgrind's log) of one run in the source."""
        log = os.path.join(self.scratch, "run-%d.log" % len(os.listdir(self.scratch)))
        command = ["valgrind", "--tool=memcheck", "--leak-check=full",
                   "--show-leak-kinds=definite,indirect,possible",
                   "--errors-for-leak-kinds=definite,indirect,possible",
                   "--error-exitcode=%d" % VALGRIND_FAILED, "--track-fds=no",
                   "--log-file=" + log, netlab.TOOL] + list(args)
        child = self.lab.spawn("src", command, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            raise AssertionError("valgrind hopscope %r ran past 120 s" % (args,))
        with open(log, errors="replace") as text:
            return child.returncode, out, err, text.read()

    def assert_clean(self, log):
        self.assertRegex(log, r"ERROR SUMMARY: 0 errors from 0 contexts", log)
        if "All heap blocks were freed -- no leaks are possible" in log:
            return
        for kind in ("definitely lost", "indirectly lost", "possibly lost"):
            self.assertRegex(log, r"%s: 0 bytes in 0 blocks" % kind, log)

    def check_traces(self, *socket_modes):
        lab = self.lab
        for ping_sockets in socket_modes:
            lab.set_ping_sockets(ping_sockets)
            with self.subTest(ping_sockets=ping_sockets):
                status, out, err, log = self.memcheck("-c", "4", lab.dst, lab.near[2])
                self.assertEqual((status, err), (0, b""), log)
                self.assert_clean(log)
                first, second = netlab.split_documents(out)
                self.check_document(first, lab.dst, self.expected_route(lab), probes=4)
                self.check_document(second, lab.near[2], self.expected_route(lab)[:2], probes=4)

    def test_raw_socket_traces_with_names(self):
        self.check_traces(False)

    def test_ping_socket_traces_with_names(self):
        self.check_traces(True)

    def test_timeout_and_unknown_host(self):
        lab = self.lab
        lab.ignore_echo(True)
        status, out, err, log = self.memcheck("-c", "3", "-w", "300", UNKNOWN, lab.dst)
        self.assertEqual((status, err), (1, b"ping: unknown host %s\n" % UNKNOWN.encode()), log)
        self.assert_clean(log)
        route = self.expected_route(lab)[:2] + [(3, "error", None, 0)]
        self.check_document(netlab.split_documents(out)[0], lab.dst, route, ending="error")

    def test_ipv6_traces_with_names_and_an_ipv6_only_name(self):
        lab = self.lab
        for ping_sockets in (False, True):
            lab.set_ping_sockets(ping_sockets)
            with self.subTest(ping_sockets=ping_sockets):
                status, out, err, log = self.memcheck("-c", "2", lab.dst6, "dst6.six.test",
                                                      "-6", "dst6.six.test", lab.dst)
                self.assertEqual((status, err), (0, b""), log)
                self.assert_clean(log)
                docs = netlab.split_documents(out)
                self.assertEqual(len(docs), 4, out)
                for data, target in zip(docs, (lab.dst6, "dst6.six.test", "dst6.six.test")):
                    self.check_document(data, target, self.expected_route6(lab), probes=2)
                self.check_document(docs[3], lab.dst, self.expected_route(lab), probes=2)

    def test_no_names_frees_everything(self):
        lab = self.lab
        status, out, err, log = self.memcheck("-n", "-c", "3", lab.dst)
        self.assertEqual((status, err), (0, b""), log)
        self.assert_clean(log)
        self.assertIn("All heap blocks were freed -- no leaks are possible", log)
        self.check_document(netlab.split_documents(out)[0], lab.dst,
                            self.expected_route(lab, names=False))


if __name__ == "__main__":
    if shutil.which("valgrind") is None:
        print("SKIP: valgrind is not installed (Debian: valgrind)")
        sys.exit(netlab.SKIP_CODE)
    netlab.main()
