"""Runs of the tool that share the routers' budgets: a loop of runs one
after another, and runs started at once, one host each, through routers
that keep Linux's default ICMP limits.  Every run of the lab shares the
lab's own table (netlab gives each lab its XDG_RUNTIME_DIR), so they pace
themselves as one run of that many hosts: every document complete.  Each
case gets a fresh lab, whose routers start with full budgets."""

import subprocess
import time

import netlab


class SharedBudgetsCase(netlab.LabTestCase):
    """The labs and runs of these tests (test_ration_rounds.py too)."""

    def limited_lab(self, count):
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        return lab, lab.add_destinations(count)

    def check_run(self, lab, result, host):
        data = self.only_document(result)
        route = self.expected_route(lab, names=False)
        route[-1] = (route[-1][0], host, "!Unknown!")
        self.check_document(data, host, route)

    def runs_at_once(self, lab, hosts, *options):
        started = time.monotonic()
        children = [lab.start_tool("-n", *options, host) for host in hosts]
        results = []
        for child, host in zip(children, hosts):
            out, err = netlab.finish(child, 150, "hopscope %s" % host)
            results.append(netlab.Result((host,), child.returncode, out, err,
                                         time.monotonic() - started))
        return results, time.monotonic() - started


class SharedBudgetsTest(SharedBudgetsCase):
    def test_a_loop_of_ten_runs(self):
        lab, hosts = self.limited_lab(10)
        started = time.monotonic()
        for host in hosts:
            self.check_run(lab, lab.tool("-n", "-w", "1000", host), host)
        elapsed = time.monotonic() - started
        # r1 sends 3 errors a run: 6 at once, then one a second, 24 s at
        # least; one silence (-w) teaches the first run that meets it.
        self.assertLess(elapsed, 24 * 2 + 12, elapsed)

    def test_runs_at_once(self):
        # (runs, probes a hop, -w): r1 must send runs * probes errors.  With
        # -w 1500 the runs that met r1 empty ask it again while the others
        # still pace to it: a count that took their silences for spent
        # tokens, or learned a refill from a partial token, ended routes.
        for count, probes, wait in ((10, 3, "3000"), (24, 1, "3000"), (10, 3, "1500")):
            with self.subTest(runs=count, wait=wait):
                lab, hosts = self.limited_lab(count)
                results, elapsed = self.runs_at_once(lab, hosts, "-c", str(probes), "-w", wait)
                for result, host in zip(results, hosts):
                    route = self.expected_route(lab, names=False)
                    route[-1] = (route[-1][0], host, "!Unknown!")
                    self.check_document(self.only_document(result), host, route,
                                        probes=probes)
                least = count * probes - 6
                # Far from the least (about 1.2 times it on a quiet machine), for a
                # suite of groups at once and the sanitizers, where many runs
                # wait for the processor: what fails here is a run that waits
                # out -w or a refill per probe, and an incomplete document.
                self.assertLess(elapsed, least * 4 + 30, elapsed)


if __name__ == "__main__":
    netlab.main()
