#!/usr/bin/env python3
"""Traces at once, measured: many hosts behind the same 3 routers whose
destination answers every echo request LATE_MS late (tests/e2e/responder.py,
each request after its own delay), one at a time and with -P 8, against the
least any prober could take (3 probes of the late hop per host, one after
another, and with 8 hosts at once); ten hosts behind a DNS server that never
answers (the resolver waits 1 s once), one at a time and with -P 8, against
one timeout; and the peak memory of -P 32 over a few hundred host arguments
(/usr/bin/time -v), beside one at a time.  As root:

    bench/parallel.py [RUNS]     (writes the rows into docs/performance.md)
"""

import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import netlab  # noqa: E402

import benchlib  # noqa: E402

LATE_HOSTS = 16
LATE_MS = 200
SILENT_HOSTS = 10
MEMORY_HOSTS = 240
BEGIN = "<!-- bench-parallel:begin (written by bench/parallel.py) -->"
END = "<!-- bench-parallel:end -->"

SILENT_SERVER = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    s.recvfrom(4096)
"""


def timed(lab, args):
    started = time.monotonic()
    done = lab.exec("src", [netlab.TOOL] + args, check=False, timeout=600)
    if done.returncode != 0:
        raise SystemExit("hopscope %r: status %d %r" % (args[:4], done.returncode, done.stderr))
    return time.monotonic() - started


def late_rows(runs):
    rows = []
    with netlab.Lab(routers=3) as lab:
        hosts = lab.add_destinations(LATE_HOSTS)
        lab.ignore_echo()
        responder = lab.spawn("dst", [sys.executable, os.path.join(REPO, "tests", "e2e",
                                                                   "responder.py"),
                                      "--peer", lab.src, "--alt-source", lab.dst,
                                      "--delay-ms", str(LATE_MS), "--wrong", "",
                                      "--from-target", "--run-seconds", "3600"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if responder.stdout.readline() != "ready\n":
                raise SystemExit("the responder did not start")
            series = {"one at a time": [], "-P 8": []}
            for _ in range(runs):
                series["one at a time"].append(timed(lab, ["-n"] + hosts))
                series["-P 8"].append(timed(lab, ["-n", "-P", "8"] + hosts))
        finally:
            responder.kill()
            responder.communicate()
        least = {"one at a time": LATE_HOSTS * 3 * LATE_MS / 1000.0,
                 "-P 8": (LATE_HOSTS + 7) // 8 * 3 * LATE_MS / 1000.0}
        for name, times in series.items():
            rows.append(("%d hosts, destination %d ms late" % (LATE_HOSTS, LATE_MS), name,
                         statistics.median(times), least[name], runs))
    return rows


def silent_rows(runs):
    rows = []
    with netlab.Lab(routers=3) as lab:
        hosts = lab.add_destinations(SILENT_HOSTS)
        lab.write_hosts({})  # every name from the silent server; 1 s, once
        for name, options in (("one at a time", []), ("-P 8", ["-P", "8"])):
            times = []
            for _ in range(runs):
                server = lab.spawn("src", [sys.executable, "-c", SILENT_SERVER],
                                   stdout=subprocess.PIPE)
                try:
                    server.stdout.readline()
                    times.append(timed(lab, options + ["-q"] + hosts))
                finally:
                    server.kill()
                    server.communicate()
            rows.append(("%d hosts, silent DNS server (13 new addresses)" % SILENT_HOSTS, name,
                         statistics.median(times), 1.0, runs))
    return rows


def memory_rows():
    rows = []
    with netlab.Lab(routers=3) as lab:
        hosts = lab.add_destinations(MEMORY_HOSTS)
        for name, options in (("one at a time", []), ("-P 32", ["-P", "32"])):
            for names in ("-n", "-z"):
                done = lab.exec("src", ["/usr/bin/time", "-v", netlab.TOOL] + options +
                                [names] + hosts + hosts, check=False, timeout=600)
                kib = int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)",
                                    done.stderr).group(1))
                rows.append((name, "without names" if names == "-n" else "with names", kib,
                             done.stdout.count(netlab.DECLARATION)))
    return rows


def write(late, silent, memory, commit):
    lines = [BEGIN,
             "Measured %s on %d CPUs, commit %s: hosts behind the same 3 routers on a 4th "
             "link, 3 probes a hop. Wall time from spawn to exit, median of the runs; the "
             "least is what the late hop alone costs (its 3 probes, one after another) or one "
             "resolver timeout. Reproduce: `sudo bench/parallel.py`."
             % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), commit),
             "", "| case | run | wall s (median) | least s | runs |",
             "| --- | --- | ---: | ---: | ---: |"]
    for case, name, wall, least, runs in late + silent:
        lines.append("| %s | %s | %.2f | %.2f | %d |" % (case, name, wall, least, runs))
    lines += ["", "Peak memory over %d host arguments (%d addresses, each twice), "
              "`/usr/bin/time -v`:" % (2 * MEMORY_HOSTS, MEMORY_HOSTS), "",
              "| run | names | documents | peak RSS KiB |", "| --- | --- | ---: | ---: |"]
    for name, names, kib, docs in memory:
        lines.append("| %s | %s | %d | %d |" % (name, names, docs, kib))
    lines.append(END)
    benchlib.write_section(os.path.join(REPO, "docs", "performance.md"), lines, BEGIN, END,
                           "Traces at once (-P)")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    if os.geteuid() != 0:
        raise SystemExit("bench/parallel.py: needs root (network namespaces)")
    netlab.TOOL, commit = benchlib.namespace_bench_tool(REPO)
    netlab.install_cleanup_handlers()
    write(late_rows(runs), silent_rows(runs), memory_rows(), commit)


if __name__ == "__main__":
    main()
