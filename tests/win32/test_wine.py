"""hopscope.exe, the Windows build, under Wine in a chain of namespaces of
this run: the documents the Linux tool writes, with CR LF line ends as the
text-mode stream writes them, the usage text and the exit statuses.

    test_wine.py PATH-OF-HOPSCOPE.EXE [PATH-OF-LINUX-HOPSCOPE]

wine_test.sh sets up Wine's prefix and removes it; run this through it."""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import netlab  # noqa: E402

EXE = None
LINUX_TOOL = None
UNKNOWN = "nosuch.invalid"
TIMEOUT_MS = 300

USAGE = [
    b"********************************************************",
    b"* hopscope.exe - an XML traceroute for monitoring      *",
    b"* Please visit http://hopscope.example.org/projects/hopscope.php for updates.*",
    b"********************************************************",
    b"",
    b"This is an implementation of traceroute which presents its output as xml.",
    b"It is intended for use behind the scenes, for instance in network monitoring",
    b"scripts.",
    b"",
    b"In order to reduce ambiguity, this utility stops tracerouting (and closes the",
    b"xml) as soon as it encounters a timeout.",
    b"",
    b"Usage: hopscope [-n] [-c count] [-i wait] host",
    b"       -i sets wait in seconds",
    b"       -n turns off name resoution",
    b"       -c sets the number of times to probe each node",
]

_wine_started = False


def start_wine(lab):
    """Starts Wine's server, and through wineboot the services behind it, in
    the source namespace: Wine sends its echo requests from the process that
    runs its network driver, so that one must live where the probes start."""
    global _wine_started
    os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
    _wine_started = True
    with open(os.path.join(os.environ["TMPDIR"], "wineboot.log"), "wb") as log:
        subprocess.run(["ip", "netns", "exec", lab.ns("src"), "sh", "-c",
                        "wineserver -p && wineboot -i"],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                       timeout=600, check=True)


def stop_wine():
    global _wine_started
    if not _wine_started:
        return
    _wine_started = False
    for flag in ("-k", "-w"):
        subprocess.run(["wineserver", flag], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


# Runs before netlab's own exit handler: Wine's processes leave the
# namespaces before they are removed.
atexit.register(stop_wine)


def run_exe(lab, *args, to_full=False, timeout=120):
    """Runs hopscope.exe in the source namespace.  Its output goes to files:
    Wine's background processes would hold a pipe open."""
    folder = tempfile.mkdtemp(prefix="run-")
    out_path, err_path = os.path.join(folder, "out"), os.path.join(folder, "err")
    started = time.monotonic()
    with open("/dev/full" if to_full else out_path, "wb") as out, open(err_path, "wb") as err:
        status = subprocess.run(["ip", "netns", "exec", lab.ns("src"), "wine", EXE] + list(args),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=timeout).returncode
    elapsed = time.monotonic() - started
    with open(err_path, "rb") as err:
        err_data = err.read()
    out_data = b""
    if not to_full:
        with open(out_path, "rb") as out:
            out_data = out.read()
    for path in (out_path, err_path):
        if os.path.exists(path):
            os.remove(path)
    os.rmdir(folder)
    return netlab.Result(args, status, out_data, err_data, elapsed)


def without_times(data):
    return re.sub(rb"<ms>\d+\.\d{3}</ms>", b"<ms>-</ms>", data)


class WineCase(netlab.LabTestCase):
    """A lab of the class's own with Wine's server in it; Wine's server
    moves there from the lab of any class before."""

    @classmethod
    def make_lab(cls):
        return netlab.Lab(routers=3)

    @classmethod
    def setUpClass(cls):
        stop_wine()
        cls.lab = cls.make_lab()
        try:
            start_wine(cls.lab)
        except BaseException:
            stop_wine()
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_wine()
        cls.lab.close()


class WineTest(WineCase):

    def exe(self, *args, **kwargs):
        return run_exe(self.lab, *args, **kwargs)

    def lf(self, data):
        """The text with every line end LF; fails unless each line, the last
        one too, ends in CR LF and neither byte appears on its own."""
        if data:
            self.assertTrue(data.endswith(b"\r\n"), data[-60:])
        alone = data.replace(b"\r\n", b"")
        self.assertNotIn(b"\n", alone, data)
        self.assertNotIn(b"\r", alone, data)
        return data.replace(b"\r\n", b"\n")

    def documents_of(self, result, count, status=0):
        self.assertEqual(result.status, status, result)
        return netlab.split_documents(self.lf(result.out)) if count else []

    def only_document(self, result):
        self.assertEqual(result.err, b"", result)
        docs = self.documents_of(result, 1)
        self.assertEqual(len(docs), 1, result)
        return docs[0]

    def test_usage_text_with_status_two(self):
        lab = self.lab
        for args in ([], ["-c"], ["-n", "-m"], ["-w", "soon", lab.dst], [lab.dst, "-i"],
                     [lab.dst, "-P", "65", lab.near[1]]):
            with self.subTest(args=args):
                result = self.exe(*args)
                self.assertEqual(result.status, 2, result)
                self.assertEqual(result.err, b"".join(line + b"\r\n" for line in USAGE))
                # A host before the bad option was traced as usual.
                if args and args[0] == lab.dst:
                    self.check_document(self.documents_of(result, 1, 2)[0], lab.dst,
                                        self.expected_route(lab))
                else:
                    self.assertEqual(result.out, b"", result)

    def test_full_route(self):
        lab = self.lab
        data = self.only_document(self.exe(lab.dst))
        self.check_document(data, lab.dst, self.expected_route(lab))
        self.assertEqual(data.split(b"\n")[:6], [
            b'<?xml version="1.0" encoding="UTF-8"?>',
            b'<urlset xmlns="http://hopscope.example.org/projects/hopscope.php">',
            b"<traceroute>", b"\t<target>%s</target>" % lab.dst.encode(),
            b"\t<hop>", b"\t\t<count>1</count>"])

    def test_options_shape_every_hop(self):
        lab = self.lab
        # (arguments before the host, probes per hop, quiet, names, hops)
        table = [
            (["-q"], 3, True, True, 4),
            (["-n"], 3, False, False, 4),
            (["-c", "5"], 5, False, True, 4),
            (["-c", "1", "-n", "-q"], 1, True, False, 4),
            (["-c", "0"], 3, False, True, 4),
            (["-m", "3"], 3, False, True, 2),
            (["-w", "2000", "-z"], 3, False, True, 4),
        ]
        for args, probes, quiet, names, hops in table:
            with self.subTest(args=args):
                data = self.only_document(self.exe(*(args + [lab.dst])))
                self.check_document(data, lab.dst,
                                    self.expected_route(lab, names=names)[:hops],
                                    probes=probes, quiet=quiet)

    def test_help_hosts_from_a_file_and_the_json_source(self):
        lab = self.lab
        result = self.exe("--help")
        self.assertEqual((result.status, result.err), (0, b""), result)
        self.assertTrue(self.lf(result.out).startswith(b"Usage: hopscope [-4]"), result)
        # Wine's drive Z: is the root of the Linux file system.
        folder = tempfile.mkdtemp(prefix="hopscope-wine-list-")
        try:
            path = os.path.join(folder, "hosts.txt")
            with open(path, "wb") as hosts:
                hosts.write(b"# routers\r\n\r\n %s\r\n%s\r\n" % (lab.near[1].encode(),
                                                              lab.dst.encode()))
            missing = os.path.join(folder, "missing.txt")
            result = self.exe("-n", "-f", "Z:" + path, "-f", "Z:" + missing)
            self.assertEqual(result.status, 1, result)
            self.assertTrue(self.lf(result.err).startswith(b"ping: cannot read hosts from Z:"),
                            result)
            docs = self.documents_of(result, 2, 1)
            self.assertEqual([netlab.parse_document(d).target for d in docs],
                             [lab.near[1], lab.dst])
        finally:
            shutil.rmtree(folder)
        result = self.exe("-j", "-n", lab.dst)
        self.assertEqual(result.status, 0, result)
        line = json.loads(self.lf(result.out))
        self.assertEqual((line["source"], line["end"]), (lab.src, "reached"))
        self.assertRegex(line["ended"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_hosts_in_turn_and_an_unknown_one_with_status_one(self):
        lab = self.lab
        result = self.exe(lab.dst, UNKNOWN, "-n", lab.near[2])
        self.assertEqual(result.err, b"ping: unknown host %s\r\n" % UNKNOWN.encode())
        first, second = self.documents_of(result, 2, status=1)
        self.check_document(first, lab.dst, self.expected_route(lab))
        self.check_document(second, lab.near[2], self.expected_route(lab, names=False)[:2])

    def test_an_ipv6_host_gets_one_line_and_no_document(self):
        # Wine's ICMPv6 echo functions are stubs that fail: the Windows
        # build declines IPv6 hosts, literals and names alike, and traces
        # the others of the run as usual.
        lab = self.lab
        saved = dict(lab.hosts)
        lab.write_hosts(dict(saved, **{"fd00:77:9::9": b"six.only.test"}))
        try:
            result = self.exe("fd00:77:4::2", lab.dst, "-6", "six.only.test")
        finally:
            lab.write_hosts(saved)
        self.assertEqual(result.err,
                         b"ping: host fd00:77:4::2 is IPv6, which this system cannot trace\r\n"
                         b"ping: host six.only.test is IPv6, which this system cannot trace\r\n")
        docs = self.documents_of(result, 1, status=1)
        self.assertEqual(len(docs), 1, result)
        self.check_document(docs[0], lab.dst, self.expected_route(lab))

    def test_silent_router_ends_the_document_with_the_error_close(self):
        lab = self.lab
        lab.silence(2)
        try:
            data = self.only_document(self.exe("-w", str(TIMEOUT_MS), lab.dst))
            # The trace gave up once the hop stayed silent at its probe and
            # the two that asked again.
            self.assertEqual(lab.dropped("r2"), 3)
        finally:
            lab.clear_faults()
        route = self.expected_route(lab)[:1] + [(2, "error", None, 0)]
        self.check_document(data, lab.dst, route, ending="error")
        self.assertTrue(data.endswith(b"\t\t<count>2</count>\n\t\t<ip>error</ip>\n\t</hop>\n"
                                      b"</traceroute>\n</urlset>\n"), data)

    def test_ctrl_c_completes_the_json_line(self):
        """Ctrl+C reaches the console handler on a thread of its own, while
        the main thread waits at a silent hop: the line is completed, once,
        after the hops finished, and never inside another write."""
        lab = self.lab
        lab.silence(2)
        folder = tempfile.mkdtemp(prefix="ctrl-c-")
        out_path, err_path = os.path.join(folder, "out"), os.path.join(folder, "err")
        try:
            before = lab.dropped("r2")
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                child = subprocess.Popen(["ip", "netns", "exec", lab.ns("src"), "wine", EXE,
                                          "-j", "-n", "-w", "10000", lab.near[1], lab.dst],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            deadline = time.monotonic() + 60
            while lab.dropped("r2") == before and child.poll() is None:
                self.assertLess(time.monotonic(), deadline, "hop 2 was never probed")
                time.sleep(0.05)
            self.assertIsNone(child.poll(), "hopscope.exe ended before Ctrl+C")
            # Wine turns SIGINT into the console's Ctrl+C event.
            os.kill(child.pid, signal.SIGINT)
            child.wait(timeout=30)
            with open(out_path, "rb") as out:
                data = out.read()
        finally:
            lab.clear_faults()
            for path in (out_path, err_path):
                if os.path.exists(path):
                    os.remove(path)
            os.rmdir(folder)
        lines = self.lf(data).split(b"\n")
        self.assertEqual(len(lines), 3, data)
        first, cut = json.loads(lines[0]), json.loads(lines[1])
        self.assertEqual((first["target"], first["end"]), (lab.near[1], "reached"))
        self.assertEqual((cut["target"], cut["end"]), (lab.dst, "interrupted"), data)
        self.assertEqual([hop["address"] for hop in cut["hops"]], [lab.near[1]], data)
        self.assertEqual(lines[2], b"", data)

    def test_unreachable_ends_the_route(self):
        lab = self.lab
        lab.reject_forwarding(3)
        try:
            data = self.only_document(self.exe("-m", "7", lab.dst))
            self.assertEqual(lab.dropped("r3"), 1)
        finally:
            lab.clear_faults()
        route = self.expected_route(lab)[:3] + [(4, lab.near[3], "r3.hopscope.test", 1)]
        self.check_document(data, lab.dst, route)

    def test_report_that_cannot_be_written_makes_status_one(self):
        result = self.exe(self.lab.near[1], to_full=True)
        self.assertEqual(result.status, 1, result)
        self.assertRegex(result.err,
                         rb"^ping: cannot write the report to standard output: [^\r\n]+\r\n$")

    def test_names_with_markup(self):
        lab = self.lab
        saved = dict(lab.hosts)
        names = dict(saved)
        names[lab.near[1]] = b"a&b<c>d\"e'f"
        lab.write_hosts(names)
        try:
            data = self.only_document(self.exe(lab.dst))
        finally:
            lab.write_hosts(saved)
        self.assertIn(b"\t\t<hostname>a&amp;b&lt;c&gt;d&quot;e&apos;f</hostname>\n", data)
        target, hops = netlab.xml_view(data)
        self.assertEqual(target, lab.dst)
        self.assertEqual([hop[2] for hop in hops],
                         ["a&b<c>d\"e'f", "r2.hopscope.test", "r3.hopscope.test",
                          "dst.hopscope.test"])

    def test_names_are_looked_up_on_threads_of_their_own(self):
        # A DNS server that reads every query and never answers, and a
        # resolver that waits 1 s for it once (netlab's resolv.conf): the
        # four hops' lookups, made at once on the Windows build's threads,
        # cost about one wait, not four.
        lab = self.lab
        code = ("import socket\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.bind(('127.0.0.1',53))\n"
                "print('ready',flush=True)\n"
                "while True:\n"
                "    s.recvfrom(4096)\n"
                "    print('query',flush=True)\n")
        saved = dict(lab.hosts)
        server = lab.spawn("src", [sys.executable, "-c", code], stdout=subprocess.PIPE)
        try:
            self.assertEqual(server.stdout.readline(), b"ready\n")
            lab.write_hosts({})
            unnamed = self.exe("-n", "-q", lab.dst)
            named = self.exe("-q", lab.dst)
        finally:
            lab.write_hosts(saved)
            server.kill()
            queries = server.communicate()[0].count(b"query")
        data = self.only_document(named)
        self.assertEqual([hop[2] for hop in netlab.xml_view(data)[1]], ["!Unknown!"] * 4)
        self.assertEqual(data, self.only_document(unnamed))
        self.assertGreaterEqual(queries, 4)
        waited = named.elapsed - unnamed.elapsed
        self.assertGreater(waited, 0.8, (named.elapsed, unnamed.elapsed))
        self.assertLess(waited, 3.0, (named.elapsed, unnamed.elapsed))
        sys.stderr.write("hopscope.exe, silent DNS server, 4 hops: %.2f s more than -n\n"
                         % waited)

    def test_hosts_at_once_give_the_documents_of_hosts_in_turn(self):
        # -P on the Windows build's threads, each with its own echo handle:
        # the same documents in the same order, but for their times.
        lab = self.lab
        hosts = [lab.dst, lab.near[2], UNKNOWN, lab.near[1], "-q", lab.dst, lab.far[2]]
        in_turn = self.exe(*hosts)
        at_once = self.exe("-P", "4", *hosts)
        self.assertEqual(in_turn.status, 1, in_turn)
        self.assertEqual((at_once.status, at_once.err), (in_turn.status, in_turn.err))
        docs = self.documents_of(at_once, 5, status=1)
        self.assertEqual(len(docs), 5, at_once)
        self.assertEqual(without_times(self.lf(at_once.out)), without_times(self.lf(in_turn.out)))

    def test_same_output_as_the_linux_build(self):
        if LINUX_TOOL is None:
            self.skipTest("no Linux build given")
        lab = self.lab
        table = [
            [lab.dst],
            ["-q", lab.dst, "-n", "-c", "2", lab.far[2]],
            [UNKNOWN, "-m", "3", "dst"],
            ["-c"],
        ]
        for args in table:
            with self.subTest(args=args):
                linux = lab.tool(*args)
                windows = self.exe(*args)
                self.assertEqual(windows.status, linux.status, (windows, linux))
                self.assertEqual(self.lf(windows.err), linux.err)
                self.assertEqual(without_times(self.lf(windows.out)), without_times(linux.out))
                self.assertNotEqual(linux.out + linux.err, b"")


class WineRationTest(WineCase):
    """The same rule for routers that ration their errors, in a lab of its
    own that keeps Linux's ICMP limits."""

    @classmethod
    def make_lab(cls):
        return netlab.Lab(routers=3, linux_limits=True)

    def test_ten_probes_a_hop_give_a_complete_document(self):
        lab = self.lab
        result = run_exe(lab, "-w", str(TIMEOUT_MS), "-c", "10", lab.dst)
        self.assertEqual((result.status, result.err), (0, b""), result)
        data = result.out.replace(b"\r\n", b"\n")
        self.check_document(data, lab.dst, self.expected_route(lab), probes=10)


def main():
    global EXE, LINUX_TOOL
    if len(sys.argv) < 2:
        sys.stderr.write("usage: %s PATH-OF-HOPSCOPE.EXE [PATH-OF-LINUX-HOPSCOPE]\n" %
                         sys.argv[0])
        sys.exit(2)
    EXE = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 2 and sys.argv[2]:
        LINUX_TOOL = netlab.TOOL = os.path.abspath(sys.argv[2])
    for name in ("WINEPREFIX", "TMPDIR"):
        if not os.environ.get(name):
            sys.stderr.write("%s is not set: run this through wine_test.sh\n" % name)
            sys.exit(2)
    reason = netlab._cannot_run(["wine", "wineserver", "nft"])
    if reason:
        print("SKIP: %s" % reason)
        sys.exit(netlab.SKIP_CODE)
    if not os.path.isfile(EXE):
        print("FAIL: %s is not a file" % EXE)
        sys.exit(1)
    netlab.install_cleanup_handlers()
    netlab.remove_stale_namespaces()
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2, exit=False)
    stop_wine()
    netlab._close_all()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
