"""-P through routers that keep Linux's default ICMP limits: every trace
books the one budget table before each probe, so that traces at once pace
themselves as one run would and none reads its own pace as a gap.  A fresh
lab, whose routers start with full budgets."""

import sys

import netlab


class ParallelLimitsTest(netlab.LabTestCase):
    def test_routers_that_keep_linux_limits(self):
        # Five hosts at once through the same three routers, each sending
        # them fifteen errors: 6 at once, then one a second.  Every trace
        # books the one table, so none reads its own pace as a gap.
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        hosts = lab.add_destinations(5)
        result = lab.tool("-n", "-P", "5", *hosts, timeout=120)
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data, host in zip(self.documents(result, len(hosts)), hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route)
        sys.stderr.write("5 hosts, -P 5, Linux limits: %.2f s\n" % result.elapsed)


if __name__ == "__main__":
    netlab.main()
