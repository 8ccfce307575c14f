#!/usr/bin/env python3
"""Names beside the probing, measured: 20 hosts behind the same 3 routers,
reverse names from a DNS server in the source's namespace (dnsmasq serving
PTR records and logging its queries, or a server that reads every query and
never answers), the resolver waiting 1 s once (options timeout:1
attempts:1).  Three ways to do the same work, each alternately:

  hopscope      this tree: one lookup per distinct address, on its threads
  in line       hopscope as built from INLINE_REF (default: main), whose
                lookups are made in line, hop by hop, with no cache
  traceroute    traceroute -I -N 1 -q 3 HOST, once per host

and the same for one host with glibc's resolver defaults (5 s, 2 attempts).
As root:   bench/names.py [RUNS]      (writes the rows into docs/performance.md)
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import netlab  # noqa: E402

import benchlib  # noqa: E402

HOSTS = 20
BEGIN, END = "<!-- bench-names:begin (written by bench/names.py) -->", "<!-- bench-names:end -->"

SILENT_SERVER = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
    print("query", flush=True)
"""


def build(source, folder):
    subprocess.run(["cmake", "-S", source, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                    "-DHOPSCOPE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "hopscope")


def tools(scratch):
    ref = os.environ.get("INLINE_REF", "main")
    tree = os.path.join(scratch, "inline-src")
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", REPO, "archive", ref], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                            stdout=subprocess.PIPE).stdout.decode().strip()
    inline_commit = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", ref],
                                   stdout=subprocess.PIPE).stdout.decode().strip()
    return (build(REPO, os.path.join(scratch, "this")), commit,
            build(tree, os.path.join(scratch, "inline")), inline_commit)


class Bench:
    def __init__(self, lab, hosts, names):
        self.lab, self.hosts, self.names = lab, hosts, names
        self.server, self.log = None, None

    def start_dnsmasq(self):
        folder = os.path.join(self.lab._tmp, "dns")
        os.makedirs(folder, exist_ok=True)
        records = os.path.join(folder, "records")
        with open(records, "w") as out:
            out.writelines("%s %s\n" % item for item in self.names.items())
        self.log = os.path.join(folder, "queries.log")
        self.server = self.lab.spawn("src", [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--addn-hosts=" + records, "--listen-address=127.0.0.1",
            "--bind-interfaces", "--port=53", "--user=root", "--pid-file=", "--log-queries",
            "--log-facility=" + self.log, "--cache-size=0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while self.lab.exec("src", ["getent", "hosts", self.lab.near[1]],
                            check=False).returncode != 0:
            time.sleep(0.05)

    def start_silent(self):
        self.server = self.lab.spawn("src", [sys.executable, "-c", SILENT_SERVER],
                                     stdout=subprocess.PIPE)
        assert self.server.stdout.readline() == b"ready\n"
        self.silent_seen = 0

    def stop(self):
        self.server.kill()
        self.server.wait()

    def queries(self):
        if self.log is not None:
            with open(self.log) as lines:
                return len(re.findall(r"query\[PTR\]", lines.read()))
        return None

    def run(self, commands):
        """Wall seconds for the commands run one after the other in the source."""
        script = "; ".join(" ".join(c) + " >/dev/null" for c in commands)
        started = time.monotonic()
        self.lab.exec("src", ["sh", "-c", script], timeout=3600)
        return time.monotonic() - started


def main():
    if os.geteuid() != 0:
        sys.exit("bench/names.py: needs root (network namespaces)")
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    scratch = tempfile.mkdtemp(prefix="hopscope-bench-names-")
    this, commit, inline, inline_commit = tools(scratch)
    traceroute = os.path.realpath(subprocess.run(["sh", "-c", "command -v traceroute"],
                                                 stdout=subprocess.PIPE).stdout.decode().strip())
    netlab.install_cleanup_handlers()
    lab = netlab.Lab(routers=3)
    try:
        hosts = ["%s.%d" % (lab.dst_net, 2 + i) for i in range(HOSTS)]
        for address in hosts[1:]:
            lab.exec("dst", ["ip", "addr", "add", address + "/24", "dev", "west"])
        names = {lab.near[k]: "r%d.dns.test" % k for k in lab.near}
        names.update({a: "h%d.dns.test" % i for i, a in enumerate(hosts)})
        lab.write_hosts({})
        bench = Bench(lab, hosts, names)
        ways = [("hopscope", [[this] + hosts]), ("in line", [[inline] + hosts]),
                ("traceroute -I", [[traceroute, "-I", "-N", "1", "-q", "3", h] for h in hosts])]
        one_host = [("hopscope", [[this, "-c", "1", hosts[0]]]),
                    ("in line", [[inline, "-c", "1", hosts[0]]]),
                    ("traceroute -I", [[traceroute, "-I", "-N", "1", "-q", "1", hosts[0]]])]
        resolv = "/etc/netns/%s/resolv.conf" % lab.ns("src")
        with open(resolv) as conf:
            short = conf.read()
        rows = []
        for server, count, series in (("answering", runs, ways), ("silent", 1, ways),
                                      ("silent, glibc defaults", 1, one_host)):
            if server == "silent, glibc defaults":
                with open(resolv, "w") as conf:
                    conf.write("nameserver 127.0.0.1\n")  # 5 s, 2 attempts
            for name, commands in series:
                times, queries = [], []
                for _ in range(count):
                    if server == "answering":
                        bench.start_dnsmasq()
                        before = bench.queries()
                    else:
                        bench.start_silent()
                        bench.log = None
                    times.append(bench.run(commands))
                    if server == "answering":
                        queries.append(bench.queries() - before)
                    else:
                        bench.server.kill()
                        out, _ = bench.server.communicate()
                        queries.append(out.count(b"query"))
                    if server == "answering":
                        bench.stop()
                rows.append((server, 1 if series is one_host else HOSTS, name,
                             statistics.median(times), statistics.median(queries), count))
                print(rows[-1], file=sys.stderr)
        with open(resolv, "w") as conf:
            conf.write(short)
    finally:
        lab.close()
    write(rows, commit, inline_commit, traceroute)


def write(rows, commit, inline_commit, traceroute):
    lines = [BEGIN,
             "Measured %s on %d CPUs: hosts behind the same 3 routers, on a 4th link (20 hosts: "
             "23 distinct addresses, 3 probes a hop; 1 host: 4 addresses, 1 probe a hop); a DNS "
             "server in the source's namespace, the resolver told `options timeout:1 "
             "attempts:1` except in the rows of glibc's defaults (5 s, 2 attempts). hopscope: "
             "this tree (commit %s), one run over the hosts; in line: hopscope at %s, one run; "
             "traceroute: %s `-I -N 1`, one run per host. Wall time from the first spawn to "
             "the last exit; queries as the server saw them. Reproduce: `sudo bench/names.py`."
             % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), commit,
                inline_commit, traceroute), "",
             "| DNS server | hosts | tool | wall ms (median) | PTR queries a run | runs |",
             "| --- | ---: | --- | ---: | ---: | ---: |"]
    for server, hosts, name, wall, queries, count in rows:
        lines.append("| %s | %d | %s | %.1f | %d | %d |" % (server, hosts, name, wall * 1000,
                                                          queries, count))
    lines.append(END)
    benchlib.write_section(os.path.join(REPO, "docs", "performance.md"), lines, BEGIN, END,
                           "Names beside the probing")


if __name__ == "__main__":
    main()
