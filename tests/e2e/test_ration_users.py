"""Two users tracing through the same routers at the same time, each with a
table of budgets of its own: neither sees what the other spends, and every
route of both is whole, through routers that keep Linux's limits."""

import os
import shutil
import tempfile
import time

import netlab


class TwoUsersTest(netlab.LabTestCase):
    def test_two_users_at_once_every_route_whole(self):
        lab = netlab.Lab(routers=3, linux_limits=True)
        self.addCleanup(lab.close)
        self.lab = lab
        self.can_run_as_nobody()
        lab.set_ping_sockets(True)
        hosts = lab.add_destinations(5)
        theirs = tempfile.mkdtemp(prefix="hopscope-runtime-")
        self.addCleanup(shutil.rmtree, theirs, True)
        os.chown(theirs, netlab.NOBODY, netlab.NOBODY)
        os.chmod(theirs, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=theirs)
        started = time.monotonic()
        children = [lab.start_tool("-n", *hosts),
                    lab.start_tool("-n", *hosts, user=netlab.NOBODY, env=env)]
        for child, who in zip(children, ("root", "nobody")):
            out, err = netlab.finish(child, 170, "hopscope as %s" % who)
            self.assertEqual((child.returncode, err), (0, b""), (who, out))
            for data, host in zip(self.documents(netlab.Result((), 0, out, err, 0), 5), hosts):
                route = self.expected_route(lab, names=False)
                route[-1] = (route[-1][0], host, "!Unknown!")
                self.check_document(data, host, route)
        # r1 sends 30 errors, 6 at once and then one a second: 24 s at least.
        # What fails here is a cut route, or a -w for every probe.
        self.assertLess(time.monotonic() - started, 24 * 4 + 30)


if __name__ == "__main__":
    netlab.main(needs=["setpriv"])
