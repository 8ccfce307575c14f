"""Limits a caller sets or a hosts file brings.  A small stack limit: the
resolver threads get a stack of their own size whatever RLIMIT_STACK says,
so that twenty hosts with names, traced by user nobody through a copy with
the raw-socket capability under `ulimit -s` of 56, 64 or 72 KiB, give
twenty whole documents (before, a lookup's frame jumped the guard page:
stack smashing or a segfault).  A hosts line of 76 KB (a name and 4000
aliases), too long for a first room, still names its address, and every
other address is named as well (before, ERANGE left them all unnamed)."""

import os
import shutil
import subprocess
import tempfile

import netlab

HOSTS = 20
STACK_LIMITS_KIB = (56, 64, 72)


class LimitsTest(netlab.LabTestCase):
    routers = 1

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lab = cls.lab
        cls.targets = lab.add_destinations(HOSTS)
        cls.names = {lab.near[1]: b"r1.limits.test"}
        for i, address in enumerate(cls.targets):
            cls.names[address] = b"h%d.limits.test" % i

    def capability_copy(self):
        """The tool with cap_net_raw, in a folder open to all."""
        folder = tempfile.mkdtemp(prefix="hopscope-limits-")
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "hopscope")
        shutil.copy2(netlab.TOOL, copy)
        os.chmod(copy, 0o755)
        if os.statvfs(copy).f_flag & os.ST_NOSUID:
            self.skipTest("%s is on a nosuid file system: no file capability" % copy)
        made = netlab.run(["setcap", "cap_net_raw+ep", copy], check=False)
        if made.returncode != 0:
            self.skipTest("cannot give %s a file capability: %r" % (copy, made.stderr))
        if not self.nobody_can_run(copy):
            self.skipTest("user %d cannot run %s" % (netlab.NOBODY, copy))
        return copy

    def check_named(self, result, targets):
        self.assertEqual((result.status, result.err), (0, b""), result)
        docs = self.documents(result, len(targets))
        lab = self.lab
        for data, target in zip(docs, targets):
            self.check_document(data, target,
                                [(1, lab.near[1], self.hostname_of(lab, lab.near[1])),
                                 (2, target, self.hostname_of(lab, target))], probes=1)

    def test_a_small_stack_limit_leaves_every_thread_its_stack(self):
        lab = self.lab
        lab.set_ping_sockets(False)  # the copy's raw socket, as the review found it
        lab.write_hosts(self.names)
        copy = self.capability_copy()
        for limit in STACK_LIMITS_KIB:
            with self.subTest(stack_kib=limit):
                command = ["setpriv", "--reuid=%d" % netlab.NOBODY,
                           "--regid=%d" % netlab.NOBODY, "--clear-groups", "--",
                           "sh", "-c", 'ulimit -s %d && exec "$0" "$@"' % limit, copy,
                           "-c", "1", "-w", "2000"] + self.targets
                child = lab.spawn("src", command, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                out, err = netlab.finish(child, 60, "hopscope under ulimit -s %d" % limit)
                result = netlab.Result(command, child.returncode, out, err, 0.0)
                self.check_named(result, self.targets)

    def test_a_very_long_hosts_line_names_its_address_and_blinds_no_other(self):
        lab = self.lab
        lab.set_ping_sockets(True)
        names = dict(self.names)
        # The long line comes first, so that every lookup reads past it.
        long_one = self.targets[0]
        aliases = b" ".join(b"alias%04d.limits.test" % i for i in range(4000))
        names = {long_one: b"long.limits.test " + aliases}
        names.update((a, n) for a, n in self.names.items() if a != long_one)
        self.assertGreater(len(names[long_one]), 76000)
        lab.write_hosts(names)
        targets = self.targets[:4]
        result = lab.tool("-c", "1", "-w", "2000", *targets)
        self.check_named(result, targets)
        self.assertIn(b"<hostname>long.limits.test</hostname>", result.out)


if __name__ == "__main__":
    netlab.main(needs=["setcap", "setpriv"])
