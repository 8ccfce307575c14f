"""Runs started at once, one host each, through routers that keep Linux's
default ICMP limits, sharing the lab's table: every document complete, at
a pace far from a -w per probe.  Apart from test_ration_runs.py so that the
two run in parallel."""

import netlab
from test_ration_runs import SharedBudgetsCase


class RunsAtOnceTest(SharedBudgetsCase):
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
