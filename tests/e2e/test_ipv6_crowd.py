"""Two dozen IPv6 tracers at once from one source: half through raw ICMPv6
sockets (as root), half through ICMPv6 ping sockets (an unprivileged user:
net.ipv4.ping_group_range allows its group only).  The destination answers
every probe late, after wrong answers with our identifier or sequence and
with a second copy of the right reply, so that all of them wait at once
with each other's answers arriving.  Every document must be exactly the one
the chain gives."""

import os
import subprocess
import threading
import time

import netlab
import test_ipv6

NOBODY = 65534
TRACERS = 24
DELAY_MS = 300


class CrowdTest(netlab.LabTestCase):
    def setUp(self):
        self.lab = netlab.Lab(routers=3, ipv6=True)
        self.addCleanup(self.lab.close)
        self.lab.write_hosts(test_ipv6.names_for(self.lab))
        self.lab.ignore_echo()
        self.warm_error_credit()

    def warm_error_credit(self):
        # A new namespace has no ICMP error credit yet: when the first burst of
        # time exceeded comes on several CPUs at once, some find the credit
        # being refilled and are dropped.  One error from every router first
        # fills it.
        lab = self.lab
        script = "; ".join("ping -6 -c 1 -W 1 -q -t %d %s >/dev/null 2>&1" % (k, lab.dst6)
                           for k in range(1, lab.routers + 1))
        lab.exec("src", ["sh", "-c", script], check=False)

    def start_responder(self):
        lab = self.lab
        responder = self.spawn_responder(
            "responder6.py", ["--peer", lab.src6, "--address", lab.dst6, "--alt-source", lab.dst6,
                              "--delay-ms", str(DELAY_MS), "--wrong", "seq,old,id,request,dup",
                              "--run-seconds", "60"])
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(responder.stdout), daemon=True)
        reader.start()
        return responder, lines, reader

    def tables_by_tracer(self, children):
        """{table: how many tracers hold a socket it lists}, for raw6 and
        icmp6.  Tracers are counted, not lines: ping sockets share hash
        buckets by identifier, and a bucket listed for one family goes on
        past its first socket of that family into sockets of the other
        (so an IPv4 ping socket beside an IPv6 one shows in icmp6 too)."""
        listed = {}
        for table in ("raw6", "icmp6"):
            listing = self.lab.exec("src", ["cat", "/proc/net/" + table]).stdout.decode()
            listed[table] = {line.split()[9] for line in listing.splitlines()[1:]
                             if len(line.split()) > 9}
        counts = {"raw6": 0, "icmp6": 0}
        for child in children:
            inodes = set()
            for fd in os.listdir("/proc/%d/fd" % child.pid):
                try:
                    link = os.readlink("/proc/%d/fd/%s" % (child.pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes.add(link[len("socket:["):-1])
            for table in counts:
                if inodes & listed[table]:
                    counts[table] += 1
        return counts

    def icmp6_counters(self):
        """What the kernel counted of time exceeded and errors it could not
        send, in the source and at router 1: shown with a failure, so that
        a message the kernel dropped is told from one the tool lost."""
        counters = {}
        for node in ("src", "r1"):
            text = self.lab.exec(node, ["cat", "/proc/net/snmp6"]).stdout.decode()
            for line in text.splitlines():
                name, _, value = line.partition(" ")
                if name in ("Icmp6InTimeExcds", "Icmp6OutTimeExcds", "Icmp6OutErrors",
                            "Icmp6InErrors", "Icmp6OutRateLimitHost"):
                    counters["%s %s" % (node, name)] = int(value)
        return counters

    def test_two_dozen_at_once_half_on_each_socket_kind(self):
        lab = self.lab
        self.can_run_as_nobody()
        lab.exec("src", ["sysctl", "-q", "-w",
                         "net.ipv4.ping_group_range=%d %d" % (NOBODY, NOBODY)])
        route = [(k, lab.near6[k], "r%d.six.hopscope.test" % k) for k in lab.near6]
        route.append((lab.routers + 1, lab.dst6, "dst6.hopscope.test"))
        table = [(NOBODY if i % 2 else None, 3 + i % 3) for i in range(TRACERS)]
        responder, lines, reader = self.start_responder()
        gate_read, gate_write = os.pipe()
        children = []
        try:
            for user, probes in table:
                command = lab._tool_command(["-c", str(probes), "-w", "5000", lab.dst6], user)
                children.append(lab.spawn("src", ["sh", "-c", 'read x <&%d; exec "$@"' % gate_read,
                                                  "sh"] + command,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          stdin=subprocess.DEVNULL, pass_fds=(gate_read,)))
            os.close(gate_read)
            gate_read = None
            os.close(gate_write)  # every tracer starts now
            gate_write = None
            # Once every tracer has asked the destination, all wait at once.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                asked = {line.split()[1] for line in list(lines) if line.startswith("request ")}
                if len(asked) >= TRACERS - 1:
                    break
                time.sleep(0.01)
            sockets = self.tables_by_tracer(children)
            results = [child.communicate(timeout=60) + (child.returncode,) for child in children]
        finally:
            for fd in (gate_read, gate_write):
                if fd is not None:
                    os.close(fd)
            responder.kill()
            responder.wait()
            reader.join(timeout=5)
        self.assertEqual(sockets, {"raw6": TRACERS // 2, "icmp6": TRACERS // 2})
        counters = self.icmp6_counters()
        for (user, probes), (out, err, status) in zip(table, results):
            with self.subTest(user=user, probes=probes, kernel=counters):
                self.assertEqual((status, err), (0, b""), out)
                docs = netlab.split_documents(out)
                self.assertEqual(len(docs), 1, out)
                doc = self.check_document(docs[0], lab.dst6, route, probes=probes)
                for ms in doc.hops[-1].ms:
                    self.assertGreaterEqual(ms, DELAY_MS, doc)


if __name__ == "__main__":
    netlab.main(needs=["setpriv"])
