"""Runs the two tools alternately inside the source namespace and records
wall times, the probe times each reports and peak memory, as JSON.

Started by bench/run.sh through one `ip netns exec SRC`; each run is one
posix_spawn of the tool timed from the spawn to its exit, so the netns
exec cost (about 4 ms) is paid once per plan, never per run.
"""

import argparse
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

ENVIRONMENT = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
TIME = "/usr/bin/time"


class Runner:
    def __init__(self, options):
        self.options = options
        self.out_path = os.path.join(options.work, "run.%d.out" % os.getpid())
        self.err_path = os.path.join(options.work, "run.%d.err" % os.getpid())
        self.mem_path = os.path.join(options.work, "run.%d.mem" % os.getpid())
        # hopscope's runs share the routers' budgets through this folder:
        # the plan's own, never the user's.
        runtime = os.path.join(options.work, "runtime.%d" % os.getpid())
        os.mkdir(runtime, 0o700)
        self.environment = dict(ENVIRONMENT, XDG_RUNTIME_DIR=runtime)

    def spawn(self, argv):
        """Runs argv once; (wall ms, exit status, stdout, stderr)."""
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, self.out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
            (os.POSIX_SPAWN_OPEN, 2, self.err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
        ]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, self.environment, file_actions=actions)
        _, status, _ = os.wait4(pid, 0)
        wall_ns = time.perf_counter_ns() - start
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            out = f.read()
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            err = f.read()
        return wall_ns / 1e6, os.waitstatus_to_exitcode(status), out, err

    def spawn_together(self, argvs):
        """Starts every argv at once; (wall ms until the last has exited,
        [(exit status, stdout, stderr)] in order)."""
        children = []
        start = time.perf_counter_ns()
        for number, argv in enumerate(argvs):
            paths = ["%s.%d" % (self.out_path, number), "%s.%d" % (self.err_path, number)]
            actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
            actions += [(os.POSIX_SPAWN_OPEN, fd, path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                         0o600) for fd, path in zip((1, 2), paths)]
            children.append((os.posix_spawn(argv[0], argv, self.environment,
                                            file_actions=actions),
                             paths))
        results = []
        for pid, paths in children:
            _, status, _ = os.wait4(pid, 0)
            texts = []
            for path in paths:
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read())
                os.unlink(path)
            results.append((os.waitstatus_to_exitcode(status), texts[0], texts[1]))
        return (time.perf_counter_ns() - start) / 1e6, results


def commands(options, probes, first=None, last=None, references=False, spin=False,
             names=False):
    """The command lines of one series, by name: the two tools, every
    hopscope variant, and with references the spawn baseline and the floor."""
    hopscope = ["-c", str(probes)] if names else ["-n", "-c", str(probes)]
    traceroute = [options.traceroute, "-I", "-N", "1", "-q", str(probes)]
    if options.ipv6:
        traceroute.insert(1, "-6")
    if not names:
        traceroute.append("-n")
    if last is not None:
        hopscope += ["-m", str(last + 1)]
        traceroute += ["-f", str(first or 1), "-m", str(last)]
    else:
        traceroute += ["-m", "30"]
    hops = str(last) if last is not None else "29"
    argvs = {"hopscope": [options.hopscope] + hopscope + [options.destination],
             "traceroute": traceroute + [options.destination]}
    for variant in options.variant:
        name, path = variant.split("=", 1)
        argvs[name] = [path] + hopscope + [options.destination]
    if references:
        argvs["/bin/true"] = ["/bin/true"]
        if options.floor:
            argvs["floor"] = [options.floor, str(probes), hops, options.destination]
            argvs["floor -r"] = [options.floor, "-r", str(probes), hops, options.destination]
            if spin:
                argvs["floor -s"] = [options.floor, "-s", str(probes), hops,
                                     options.destination]
    return argvs


def kind_of(name):
    if name == "traceroute":
        return "traceroute"
    if name == "/bin/true":
        return "baseline"
    if name.startswith("floor"):
        return "floor"
    return "hopscope"  # hopscope and its variants


def parse(kind, out):
    if kind == "hopscope":
        documents = benchlib.parse_hopscope(out)
        return documents[0]["hops"] if documents else []
    if kind == "floor":
        return benchlib.parse_floor(out)
    return benchlib.parse_traceroute(out)


def series(runner, name, argvs, runs, warmup=2, memory=False):
    """Runs every command of argvs in turn, runs times, and records what each did."""
    options = runner.options
    order = list(argvs)
    result = {tool: {"argv": argvs[tool], "kind": kind_of(tool), "wall_ms": [], "exit": [],
                     "summaries": [], "hop1_ms": [], "first_excess_us": [], "last_hop_ms": [],
                     "peak_kb": [], "failures": []}
              for tool in order}
    for round_number in range(-warmup, runs):
        # Alternate, and reverse the order every other round so that no
        # command always follows the same one.
        turn = order if round_number % 2 == 0 else order[::-1]
        for tool in turn:
            record = result[tool]
            argv = argvs[tool]
            if memory:
                argv = [TIME, "-f", "%M", "-o", runner.mem_path] + argv
            wall_ms, status, out, err = runner.spawn(argv)
            if round_number < 0:
                continue
            record["wall_ms"].append(wall_ms)
            record["exit"].append(status)
            if memory:
                with open(runner.mem_path) as f:
                    record["peak_kb"].append(int(f.read().split()[-1]))
            if record["kind"] == "baseline":
                continue
            try:
                hops = parse(record["kind"], out)
            except ValueError as error:
                record["failures"].append("unparsable output: %s" % error)
                continue
            summary = benchlib.trace_summary(hops, options.destination)
            record["summaries"].append(summary)
            record["hop1_ms"].extend(benchlib.hop_times(hops, 1))
            excess = benchlib.first_probe_excess_us(
                next((hop["ms"] for hop in hops if hop["hop"] == 1), []))
            if excess is not None:
                record["first_excess_us"].append(excess)
            if hops:
                record["last_hop_ms"].extend(ms for ms in hops[-1]["ms"] if ms is not None)
            if status != 0 or summary["lost"] or (not summary["reached"] and name != "hop1"):
                record["failures"].append("exit %d, %s; stderr: %s" % (status, summary,
                                                                       err.strip()[:200]))
    print("  %-10s %s" % (name, "  ".join(
        "%s %.3f ms" % (tool, benchlib.median(result[tool]["wall_ms"])) for tool in order)),
        file=sys.stderr)
    return result


def ration_series(runner, hosts, runs, rest_s, probes=3):
    """Several hosts through routers that keep Linux's ICMP limits: hopscope
    with every host in one run, and both tools once per host, one run after
    another and all runs at once.  Before every run the routers rest until
    their budgets are full again.  hopscope's runs share their table of
    budgets, as a monitoring loop's do, kept across the rounds."""
    options = runner.options
    hopscope = [[options.hopscope, "-n", "-c", str(probes), host] for host in hosts]
    traceroute = [[options.traceroute, "-I", "-N", "1", "-n", "-q", str(probes), "-m", "30",
                   host] for host in hosts]
    # tool: (how its runs go, their command lines)
    plans = {"hopscope": ("one", [[options.hopscope, "-n", "-c", str(probes)] + hosts]),
             "traceroute": ("in turn", traceroute),
             "hopscope, in turn": ("in turn", hopscope),
             "hopscope, at once": ("at once", hopscope),
             "traceroute, at once": ("at once", traceroute)}
    argvs = {tool: plan[1] for tool, plan in plans.items()}
    result = {tool: {"argv": argvs[tool], "kind": tool, "wall_ms": [], "unanswered": [],
                     "reached": [], "failures": []} for tool in argvs}
    for round_number in range(runs):
        turn = list(argvs) if round_number % 2 == 0 else list(argvs)[::-1]
        for tool in turn:
            record = result[tool]
            time.sleep(rest_s)
            how, commands_of_tool = plans[tool]
            if how == "at once":
                wall_ms, outcomes = runner.spawn_together(commands_of_tool)
            else:
                wall_ms, outcomes = 0.0, []
                for argv in commands_of_tool:
                    ms, status, out, err = runner.spawn(argv)
                    wall_ms += ms
                    outcomes.append((status, out, err))
            traces = []
            for status, out, err in outcomes:
                if tool.startswith("hopscope"):
                    documents = benchlib.parse_hopscope(out)
                    traces += [d["hops"] for d in documents]
                else:
                    documents = [None]
                    traces.append(benchlib.parse_traceroute(out))
                if status != 0 or not documents:
                    record["failures"].append("exit %d, %d documents; stderr: %s" % (
                        status, len(documents), err.strip()[:200]))
            if len(traces) != len(hosts):
                record["failures"].append("%d traces of %d hosts" % (len(traces), len(hosts)))
            record["wall_ms"].append(wall_ms)
            record["unanswered"].append(sum(benchlib.unanswered(hops) for hops in traces))
            record["reached"].append(sum(1 for hops, host in zip(traces, hosts)
                                         if benchlib.trace_summary(hops, host)["reached"]))
    print("  %-10s %s" % ("ration", "  ".join(
        "%s %.0f ms" % (tool, benchlib.median(result[tool]["wall_ms"])) for tool in argvs)),
        file=sys.stderr)
    return {"hosts": hosts, "probes": probes, "tools": result,
            "least_s": benchlib.least_paced_seconds(len(hosts) * probes)}


# The locales counted: the harness's own (every series runs with LC_ALL=C),
# and the one a root shell here has, in which traceroute loads its locale.
COUNT_LOCALES = (("C", {}), ("C.UTF-8", {"LANG": "C.UTF-8"}))


def counts(runner, options):
    """Counts that hold on a busy machine, beside the wall times, in each
    locale of COUNT_LOCALES: user-space instructions (callgrind) of a whole
    trace at 3 and at 6 probes a hop (hopscope also with -j), and system calls (strace -f -c) of a
    whole trace and of a one-probe run to 127.0.0.1, inside this namespace.
    Empty without valgrind and strace."""
    valgrind, strace = shutil.which("valgrind"), shutil.which("strace")
    one_probe = {"hopscope": [options.hopscope, "-n", "-c", "1", "127.0.0.1"],
                 "traceroute": [options.traceroute, "-I", "-N", "1", "-n", "-q", "1",
                                "127.0.0.1"]}
    path = os.path.join(options.work, "count.%d" % os.getpid())
    harness = runner.environment
    result = {}
    for locale, extra in COUNT_LOCALES:
        runner.environment = dict(harness, **extra)
        if extra:
            runner.environment.pop("LC_ALL", None)
        result[locale] = {}
        for tool in ("hopscope", "traceroute"):
            record = {}
            if valgrind:
                for probes in (3, 6):
                    runner.spawn([valgrind, "--tool=callgrind", "--callgrind-out-file=" + path]
                                 + commands(options, probes)[tool])
                    with open(path) as f:
                        record["instructions_%d" % probes] = \
                            benchlib.callgrind_instructions(f.read())
                    if tool == "hopscope":
                        # The other output form, the same trace.
                        argv = commands(options, probes)[tool]
                        runner.spawn([valgrind, "--tool=callgrind", "--callgrind-out-file=" + path]
                                     + argv[:1] + ["-j"] + argv[1:])
                        with open(path) as f:
                            record["instructions_json_%d" % probes] = \
                                benchlib.callgrind_instructions(f.read())
            if strace:
                for name, argv in (("trace", commands(options, 3)[tool]),
                                   ("one_probe", one_probe[tool])):
                    runner.spawn([strace, "-f", "-c", "-o", path] + argv)
                    with open(path) as f:
                        record["syscalls_" + name] = benchlib.strace_calls(f.read())
            result[locale][tool] = record
    runner.environment = harness
    if os.path.exists(path):
        os.unlink(path)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plan", choices=["main", "routers", "late", "ration", "ipv6"])
    parser.add_argument("--hopscope", required=True)
    parser.add_argument("--traceroute", required=True)
    parser.add_argument("--destination", required=True)
    parser.add_argument("--routers", type=int, required=True)
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--small-runs", type=int, default=20)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cpu", type=int, default=-1,
                        help="run everything on this CPU (-1: wherever the scheduler likes)")
    parser.add_argument("--floor", help="bench/floor.c built, run beside the tools")
    parser.add_argument("--ipv6", action="store_true",
                        help="the destination is an IPv6 address: traceroute gets -6")
    parser.add_argument("--hosts", default="",
                        help="ration plan: the hosts behind the rationing routers, comma-separated")
    parser.add_argument("--rest", type=float, default=7.0,
                        help="ration plan: seconds the routers rest before each run")
    parser.add_argument("--variant", action="append", default=[],
                        help="NAME=PATH: another hopscope build to run beside them")
    options = parser.parse_args()
    if options.cpu >= 0:
        # Every command inherits it: no migration in the middle of a run,
        # the same CPU for both tools.
        os.sched_setaffinity(0, {options.cpu})
    runner = Runner(options)
    plan = {"plan": options.plan, "routers": options.routers, "cpu": options.cpu,
            "started": time.time(),
            "destination": options.destination, "series": {}}
    out = plan["series"]
    print("%s, %d routers:" % (options.plan, options.routers), file=sys.stderr)

    if options.plan == "main":
        out["wall"] = series(runner, "wall", commands(options, 3, references=True),
                             options.runs, warmup=3)
        out["hop1"] = series(runner, "hop1", commands(options, 10, 1, 1, references=True),
                             options.runs)
        out["memory"] = series(runner, "memory", commands(options, 3, references=True),
                               options.small_runs, memory=True)
        out["names"] = series(runner, "names", commands(options, 3, names=True),
                              options.small_runs)
        for probes in (1, 2, 5, 10):
            out["probes%d" % probes] = series(runner, "probes%d" % probes,
                                              commands(options, probes), options.small_runs)
        plan["counts"] = counts(runner, options)
    elif options.plan == "ipv6":
        out["wall"] = series(runner, "wall", commands(options, 3), options.runs, warmup=3)
        out["hop1"] = series(runner, "hop1", commands(options, 10, 1, 1), options.runs)
    elif options.plan == "routers":
        out["wall"] = series(runner, "wall", commands(options, 3, references=True),
                             options.small_runs)
    elif options.plan == "ration":
        out["ration"] = ration_series(runner, options.hosts.split(","), options.small_runs,
                                      options.rest)
    else:
        out["late"] = series(runner, "late", commands(options, 10, references=True, spin=True),
                             options.small_runs)

    for path in (runner.out_path, runner.err_path, runner.mem_path):
        if os.path.exists(path):
            os.unlink(path)
    with open(options.out, "w") as f:
        json.dump(plan, f)


if __name__ == "__main__":
    main()
