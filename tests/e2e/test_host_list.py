"""-f: host arguments from a file or standard input, each traced as if it
stood where the -f stands.  A file with comments, blanks and CR LF lines,
one that cannot be read, an overlong line in both forms, -P, a pipe and a
FIFO whose writer keeps them open (the first trace comes before the end),
a file opened only after the privileges went, IPv6 hosts in a file with
raw sockets, and a list of 100,000 hosts in the memory of one of 1,000."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import netlab

NOBODY = 65534


class HostListCase(netlab.LabTestCase):
    def setUp(self):
        # Open to every user: the runs as nobody read their files here.
        self.folder = tempfile.mkdtemp(prefix="hopscope-list-")
        self.addCleanup(shutil.rmtree, self.folder)
        os.chmod(self.folder, 0o755)

    def list_file(self, lines, name="hosts.txt", mode=0o644):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(b"".join(lines))
        os.chmod(path, mode)
        return path


class HostListTest(HostListCase):
    routers = 2

    def test_each_line_is_traced_where_the_option_stands(self):
        lab = self.lab
        path = self.list_file([b"# the routers\n", b"\n", b"  %s \r\n" % lab.near[1].encode(),
                               b"\t# %s\n" % lab.near[2].encode(), b"%s\r\n" % lab.dst.encode(),
                               b"nosuch.hopscope.test\n", lab.near[2].encode()])
        for at_once in ("1", "4"):
            with self.subTest(at_once=at_once):
                listed = lab.tool("-P", at_once, "-n", lab.dst, "-f", path, "-f",
                                  os.path.join(self.folder, "missing.txt"), lab.near[1])
                typed = lab.tool("-P", at_once, "-n", lab.dst, lab.near[1], lab.dst,
                                 "nosuch.hopscope.test", lab.near[2], lab.near[1])
                self.assertEqual(listed.status, 1, listed)
                self.assertEqual(listed.err, b"ping: unknown host nosuch.hopscope.test\n"
                                 b"ping: cannot read hosts from %s: No such file or directory\n"
                                 % os.path.join(self.folder, "missing.txt").encode(), listed)
                docs = self.documents(listed, 5)
                self.assertEqual([netlab.parse_document(d).target for d in docs],
                                 [lab.dst, lab.near[1], lab.dst, lab.near[2], lab.near[1]])
                # As the same hosts typed, but for the times.
                strip = lambda out: b"".join(line for line in out.splitlines(True)
                                             if b"<ms>" not in line)
                self.assertEqual(strip(listed.out), strip(typed.out))

    def test_an_overlong_line_is_a_host_not_traced_in_both_forms(self):
        lab = self.lab
        long_line = "é".encode() * 40 + b"<&\"\\" * 2000 + b"\n"
        path = self.list_file([long_line, lab.near[1].encode() + b"\n"])
        shown = "é".encode() * 32
        message = b"ping: host %s... is longer than a host name can be\n" % shown
        result = lab.tool("-n", "-f", path)
        self.assertEqual((result.status, result.err), (1, message), result)
        self.assertEqual(netlab.parse_document(self.documents(result, 1)[0]).target, lab.near[1])
        result = lab.tool("-j", "-n", "-f", path)
        self.assertEqual((result.status, result.err), (1, message), result)
        lines = [json.loads(line) for line in result.out.decode("utf-8").splitlines()]
        self.assertEqual(lines[0], {"target": "é" * 32 + "...",
                                    "error": "longer than a host name can be"})
        self.assertEqual((lines[1]["target"], lines[1]["end"]), (lab.near[1], "reached"))

    def test_a_pipe_or_a_fifo_is_traced_as_it_comes(self):
        lab = self.lab
        fifo = os.path.join(self.folder, "fifo")
        os.mkfifo(fifo)
        for source in ("-", fifo):
            with self.subTest(source=source):
                child = lab.start_tool("-n", "-f", source, lab.dst,
                                       stdin=subprocess.PIPE if source == "-" else None)
                writer = child.stdin if source == "-" else open(fifo, "wb")
                writer.write(lab.near[1].encode() + b"\n")
                writer.flush()
                # The first document is out while the writer still holds it open.
                got = b""
                deadline = time.monotonic() + 20
                while b"</urlset>\n" not in got:
                    left = deadline - time.monotonic()
                    self.assertGreater(left, 0, "no document before the end of the list: %r" % got)
                    ready, _, _ = select.select([child.stdout], [], [], left)
                    if ready:
                        piece = os.read(child.stdout.fileno(), 65536)
                        self.assertTrue(piece, "the output ended: %r" % got)
                        got += piece
                self.assertIsNone(child.poll())
                writer.write(lab.near[2].encode() + b"\n")
                writer.close()
                child.stdin = None
                out, err = child.communicate(timeout=30)
                result = netlab.Result((), child.returncode, got + out, err, 0)
                self.assertEqual((result.status, result.err), (0, b""), result)
                docs = self.documents(result, 3)
                self.assertEqual([netlab.parse_document(d).target for d in docs],
                                 [lab.near[1], lab.near[2], lab.dst])

    def test_ctrl_c_ends_a_run_that_waits_for_its_file(self):
        # A -f stands for hosts: Ctrl+C is no longer swallowed there, as it
        # is while only options have been read.
        lab = self.lab
        fifo = os.path.join(self.folder, "waiting")
        os.mkfifo(fifo)
        for source in (fifo, "-"):
            with self.subTest(source=source):
                child = lab.start_tool("-n", "-f", source, stdin=subprocess.PIPE)
                time.sleep(0.5)  # in the FIFO's open, or in a read of the open pipe
                self.assertIsNone(child.poll())
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=10)
                self.assertEqual((child.returncode, out, err), (-signal.SIGINT, b"", b""))

    def test_the_file_is_opened_after_the_privileges_are_gone(self):
        lab = self.lab
        self.can_run_as_nobody()
        program = os.path.join(self.folder, "hopscope")
        shutil.copy(netlab.TOOL, program)
        os.chown(program, 0, 0)
        os.chmod(program, 0o4755)
        if os.statvfs(program).f_flag & os.ST_NOSUID:
            self.skipTest("%s is on a nosuid file system" % program)
        secret = self.list_file([lab.dst.encode() + b"\n"], name="root-only.txt", mode=0o600)
        shared = self.list_file([lab.dst.encode() + b"\n"], name="shared.txt")
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                   "--", program, "-n", "-f", secret, "-f", shared]
        done = lab.exec("src", command, check=False)
        self.assertEqual(done.returncode, 1, done)
        self.assertEqual(done.stderr, b"ping: cannot read hosts from %s: Permission denied\n"
                         % secret.encode())
        result = netlab.Result((), done.returncode, done.stdout, b"", 0)
        doc = netlab.parse_document(self.documents(result, 1)[0])
        self.assertEqual((doc.target, doc.hops[-1].ip), (lab.dst, lab.dst))

    def test_a_list_of_100000_hosts_takes_the_memory_of_one_of_1000(self):
        lab = self.lab
        # -m 1 tries no hop: nothing is sent, only the documents written.
        # The list comes on standard input, held open until the tool's own
        # peak (VmHWM, which a child forked from this test would not have
        # alone) is read after its last document.
        peaks = {}
        for count in (1000, 100000):
            child = lab.start_tool("-n", "-m", "1", "-f", "-", stdin=subprocess.PIPE)
            done = threading.Event()

            def feed():
                for i in range(count):
                    child.stdin.write(b"10.%d.%d.%d\n" % (i >> 16, (i >> 8) & 255, i & 255))
                child.stdin.flush()
                done.wait(60)
                child.stdin.close()
            feeder = threading.Thread(target=feed)
            feeder.start()
            documents = 0
            try:
                while documents < count:
                    line = child.stdout.readline()
                    self.assertTrue(line, "the output ended after %d documents" % documents)
                    documents += line == b"</urlset>\n"
                with open("/proc/%d/status" % child.pid) as status:
                    peak = [line for line in status if line.startswith("VmHWM:")]
                self.assertIsNone(child.poll())
            finally:
                done.set()
                feeder.join()
            child.stdin = None
            out, err = child.communicate(timeout=30)
            self.assertEqual((child.returncode, out, err), (0, b"", b""))
            peaks[count] = int(peak[0].split()[1])  # KiB
        self.assertLess(peaks[100000] - peaks[1000], 1024, peaks)


    def test_few_descriptors_still_read_the_file_and_find_each_source(self):
        # With -P 64 and names looked up, the file is read whole and every
        # route still has its source and its names.
        lab = self.lab
        hosts = [lab.dst, lab.near[1], lab.near[2]] * 4
        path = self.list_file([h.encode() + b"\n" for h in hosts])
        for limit in (8, 10):
            with self.subTest(limit=limit):
                command = ["sh", "-c", 'ulimit -n %d && exec "$0" "$@"' % limit, netlab.TOOL,
                           "-j", "-P", "64", "-c", "1", "-f", path]
                child = lab.spawn("src", command, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                out, err = netlab.finish(child, 120, "hopscope under ulimit -n %d" % limit)
                self.assertEqual(child.returncode, 0, (out, err))
                self.assertRegex(err, rb"^(ping: no more than [0-9]+ traces at once, not 64: "
                                      rb"[^\n]*\n)?$")
                lines = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([(l["target"], l["source"], l["end"]) for l in lines],
                                 [(h, lab.src, "reached") for h in hosts])
                names = [hop["name"] for line in lines for hop in line["hops"]]
                self.assertNotIn(None, names)


class HostListIpv6Test(HostListCase):
    routers = 1
    ipv6 = True

    def test_ipv6_hosts_in_a_file_have_their_raw_sockets(self):
        # As root with ping sockets closed: raw sockets, which cannot be
        # opened once the privileges are gone, so they are opened for -f.
        lab = self.lab
        lab.set_ping_sockets(False)
        path = self.list_file([lab.dst6.encode() + b"\n", lab.dst.encode() + b"\n"])
        result = lab.tool("-j", "-n", "-w", "2000", "-f", path)
        self.assertEqual((result.status, result.err), (0, b""), result)
        lines = [json.loads(line) for line in result.out.splitlines()]
        self.assertEqual([(line["target"], line["family"], line["end"]) for line in lines],
                         [(lab.dst6, 6, "reached"), (lab.dst, 4, "reached")])


if __name__ == "__main__":
    netlab.main()
