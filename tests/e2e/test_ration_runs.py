"""Runs of the tool that share the routers' budgets: a loop of runs one
after another through routers that keep Linux's default ICMP limits (runs
started at once: test_ration_at_once.py).  Every run of the lab shares the
lab's own table (netlab gives each lab its XDG_RUNTIME_DIR), so they pace
themselves as one run of that many hosts: every document complete.  Each
case gets a fresh lab, whose routers start with full budgets."""

import subprocess
import time

import netlab


class SharedBudgetsCase(netlab.LabTestCase):
    """The labs and runs of these tests (test_ration_at_once.py and
    test_ration_rounds.py too)."""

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


if __name__ == "__main__":
    netlab.main()
