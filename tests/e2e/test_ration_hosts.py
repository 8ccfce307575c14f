"""Several hosts in one run: through routers that keep Linux's default ICMP
limits, every document complete and the run paced to the routers' own
budgets; through routers without limits, no pacing at all.  Each case gets
a fresh lab, whose routers start with full budgets."""

import time

import netlab


class RationedHostsTest(netlab.LabTestCase):
    def hosts_lab(self, count, linux_limits):
        lab = netlab.Lab(routers=3, linux_limits=linux_limits)
        self.addCleanup(lab.close)
        return lab, lab.add_destinations(count)

    def check_documents(self, lab, result, hosts):
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, len(hosts))
        for data, host in zip(docs, hosts):
            route = self.expected_route(lab, names=False)
            route[-1] = (route[-1][0], host, "!Unknown!")
            self.check_document(data, host, route)

    def test_five_hosts_through_the_same_routers(self):
        lab, hosts = self.hosts_lab(5, linux_limits=True)
        result = lab.tool("-n", *hosts)
        self.check_documents(lab, result, hosts)
        # r1 must send 15 errors, 6 at once and then one a second: 9 s is
        # the least any prober could take.  Twice that would mean the pace
        # is not the routers' own.
        self.assertLess(result.elapsed, 20.0, result)

    def test_routers_that_do_not_ration_are_not_paced(self):
        lab, hosts = self.hosts_lab(20, linux_limits=False)
        result = lab.tool("-n", *hosts)
        self.check_documents(lab, result, hosts)
        # Paced at one error a second, r1's 60 errors would take 54 s.
        self.assertLess(result.elapsed, 10.0, result)

    def test_runs_at_once_through_routers_that_do_not_ration_are_not_paced(self):
        lab, hosts = self.hosts_lab(24, linux_limits=False)
        started = time.monotonic()
        children = [lab.start_tool("-n", host) for host in hosts]
        for child, host in zip(children, hosts):
            out, err = netlab.finish(child, 60, "hopscope %s" % host)
            result = netlab.Result((host,), child.returncode, out, err, 0)
            self.check_documents(lab, result, [host])
        # Paced at one error a second, r1's 72 errors would take 66 s.
        self.assertLess(time.monotonic() - started, 10.0)


if __name__ == "__main__":
    netlab.main()
