"""Sixty tracers at once in one source namespace, each to its own address
behind a tree of routers (routes of two to five hops), with three to five
probes per hop.  Every destination address is answered by one responder
that keeps the first probes of fifty tracers until all fifty wait at the
same moment, then answers them together; some addresses answer twice, some
answer a probe only with a late copy of the reply to the probe before it.
Every document must be exactly the one the tree gives, through raw sockets
(as root, no ICMP datagram sockets allowed) and through ping sockets (an
unprivileged user, all groups allowed)."""

import os
import shutil
import subprocess
import sys

import trustnet
from trustnet import NOBODY

LINKS = [("src", "r1"), ("r1", "r2"), ("r1", "r3"), ("r2", "dA"), ("r2", "r4"), ("r4", "dB"),
         ("r3", "dC"), ("r3", "r5"), ("r5", "r6"), ("r6", "dD"), ("r1", "dE")]
DESTINATIONS = ["dA", "dB", "dC", "dD", "dE"]
PER_DESTINATION = 12
KINDS = ["answer"] * 8 + ["twice"] * 2 + ["stale"] * 2
HELD_WAIT_MS = 30000  # the hold keeps first probes this long at most
STALE_WAIT_MS = 1000


class CrowdTest(trustnet.TrustCase):
    @classmethod
    def setUpClass(cls):
        names = {}
        net = trustnet.Net(LINKS, pools={d: PER_DESTINATION for d in DESTINATIONS})
        for (node, link), address in net.address.items():
            if node.startswith("r"):
                names[address] = "%s-l%d.trust.test %s" % (node, link, node)
        for node in DESTINATIONS:
            for h, address in enumerate(net.pools[node], start=1):
                if h % 2:
                    names[address] = "h%d.%s.trust.test" % (h, node.lower())
        net.write_names(names)
        for node in DESTINATIONS:
            net.sysctl(node, "net.ipv4.icmp_echo_ignore_all=1")
        cls.net = net
        cls.copy = net.scratch("hopscope")
        shutil.copy(trustnet.tool(), cls.copy)
        os.chmod(cls.copy, 0o755)

    def instances(self):
        """[(target, kind, probes, arguments)] for every tracer."""
        table = []
        for node in DESTINATIONS:
            for h, address in enumerate(self.net.pools[node], start=1):
                kind = KINDS[h - 1]
                probes = 3 + h % 3
                wait = STALE_WAIT_MS if kind == "stale" else HELD_WAIT_MS
                table.append((address, kind, probes, ["-c", str(probes), "-w", str(wait), address]))
        return table

    def start_responder(self, table, hold):
        net = self.net
        plans = {}
        for address, kind, _, _ in table:
            plans.setdefault(net.owner[address], []).append("%s:%s" % (address, kind))
        args = [sys.executable, os.path.join(trustnet.HERE, "responder.py"), "--hold", str(hold),
                "--hold-seconds", str(HELD_WAIT_MS / 1000 - 5)]
        args += ["%s=%s" % (net.ns(node), ",".join(entries)) for node, entries in plans.items()]
        responder = net.spawn("src", args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        lines = trustnet.LineReader(responder.stdout)
        self.assertEqual(lines.line(20), "ready")
        return responder, lines

    def crowd(self, socket_table, user=None):
        net = self.net
        table = self.instances()
        held = sum(1 for _, kind, _, _ in table if kind != "stale")
        self.assertGreaterEqual(held, 48)
        responder, lines = self.start_responder(table, held)
        gate_read, gate_write = os.pipe()
        children = []
        try:
            for target, kind, probes, args in table:
                child = net.start_tool(args, user=user, program=self.copy,
                                       wrapper=["sh", "-c", 'read x <&%d; exec "$@"' % gate_read,
                                                "sh"],
                                       pass_fds=(gate_read,))
                children.append(child)
            os.close(gate_read)
            gate_read = None
            os.close(gate_write)  # every tracer starts now
            gate_write = None
            try:
                line = lines.until(("held", "hold"), 60)
            except AssertionError as error:
                line = str(error)
            held_now = line == "held %d" % held
            if held_now:
                # All held tracers are waiting for a reply at this moment.
                others = {"raw": "icmp", "icmp": "raw"}[socket_table]
                sockets = (trustnet.count_sockets(net, socket_table),
                           trustnet.count_sockets(net, others))
                responder.stdin.write(b"release\n")
                responder.stdin.flush()
            results = []
            for child in children:
                out, err = child.communicate(timeout=60)
                results.append((child.returncode, out, err))
        finally:
            for fd in (gate_read, gate_write):
                if fd is not None:
                    os.close(fd)
            for child in children:
                if child.poll() is None:
                    child.kill()
                    child.wait()
            responder.kill()
            rest, _ = responder.communicate()
        log = [line.split() for line in lines.seen + (lines.buffer + rest).decode().splitlines()]
        requests = [words[2:] for words in log if words[:1] == ["request"]]
        if not held_now:
            ends = {}
            for (target, kind, _, _), (status, out, _) in zip(table, results):
                doc = trustnet.netlab.parse_document(out, partial=True) if out else None
                last = doc.hops[-1] if doc and doc.hops else None
                ends[target] = (kind, status, doc.ending if doc else None,
                                (last.count, last.ip, len(last.ms)) if last else None)
            self.fail("the tracers never all waited at once (%s); responder: %r; how each "
                      "ended: %r" % (line, [w for w in log if w[:1] != ["request"]], ends))
        self.assertGreaterEqual(sockets[0], held)
        self.assertEqual(sockets[1], 0)

        identifiers = {}
        for (target, kind, probes, args), (status, out, err) in zip(table, results):
            with self.subTest(target=target, kind=kind, probes=probes):
                self.assertEqual((status, err), (0, b""), out)
                docs = trustnet.netlab.split_documents(out)
                self.assertEqual(len(docs), 1, out)
                hops = self.expected(net, target)
                if kind == "stale":
                    hops[-1] = (hops[-1][0], "error", None, 1)
                    self.check_document(docs[0], target, hops, probes=probes, ending="error")
                else:
                    self.check_document(docs[0], target, hops, probes=probes)
                asked = [(int(i), int(s)) for address, i, s in requests if address == target]
                if kind == "stale":
                    # Its second probe, the two that ask it again, and at
                    # most one sent ahead to try the budget its silence marked.
                    self.assertIn(len(asked), (4, 5), asked)
                else:
                    self.assertEqual(len(asked), probes, asked)
                self.assertEqual(len({i for i, _ in asked}), 1, asked)
                identifiers[target] = asked[0][0]
        # Replies are told apart by identifier first: every tracer has one
        # of its own (random ones may collide by chance, very rarely).
        distinct = len(set(identifiers.values()))
        self.assertGreaterEqual(distinct, len(table) - (2 if socket_table == "raw" else 0),
                                sorted(identifiers.values()))

    def test_traffic_before_the_filter_is_in_place(self):
        """A raw socket takes every ICMP message of the namespace until its
        filter is attached.  A tracer that starts while others are busy can
        find its queue full of their answers; its own must still get in.
        strace holds the tracer just before it attaches the filter while a
        flood of echo replies comes in."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        net = self.net
        net.ping_range("1 0")
        r1 = net.address[("r1", 1)]
        log = net.scratch("filter.strace")
        args = ["-c", "3", "-w", "2000", r1]
        env = trustnet.asan_env(detect_leaks=0)
        net.exec("src", ["strace", "-o", log, "-e", "trace=setsockopt", self.copy] + args, env=env)
        with open(log) as trace:
            calls = [line for line in trace if line.startswith("setsockopt(")]
        when = 1 + [i for i, line in enumerate(calls) if "SO_ATTACH_FILTER" in line][0]
        tracer = net.spawn("src", ["strace", "-o", log, "-e", "trace=setsockopt", "-e",
                                   "inject=setsockopt:delay_enter=3000000:when=%d" % when,
                                   self.copy] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            def held_socket():
                try:
                    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as kids:
                        pids = [int(p) for p in kids.read().split()]
                except OSError:
                    return None
                for pid in pids:
                    for _, link in trustnet.fd_targets(pid):
                        if link.startswith("socket:["):
                            return link[len("socket:["):-1]
                return None

            trustnet.wait_until(lambda: held_socket() or tracer.poll() is not None, 20,
                                "the tracer's socket")
            inode = held_socket()
            self.assertIsNotNone(inode, "the tracer ended early")
            net.exec("src", ["ping", "-f", "-q", "-c", "3000", "-W", "1", r1], check=False)
            listing = net.exec("src", ["cat", "/proc/net/raw"]).stdout.decode().splitlines()
            drops = [int(line.split()[-1]) for line in listing[1:] if line.split()[9] == inode]
            self.assertEqual(len(drops), 1, listing)
            self.assertGreater(drops[0], 0, "the flood did not fill the queue: %r" % listing)
            out, err = tracer.communicate(timeout=30)
        finally:
            if tracer.poll() is None:
                tracer.kill()
                tracer.communicate()
        self.assertEqual(tracer.returncode, 0, (out, err))
        docs = trustnet.netlab.split_documents(out)
        self.assertEqual(len(docs), 1, out)
        self.check_document(docs[0], r1, self.expected(net, r1))

    def test_raw_sockets_as_root(self):
        self.net.ping_range("1 0")
        self.crowd("raw")

    def test_ping_sockets_unprivileged(self):
        self.net.ping_range("0 2147483647")
        self.crowd("icmp", user=NOBODY)


if __name__ == "__main__":
    trustnet.main(needs=["setpriv", "nft"])
