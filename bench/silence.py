#!/usr/bin/env python3
"""Responders that ration, lose or stay silent, measured on a fresh lab of 3
routers each: a filter at r1 that lets 2 errors through at once and then one
a second, a destination that rations its echo replies (2 at once, then 2 a
second), random loss of r2's errors, ten runs started at once, -P 5 and two or three
users at once (each with a table of its own) through routers that keep Linux's
limits, IPv6 -P 5 and ten IPv6 runs at once through Linux's IPv6 rule, a router
silent for good, loops of runs through Linux's limits with random loss of r2's
errors, and a loop of runs after a black hole at r2.  Each case: its wall time
over the least
any prober could take (the answers past the burst, one refill each), and how
many routes came whole.  As root:

    bench/silence.py [RUNS] [WORD ...]     (writes the rows into docs/performance.md)

With words, only the cases whose names hold one of them are measured, and
their rows take the place of theirs in the table; the others stay.  Forty
runs at once of two hosts each (240 errors from r1, about five minutes a
trial) run only when a word chooses them ("40 runs").
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import netlab  # noqa: E402

import benchlib  # noqa: E402

BEGIN = "<!-- bench-silence:begin (written by bench/silence.py) -->"
END = "<!-- bench-silence:end -->"


def limit(family, icmp_type, rate, burst):
    protocol = "icmp" if family == "ip" else "icmpv6"
    return ["table %s hopscope_test {" % family, "chain output_probes {",
            "type filter hook output priority 0; policy accept;",
            "%s type %s limit rate %d/second burst %d packets accept"
            % (protocol, icmp_type, rate, burst),
            "%s type %s counter drop" % (protocol, icmp_type), "}", "}"]


def whole(out, hosts, closed=b"</traceroute>\n</urlset>\n"):
    """How many documents end as a route that was not cut by a gap."""
    docs = netlab.split_documents(out)
    return sum(1 for doc in docs if doc.endswith(closed) and b"<ip>error</ip>" not in doc), len(hosts)


def one_run(lab, args, hosts):
    started = time.monotonic()
    result = lab.tool(*(args + hosts), timeout=600)
    return time.monotonic() - started, whole(result.out, hosts)


def runs_at_once(lab, args, hosts):
    """One run a host, or a run of each list of hosts, all started at once."""
    started = time.monotonic()
    runs = [host if isinstance(host, list) else [host] for host in hosts]
    children = [lab.start_tool(*(args + run)) for run in runs]
    complete = total = 0
    for child, run in zip(children, runs):
        out, _ = netlab.finish(child, 900, " ".join(run))
        complete += whole(out, run)[0]
        total += len(run)
    return time.monotonic() - started, (complete, total)


def case_filter(runs):
    lab = netlab.Lab(routers=3)
    lab.nft("r1", limit("ip", "time-exceeded", 1, 2))
    hosts = [lab.dst] * 6
    return lab, lambda: one_run(lab, ["-n", "-w", "1000"], hosts), 16.0


def case_echo(runs):
    lab = netlab.Lab(routers=3)
    lab.nft("dst", limit("ip", "echo-reply", 2, 2))
    hosts = [lab.dst] * 6
    return lab, lambda: one_run(lab, ["-n", "-w", "1000"], hosts), 8.0


def case_loss(percent):
    def make(runs):
        lab = netlab.Lab(routers=3)
        lab._test_rule("r2", "icmp type time-exceeded numgen random mod 100 < %d counter drop"
                       % percent)
        hosts = lab.add_destinations(10)
        # Without the loss the run takes a few ms: the least is the loss's own
        # waits, one -w (300 ms) for each lost answer.
        return lab, lambda: one_run(lab, ["-n", "-w", "300"], hosts), None
    return make


def case_runs_at_once(runs):
    lab = netlab.Lab(routers=3, linux_limits=True)
    hosts = lab.add_destinations(10)
    return lab, lambda: runs_at_once(lab, ["-n", "-w", "1500"], hosts), 24.0


def case_forty_at_once(runs):
    lab = netlab.Lab(routers=3, linux_limits=True)
    hosts = lab.add_destinations(80)
    # r1 sends 240 errors: 6 at once, then one a second.
    runs_of_two = [hosts[i:i + 2] for i in range(0, 80, 2)]
    return lab, lambda: runs_at_once(lab, ["-n"], runs_of_two), 234.0


def case_parallel(runs):
    lab = netlab.Lab(routers=3, linux_limits=True)
    hosts = lab.add_destinations(5)
    return lab, lambda: one_run(lab, ["-n", "-P", "5"], hosts), 9.0


def case_ipv6_parallel(runs):
    lab = netlab.Lab(routers=3, ipv6=True, linux_limits=True)
    hosts = [lab.dst6] * 10
    return lab, lambda: one_run(lab, ["-n", "-P", "5"], hosts), 2.4


def case_ipv6_runs_at_once(runs):
    # Two hosts a run: r1 sends 60 errors, 6 at once, then one each 100 ms.
    lab = netlab.Lab(routers=3, ipv6=True, linux_limits=True)
    return lab, lambda: runs_at_once(lab, ["-n"], [[lab.dst6, lab.dst6]] * 10), 5.4


def case_users(count, least):
    """count users at once (root, then nobody and the uids below it), each
    with a runtime folder and so a table of its own."""
    def make(runs):
        lab = netlab.Lab(routers=3, linux_limits=True)
        hosts = lab.add_destinations(5)
        lab.set_ping_sockets(True)
        folders = []
        for uid in range(netlab.NOBODY, netlab.NOBODY - (count - 1), -1):
            folder = tempfile.mkdtemp(prefix="hopscope-runtime-")
            os.chown(folder, uid, uid)
            os.chmod(folder, 0o700)
            folders.append((uid, folder))

        def run():
            started = time.monotonic()
            children = [lab.start_tool("-n", *hosts)]
            for uid, folder in folders:
                children.append(lab.start_tool("-n", *hosts, user=uid,
                                               env=dict(os.environ, XDG_RUNTIME_DIR=folder)))
            complete = 0
            for child in children:
                out, _ = netlab.finish(child, 600, "users at once")
                complete += whole(out, hosts)[0]
            for _, folder in folders:
                shutil.rmtree(folder, True)
            return time.monotonic() - started, (complete, count * len(hosts))
        return lab, run, least
    return make


def loss_loop(percent):
    """Ten runs, one host each, one after another through Linux's limits,
    with a share of r2's errors lost after its budget was drawn on: the
    least is the routers' own pace, as without the loss."""
    def make(runs):
        lab = netlab.Lab(routers=3, linux_limits=True)
        lab._test_rule("r2", "icmp type time-exceeded numgen random mod 100 < %d counter drop"
                       % percent)
        hosts = lab.add_destinations(10)

        def run():
            started = time.monotonic()
            complete = 0
            for host in hosts:
                result = lab.tool("-n", "-w", "1000", host, timeout=600)
                complete += whole(result.out, [host])[0]
            return time.monotonic() - started, (complete, len(hosts))
        return lab, run, 24.0
    return make


def black_hole_loop(overlapping):
    """A monitoring loop of runs over ten hosts through Linux's limits while
    a prefix behind r2 (three of the hosts) is black-holed there for 60 s,
    and on for a minute after the route is back.  With overlapping, a run
    starts every 45 s whatever the others do (a cron job: runs overlap while
    they take longer; each run asks every router for 30 errors, which a
    period of 30 s would leave no time to make up for any wait); otherwise
    each starts as the last ends.  Then the
    loop stops, the routers' budgets grow full (8 s), and one more run goes:
    its wall time is the figure, over a run's on a fresh table (24 s).  The
    routes counted are those of every run after the route came back."""
    period, fault_s, after_s, idle_s = 45.0, 60.0, 60.0, 8.0

    def make(runs):
        lab = netlab.Lab(routers=3, linux_limits=True)
        hosts = lab.add_destinations(10)
        # Hosts .10 .. of the destination's link: the /30 at .16 holds three.
        holed = "%s.16/30" % lab.dst_net
        r2 = lab.ns("r2")

        def loop():
            started = time.monotonic()
            netlab.run(["ip", "-n", r2, "route", "add", "blackhole", holed])
            restored = None
            live = []  # (child, when it started)
            good = total = 0
            next_start = started
            while restored is None or live or time.monotonic() - restored < after_s:
                now = time.monotonic()
                if restored is None and now - started >= fault_s:
                    netlab.run(["ip", "-n", r2, "route", "del", "blackhole", holed])
                    restored = now
                for child, at in list(live):
                    if child.poll() is None:
                        continue
                    out, _ = netlab.finish(child, 10, "a run of the loop")
                    live.remove((child, at))
                    print("  a run of the loop %+.1f s from the route's return: %.2f s"
                          % (at - (restored or now), time.monotonic() - at), flush=True)
                    if restored is not None and at >= restored:
                        good += whole(out, hosts)[0]
                        total += len(hosts)
                late = restored is not None and now - restored >= after_s
                if not late and (now >= next_start if overlapping else not live):
                    next_start += period
                    live.append((lab.start_tool("-n", "-w", "1500", *hosts), now))
                time.sleep(0.05)
            time.sleep(idle_s)
            wall, (complete, count) = one_run(lab, ["-n", "-w", "1500"], hosts)
            return wall, (good + complete, total + count)
        return lab, loop, 24.0
    return make


def fresh_table(runs):
    lab = netlab.Lab(routers=3, linux_limits=True)
    hosts = lab.add_destinations(10)
    return lab, lambda: one_run(lab, ["-n", "-w", "1500"], hosts), 24.0


def case_silent(runs):
    lab = netlab.Lab(routers=3)
    lab.silence(2)
    # The gap at hop 2 comes within 2 x -w + 2.5 s of its first silence.
    return lab, lambda: one_run(lab, ["-n", "-w", "300"], [lab.dst]), 0.3 + 2 * 0.3 + 2.5


CASES = [
    ("6 hosts, a filter at r1: 2 at once, then 1 a second", case_filter),
    ("6 hosts, the destination's echo replies 2 at once, then 2 a second", case_echo),
    ("10 hosts, 3 % of r2's errors lost", case_loss(3)),
    ("10 hosts, 10 % of r2's errors lost", case_loss(10)),
    ("10 runs at once, one host each, Linux's limits, -w 1500", case_runs_at_once),
    ("40 runs at once, two hosts each, Linux's limits", case_forty_at_once),
    ("5 hosts, -P 5, Linux's limits", case_parallel),
    # 15 errors from r1 a user, 6 at once and then one a second.
    ("two users at once, each 5 hosts and a table of its own, Linux's limits",
     case_users(2, 24.0)),
    ("three users at once, each 5 hosts and a table of its own, Linux's limits",
     case_users(3, 39.0)),
    ("10 IPv6 hosts, -P 5, Linux's IPv6 limits", case_ipv6_parallel),
    ("10 IPv6 runs at once, two hosts each, Linux's IPv6 limits", case_ipv6_runs_at_once),
    ("a router silent for good at hop 2, -w 300 (the least: the bound)", case_silent),
    ("a loop of 10 runs, one host each, 1 % of r2's errors lost, Linux's limits", loss_loop(1)),
    ("a loop of 10 runs, one host each, 3 % of r2's errors lost, Linux's limits", loss_loop(3)),
    ("a loop of 10 runs, one host each, 10 % of r2's errors lost, Linux's limits",
     loss_loop(10)),
    ("10 hosts on a fresh table, Linux's limits, -w 1500", fresh_table),
    ("10 hosts a minute after a black hole at r2 (3 of them, 60 s) in a loop of runs one after "
     "another", black_hole_loop(False)),
    ("10 hosts a minute after a black hole at r2 (3 of them, 60 s) in a loop of a run every "
     "45 s (they overlap)", black_hole_loop(True)),
]


ON_DEMAND = {"40 runs at once, two hosts each, Linux's limits"}


def rows(runs, chosen=()):
    out = []
    for name, make in CASES:
        if chosen and not any(word in name for word in chosen):
            continue
        # Forty runs take about five minutes a trial: only when chosen.
        if not chosen and name in ON_DEMAND:
            continue
        walls, complete, total = [], 0, 0
        least = None
        for _ in range(runs):
            lab, run, least = make(runs)  # a fresh lab each run: full budgets
            try:
                wall, (good, count) = run()
            finally:
                lab.close()
            walls.append(wall)
            complete += good
            total += count
        out.append((name, benchlib.median(walls), max(walls), least, complete, total, runs))
        print(out[-1], flush=True)
    return out


def earlier_rows(path, measured):
    """The rows now in the section for the cases not measured this time,
    by case name, and the section's first line of text."""
    with open(path) as doc:
        text = doc.read()
    if BEGIN not in text:
        return {}, None
    section = text[text.index(BEGIN) + len(BEGIN):text.index(END)].strip().splitlines()
    rows = {line.split(" | ")[0][2:]: line for line in section
            if line.startswith("| ") and not line.startswith("| case")
            and not line.startswith("| ---")}
    return ({name: line for name, line in rows.items() if name not in measured},
            section[0] if section else None)


def write(found, commit, partial=False):
    path = os.path.join(REPO, "docs", "performance.md")
    kept, header = earlier_rows(path, {row[0] for row in found}) if partial else ({}, None)
    lines = [BEGIN,
             "Measured %s on %d CPUs, commit %s: a fresh lab of 3 routers for each run, 3 "
             "probes a hop. Wall time from spawn to exit (for runs at once, until the last "
             "ends); the least is what the responder's rule allows any prober (the answers "
             "past its burst, one refill each); a route whole is one that reached its host. "
             "Reproduce: `sudo bench/silence.py`."
             % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), commit),
             "", "| case | wall s (median) | wall s (largest) | least s | wall / least | "
             "routes whole | runs |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    if partial and header:
        # Only some cases measured: the other rows stay, with the line that
        # says when they were.
        lines[1] = header + " " + "Rows of %s: measured %s, commit %s." % (
            ", ".join("\"%s\"" % row[0] for row in found),
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), commit)
    measured = {row[0]: row for row in found}
    for name, _ in CASES:
        if name in kept:
            lines.append(kept[name])
        elif name in measured:
            _, wall, largest, least, good, total, runs = measured[name]
            ratio = "%.2f" % (wall / least) if least else "-"
            least_text = "%.2f" % least if least else "-"
            lines.append("| %s | %.2f | %.2f | %s | %s | %d of %d | %d |"
                         % (name, wall, largest, least_text, ratio, good, total, runs))
    lines.append(END)
    benchlib.write_section(path, lines, BEGIN, END, "Silences: rationing, loss, runs at once")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    chosen = sys.argv[2:]
    if os.geteuid() != 0:
        raise SystemExit("bench/silence.py: needs root (network namespaces)")
    netlab.TOOL, commit = benchlib.namespace_bench_tool(REPO)
    netlab.install_cleanup_handlers()
    write(rows(runs, chosen), commit, partial=bool(chosen))


if __name__ == "__main__":
    main()
