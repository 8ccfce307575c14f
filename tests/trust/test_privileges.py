"""What an unprivileged user's run of a privileged copy keeps: the copy is
set-user-ID root, set-group-ID root or has cap_net_raw, in a folder any user
may read, and user nobody runs it.  While the first host's name is being
looked up, and again while a probe waits at a silent destination, the
process must hold nobody's identity alone (real, effective, saved and file
system ids), no capability, no group, and NoNewPrivs, with its socket still
open; and the copy must still trace a whole route.  Without any privilege
the tool uses a ping socket where the namespace allows one, and where it
allows none it says so on one line and closes each document at hop 1."""

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import trustnet
from trustnet import NOBODY, NOGROUP

ALL_GROUPS = "0 2147483647"
NO_GROUP = "1 0"
STALL_NAME = "stall.trust.test"
# The resolver pool grows with the lookups owed, one thread spare, up to 32.
RESOLVER_THREADS = 32

# (case, file mode, owner gid, capability, user, ping_group_range, socket table,
#  whether the priority is raised)
CASES = [
    ("setuid root", 0o4755, 0, None, NOBODY, NO_GROUP, "raw", True),
    ("setgid root", 0o2755, 0, None, NOBODY, "0 0", "icmp", False),
    ("cap_net_raw", 0o755, 0, "cap_net_raw+ep", NOBODY, NO_GROUP, "raw", False),
    ("no privilege", 0o755, 0, None, NOBODY, ALL_GROUPS, "icmp", False),
    ("root", 0o755, 0, None, None, NO_GROUP, "raw", True),
]


class PrivilegeTest(trustnet.TrustCase):
    @classmethod
    def setUpClass(cls):
        net = trustnet.chain(1)
        cls.net = net
        cls.dst = net.address[("dst", 2)]
        cls.r1 = net.address[("r1", 1)]
        net.write_names({cls.r1: "r1.trust.test", cls.dst: "dst.trust.test"},
                        resolver_timeout=1)

    def setUp(self):
        self.net.nft("dst", [])

    def install(self, name, mode, gid, capability):
        path = self.net.scratch(name.replace(" ", "_"))
        shutil.copy(trustnet.tool(), path)
        os.chown(path, 0, gid)
        os.chmod(path, mode)
        if capability:
            made = trustnet.run(["setcap", capability, path], check=False)
            shown = trustnet.run(["getcap", path], check=False).stdout.decode()
            if made.returncode != 0 or "cap_net_raw" not in shown:
                self.skipTest("cannot give %s a file capability here: %s" %
                              (path, made.stderr.decode(errors="replace").strip()))
        if os.statvfs(path).f_flag & os.ST_NOSUID and mode & 0o6000:
            self.skipTest("%s is on a nosuid file system" % path)
        return path

    def check_dropped(self, pid, user, table, raised, when, threads=(1, 1)):
        # Capabilities are a thread's own: every thread is looked at, the
        # resolver threads (started at the first reverse lookup) too.
        tasks = os.listdir("/proc/%d/task" % pid)
        self.assertTrue(threads[0] <= len(tasks) <= threads[1], (when, threads, tasks))
        for task in tasks:
            status = trustnet.proc_status("%d/task/%s" % (pid, task))
            uid = 0 if user is None else NOBODY
            gid = 0 if user is None else NOGROUP
            self.assertEqual(status["Uid"].split(), [str(uid)] * 4, (when, status))
            self.assertEqual(status["Gid"].split(), [str(gid)] * 4, (when, status))
            self.assertEqual(status["Groups"].split(), [], (when, status))
            for field in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
                self.assertEqual(int(status[field], 16), 0, (when, field, status))
            self.assertEqual(status["NoNewPrivs"], "1", (when, status))
        self.assertEqual(trustnet.socket_tables(self.net, pid), {table}, when)
        own = os.getpriority(os.PRIO_PROCESS, 0)
        self.assertEqual(trustnet.nice_of(pid), min(-10, own) if raised else own, when)

    def test_privileges_are_dropped_before_the_first_host(self):
        net = self.net
        for case, mode, gid, capability, user, ping_range, table, raised in CASES:
            with self.subTest(case=case):
                program = self.install(case, mode, gid, capability)
                net.ping_range(ping_range)
                net.drop_echo_replies("dst")
                sink = trustnet.DnsSink(net)
                child = net.start_tool(["-w", "20000", STALL_NAME, self.dst], user=user,
                                       program=program)
                try:
                    sink.wait_for_query()
                    self.assertIsNone(child.poll())
                    self.check_dropped(child.pid, user, table, raised, "looking up a host")
                    trustnet.wait_until(lambda: net.dropped("dst") > 0 or child.poll() is not None,
                                        20, "a probe at the silent destination")
                    self.assertIsNone(child.poll())
                    # Hop 1 has been named by now: the resolver threads run.
                    self.check_dropped(child.pid, user, table, raised, "waiting for a reply",
                                       threads=(2, 1 + RESOLVER_THREADS))
                finally:
                    child.kill()
                    child.communicate()
                    sink.stop()

                net.nft("dst", [])
                result = net.tool(["-c", "4", self.dst], user=user, program=program)
                self.assertEqual((result.status, result.err), (0, b""), result)
                docs = trustnet.netlab.split_documents(result.out)
                self.assertEqual(len(docs), 1, result)
                self.check_document(docs[0], self.dst, self.expected(net, self.dst), probes=4)

    def test_socket_cannot_be_taken(self):
        """While a privileged copy run by user nobody waits at a silent
        destination, another process of nobody tries to take its socket
        with pidfd_getfd and to trace it; both are refused.  (Some kernels
        already make a process that gained a capability at exec
        non-dumpable, but not when the exec gained nothing the caller did
        not hold, as here under setpriv, nor older ones at all.)"""
        net = self.net
        thief = net.scratch("thief.py")
        shutil.copy(os.path.join(trustnet.HERE, "thief.py"), thief)
        os.chmod(thief, 0o644)
        for case, mode, gid, capability in (("cap_net_raw", 0o755, 0, "cap_net_raw+ep"),
                                            ("setuid root", 0o4755, 0, None)):
            with self.subTest(case=case):
                program = self.install(case, mode, gid, capability)
                net.ping_range(NO_GROUP)
                net.drop_echo_replies("dst")
                child = net.start_tool(["-n", "-w", "20000", self.dst], user=NOBODY,
                                       program=program)
                try:
                    trustnet.wait_until(lambda: net.dropped("dst") > 0 or child.poll() is not None,
                                        20, "a probe at the silent destination")
                    self.assertIsNone(child.poll())
                    self.assertEqual(trustnet.socket_tables(net, child.pid), {"raw"})
                    attempt = net.exec("src", ["setpriv", "--reuid=%d" % NOBODY,
                                               "--regid=%d" % NOGROUP, "--clear-groups", "--",
                                               sys.executable, thief, str(child.pid)])
                    self.assertIsNone(child.poll())
                finally:
                    child.kill()
                    child.communicate()
                result = json.loads(attempt.stdout)
                self.assertEqual(result["stolen"], [], result)
                self.assertEqual(set(result["getfd_errors"]), {errno.EPERM}, result)
                self.assertEqual((result["attach"], result["seize"]), (errno.EPERM, errno.EPERM),
                                 result)

    def test_order_of_start_up(self):
        """Under strace (which, run as root with -u, keeps set-user-ID): the
        socket, then the priority, then the drop, and only then any file or
        name service that a host argument needs."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        net = self.net
        net.ping_range(NO_GROUP)
        program = self.install("setuid root", 0o4755, 0, None)
        log = net.scratch("start-up.strace")
        calls = "socket,setpriority,setgroups,setresgid,setresuid,capset,prctl,openat,connect"
        result = net.exec("src", ["strace", "-u", "nobody", "-o", log, "-e", "trace=" + calls,
                                  program, "-n", "-w", "500", "-c", "1", "unknown.trust.test",
                                  self.dst], check=False, env=trustnet.asan_env(detect_leaks=0))
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"ping: unknown host unknown.trust.test\n"), result)
        with open(log) as trace:
            lines = [line.strip() for line in trace]

        def first(call, result=r"0"):
            for index, line in enumerate(lines):
                if line.startswith(call) and re.search(r"\) += %s$" % result, line):
                    return index
            self.fail("no %r ending %r in %s" % (call, result, lines))

        steps = [first("socket(AF_INET, SOCK_RAW", r"\d+"), first("setpriority("),
                 first("setresgid(65534, 65534, 65534)"), first("setresuid(65534, 65534, 65534)"),
                 first("capset("), first("prctl(PR_SET_NO_NEW_PRIVS, 1")]
        self.assertEqual(steps, sorted(steps), lines)
        # From the start of main (its first socket call) to the drop.
        opening = min(i for i, line in enumerate(lines) if line.startswith("socket(AF_INET"))
        early = [line for line in lines[opening:steps[-1]]
                 if line.startswith("connect(") or line.startswith('openat(AT_FDCWD, "/etc')]
        self.assertEqual(early, [], lines)
        late = [line for line in lines[steps[-1]:] if '"/etc/hosts"' in line]
        self.assertTrue(late, lines)

    def test_no_socket_at_all(self):
        net = self.net
        net.ping_range(NO_GROUP)
        program = self.install("no privilege", 0o755, 0, None)
        for hosts in ([self.dst], [self.dst, self.r1]):
            with self.subTest(hosts=hosts):
                result = net.tool(["-w", "300"] + hosts, user=NOBODY, program=program)
                # A run that could trace nothing is a failure.
                self.assertEqual(result.status, 1, result)
                lines = result.err.decode().splitlines()
                self.assertEqual(len(lines), 1, result)
                self.assertTrue(lines[0].startswith("ping: "), lines)
                self.assertIn("ping_group_range", lines[0])
                docs = trustnet.netlab.split_documents(result.out)
                self.assertEqual(len(docs), len(hosts), result)
                for data, host in zip(docs, hosts):
                    self.check_document(data, host, [(1, "error", None, 0)], ending="error")


if __name__ == "__main__":
    trustnet.main(needs=["setpriv", "setcap", "getcap", "nft"])
