"""A tree of network namespaces for the trust tests, built on the e2e
harness (netlab) for running commands, reading documents and cleaning up.

Link i (1, 2, ...) joins its two nodes on 10.78.i.0/24, the first node .1,
the second .2, each on an interface "l<i>".  A pool is a /24 of extra
addresses on a node's loopback.  Every node gets one route per remote /24,
towards the neighbour on the tree path, and no default route, so nothing
can leave the tree.  Names and subnets carry the PID: runs do not collide.
"""

import ctypes
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import netlab  # noqa: E402

PREFIX = "hstr"
LINK_BASE = "10.78"
POOL_BASE = "10.79"
NOBODY = 65534
NOGROUP = 65534

def tool():
    return netlab.TOOL


def sanitized():
    """Whether the tool under test is built with AddressSanitizer."""
    with open(tool(), "rb") as binary:
        return b"__asan_init" in binary.read()


def asan_env(**options):
    """The environment with these ASAN_OPTIONS added (for a sanitized tool)."""
    env = dict(os.environ)
    if sanitized():
        extra = ":".join("%s=%s" % item for item in options.items())
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), extra]))
    return env


def run(args, check=True, timeout=30, **kwargs):
    return netlab.run(args, check=check, timeout=timeout, **kwargs)


def remove_stale():
    # Only what is both unowned and old: a run in another PID namespace
    # cannot see this one's PIDs, and its namespaces are in use.
    netlab.remove_stale_namespaces(PREFIX)


class Net(netlab.Namespaces):
    """links: [(node, node)] forming a tree that contains "src"; the tool
    runs in "src" only.  pools: {node: count} gives that node the addresses
    10.79.p.1 .. 10.79.p.count (p = 1, 2, ... in the order given)."""

    nft_table = "trust"

    def __init__(self, links, pools=None, names=None):
        super().__init__(PREFIX)
        os.chmod(self._tmp, 0o755)
        self.links = list(links)
        self.nodes = []
        for pair in self.links:
            for node in pair:
                if node not in self.nodes:
                    self.nodes.append(node)
        self.address = {}  # (node, link number) -> address
        self.neighbours = {node: [] for node in self.nodes}
        for i, (a, b) in enumerate(self.links, start=1):
            self.address[(a, i)] = "%s.%d.1" % (LINK_BASE, i)
            self.address[(b, i)] = "%s.%d.2" % (LINK_BASE, i)
            self.neighbours[a].append((b, i))
            self.neighbours[b].append((a, i))
        self.pools = {}  # node -> [addresses]
        self.pool_net = {}
        for p, (node, count) in enumerate((pools or {}).items(), start=1):
            self.pool_net[node] = "%s.%d" % (POOL_BASE, p)
            self.pools[node] = ["%s.%d.%d" % (POOL_BASE, p, h) for h in range(1, count + 1)]
        self.owner = {}
        for (node, _), address in self.address.items():
            self.owner[address] = node
        for node, addresses in self.pools.items():
            for address in addresses:
                self.owner[address] = node
        self.names = dict(names or {})
        self._open()

    # -- the tree -------------------------------------------------------------

    def path(self, start, end):
        """[(node, link by which it was reached)] from start (link None) to end."""
        previous = {start: None}
        queue = [start]
        while queue:
            node = queue.pop(0)
            for other, link in self.neighbours[node]:
                if other not in previous:
                    previous[other] = (node, link)
                    queue.append(other)
        steps = []
        node = end
        while previous[node] is not None:
            before, link = previous[node]
            steps.append((node, link))
            node = before
        steps.append((start, None))
        return steps[::-1]

    def route_to(self, target):
        """[(count, ip)] of a trace from src to one of the tree's addresses:
        each node answers from its address on the link towards src, the
        last one from the target itself."""
        steps = self.path("src", self.owner[target])[1:]
        hops = [(k, self.address[(node, link)]) for k, (node, link) in enumerate(steps, 1)]
        hops[-1] = (hops[-1][0], target)
        return hops

    def _build(self):
        for node in self.nodes:
            run(["ip", "netns", "add", self.ns(node)])
            self._made.append(self.ns(node))
            run(["ip", "-n", self.ns(node), "link", "set", "lo", "up"])
        for i, (a, b) in enumerate(self.links, start=1):
            name = "l%d" % i
            run(["ip", "-n", self.ns(a), "link", "add", name, "type", "veth",
                 "peer", "name", name, "netns", self.ns(b)])
            for node in (a, b):
                run(["ip", "-n", self.ns(node), "addr", "add",
                     self.address[(node, i)] + "/24", "dev", name])
                run(["ip", "-n", self.ns(node), "link", "set", name, "up"])
        batches = {node: [] for node in self.nodes}
        for node, addresses in self.pools.items():
            for address in addresses:
                batches[node].append("addr add %s/32 dev lo" % address)
        remote = [("%s.%d.0/24" % (LINK_BASE, i), a) for i, (a, b) in enumerate(self.links, 1)]
        remote += [(net + ".0/24", node) for node, net in self.pool_net.items()]
        for node in self.nodes:
            for subnet, owner in remote:
                steps = self.path(node, owner)
                if len(steps) < 2:
                    continue
                first, link = steps[1]
                if subnet.startswith("%s.%d." % (LINK_BASE, link)):
                    continue  # directly connected
                batches[node].append("route add %s via %s" % (subnet, self.address[(first, link)]))
        for node, lines in batches.items():
            if lines:
                path = os.path.join(self._tmp, node + ".ip")
                with open(path, "w") as batch:
                    batch.write("\n".join(lines) + "\n")
                run(["ip", "-n", self.ns(node), "-batch", path])
            settings = ["net.ipv4.icmp_ratelimit=0", "net.ipv4.icmp_msgs_per_sec=1000000",
                        "net.ipv4.icmp_msgs_burst=1000000", "net.ipv4.ip_forward=1",
                        "net.ipv4.ping_group_range=1 0"]
            self.sysctl(node, *settings)
        self.write_names(self.names)
        self._wait_for_links()
        self._warm_error_credit()

    def write_names(self, names, resolver_timeout=1):
        """The source's hosts file, {address: "name [aliases]"}, and a
        resolv.conf that points at 127.0.0.1 inside the namespace."""
        self.names = dict(names)
        folder = "/etc/netns/" + self.ns("src")
        os.makedirs(folder, exist_ok=True)
        lines = ["127.0.0.1 localhost"]
        lines += ["%s %s" % (address, name) for address, name in self.names.items()]
        with open(folder + "/hosts", "w") as hosts:
            hosts.write("\n".join(lines) + "\n")
        with open(folder + "/resolv.conf", "w") as resolv:
            resolv.write("nameserver 127.0.0.1\noptions timeout:%d attempts:1\n"
                         % resolver_timeout)

    def hostname(self, address):
        name = self.names.get(address)
        return name.split()[0] if name else "!Unknown!"

    def _warm_error_credit(self):
        # A new namespace has no credit for ICMP errors yet; when the first
        # burst of errors comes on several CPUs at once, some of them find
        # the credit being refilled and are dropped.  One error from every
        # router first fills it.
        probes = {}
        for leaf in self.nodes:
            steps = self.path("src", leaf)
            if len(steps) < 3:
                continue
            far = self.address[(steps[-1][0], steps[-1][1])]
            for k, (node, _) in enumerate(steps[1:-1], start=1):
                probes.setdefault(node, (k, far))
        script = "; ".join("ping -c 1 -W 1 -q -t %d %s >/dev/null 2>&1" % probe
                           for probe in probes.values())
        if script:
            self.exec("src", ["sh", "-c", script + "; true"])

    def _wait_for_links(self):
        deadline = time.monotonic() + 10
        for i, (a, b) in enumerate(self.links, start=1):
            while self.exec(a, ["ping", "-c", "1", "-W", "1", "-q", self.address[(b, i)]],
                            check=False).returncode != 0:
                if time.monotonic() > deadline:
                    raise RuntimeError("link %d of %s never came up" % (i, self.tag))
                time.sleep(0.05)

    # -- running things ---------------------------------------------------------

    def spawn(self, node, args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return super().spawn(node, args, **kwargs)

    def start_tool(self, args, user=None, program=None, wrapper=(), **kwargs):
        """hopscope (or program) in src; user runs it as that uid/gid with no
        groups.  The process started is the tool itself (ip netns exec and
        setpriv exec it), so its PID is the tool's."""
        command = list(wrapper) + [program or tool()] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                       "--clear-groups", "--"] + command
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return self.spawn("src", command, **kwargs)

    def tool(self, args, timeout=60, **kwargs):
        child = self.start_tool(args, **kwargs)
        out, err = netlab.finish(child, timeout, "%r" % (args,))
        return netlab.Result(args, child.returncode, out, err, 0.0)

    def ping_range(self, value):
        self.sysctl("src", "net.ipv4.ping_group_range=" + value)

    def drop_echo_replies(self, node, addresses=None):
        """node answers no echo request (from these addresses); the counter
        tells how many it dropped."""
        match = ""
        if addresses:
            match = "ip saddr { %s } " % ", ".join(addresses)
        self.nft(node, ["table ip trust {", "chain out {",
                        "type filter hook output priority 0; policy accept;",
                        "%sicmp type echo-reply counter drop" % match, "}", "}"])

    def scratch(self, name):
        return os.path.join(self._tmp, name)


def chain(routers, pool=0, names=None):
    """src - r1 - ... - rN - dst, with an optional pool on dst."""
    nodes = ["src"] + ["r%d" % k for k in range(1, routers + 1)] + ["dst"]
    links = list(zip(nodes, nodes[1:]))
    return Net(links, pools={"dst": pool} if pool else None, names=names)


# -- processes -------------------------------------------------------------------

def proc_status(pid):
    """/proc/PID/status as {field: value text}; pid may also be "PID/task/TID"."""
    with open("/proc/%s/status" % pid) as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


def fd_targets(pid):
    targets = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            targets.append((int(fd), os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return targets


def wait_blocked_on_pipe(pid, seconds=5):
    """Waits (bounded) until pid sleeps in a write to a full pipe."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/wchan" % pid) as wchan:
                if wchan.read().endswith("pipe_write"):
                    return True
        except OSError:
            return False
        time.sleep(0.01)
    return False


def nice_of(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[16])  # field 19 of the whole line


def socket_tables(net, pid):
    """Which of src's tables ("raw", "icmp") list a socket that pid holds."""
    inodes = {link[len("socket:["):-1] for _, link in fd_targets(pid)
              if link.startswith("socket:[")}
    found = set()
    for table in ("raw", "icmp"):
        listing = net.exec("src", ["cat", "/proc/net/" + table]).stdout.decode()
        for line in listing.splitlines()[1:]:
            fields = line.split()
            if len(fields) > 9 and fields[9] in inodes:
                found.add(table)
    return found


def count_sockets(net, table):
    listing = net.exec("src", ["cat", "/proc/net/" + table]).stdout.decode()
    return len(listing.splitlines()) - 1


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting: %s" % what)
        time.sleep(0.01)


class LineReader:
    """Lines of a child's text output, with a time limit on each wait."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""
        self.seen = []

    def line(self, seconds):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line within %s s (have %r)" % (seconds, self.buffer))
            ready, _, _ = select.select([self.stream], [], [], left)
            if ready:
                piece = os.read(self.stream.fileno(), 65536)
                if not piece:
                    raise AssertionError("stream ended; have %r" % self.buffer)
                self.buffer += piece
        line, self.buffer = self.buffer.split(b"\n", 1)
        self.seen.append(line.decode())
        return self.seen[-1]

    def until(self, prefix, seconds):
        while True:
            line = self.line(seconds)
            if line.startswith(prefix):
                return line


class DnsSink:
    """A UDP listener on 127.0.0.1:53 in src that never answers: a lookup
    that reaches it waits out the resolver's timeout.  wait_for_query()
    returns once a query has come in."""

    def __init__(self, net):
        code = ("import socket,sys\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "s.bind(('127.0.0.1',53))\n"
                "print('ready',flush=True)\n"
                "s.settimeout(120)\n"
                "while True:\n"
                "    data,peer=s.recvfrom(4096)\n"
                "    print('query',len(data),flush=True)\n")
        self.child = net.spawn("src", [sys.executable, "-c", code], stdout=subprocess.PIPE)
        self.reader = LineReader(self.child.stdout)
        if self.reader.line(10) != "ready":
            raise AssertionError("DNS sink did not start")

    def wait_for_query(self, seconds=20):
        self.reader.until("query", seconds)

    def stop(self):
        self.child.kill()
        self.child.wait()


# -- checking documents ------------------------------------------------------------

class TrustCase(unittest.TestCase):
    """A class builds its network as cls.net in setUpClass; it is removed
    after the class."""

    maxDiff = None

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def check_document(self, data, target, hops, probes=3, ending="closed"):
        """hops: [(count, ip, hostname)] or, for the hop that timed out,
        (count, "error", None, answered)."""
        doc = netlab.parse_document(data)
        self.assertEqual(doc.target, target, doc)
        self.assertEqual(doc.ending, ending, doc)
        got = []
        for hop in doc.hops:
            if hop.ip == "error":
                got.append((hop.count, "error", None, len(hop.ms)))
            else:
                got.append((hop.count, hop.ip, hop.hostname, len(hop.ms)))
        wanted = [tuple(h) if len(h) == 4 else tuple(h) + (probes,) for h in hops]
        self.assertEqual(got, wanted, data.decode(errors="replace"))
        view_target, view_hops = netlab.xml_view(data)
        self.assertEqual([(c, len(ms), ip) for c, ms, _, ip in view_hops],
                         [(c, n, ip) for c, ip, _, n in got])
        return doc

    def expected(self, net, target, names=True):
        return [(k, ip, net.hostname(ip) if names else "!Unknown!")
                for k, ip in net.route_to(target)]


def main(needs=()):
    """`script.py PATH-OF-HOPSCOPE [unittest args]`; exits 77 without root."""
    if os.geteuid() == 0:
        remove_stale()
    netlab.main(needs=needs)
