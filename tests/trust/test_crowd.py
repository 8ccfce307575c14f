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

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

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
            line = lines.until("held", 60)
            self.assertEqual(line, "held %d" % held, line)
            # All held tracers are waiting for a reply at this moment.
            others = {"raw": "icmp", "icmp": "raw"}[socket_table]
            self.assertGreaterEqual(trustnet.count_sockets(net, socket_table), held)
            self.assertEqual(trustnet.count_sockets(net, others), 0)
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
        self.assertFalse(any(words[:1] == ["hold"] for words in log), log)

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
                self.assertEqual(len(asked), 2 if kind == "stale" else probes, asked)
                self.assertEqual(len({i for i, _ in asked}), 1, asked)
                identifiers[target] = asked[0][0]
        # Replies are told apart by identifier first: every tracer has one
        # of its own (random ones may collide by chance, very rarely).
        distinct = len(set(identifiers.values()))
        self.assertGreaterEqual(distinct, len(table) - (2 if socket_table == "raw" else 0),
                                sorted(identifiers.values()))

    def test_raw_sockets_as_root(self):
        self.net.ping_range("1 0")
        self.crowd("raw")

    def test_ping_sockets_unprivileged(self):
        self.net.ping_range("0 2147483647")
        self.crowd("icmp", user=NOBODY)


if __name__ == "__main__":
    trustnet.main(needs=["setpriv", "nft"])
