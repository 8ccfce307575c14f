"""-j: one JSON line per host argument, each validated against
docs/hopscope.schema.json with a real validator, for every way a route
ends, an unknown host and hostile names from the hosts file."""

import datetime
import fcntl
import json
import os
import signal
import time

import jsonschema

import netlab

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                           "hopscope.schema.json")
with open(SCHEMA_PATH) as schema_file:
    SCHEMA = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032


def json_lines(test, out):
    """The objects of the output, each line whole and valid."""
    test.assertTrue(out.endswith(b"\n"), out)
    objects = []
    for line in out.split(b"\n")[:-1]:
        value = json.loads(line.decode("utf-8"))
        VALIDATOR.validate(value)
        objects.append(value)
    return objects


class JsonTest(netlab.LabTestCase):
    routers = 3

    def setUp(self):
        self.lab.clear_faults()

    def only_line(self, *args, status=0):
        result = self.lab.tool("-j", *args)
        self.assertEqual(result.status, status, result)
        lines = json_lines(self, result.out)
        self.assertEqual(len(lines), 1, result)
        return lines[0]

    def addresses(self, line):
        return [hop["address"] for hop in line["hops"]]

    def test_a_reached_route_has_its_address_family_start_and_names(self):
        lab = self.lab
        before = datetime.datetime.now(datetime.timezone.utc)
        line = self.only_line(lab.dst)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual((line["target"], line["address"], line["family"], line["end"]),
                         (lab.dst, lab.dst, 4, "reached"))
        started = datetime.datetime.strptime(line["started"], "%Y-%m-%dT%H:%M:%S.%f%z")
        self.assertLessEqual(before - datetime.timedelta(seconds=1), started)
        self.assertLessEqual(started, after)
        self.assertEqual(self.addresses(line), [lab.near[1], lab.near[2], lab.near[3], lab.dst])
        self.assertEqual([hop["hop"] for hop in line["hops"]], [1, 2, 3, 4])
        self.assertEqual([hop["name"] for hop in line["hops"]],
                         ["r1.hopscope.test", "r2.hopscope.test", "r3.hopscope.test",
                          "dst.hopscope.test"])
        self.assertEqual([len(hop["ms"]) for hop in line["hops"]], [3] * 4)
        quiet = self.only_line("-q", "-n", lab.dst)
        self.assertEqual([sorted(hop) for hop in quiet["hops"]],
                         [["address", "hop", "lost", "name"]] * 4)
        self.assertEqual([hop["lost"] for hop in line["hops"]], [0] * 4)
        self.assertEqual([hop["name"] for hop in quiet["hops"]], [None] * 4)

    def test_every_end(self):
        lab = self.lab
        # (what, the fault, arguments, the end, the ICMP answer, the last hop's address)
        cases = [
            ("a filter's reject at a router", lambda: lab.reject_forwarding(2), [],
             "unreachable", {"type": 3, "code": 0}, lab.near[2]),
            ("a destination that refuses echo",
             lambda: lab._test_rule("dst", "icmp type echo-request counter reject with icmp "
                                    "type admin-prohibited", hook="input"),
             [], "unreachable", {"type": 3, "code": 13}, lab.dst),
            ("a route without an answer", lambda: lab.silence(2), ["-w", "300"], "gap", None,
             None),
            ("the hop limit", lambda: None, ["-m", "3"], "hop-limit", None, lab.near[2]),
        ]
        for what, fault, args, end, icmp, last in cases:
            with self.subTest(what):
                lab.clear_faults()
                fault()
                line = self.only_line("-n", *args, lab.dst)
                self.assertEqual(line["end"], end, line)
                self.assertEqual(line.get("icmp"), icmp, line)
                self.assertEqual(line["hops"][-1]["address"], last, line)
                if end == "gap":
                    self.assertEqual(self.addresses(line), [lab.near[1], None], line)
                    self.assertEqual(line["hops"][-1]["ms"], [], line)
                    # The silent probe and the two that asked again.
                    self.assertEqual(line["hops"][-1]["lost"], 3, line)

    def test_answers_lost_on_the_way_are_counted(self):
        lab = self.lab
        # One of every three of r2's answers lost: with five probes, two
        # lost, each asked again, unless the silence's mark sent one of
        # them ahead of r2's budget (not counted).
        lab.new_table()
        lab.lose_second_of_three("r2")
        line = self.only_line("-n", "-w", "300", "-c", "5", lab.dst)
        self.assertEqual(line["end"], "reached", line)
        lost = [hop["lost"] for hop in line["hops"]]
        self.assertEqual(lost[:1] + lost[2:], [0, 0, 0], line)
        self.assertIn(lost[1], (1, 2), line)
        self.assertEqual([len(hop["ms"]) for hop in line["hops"]], [5] * 4, line)
        self.assertEqual(lab.dropped("r2"), 2)

    def test_unknown_hosts_keep_their_place(self):
        lab = self.lab
        result = lab.tool("-j", "-n", "nosuch.invalid", lab.near[1], "also.nosuch.invalid")
        self.assertEqual(result.status, 1, result)
        lines = json_lines(self, result.out)
        self.assertEqual(lines[0], {"target": "nosuch.invalid", "error": "unknown host"})
        self.assertEqual((lines[1]["target"], lines[1]["end"]), (lab.near[1], "reached"))
        self.assertEqual(lines[2], {"target": "also.nosuch.invalid", "error": "unknown host"})
        self.assertEqual(result.err, b"ping: unknown host nosuch.invalid\n"
                                     b"ping: unknown host also.nosuch.invalid\n")

    def test_hostile_names_and_targets(self):
        lab = self.lab
        saved = dict(lab.hosts)
        names = dict(saved)
        names[lab.near[1]] = b"a\"b\\c<d>&'\x7f"
        names[lab.near[2]] = b"caf\xe9\x01\x1b[0m\xc3("   # Latin-1, controls, cut UTF-8
        names[lab.near[3]] = b"\xc3\xa9t\xc3\xa9\xed\xa0\x80\xf4\x90\x80\x80.test"
        lab.write_hosts(names)
        try:
            line = self.only_line(lab.dst.encode() + b" \"\\\x01\xff")
            self.assertEqual(line["target"], lab.dst + " \"\\\x01\ufffd")
            got = [hop["name"] for hop in line["hops"]]
            self.assertEqual(got[0], "a\"b\\c<d>&'\x7f")
            self.assertEqual(got[1], "caf\ufffd\x01\x1b[0m\ufffd(")
            self.assertEqual(got[2], "\xe9t\xe9" + "\ufffd" * 7 + ".test")
            self.assertEqual(got[3], "dst.hopscope.test")
        finally:
            lab.write_hosts(saved)

    def test_bad_bytes_in_a_target(self):
        lab = self.lab
        for junk, shown in ((b" \xff\xfe", " \ufffd\ufffd"), (b" \x01\x1b", " \x01\x1b"),
                            (b" \xc3(", " \ufffd(")):
            with self.subTest(junk=junk):
                line = self.only_line("-n", lab.dst.encode() + junk)
                self.assertEqual(line["target"], lab.dst + shown)
                self.assertEqual(line["end"], "reached")

    def test_a_signal_completes_the_line_of_the_trace_it_cuts(self):
        lab = self.lab
        lab.silence(2)
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number):
                before = lab.dropped("r2")
                child = lab.start_tool("-j", "-n", "-w", "10000", lab.near[1], lab.dst)
                deadline = time.monotonic() + 20
                while lab.dropped("r2") == before and child.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "hop 2 was never probed")
                    time.sleep(0.02)
                self.assertIsNone(child.poll(), "hopscope ended before the signal")
                os.kill(child.pid, number)
                out, err = child.communicate(timeout=30)
                self.assertEqual(child.returncode, -number, (out, err))
                first, cut = json_lines(self, out)
                self.assertEqual(first["end"], "reached")
                self.assertEqual((cut["target"], cut["end"]), (lab.dst, "interrupted"))
                self.assertEqual(self.addresses(cut), [lab.near[1]])

    def test_a_signal_during_a_blocked_write_still_completes_the_line(self):
        """A reader that stalls: the pipe is full and a hop's write blocks
        when the signal comes; once the reader reads again, the piece and
        then the line's end come out, and the process ends by the signal."""
        lab = self.lab
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                read_end, write_end = os.pipe()
                fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
                room = fcntl.fcntl(write_end, F_GETPIPE_SZ)
                try:
                    # Hop 1's times alone are more than the pipe holds; its
                    # router answers them as their destination.
                    child = lab.start_tool("-j", "-n", "-c", "3000", lab.near[1],
                                           stdout=write_end)
                finally:
                    os.close(write_end)
                deadline = time.monotonic() + 30
                while child.poll() is None and not self.blocked_in_write(child.pid):
                    self.assertLess(time.monotonic(), deadline, "the write never blocked")
                    time.sleep(0.02)
                self.assertIsNone(child.poll(), "hopscope ended before the signal")
                os.kill(child.pid, number)
                time.sleep(0.3)
                self.assertIsNone(child.poll(), "ended before its piece was out")
                out = b""
                with os.fdopen(read_end, "rb") as reader:
                    out = reader.read()
                child.wait(timeout=30)
                err = child.stderr.read()
                child.stderr.close()
                self.assertEqual(child.returncode, -number, (out[-300:], err))
                (cut,) = json_lines(self, out)
                self.assertEqual((cut["target"], cut["end"]), (lab.near[1], "interrupted"))
                self.assertEqual(cut["hops"][0]["address"], None)
                self.assertGreater(len(cut["hops"][0]["ms"]), room // 8)

    @staticmethod
    def blocked_in_write(pid):
        """Whether the process's main thread waits in a pipe write."""
        try:
            with open("/proc/%d/wchan" % pid) as wchan:
                return wchan.read().strip().endswith("pipe_write")
        except OSError:
            return False

    def test_when_a_route_ended_and_where_its_probes_left_from(self):
        lab = self.lab
        when = lambda text: datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z")
        # A silent hop 2: the trace ends a whole -w after it began.
        lab.silence(2)
        before = datetime.datetime.now(datetime.timezone.utc)
        line = self.only_line("-n", "-w", "700", lab.dst)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual((line["end"], line["source"]), ("gap", lab.src))
        started, ended = when(line["started"]), when(line["ended"])
        self.assertGreaterEqual(ended - started, datetime.timedelta(milliseconds=690))
        self.assertLessEqual(ended, after + datetime.timedelta(milliseconds=1))
        self.assertLessEqual(before - datetime.timedelta(milliseconds=1), started)
        lab.clear_faults()
        # A second address on the source's link, which the route to the
        # destination's link names as its source: the probes leave from it
        # (the destination counts them) and the line says so.
        other = "%s.1.9" % netlab.BASE
        lab.exec("src", ["ip", "addr", "add", other + "/24", "dev", "east"])
        route = ["%s.0/24" % lab.dst_net, "via", lab.near[1]]
        lab.exec("src", ["ip", "route", "change"] + route + ["src", other])
        try:
            lab.nft("dst", ["table ip hopscope_test {", "chain input_probes {",
                            "type filter hook input priority 0; policy accept;",
                            "ip saddr %s icmp type echo-request counter" % other, "}", "}"])
            line = self.only_line("-n", lab.dst)
            self.assertEqual((line["end"], line["source"]), ("reached", other))
            counted = lab.exec("dst", ["nft", "list", "table", "ip", "hopscope_test"]).stdout
            self.assertRegex(counted, rb"counter packets [1-9]")
            # Another route's source stays the link's first address.
            self.assertEqual(self.only_line("-n", "-m", "2", lab.near[1])["source"], lab.src)
        finally:
            lab.exec("src", ["ip", "route", "change"] + route)
            lab.exec("src", ["ip", "addr", "del", other + "/24", "dev", "east"])
        # No route at all: no source, and the trace ends at hop 1.
        line = self.only_line("-n", "-w", "300", "192.0.2.1")
        self.assertEqual((line["source"], line["end"]), (None, "gap"))

    def test_ipv6_family(self):
        lab = netlab.Lab(routers=1, ipv6=True)
        self.addCleanup(lab.close)
        result = lab.tool("-j", "-n", lab.dst6)
        self.assertEqual(result.status, 0, result)
        (line,) = json_lines(self, result.out)
        self.assertEqual((line["family"], line["address"], line["end"]), (6, lab.dst6, "reached"))
        self.assertEqual([hop["address"] for hop in line["hops"]], [lab.near6[1], lab.dst6])
        self.assertEqual(line["source"], lab.src6)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
