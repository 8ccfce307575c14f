"""What a fault teaches must not outlive it: a prefix black-holed behind r2
is a gap for its hosts alone, while runs over its neighbours overlap, and
once the route is back every route is whole again; a loop of runs through
Linux's limits with a share of r2's errors lost keeps every route whole.
Each case gets a fresh lab that keeps Linux's limits."""

import netlab


class RecoveryTest(netlab.LabTestCase):
    def fresh_lab(self, count):
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        return lab, lab.add_destinations(count)

    def route(self, lab, target):
        route = self.expected_route(lab, names=False)
        route[-1] = (route[-1][0], target, "!Unknown!")
        return route

    def check_run(self, lab, child, hosts, holed=()):
        out, err = netlab.finish(child, 170, "hopscope over %r" % (hosts,))
        self.assertEqual((child.returncode, err), (0, b""), out)
        docs = netlab.split_documents(out)
        self.assertEqual(len(docs), len(hosts), out)
        for data, host in zip(docs, hosts):
            if host in holed:
                # r2 drops what it would forward there: its silence is the
                # truth, and stays a gap.
                route = self.route(lab, host)[:1] + [(2, "error", None, 0)]
                self.check_document(data, host, route, ending="error")
            else:
                self.check_document(data, host, self.route(lab, host))

    def test_a_black_hole_is_a_gap_for_its_hosts_alone_and_forgotten_with_it(self):
        lab, hosts = self.fresh_lab(6)
        holed_prefix = "%s.12/31" % lab.dst_net  # .12 and .13 of the hosts
        holed = hosts[3:5]
        netlab.run(["ip", "-n", lab.ns("r2"), "route", "add", "blackhole", holed_prefix])
        # Two runs at once, the hole in each, their order apart.
        children = [lab.start_tool("-n", "-w", "1000", *hosts),
                    lab.start_tool("-n", "-w", "1000", *reversed(hosts))]
        self.check_run(lab, children[0], hosts, holed)
        self.check_run(lab, children[1], list(reversed(hosts)), holed)
        netlab.run(["ip", "-n", lab.ns("r2"), "route", "del", "blackhole", holed_prefix])
        result = lab.tool("-n", "-w", "1000", *hosts, timeout=170)
        self.assertEqual((result.status, result.err), (0, b""), result)
        for data, host in zip(self.documents(result, len(hosts)), hosts):
            self.check_document(data, host, self.route(lab, host))
        # 18 errors from each router, none of them full when the run starts:
        # 18 s at most at its pace.  What fails is a pace the hole taught.
        self.assertLess(result.elapsed, 18 * 3, result)

    def test_a_loop_of_runs_with_answers_lost_keeps_every_route_whole(self):
        lab, hosts = self.fresh_lab(8)
        # One of every five of r2's errors lost, after its budget paid for it.
        lab._test_rule("r2", "icmp type time-exceeded numgen inc mod 5 2 counter drop")
        elapsed = 0.0
        for host in hosts:
            result = lab.tool("-n", "-w", "1000", host, timeout=170)
            self.assertEqual((result.status, result.err), (0, b""), result)
            self.check_document(self.only_document(result), host, self.route(lab, host))
            elapsed += result.elapsed
        self.assertGreaterEqual(lab.dropped("r2"), 4)
        # 24 errors from each router, 6 at once: 18 s its pace.
        self.assertLess(elapsed, 18 * 4, elapsed)


if __name__ == "__main__":
    netlab.main(needs=["nft"])
