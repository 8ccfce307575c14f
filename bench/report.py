"""Turns measure.py's JSON into the results table, the ratios and the goal
checks; prints them and writes them into docs/performance.md.

Only the part between the two bench markers of docs/performance.md is
rewritten; text around it (the analysis) is kept.
"""

import argparse
import datetime
import glob
import json
import math
import os
import platform
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

BEGIN = "<!-- bench:begin (written by bench/report.py) -->"
END = "<!-- bench:end -->"

GOAL_WALL_RATIO = 0.9
GOAL_TRACE_INSTRUCTIONS = 0.65
GOAL_PROBE_INSTRUCTIONS = 0.50
GOAL_HOP1_US = 10.0
GOAL_FIRST_EXCESS_US = 5.0
GOAL_LATE_MS = 0.05


def load(results_dir):
    plans = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        with open(path) as f:
            plan = json.load(f)
        plans[(plan["plan"], plan["routers"])] = plan
    return plans


def med(record, key="wall_ms"):
    return benchlib.median(record[key])


def fmt(value, digits=3):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    return "%.*f" % (digits, value)


def analyse(plans):
    """Every number of the table, keyed by row."""
    rows = []
    goals = []
    failures = []

    def note_failures(label, record_pair, tools=("hopscope", "traceroute")):
        for tool, record in record_pair.items():
            if tool in tools and record.get("failures"):
                failures.append("%s, %s: %d of %d runs incomplete (first: %s)" % (
                    label, tool, len(record["failures"]), len(record["wall_ms"]),
                    record["failures"][0]))

    def spread_rows(pair, key, label):
        """The p10 and p90 rows under a median row."""
        for q, name in ((0.1, "p10"), (0.9, "p90")):
            hq = benchlib.quantile(pair["hopscope"][key], q)
            tq = benchlib.quantile(pair["traceroute"][key], q)
            rows.append(("  %s, %s" % (label, name), hq, tq, benchlib.ratio(hq, tq)))

    def wall_goal(h, t, family):
        """The whole-trace goal; family is "" or "IPv6 "."""
        goals.append(("%swhole-trace wall-time ratio <= %.1f" % (family, GOAL_WALL_RATIO),
                      benchlib.ratio(h, t) <= GOAL_WALL_RATIO,
                      "ratio %s" % fmt(benchlib.ratio(h, t), 2)))

    def hop1_rows(hop1, label, family):
        """The hop-1 rows and goal; family is "" or "IPv6 "."""
        note_failures(label, hop1)
        h1, t1 = med(hop1["hopscope"], "hop1_ms"), med(hop1["traceroute"], "hop1_ms")
        rows.append(("%shop-1 probe over one veth link: reported ms (median of %d)"
                     % (family, len(hop1["hopscope"]["hop1_ms"])), h1, t1,
                     benchlib.ratio(h1, t1)))
        spread_rows(hop1, "hop1_ms", "reported ms")
        diff_us = (h1 - t1) * 1000
        goals.append(("%shop-1 probe within %d us of traceroute's" % (family, GOAL_HOP1_US),
                      abs(diff_us) <= GOAL_HOP1_US, "difference %+.1f us" % diff_us))
        # Results written before the first probe's excess was recorded lack it.
        he = benchlib.median(hop1["hopscope"].get("first_excess_us", []))
        te = benchlib.median(hop1["traceroute"].get("first_excess_us", []))
        if not (math.isnan(he) or math.isnan(te)):
            rows.append(("  first probe's excess over the other 9 of its run, us (median of %d)"
                         % len(hop1["hopscope"]["first_excess_us"]), he, te,
                         benchlib.ratio(he, te)))
            goals.append(("%sfirst probe's excess at most traceroute's own + %d us"
                          % (family, GOAL_FIRST_EXCESS_US), he - te <= GOAL_FIRST_EXCESS_US,
                          "difference %+.1f us" % (he - te)))

    main = plans.get(("main", 28))
    if main:
        wall = main["series"]["wall"]
        note_failures("29 hops x 3 probes", wall)
        h, t, b = med(wall["hopscope"]), med(wall["traceroute"]), med(wall["/bin/true"])
        rows.append(("whole trace, 28 routers, 3 probes a hop: wall ms (median of %d)"
                     % len(wall["hopscope"]["wall_ms"]), h, t, benchlib.ratio(h, t)))
        rows.append(("  same, less the spawn of /bin/true (%s ms)" % fmt(b), h - b, t - b,
                     benchlib.ratio(h - b, t - b)))
        spread_rows(wall, "wall_ms", "wall ms")
        hd = benchlib.median(wall["hopscope"]["last_hop_ms"])
        td = benchlib.median(wall["traceroute"]["last_hop_ms"])
        rows.append(("  reported time of the hop-29 probe, ms (median)", hd, td,
                     benchlib.ratio(hd, td)))
        names = main["series"].get("names")
        if names:
            note_failures("names on", names)
            hn, tn = med(names["hopscope"]), med(names["traceroute"])
            rows.append(("  same with names on (hosts file), wall ms (median of %d)"
                         % len(names["hopscope"]["wall_ms"]), hn, tn, benchlib.ratio(hn, tn)))
        wall_goal(h, t, "")

        hop1_rows(main["series"]["hop1"], "hop 1 x 10 probes", "")

        memory = main["series"]["memory"]
        hm = benchlib.median(memory["hopscope"]["peak_kb"])
        tm = benchlib.median(memory["traceroute"]["peak_kb"])
        rows.append(("peak memory, KiB (median of %d, /usr/bin/time %%M)"
                     % len(memory["hopscope"]["peak_kb"]), hm, tm, benchlib.ratio(hm, tm)))
        rows.append(("  peak memory, KiB, largest", max(memory["hopscope"]["peak_kb"]),
                     max(memory["traceroute"]["peak_kb"]),
                     benchlib.ratio(max(memory["hopscope"]["peak_kb"]),
                                    max(memory["traceroute"]["peak_kb"]))))
        goals.append(("peak memory no higher than traceroute's", hm <= tm,
                      "%d KiB against %d KiB" % (hm, tm)))

    late = plans.get(("late", 0))
    if late:
        record = late["series"]["late"]
        note_failures("late destination", record)
        hl, tl = med(record["hopscope"], "hop1_ms"), med(record["traceroute"], "hop1_ms")
        rows.append(("destination answering 20 ms late: reported ms (median of %d)"
                     % len(record["hopscope"]["hop1_ms"]), hl, tl, benchlib.ratio(hl, tl)))
        spread_rows(record, "hop1_ms", "reported ms")
        goals.append(("late destination's median within %.2f ms of traceroute's"
                      % GOAL_LATE_MS, abs(hl - tl) <= GOAL_LATE_MS,
                      "difference %+.3f ms" % (hl - tl)))

    ipv6 = plans.get(("ipv6", 28))
    if ipv6:
        wall = ipv6["series"]["wall"]
        note_failures("IPv6, 29 hops x 3 probes", wall)
        h, t = med(wall["hopscope"]), med(wall["traceroute"])
        rows.append(("IPv6 (traceroute -6): whole trace, 28 routers, 3 probes a hop: wall ms "
                     "(median of %d)" % len(wall["hopscope"]["wall_ms"]), h, t,
                     benchlib.ratio(h, t)))
        spread_rows(wall, "wall_ms", "wall ms")
        wall_goal(h, t, "IPv6 ")
        hop1_rows(ipv6["series"]["hop1"], "IPv6, hop 1 x 10 probes", "IPv6 ")

    growth = []
    if main:
        points = []
        for n in (8, 18, 28):
            plan = plans.get(("routers", n)) if n != 28 else main
            if plan:
                record = plan["series"]["wall"]
                if n != 28:
                    note_failures("%d routers" % n, record)
                points.append((n, med(record["hopscope"]), med(record["traceroute"])))
        for n, h, t in points:
            growth.append(("wall ms, %d routers (%d hops), 3 probes" % (n, n + 1), h, t,
                           benchlib.ratio(h, t)))
        if len(points) >= 2:
            hs, _ = benchlib.linear_fit([p[0] for p in points], [p[1] for p in points])
            ts, _ = benchlib.linear_fit([p[0] for p in points], [p[2] for p in points])
            growth.append(("  slope: ms per added router (3 probes)", hs, ts,
                           benchlib.ratio(hs, ts)))
        points = []
        for probes in (1, 2, 3, 5, 10):
            key = "wall" if probes == 3 else "probes%d" % probes
            record = main["series"].get(key)
            if record:
                if probes != 3:
                    note_failures("%d probes a hop" % probes, record)
                points.append((probes, med(record["hopscope"]), med(record["traceroute"])))
        for probes, h, t in points:
            growth.append(("wall ms, 28 routers, %d probe%s a hop"
                           % (probes, "" if probes == 1 else "s"), h, t, benchlib.ratio(h, t)))
        if len(points) >= 2:
            hs, hi = benchlib.linear_fit([p[0] for p in points], [p[1] for p in points])
            ts, ti = benchlib.linear_fit([p[0] for p in points], [p[2] for p in points])
            growth.append(("  slope: ms per added probe a hop (29 hops)", hs, ts,
                           benchlib.ratio(hs, ts)))
            growth.append(("  same, us per probe", hs / 29 * 1000, ts / 29 * 1000,
                           benchlib.ratio(hs, ts)))
            growth.append(("  intercept: ms at 0 probes (start-up, 29 hops)", hi, ti,
                           benchlib.ratio(hi, ti)))
    extras = []
    pieces = []
    if main:
        pieces.append((main["series"]["wall"], "wall_ms", "whole trace wall ms (28 routers, 3 probes)"))
        pieces.append((main["series"]["hop1"], "hop1_ms", "hop-1 probe, reported ms"))
        if "first_excess_us" in main["series"]["hop1"]["traceroute"]:
            pieces.append((main["series"]["hop1"], "first_excess_us",
                           "hop-1 first probe's excess over the rest, us"))
        pieces.append((main["series"]["memory"], "peak_kb", "peak memory, KiB"))
    if late:
        pieces.append((late["series"]["late"], "hop1_ms", "late destination, reported ms"))
    for record_pair, key, label in pieces:
        t = med(record_pair["traceroute"], key)
        for name, record in record_pair.items():
            if name in ("hopscope", "traceroute") or not record[key]:
                continue
            note_failures(label, {name: record}, tools=(name,))
            value = med(record, key)
            extras.append(("%s: %s" % (label, name), value, t, benchlib.ratio(value, t)))
    return rows, growth, goals, failures, extras


def count_rows(plans):
    """Instructions and system calls, in each locale counted:
    ([(label, hopscope, traceroute, ratio)], goals)."""
    plan = plans.get(("main", 28))
    counted = plan.get("counts") if plan else None
    rows, goals = [], []
    for locale, pair in sorted((counted or {}).items()):
        h, t = pair.get("hopscope"), pair.get("traceroute")
        if not h or not t:
            continue
        where = " (%s)" % locale
        # XML, then JSON Lines (-j) where counted, each against traceroute's one output.
        for form, prefix in (("", "instructions_"), (", -j", "instructions_json_")):
            if prefix + "3" not in h or "instructions_3" not in t:
                continue
            label = "(%s%s)" % (locale, form)
            for probes in (3, 6):
                mine, theirs = h["%s%d" % (prefix, probes)], t["instructions_%d" % probes]
                rows.append(("instructions of a whole trace, 29 hops, %d probes a hop %s"
                             % (probes, label), mine, theirs, benchlib.ratio(mine, theirs)))
            hp = benchlib.per_added_probe(h[prefix + "3"], h[prefix + "6"], 3, 6, 29)
            tp = benchlib.per_added_probe(t["instructions_3"], t["instructions_6"], 3, 6, 29)
            rows.append(("  instructions per added probe (6 probes a hop less 3, over 87) %s"
                         % label, hp, tp, benchlib.ratio(hp, tp)))
            whole = benchlib.ratio(h[prefix + "3"], t["instructions_3"])
            goals.append(("instructions of a whole trace <= %.2f of traceroute's %s"
                          % (GOAL_TRACE_INSTRUCTIONS, label), whole <= GOAL_TRACE_INSTRUCTIONS,
                          "ratio %s (%d against %d)" % (fmt(whole, 3), h[prefix + "3"],
                                                        t["instructions_3"])))
            goals.append(("instructions per added probe <= %.2f of traceroute's %s"
                          % (GOAL_PROBE_INSTRUCTIONS, label),
                          benchlib.ratio(hp, tp) <= GOAL_PROBE_INSTRUCTIONS,
                          "ratio %s (%.0f against %.0f)" % (fmt(benchlib.ratio(hp, tp), 3),
                                                            hp, tp)))
        if "syscalls_one_probe" in h and "syscalls_one_probe" in t:
            rows.append(("system calls of a whole trace, 29 hops, 3 probes a hop%s" % where,
                         h["syscalls_trace"], t["syscalls_trace"],
                         benchlib.ratio(h["syscalls_trace"], t["syscalls_trace"])))
            ho, to = h["syscalls_one_probe"], t["syscalls_one_probe"]
            rows.append(("system calls of a one-probe run to 127.0.0.1%s" % where, ho, to,
                         benchlib.ratio(ho, to)))
            goals.append(("system calls of a one-probe run no more than traceroute's%s" % where,
                          ho <= to, "%d against %d" % (ho, to)))
    return rows, goals


def ration_rows(plans):
    """The rationing-routers series: [(label, hopscope, traceroute)]."""
    plan = plans.get(("ration", 3))
    if not plan:
        return [], None
    record = plan["series"]["ration"]
    h, t = record["tools"]["hopscope"], record["tools"]["traceroute"]
    hosts = len(record["hosts"])
    runs = len(h["wall_ms"])
    rows = [
        ("wall s, %d hosts, %d probes a hop (median of %d)" % (hosts, record["probes"], runs),
         fmt(benchlib.median(h["wall_ms"]) / 1000, 2),
         fmt(benchlib.median(t["wall_ms"]) / 1000, 2)),
        ("wall s, largest", fmt(max(h["wall_ms"]) / 1000, 2), fmt(max(t["wall_ms"]) / 1000, 2)),
        ("least any prober could take, s (r1's %d errors, 6 at once, then 1 a second)"
         % (hosts * record["probes"]), fmt(record["least_s"], 2), fmt(record["least_s"], 2)),
        ("answers missing from the output (`*`, error closes), median per run",
         fmt(benchlib.median(h["unanswered"]), 0), fmt(benchlib.median(t["unanswered"]), 0)),
        ("routes that reached their host, of %d, fewest in a run" % hosts,
         "%d" % min(h["reached"]), "%d" % min(t["reached"])),
    ]
    # A run a host, one after another and all at once: each tool against
    # itself run so, the least time the same.
    for how, label in (("in turn", "one after another"), ("at once", "all at once")):
        ours = record["tools"].get("hopscope, " + how)
        theirs = record["tools"]["traceroute" if how == "in turn" else "traceroute, " + how]
        if not ours or not ours["wall_ms"]:
            continue
        rows += [
            ("a run a host, %s: wall s (median)" % label,
             fmt(benchlib.median(ours["wall_ms"]) / 1000, 2),
             fmt(benchlib.median(theirs["wall_ms"]) / 1000, 2)),
            ("a run a host, %s: answers missing (`*`, error closes), median" % label,
             fmt(benchlib.median(ours["unanswered"]), 0),
             fmt(benchlib.median(theirs["unanswered"]), 0)),
            ("a run a host, %s: routes that reached their host, fewest" % label,
             "%d" % min(ours["reached"]), "%d" % min(theirs["reached"])),
        ]
    failures = ["rationing routers, %s: %s" % (tool, r["failures"][0])
                for tool, r in record["tools"].items() if r["failures"]]
    return rows, failures


def table(rows, first="hopscope"):
    lines = ["| measure | %s | traceroute -I -N 1 | %s / traceroute |" % (first, first),
             "| --- | ---: | ---: | ---: |"]
    for label, h, t, r in rows:
        digits = 0 if "KiB" in label or "instructions" in label or "calls" in label else 3
        if label.startswith("  "):
            label = "&nbsp;&nbsp;&nbsp;" + label.strip()
        lines.append("| %s | %s | %s | %s |" % (label, fmt(float(h), digits),
                                                fmt(float(t), digits), fmt(r, 2)))
    return lines


def text_table(rows):
    width = max(len(r[0]) for r in rows)
    lines = ["%-*s %12s %12s %8s" % (width, "", "this one", "traceroute", "ratio")]
    for label, h, t, r in rows:
        digits = 0 if "KiB" in label or "instructions" in label or "calls" in label else 3
        lines.append("%-*s %12s %12s %8s" % (width, label, fmt(float(h), digits),
                                             fmt(float(t), digits), fmt(r, 2)))
    return lines


def pinning(plans):
    cpus = {plan.get("cpu", -1) for plan in plans.values()}
    if cpus == {-1}:
        return "Not pinned to a CPU."
    return "Every run on CPU %s (the responder on another)." % ", ".join(
        str(c) for c in sorted(cpus))


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%d CPUs (nproc)%s, Linux %s" % (os.cpu_count() or 0,
                                           ", " + model if model else "", platform.release())


def describe_tools(hopscope, traceroute, rev):
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not rev:
        try:
            rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                                 capture_output=True, text=True, check=False).stdout.strip()
        except OSError:
            rev = ""
    try:
        dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--", "src",
                                "CMakeLists.txt", "cmake"], capture_output=True, text=True,
                               check=False).stdout.strip()
    except OSError:
        dirty = ""
    if dirty and "uncommitted" not in rev:
        rev += " plus uncommitted changes in src/"
    try:
        run = subprocess.run([traceroute, "--version"], capture_output=True, text=True,
                             check=False)
        version = (run.stdout + run.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        version = traceroute
    return "hopscope %s (commit %s), %s" % (hopscope, rev or "?", version)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--markdown")
    parser.add_argument("--hopscope", default="hopscope")
    parser.add_argument("--traceroute", default="traceroute")
    parser.add_argument("--command", default="sudo bench/run.sh")
    parser.add_argument("--commit", default="", help="the commit hopscope was built from")
    options = parser.parse_args()

    plans = load(options.results)
    rows, growth, goals, failures, extras = analyse(plans)
    started = min((plan.get("started", 0) for plan in plans.values()), default=0)
    moment = (datetime.datetime.fromtimestamp(started, datetime.timezone.utc) if started
              else datetime.datetime.now(datetime.timezone.utc))
    date = moment.strftime("%Y-%m-%d %H:%M UTC")

    counted, count_goals = count_rows(plans)
    goals += count_goals
    rationed, ration_failures = ration_rows(plans)
    failures += ration_failures or []
    if rows + growth + extras + counted:
        print("\n".join(text_table(rows + growth + extras + counted)))
    for label, h, t in rationed:
        print("%-70s %12s %12s" % (label, h, t))
    print()
    for goal, met, detail in goals:
        print("%-58s %s (%s)" % (goal, "met" if met else "NOT MET", detail))
    for failure in failures:
        print("incomplete: " + failure)

    if not options.markdown:
        return
    generated = [BEGIN,
                 "Measured %s on %s." % (date, machine()),
                 "",
                 "Tools: %s." % describe_tools(options.hopscope, options.traceroute, options.commit),
                 "",
                 "Reproduce (as root, from the repository): `%s`" % options.command,
                 "",
                 "Both tools run alternately, run after run, in the source namespace of "
                 "the same namespace route; wall time is from spawn to exit as seen by the "
                 "harness (one `ip netns exec` per series, not per run). hopscope: "
                 "`hopscope -n -c P DEST`; traceroute: `traceroute -I -N 1 -q P -n -m 30 DEST`; "
                 "hop-1 series with `-c 10 -m 2` and `-q 10 -f 1 -m 1`. The IPv6 rows: "
                 "the same on a chain of the same length that carries IPv6 only, the "
                 "destination an IPv6 address, traceroute with `-6`. %s" % pinning(plans),
                 ""]
    generated += table(rows)
    generated += ["", "### Growth", ""]
    generated += table(growth)
    if extras:
        generated += ["", "### References and variants, against traceroute", "",
                      "`/bin/true`: the harness's spawn of a do-nothing program; `floor`: "
                      "bench/floor.c, the same probes with the least user-space work (ping "
                      "socket; `-r` raw socket; `-s` spinning instead of sleeping); other "
                      "names: hopscope builds given in VARIANTS.", ""]
        generated += table(extras, "this one")
    if counted:
        generated += ["", "### Instructions and system calls", "",
                      "Counted once each on the same route, which a busy machine does not move: "
                      "user-space instructions by callgrind (`valgrind --tool=callgrind`, the "
                      "dynamic loader and libc included), system calls by `strace -f -c`; the "
                      "one-probe run is `hopscope -n -c 1 127.0.0.1` against "
                      "`traceroute -I -N 1 -n -q 1 127.0.0.1`. Each in two locales: C, the "
                      "harness's own (`LC_ALL=C`, as every timed run), and C.UTF-8 "
                      "(`LANG=C.UTF-8`, a root shell's here), in which traceroute loads its "
                      "locale and hopscope, which loads none, does the same work. hopscope's "
                      "instructions in both output forms: XML and, marked -j, JSON Lines "
                      "(`hopscope -j -n -c P DEST`), each against traceroute's one output.", ""]
        generated += table(counted)
    if rationed:
        generated += ["", "### Routers that ration their errors", "",
                      "A chain of three routers that keep Linux's ICMP limits (6 errors at once "
                      "to one destination, then one a second), five hosts behind them. "
                      "hopscope: `hopscope -n -c 3 HOST1 ... HOST5`, one run; traceroute: "
                      "`traceroute -I -N 1 -n -q 3 -m 30 HOST` for each host in turn. Then "
                      "each tool once per host, one run after another and all five runs at "
                      "once (hopscope's runs share their table of budgets, kept across the "
                      "rounds as a monitoring loop's is); the least time is the same for "
                      "every way. The routers rest 7 s (their budgets full again) before "
                      "every run.", "",
                      "| measure | hopscope | traceroute -I -N 1 |", "| --- | ---: | ---: |"]
        generated += ["| %s | %s | %s |" % row for row in rationed]
    generated += ["", "### Goals", "", "| goal | met | |", "| --- | --- | --- |"]
    for goal, met, detail in goals:
        generated.append("| %s | %s | %s |" % (goal, "yes" if met else "**no**", detail))
    if failures:
        generated += ["", "Incomplete runs (not dropped from the figures):", ""]
        generated += ["- " + f for f in failures]
    generated.append(END)

    old = ""
    if os.path.exists(options.markdown):
        with open(options.markdown) as f:
            old = f.read()
    if BEGIN in old and END in old:
        head, rest = old.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + "\n".join(generated) + tail
    else:
        text = "# Performance\n\n## Results\n\n" + "\n".join(generated) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(options.markdown)), exist_ok=True)
    with open(options.markdown, "w") as f:
        f.write(text)
    print("\nwritten to %s" % options.markdown)


if __name__ == "__main__":
    main()
