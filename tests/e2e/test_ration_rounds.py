"""Rounds of runs started at once, one host each, through routers that
keep Linux's default ICMP limits, the routers resting between rounds, as a
monitoring loop runs them: every run of the lab shares the lab's table."""

import time

import netlab
from test_ration_runs import SharedBudgetsCase


class RoundsTest(SharedBudgetsCase):
    def test_rounds_of_runs_at_once_keep_their_pace(self):
        # A monitoring loop that starts its runs at once, round after round,
        # the routers resting in between: what the runs learn from each
        # other's answers and silences must keep r1 at its true pace (6 at
        # once, then one a second), not slow it round by round.  Each later
        # round is held to the first (the learning round), by a bound far
        # from it (a loaded suite has made runs at once three times slower
        # than alone); a rule learned wrong doubles r1's interval each round.
        lab, hosts = self.limited_lab(5)
        rounds = []
        for _ in range(4):
            time.sleep(7)  # the routers' budgets full again
            results, elapsed = self.runs_at_once(lab, hosts)
            for result, host in zip(results, hosts):
                self.check_run(lab, result, host)
            rounds.append(elapsed)
        for elapsed in rounds[1:]:
            self.assertLess(elapsed, rounds[0] * 3 + 15, rounds)


if __name__ == "__main__":
    netlab.main()
