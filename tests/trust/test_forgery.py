"""A hostile node on the route forges what the tool receives: it plants an
answer for the next request before that request is sent (an echo reply, a
time exceeded), or floods the tool with errors that carry its identifier
but answer nothing.  On either kind of socket the documents must be what
an honest route gives.  (The wait's deadline under a flood faster than the
tool can read is tested in tests/platform/echo_test.cpp, whose flooder is
fast enough.)"""

import os
import subprocess
import sys

import trustnet

ALL_GROUPS = "0 2147483647"
NO_GROUP = "1 0"
SOCKETS = (("ping", ALL_GROUPS), ("raw", NO_GROUP))
GAP_NAME = "gap.trust.test"  # in no hosts file: asked of the DNS sink


class ForgeryTest(trustnet.TrustCase):
    @classmethod
    def setUpClass(cls):
        net = trustnet.chain(1, pool=4)
        cls.net = net
        cls.r1 = net.address[("r1", 1)]
        cls.pool = net.pools["dst"]
        # The pool is not in the hosts file: its reverse lookup goes to the
        # DNS sink and waits out the resolver's second.
        net.write_names({cls.r1: "r1.trust.test"}, resolver_timeout=1)
        net.sysctl("dst", "net.ipv4.icmp_echo_ignore_all=1")

    def start_responder(self, plans):
        net = self.net
        args = [sys.executable, os.path.join(trustnet.HERE, "responder.py"),
                "%s=%s" % (net.ns("dst"), ",".join(plans))]
        responder = net.spawn("src", args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines = trustnet.LineReader(responder.stdout)
        self.assertEqual(lines.line(20), "ready")
        return responder

    def run_against(self, plans, args, sink=False):
        """The tool's result, run while the responder acts."""
        responder = self.start_responder(plans)
        dns = trustnet.DnsSink(self.net) if sink else None
        try:
            return self.net.tool(args, timeout=60)
        finally:
            responder.kill()
            responder.communicate()
            if dns is not None:
                dns.stop()

    def test_planted_answers_answer_nothing(self):
        """The destination answers each request, then plants an answer for
        the next sequence.  The next request is the second host's first,
        whose router drops its time exceeded this time: nothing answers it,
        and the hop is asked again (r1 answers then) instead of showing the
        destination at hop 1.  The next trace does not wait for the first one's names, so
        a name between them that waits out the resolver's second (and is
        then unknown) lets the planted answer come in before the request."""
        target = self.pool[0]
        for kind in ("plant-reply", "plant-error"):
            for name, groups in SOCKETS:
                with self.subTest(kind=kind, socket=name):
                    # r1's silence must meet a budget that is full by the
                    # tool's count, as in a first run.
                    self.net.new_table()
                    self.net.ping_range(groups)
                    self.net.nft("r1", ["table ip trust {", "chain out {",
                                        "type filter hook output priority 0; policy accept;",
                                        "icmp type time-exceeded numgen inc mod 2 1 counter drop",
                                        "}", "}"])
                    try:
                        result = self.run_against(["%s:%s:50" % (target, kind)],
                                                     ["-c", "1", "-w", "500", target, GAP_NAME,
                                                      target], sink=True)
                    finally:
                        self.net.nft("r1", [])
                    self.assertEqual((result.status, result.err),
                                     (1, b"ping: unknown host %s\n" % GAP_NAME.encode()), result)
                    docs = trustnet.netlab.split_documents(result.out)
                    self.assertEqual(len(docs), 2, result)
                    self.check_document(docs[0], target,
                                        [(1, self.r1, "r1.trust.test"), (2, target, "!Unknown!")],
                                        probes=1)
                    self.check_document(docs[1], target,
                                        [(1, self.r1, "r1.trust.test"), (2, target, "!Unknown!")],
                                        probes=1)

    def test_a_flood_of_errors_fails_no_send(self):
        """The destination answers every request, and from the first one on
        streams time exceeded messages quoting our identifier for 2.5 s:
        on a ping socket each of them is also a pending socket error, which
        fails the next send.  The second host is traced while the stream
        flows (the first one's last name lookup waits out the resolver)."""
        target = self.pool[2]
        honest = [(1, self.r1, "r1.trust.test"), (2, target, "!Unknown!")]
        for name, groups in SOCKETS:
            with self.subTest(socket=name):
                self.net.ping_range(groups)
                result = self.run_against(["%s:flood-error:2500" % target],
                                          ["-c", "6", "-w", "2000", target, target], sink=True)
                self.assertEqual((result.status, result.err), (0, b""), result)
                docs = trustnet.netlab.split_documents(result.out)
                self.assertEqual(len(docs), 2, result)
                for doc in docs:
                    self.check_document(doc, target, honest, probes=6)


if __name__ == "__main__":
    trustnet.main(needs=["nft"])
