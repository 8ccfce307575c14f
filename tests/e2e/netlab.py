"""A routed chain of network namespaces for hopscope's end-to-end tests.

    source -- router 1 -- ... -- router N -- destination

Link j (1 .. N+1) joins node j-1 and node j on 10.77.j.0/24: the left end
is .1 (interface "east"), the right end .2 (interface "west").  So router k
answers a trace from 10.77.k.2 and the destination is 10.77.(N+1).2.

With ipv6=True every link also carries fd00:77:j::/64, the left end ::1,
the right end ::2 (near6, far6, dst6 as for IPv4), added without duplicate
address detection and with forwarding on the routers.  With
linux_limits=True the ICMP and ICMPv6 rate limits keep Linux's defaults
(real routers keep them); otherwise they are off.

Every interface is made inside a namespace of this run (named after the PID)
and no namespace is linked to the host, so no probe can leave the chain.
"""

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
import xml.etree.ElementTree as ElementTree

PREFIX = "hse2e"
BASE = "10.77"
BASE6 = "fd00:77"
SKIP_CODE = 77
HERE = os.path.dirname(os.path.abspath(__file__))

TOOL = None  # path of the binary under test, set by main()

_open_labs = []
_serials = {}  # prefix -> namespaces tagged with it so far


def run(args, check=True, timeout=30, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s exited %d: %s" % (
            " ".join(map(str, args)), result.returncode,
            result.stderr.decode(errors="replace").strip()))
    return result


def _close_all():
    for lab in list(_open_labs):
        lab.close()


def _on_signal(signum, frame):
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_close_all)


def install_cleanup_handlers():
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _on_signal)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


STALE_SECONDS = 600  # far past any test's CTest TIMEOUT


def remove_namespace(name):
    run(["ip", "netns", "del", name], check=False)
    shutil.rmtree("/etc/netns/" + name, ignore_errors=True)


def remove_stale_namespaces(prefix=PREFIX, min_age=STALE_SECONDS):
    """Deletes namespaces that an earlier run of these tests left behind when
    it was killed outright: its PID is gone and the namespace is older than
    min_age seconds (a run in another PID namespace may share /run/netns)."""
    listing = run(["ip", "netns", "list"], check=False).stdout.decode(errors="replace")
    pattern = re.compile(r"^(%s(\d+)[a-z]-\S+)" % prefix)
    for line in listing.splitlines():
        match = pattern.match(line)
        if not match or _pid_alive(int(match.group(2))):
            continue
        if min_age:
            try:
                age = time.time() - os.stat("/run/netns/" + match.group(1)).st_mtime
            except OSError:
                continue
            if age <= min_age:
                continue
        remove_namespace(match.group(1))


def finish(child, timeout, what):
    """(stdout, stderr) of a child given at most timeout seconds."""
    try:
        return child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, _ = child.communicate()
        raise AssertionError("%s ran past %d s; output so far: %r" % (what, timeout, out))


class Result:
    def __init__(self, args, status, out, err, elapsed):
        self.args, self.status, self.out, self.err, self.elapsed = args, status, out, err, elapsed

    def __repr__(self):
        return "Result(args=%r, status=%r, out=%r, err=%r)" % (
            self.args, self.status, self.out.decode(errors="replace"),
            self.err.decode(errors="replace"))


class Namespaces:
    """What every harness of named namespaces shares: a tag of the PID and a
    serial, commands run inside, nft rules and their counter, and close()
    (also run at exit and on SIGINT, SIGTERM, SIGHUP), which ends the
    children and removes every namespace made and its /etc/netns folder.
    A subclass adds each namespace it makes to self._made and builds by
    calling _open(), which runs its _build() and cleans up if that fails."""

    nft_table = "hopscope_test"

    def __init__(self, prefix):
        serial = _serials.get(prefix, 0)
        _serials[prefix] = serial + 1
        self.tag = "%s%d%s" % (prefix, os.getpid(), chr(ord("a") + serial % 26))
        self._made = []
        self._children = []
        self._tmp = tempfile.mkdtemp(prefix=self.tag + "-")
        self.new_table()
        _open_labs.append(self)

    def new_table(self):
        """A new folder for the routers' budgets that the hopscope runs here
        share (XDG_RUNTIME_DIR): this lab's alone, so that concurrent test
        runs never share one, and from now on empty, so that the next runs
        start with every budget full by their count, as a first run does."""
        self.runtime = tempfile.mkdtemp(prefix="runtime-", dir=self._tmp)

    def _open(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def ns(self, node):
        return "%s-%s" % (self.tag, node)

    def with_runtime(self, kwargs):
        """kwargs with an environment whose XDG_RUNTIME_DIR is this lab's,
        unless the caller set one of its own (a copy of ours does not count)."""
        given = kwargs.get("env")
        env = dict(given if given is not None else os.environ)
        if env.get("XDG_RUNTIME_DIR") == os.environ.get("XDG_RUNTIME_DIR"):
            env["XDG_RUNTIME_DIR"] = self.runtime
        return dict(kwargs, env=env)

    def exec(self, node, args, check=True, timeout=30, **kwargs):
        return run(["ip", "netns", "exec", self.ns(node)] + list(args), check=check,
                   timeout=timeout, **self.with_runtime(kwargs))

    def spawn(self, node, args, **kwargs):
        """Starts a process in a namespace; close() ends it if it still runs."""
        child = subprocess.Popen(["ip", "netns", "exec", self.ns(node)] + list(args),
                                 **self.with_runtime(kwargs))
        self._children.append(child)
        return child

    def sysctl(self, node, *settings, **values):
        """Settings as "a.b=v" texts, or as a__b=v keywords."""
        self.exec(node, ["sysctl", "-q", "-w"] + list(settings) +
                  ["%s=%s" % (key.replace("__", "."), value) for key, value in values.items()])

    def nft(self, node, statements):
        path = os.path.join(self._tmp, "%s.nft" % node)
        with open(path, "w") as rules:
            rules.write("\n".join(["flush ruleset"] + list(statements)) + "\n")
        self.exec(node, ["nft", "-f", path])

    def dropped(self, node, family="ip"):
        """Packets counted by the node's test rule so far (in its table of
        that family: ip, ip6)."""
        listing = self.exec(node, ["nft", "list", "table", family, self.nft_table]).stdout
        match = re.search(rb"counter packets (\d+)", listing)
        return int(match.group(1)) if match else 0

    def close(self):
        for child in self._children:
            if child.poll() is None:
                child.kill()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            for stream in (child.stdout, child.stderr, child.stdin):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
        self._children = []
        for name in self._made:
            remove_namespace(name)
        self._made = []
        shutil.rmtree(self._tmp, ignore_errors=True)
        if self in _open_labs:
            _open_labs.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Lab(Namespaces):
    """One chain of namespaces; close() (also run at exit and on SIGINT,
    SIGTERM, SIGHUP) removes everything it made.  ICMP rate limits are off
    unless linux_limits: then every node keeps Linux's defaults, as real
    routers do (a token bucket per destination, 6 errors at once, then one a
    second); a new namespace starts with a full bucket."""

    def __init__(self, routers=3, names=None, linux_limits=False, ipv6=False):
        super().__init__(PREFIX)
        self.routers = routers
        self.linux_limits = linux_limits
        self.ipv6 = ipv6
        self.near6 = {k: "%s:%d::2" % (BASE6, k) for k in range(1, routers + 1)}
        self.far6 = {k: "%s:%d::1" % (BASE6, k + 1) for k in range(1, routers + 1)}
        self.src6 = "%s:1::1" % BASE6
        self.dst6 = "%s:%d::2" % (BASE6, routers + 1)
        self.nodes = ["src"] + ["r%d" % k for k in range(1, routers + 1)] + ["dst"]
        self.src = "%s.1.1" % BASE
        self.near = {k: "%s.%d.2" % (BASE, k) for k in range(1, routers + 1)}
        self.far = {k: "%s.%d.1" % (BASE, k + 1) for k in range(1, routers + 1)}
        self.dst = "%s.%d.2" % (BASE, routers + 1)
        self.dst_net = "%s.%d" % (BASE, routers + 1)
        # Reverse names seen from the source, as bytes exactly as in the file.
        if names is None:
            names = {self.near[k]: b"r%d.hopscope.test" % k for k in self.near}
            names[self.dst] = b"dst.hopscope.test dst"
        self.hosts = names
        self._open()

    # -- construction ---------------------------------------------------------

    def _build(self):
        for node in self.nodes:
            self._made.append(self.ns(node))
            run(["ip", "netns", "add", self.ns(node)])
            run(["ip", "-n", self.ns(node), "link", "set", "lo", "up"])
            if self.ipv6:
                # Addresses usable at once, and no router advertisements.
                settings = ["net.ipv6.conf.all.accept_dad=0",
                            "net.ipv6.conf.default.accept_dad=0",
                            "net.ipv6.conf.all.accept_ra=0",
                            "net.ipv6.conf.default.accept_ra=0"]
                if node.startswith("r"):
                    settings.append("net.ipv6.conf.all.forwarding=1")
            else:
                # IPv4 only, so the links carry nothing but the tests' packets.
                settings = ["net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1"]
            if not self.linux_limits:
                settings += ["net.ipv4.icmp_ratelimit=0",
                             "net.ipv4.icmp_msgs_per_sec=1000000",
                             "net.ipv4.icmp_msgs_burst=1000000"]
                if self.ipv6:
                    settings.append("net.ipv6.icmp.ratelimit=0")
            if node.startswith("r"):
                settings.append("net.ipv4.ip_forward=1")
            self.sysctl(node, *settings)
        for j in range(1, len(self.nodes)):
            left, right = self.ns(self.nodes[j - 1]), self.ns(self.nodes[j])
            run(["ip", "-n", left, "link", "add", "east", "type", "veth",
                 "peer", "name", "west", "netns", right])
            run(["ip", "-n", left, "addr", "add", "%s.%d.1/24" % (BASE, j), "dev", "east"])
            run(["ip", "-n", right, "addr", "add", "%s.%d.2/24" % (BASE, j), "dev", "west"])
            if self.ipv6:
                run(["ip", "-n", left, "-6", "addr", "add", "%s:%d::1/64" % (BASE6, j),
                     "dev", "east", "nodad"])
                run(["ip", "-n", right, "-6", "addr", "add", "%s:%d::2/64" % (BASE6, j),
                     "dev", "west", "nodad"])
            run(["ip", "-n", left, "link", "set", "east", "up"])
            run(["ip", "-n", right, "link", "set", "west", "up"])
        last_link = len(self.nodes) - 1
        for k, node in enumerate(self.nodes):
            # One /24 per remote link, never a default route.
            for j in range(1, last_link + 1):
                if j in (k, k + 1):
                    continue
                via = "%s.%d.1" % (BASE, k) if j < k else "%s.%d.2" % (BASE, k + 1)
                run(["ip", "-n", self.ns(node), "route", "add",
                     "%s.%d.0/24" % (BASE, j), "via", via])
                if self.ipv6:
                    via6 = "%s:%d::1" % (BASE6, k) if j < k else "%s:%d::2" % (BASE6, k + 1)
                    run(["ip", "-n", self.ns(node), "-6", "route", "add",
                         "%s:%d::/64" % (BASE6, j), "via", via6])
        self.write_hosts(self.hosts)
        self._wait_for_links()
        if self.ipv6:
            self._fix_neighbours()

    def _fix_neighbours(self):
        # Neighbour discovery of a fresh link loses its first solicitation
        # and retries a second later: permanent entries keep that second out
        # of the first probes' times.
        def mac(node, interface):
            listing = json.loads(run(["ip", "-n", self.ns(node), "-j", "link", "show",
                                      "dev", interface]).stdout)
            return listing[0]["address"]
        for j in range(1, len(self.nodes)):
            left, right = self.nodes[j - 1], self.nodes[j]
            run(["ip", "-n", self.ns(left), "-6", "neigh", "replace", "%s:%d::2" % (BASE6, j),
                 "lladdr", mac(right, "west"), "dev", "east", "nud", "permanent"])
            run(["ip", "-n", self.ns(right), "-6", "neigh", "replace", "%s:%d::1" % (BASE6, j),
                 "lladdr", mac(left, "east"), "dev", "west", "nud", "permanent"])

    def add_destinations(self, count):
        """More addresses on the destination, on its own link: count hosts
        behind the same routers.  Returns them, the first being self.dst."""
        extra = ["%s.%d" % (self.dst_net, 10 + i) for i in range(count - 1)]
        for address in extra:
            run(["ip", "-n", self.ns("dst"), "addr", "add", address + "/24", "dev", "west"])
        return [self.dst] + extra

    def add_destinations_elsewhere(self, count):
        """count hosts on the destination in a prefix of their own
        (BASE.99.0/24), routed by every node: they stay reachable when a
        router's route to the destination's link changes.  Returns them."""
        other = "%s.99" % BASE
        for k, node in enumerate(self.nodes[:-1]):
            run(["ip", "-n", self.ns(node), "route", "add", other + ".0/24",
                 "via", "%s.%d.2" % (BASE, k + 1)])
        hosts = ["%s.%d" % (other, 2 + i) for i in range(count)]
        for address in hosts:
            run(["ip", "-n", self.ns("dst"), "addr", "add", address + "/24", "dev", "west"])
        return hosts

    def write_hosts(self, names):
        """Replaces the source's hosts file: {address: b"name [aliases]"}."""
        self.hosts = names
        folder = "/etc/netns/" + self.ns("src")
        os.makedirs(folder, exist_ok=True)
        lines = [b"127.0.0.1 localhost"]
        lines += [address.encode() + b" " + name for address, name in names.items()]
        with open(folder + "/hosts", "wb") as hosts:
            hosts.write(b"\n".join(lines) + b"\n")
        # Nothing listens on 127.0.0.1 in the namespace: a miss fails at once.
        with open(folder + "/resolv.conf", "w") as resolv:
            resolv.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def _wait_for_links(self):
        # A veth pair carries packets once both ends have carrier.
        deadline = time.monotonic() + 10
        for node in self.nodes:
            while True:
                listing = json.loads(run(["ip", "-n", self.ns(node), "-j", "link", "show"]).stdout)
                waiting = [link["ifname"] for link in listing
                           if link["ifname"] != "lo" and "LOWER_UP" not in link.get("flags", [])]
                if not waiting:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("no carrier on %s in %s" % (waiting, self.ns(node)))
                time.sleep(0.02)

    # -- running things inside ------------------------------------------------

    def _tool_command(self, args, user=None):
        command = [TOOL] + list(args)
        if user is not None:
            command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                       "--clear-groups", "--"] + command
        return command

    def tool(self, *args, node="src", user=None, timeout=60, env=None):
        """Runs hopscope in a namespace and waits for it."""
        started = time.monotonic()
        child = self.spawn(node, self._tool_command(args, user), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        out, err = finish(child, timeout, "hopscope %r" % (args,))
        return Result(args, child.returncode, out, err, time.monotonic() - started)

    def start_tool(self, *args, node="src", user=None, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return self.spawn(node, self._tool_command(args, user), **kwargs)

    def set_ping_sockets(self, allowed):
        """Lets every group (or none, the new namespace's state) open ICMP
        datagram sockets in the source."""
        value = "0 2147483647" if allowed else "1 0"
        self.exec("src", ["sysctl", "-q", "-w", "net.ipv4.ping_group_range=" + value])

    def ignore_echo(self, ignore=True):
        self.exec("dst", ["sysctl", "-q", "-w",
                          "net.ipv4.icmp_echo_ignore_all=%d" % (1 if ignore else 0)])
        if self.ipv6:
            self.exec("dst", ["sysctl", "-q", "-w",
                              "net.ipv6.icmp.echo_ignore_all=%d" % (1 if ignore else 0)])

    # -- faults ---------------------------------------------------------------

    def clear_faults(self):
        for node in self.nodes:
            self.exec(node, ["nft", "flush", "ruleset"])
        self.ignore_echo(False)

    def _test_rule(self, node, rule, family="ip", hook="output"):
        """The node's one test rule, in its table of that family (ip, ip6)
        on that hook (output, forward)."""
        self.nft(node, ["table %s hopscope_test {" % family,
                        "chain %s_probes {" % hook,
                        "type filter hook %s priority 0; policy accept;" % hook,
                        rule,
                        "}",
                        "}"])

    def silence(self, router):
        """Router never sends time-exceeded."""
        self._test_rule("r%d" % router, "icmp type time-exceeded counter drop")

    def silence_after(self, router, count):
        """Router sends its first count time-exceeded messages, then none."""
        self._test_rule("r%d" % router, "icmp type time-exceeded limit rate over 1/hour "
                          "burst %d packets counter drop" % count)

    def lose_one(self, node, after):
        """The node's time-exceeded message after the first `after` is lost,
        once."""
        self._test_rule(node, "icmp type time-exceeded numgen inc mod 100000 %d counter drop"
                        % after)

    def lose_second_of_three(self, node, icmp_type="time-exceeded"):
        """Of the node's ICMP messages of this type, drops the 2nd, 5th, ..."""
        self._test_rule(node, "icmp type %s numgen inc mod 3 1 counter drop" % icmp_type)

    def disguise_one_of_three(self, router, which, address):
        """Router sends its 1st (which=0), 2nd (1) or 3rd (2) time-exceeded of
        every three from another source address."""
        self._test_rule("r%d" % router, "icmp type time-exceeded numgen inc mod 3 %d "
                          "counter ip saddr set %s" % (which, address))

    def silence6(self, router):
        """Router never sends ICMPv6 time exceeded."""
        self._test_rule("r%d" % router, "icmpv6 type time-exceeded counter drop", family="ip6")

    def reject_forwarding6(self, router):
        """Router answers every IPv6 packet it would forward with no-route."""
        self._test_rule("r%d" % router, "counter reject with icmpv6 type no-route",
                          family="ip6", hook="forward")

    def reject_forwarding(self, router, icmp_type="net-unreachable"):
        """Router answers every packet it would forward with this
        destination-unreachable type.  The forward hook comes after the
        router's TTL check: a probe that expires there still gets time
        exceeded."""
        self._test_rule("r%d" % router, "counter reject with icmp type %s" % icmp_type,
                          hook="forward")

    def route_to_destination(self, router, kind):
        """Router's route to the destination's link becomes a route of this
        type ("prohibit", "unreachable", "blackhole"), or with kind None
        goes away.  The route lookup comes before the TTL check: the router
        answers the probes that reach it at once.  Routers 1 .. N-1 only (the
        last one is on the destination's link)."""
        node = "r%d" % router
        prefix = "%s.0/24" % self.dst_net
        run(["ip", "-n", self.ns(node), "route", "del", prefix])
        if kind is not None:
            run(["ip", "-n", self.ns(node), "route", "add", kind, prefix])


# -- the documents -------------------------------------------------------------

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>\n'


class Hop:
    def __init__(self, count):
        self.count, self.ms, self.hostname, self.ip = count, [], None, None

    def __repr__(self):
        return "Hop(%d, ms=%r, hostname=%r, ip=%r)" % (self.count, self.ms, self.hostname, self.ip)


class Document:
    """One document read line by line against its exact layout; the texts are
    as written (still escaped)."""

    def __init__(self):
        self.uri, self.target, self.hops, self.ending = None, None, [], None

    def __repr__(self):
        return "Document(target=%r, hops=%r, ending=%r)" % (self.target, self.hops, self.ending)


def split_documents(out):
    """The documents on stdout, each from its declaration on."""
    if not out:
        return []
    if not out.startswith(DECLARATION):
        raise AssertionError("stdout does not start with the XML declaration: %r" % out[:80])
    return [DECLARATION + piece for piece in out.split(DECLARATION)[1:]]


_LINES = {
    "uri": re.compile(r'<urlset xmlns="(https?://[^"<>&]+)">'),
    "target": re.compile(r"\t<target>([^<]*)</target>"),
    "count": re.compile(r"\t\t<count>(\d+)</count>"),
    "ms": re.compile(r"\t\t<ms>(\d+\.\d{3})</ms>"),
    "hostname": re.compile(r"\t\t<hostname>([^<]*)</hostname>"),
    "ip": re.compile(r"\t\t<ip>(\d{1,3}(?:\.\d{1,3}){3}|[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}"
                     r"(?:\d{1,3}(?:\.\d{1,3}){3})?)</ip>"),
}


def parse_document(data, partial=False):
    """Reads one document.  With partial, the text may stop anywhere (a run
    that was killed); the document read so far is returned."""
    text = data.decode("utf-8")
    if not partial and not text.endswith("\n"):
        raise AssertionError("document does not end with a line end: %r" % text[-40:])
    lines = text.split("\n")
    tail = lines.pop()  # "" after the last line end, or a cut line
    doc = Document()
    position = [0]

    def fail(why):
        raise AssertionError("%s at line %d of:\n%s" % (why, position[0] + 1, text))

    def take(exact=None, name=None):
        if position[0] >= len(lines):
            if partial:
                raise _CutShort()
            fail("document ends early")
        line = lines[position[0]]
        position[0] += 1
        if exact is not None:
            if line != exact:
                fail("expected %r, got %r" % (exact, line))
            return line
        match = _LINES[name].fullmatch(line)
        if not match:
            fail("expected the %s line, got %r" % (name, line))
        return match.group(1)

    def peek():
        if position[0] >= len(lines):
            if partial:
                raise _CutShort()
            fail("document ends early")
        return lines[position[0]]

    try:
        take('<?xml version="1.0" encoding="UTF-8"?>')
        doc.uri = take(name="uri")
        take("<traceroute>")
        doc.target = take(name="target")
        while True:
            if peek() == "</traceroute>":
                take("</traceroute>")
                take("</urlset>")
                doc.ending = "closed"
                break
            take("\t<hop>")
            hop = Hop(int(take(name="count")))
            doc.hops.append(hop)
            while peek().startswith("\t\t<ms>"):
                hop.ms.append(float(take(name="ms")))
            if peek() == "\t\t<ip>error</ip>":
                take("\t\t<ip>error</ip>")
                hop.ip = "error"
                take("\t</hop>")
                take("</traceroute>")
                take("</urlset>")
                doc.ending = "error"
                break
            hop.hostname = take(name="hostname")
            hop.ip = take(name="ip")
            take("\t</hop>")
        if position[0] != len(lines) or tail != "":
            fail("text after the end of the document")
    except _CutShort:
        doc.ending = None
    return doc


class _CutShort(Exception):
    pass


def xml_view(data):
    """The document read by a real XML parser: (target, [(count, [ms], hostname, ip)])."""
    if shutil.which("xmllint"):
        check = subprocess.run(["xmllint", "--noout", "-"], input=data,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if check.returncode != 0:
            raise AssertionError("xmllint rejects the document: %s\n%r" %
                                 (check.stderr.decode(errors="replace"), data))
    root = ElementTree.fromstring(data)
    match = re.match(r"\{([^}]*)\}urlset$", root.tag)
    if not match:
        raise AssertionError("root element is %r" % root.tag)
    ns = "{%s}" % match.group(1)
    traces = root.findall(ns + "traceroute")
    if len(traces) != 1 or len(root) != 1:
        raise AssertionError("urlset must hold exactly one traceroute")
    trace = traces[0]
    target = trace.find(ns + "target").text or ""
    hops = []
    for hop in trace.findall(ns + "hop"):
        hostname = hop.find(ns + "hostname")
        hops.append((int(hop.find(ns + "count").text),
                     [float(ms.text) for ms in hop.findall(ns + "ms")],
                     None if hostname is None else (hostname.text or ""),
                     hop.find(ns + "ip").text))
    return target, hops


NOBODY = 65534  # the unprivileged user of the tests


class LabTestCase(unittest.TestCase):
    """Helpers for checking documents against a lab's route.  A class that
    sets `routers` gets a lab of that many routers, built once for the class
    and removed after it."""

    maxDiff = None
    routers = None
    ipv6 = False  # the lab carries IPv6 beside IPv4

    def nobody_can_run(self, program):
        check = self.lab.exec("src", ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                      "--clear-groups", "--", "test", "-x", program],
                              check=False)
        return check.returncode == 0

    def can_run_as_nobody(self):
        """A checkout under /root or in a home of mode 700 is closed to
        nobody: the test then runs a copy in a folder open to everyone."""
        global TOOL
        if self.nobody_can_run(TOOL):
            return
        folder = tempfile.mkdtemp(prefix="hopscope-nobody-")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "hopscope")
        shutil.copy2(TOOL, copy)
        self.addCleanup(globals().__setitem__, "TOOL", TOOL)
        TOOL = copy
        if not self.nobody_can_run(copy):
            self.skipTest("user %d cannot run %s" % (NOBODY, copy))

    @classmethod
    def setUpClass(cls):
        if cls.routers is not None:
            cls.lab = Lab(routers=cls.routers, ipv6=cls.ipv6)

    @classmethod
    def tearDownClass(cls):
        if cls.routers is not None:
            cls.lab.close()

    def socket_tables(self, pid, tables):
        """Which of the source's socket tables (names under /proc/net: raw,
        icmp, raw6, icmp6) list the sockets that process pid holds."""
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
        found = set()
        for table in tables:
            listing = self.lab.exec("src", ["cat", "/proc/net/" + table]).stdout.decode()
            for line in listing.splitlines()[1:]:
                fields = line.split()
                if len(fields) > 9 and fields[9] in inodes:
                    found.add(table)
        return found

    def sockets_at_silent_hop(self, target, family, tables, user=None):
        """Holds a trace to target at hop 2, which the caller has silenced
        with a counting rule of that family (ip, ip6), and reads which of
        the tables list its sockets meanwhile."""
        lab = self.lab
        child = lab.start_tool("-w", "5000", target, user=user)
        deadline = time.monotonic() + 20
        while (lab.dropped("r2", family) == 0 and child.poll() is None and
               time.monotonic() < deadline):
            time.sleep(0.02)
        try:
            self.assertIsNone(child.poll(), "hopscope ended before probing hop 2")
            return self.socket_tables(child.pid, tables)
        finally:
            child.kill()
            child.communicate()

    def spawn_ready(self, node, script, args, what="responder"):
        """Starts this directory's script in node with these arguments, once
        it says "ready"."""
        child = self.lab.spawn(node, [sys.executable, os.path.join(HERE, script)] + args,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = child.stdout.readline()
        if line != "ready\n":
            child.kill()
            self.fail("%s did not start: %r %s" % (what, line, child.stderr.read()))
        return child

    def spawn_responder(self, script, args):
        """Starts this directory's responder script in the destination with
        these arguments, once it says it listens."""
        return self.spawn_ready("dst", script, args)

    def stop_responder(self, responder):
        """Stops the responder: its "answered ID SEQ" lines."""
        responder.kill()
        out, _ = responder.communicate()
        return [line for line in out.splitlines() if line.startswith("answered ")]

    def documents(self, result, count):
        docs = split_documents(result.out)
        self.assertEqual(len(docs), count, "expected %d documents in %r" % (count, result))
        return docs

    def only_document(self, result):
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err, b"", result)
        return self.documents(result, 1)[0]

    def expected_route6(self, lab, names=True):
        """[(count, ip, hostname)] for a trace to lab.dst6."""
        route = [(k, lab.near6[k]) for k in range(1, lab.routers + 1)]
        route.append((lab.routers + 1, lab.dst6))
        return [(count, ip, self.hostname_of(lab, ip) if names else "!Unknown!")
                for count, ip in route]

    def expected_route(self, lab, names=True):
        """[(count, ip, hostname)] for a trace to lab.dst."""
        route = [(k, lab.near[k]) for k in range(1, lab.routers + 1)]
        route.append((lab.routers + 1, lab.dst))
        return [(count, ip, self.hostname_of(lab, ip) if names else "!Unknown!")
                for count, ip in route]

    @staticmethod
    def hostname_of(lab, ip):
        name = lab.hosts.get(ip)
        if name is None:
            return "!Unknown!"
        return name.split(b" ")[0].decode()

    def check_document(self, data, target, route, probes=3, quiet=False, ending="closed"):
        """The document holds exactly these hops, in this layout.  route is
        [(count, ip, hostname)]; an "error" ip is the hop that timed out,
        written after `probes` (for that hop: the given number of) times."""
        doc = parse_document(data)
        self.assertEqual(doc.target, target, doc)
        self.assertEqual(doc.ending, ending, doc)
        self.assertEqual(len(doc.hops), len(route), doc)
        for hop, expected in zip(doc.hops, route):
            count, ip, hostname = expected[:3]
            wanted_probes = expected[3] if len(expected) > 3 else probes
            self.assertEqual(hop.count, count, doc)
            self.assertEqual(hop.ip, ip, doc)
            self.assertEqual(len(hop.ms), 0 if quiet else wanted_probes, doc)
            if ip == "error":
                self.assertIsNone(hop.hostname, doc)
            else:
                self.assertEqual(hop.hostname, hostname, doc)
        view_target, view_hops = xml_view(data)
        self.assertEqual([(c, ms, ip) for c, ms, _, ip in view_hops],
                         [(h.count, h.ms, h.ip) for h in doc.hops])
        return doc


def _cannot_run(needs):
    """(exit code, why) when the tests cannot run here, else None.  Without
    root or namespaces they are skipped; a missing program on a machine that
    could run them is a failure, so that a bare CI image never passes by
    skipping."""
    if os.geteuid() != 0:
        return SKIP_CODE, "SKIP: needs root (creates network namespaces)"
    if shutil.which("ip") is None:
        return SKIP_CODE, "SKIP: no ip command (iproute2), so no network namespaces"
    probe = "%s%dz-probe" % (PREFIX, os.getpid())
    made = run(["ip", "netns", "add", probe], check=False)
    if made.returncode != 0:
        return SKIP_CODE, "SKIP: no network namespace support: %s" % (
            made.stderr.decode(errors="replace").strip())
    run(["ip", "netns", "del", probe], check=False)
    missing = [p for p in ["sysctl"] + list(needs) if shutil.which(p) is None]
    if missing:
        return 1, "FAIL: needed programs are missing: %s (Debian: procps, nftables, " \
                  "util-linux)" % " ".join(missing)
    return None


def main(needs=()):
    """Entry point of a test script: `script.py PATH-OF-HOPSCOPE [unittest args]`.
    Exits 77 (skipped) without root, namespaces or the programs it needs."""
    global TOOL
    if len(sys.argv) < 2:
        sys.stderr.write("usage: %s PATH-OF-HOPSCOPE [unittest arguments]\n" % sys.argv[0])
        sys.exit(2)
    TOOL = os.path.abspath(sys.argv[1])
    refusal = _cannot_run(needs)
    if refusal:
        print(refusal[1])
        sys.exit(refusal[0])
    if not os.access(TOOL, os.X_OK):
        print("FAIL: %s is not an executable file" % TOOL)
        sys.exit(1)
    install_cleanup_handlers()
    remove_stale_namespaces()
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2, exit=False)
    _close_all()
    sys.exit(0 if program.result.wasSuccessful() else 1)


def _shell():
    """python3 netlab.py [-r ROUTERS] [COMMAND ...]: builds a chain, runs
    COMMAND in the source namespace (default: a shell) with LAB_DST,
    LAB_SRC_NS and LAB_DST_NS set, then removes the chain."""
    import argparse
    parser = argparse.ArgumentParser(description=_shell.__doc__)
    parser.add_argument("-r", "--routers", type=int, default=3)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    install_cleanup_handlers()
    remove_stale_namespaces()
    with Lab(routers=options.routers) as lab:
        env = dict(os.environ, LAB_DST=lab.dst, LAB_SRC_NS=lab.ns("src"),
                   LAB_DST_NS=lab.ns("dst"))
        print("routers answer from %s; destination %s" %
              (" ".join(lab.near[k] for k in sorted(lab.near)), lab.dst), file=sys.stderr)
        command = options.command or [os.environ.get("SHELL", "/bin/sh")]
        status = subprocess.call(["ip", "netns", "exec", lab.ns("src")] + command, env=env)
    sys.exit(status)


if __name__ == "__main__":
    _shell()
