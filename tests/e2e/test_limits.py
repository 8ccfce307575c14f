"""Limits a caller sets or a hosts file brings.  A small stack limit: the
resolver threads get a stack of their own size whatever RLIMIT_STACK says,
so that twenty hosts with names, traced by user nobody through a copy with
the raw-socket capability under `ulimit -s` of 56, 64 or 72 KiB, give
twenty whole documents (before, a lookup's frame jumped the guard page:
stack smashing or a segfault).  A hosts line of 76 KB (a name and 4000
aliases), too long for a first room, still names its address, and every
other address is named as well (before, ERANGE left them all unnamed).
Few descriptors: under `ulimit -n 8`, -P 64 traces with the sockets it
could open, every route whole, and says how many at once; under
`ulimit -n 68` (a descriptor or so left once the 64 sockets are open) every
name is still found.  Little address space: three named hosts under
`ulimit -v 65536` (before, the program died before main)."""

import os
import shutil
import subprocess
import tempfile

import netlab

HOSTS = 20
STACK_LIMITS_KIB = (56, 64, 72)


class LimitsLab(netlab.LabTestCase):
    """The lab and the checks that the limits tests share."""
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

    def run_limited(self, limits, *args):
        """The tool under these shell limits, e.g. "ulimit -n 8"."""
        command = ["sh", "-c", '%s && exec "$0" "$@"' % limits, netlab.TOOL] + list(args)
        child = self.lab.spawn("src", command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
        out, err = netlab.finish(child, 120, "hopscope under %s" % limits)
        return netlab.Result(command, child.returncode, out, err, 0.0)


class LimitsTest(LimitsLab):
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

    def test_few_descriptors_trace_every_route_whole_at_fewer_at_once(self):
        lab = self.lab
        lab.set_ping_sockets(True)
        lab.write_hosts(self.names)
        result = self.run_limited("ulimit -n 8", "-n", "-P", "64", "-c", "1", "-w", "2000",
                                  *self.targets)
        self.assertEqual(result.status, 0, result)
        message = result.err.decode()
        self.assertRegex(message, r"^ping: no more than [1-4] traces at once, not 64: ", result)
        self.assertNotIn("no IPv4 socket could be opened", message, result)
        self.assertEqual(message.count("\n"), 1, result)
        docs = self.documents(result, len(self.targets))
        for data, target in zip(docs, self.targets):
            self.check_document(data, target, [(1, lab.near[1], "!Unknown!"),
                                               (2, target, "!Unknown!")], probes=1)

    def test_names_wait_for_a_descriptor(self):
        lab = self.lab
        lab.set_ping_sockets(True)
        lab.write_hosts(self.names)
        # 64 sockets and the three streams: one descriptor or so for lookups.
        result = self.run_limited("ulimit -n 68", "-P", "64", "-c", "1", "-w", "2000",
                                  *self.targets)
        self.check_named(result, self.targets)



class AddressSpaceTest(LimitsLab):
    """Not run for a sanitized binary, whose shadow memory alone needs
    terabytes of address space."""

    def test_named_hosts_in_64_mib_of_address_space(self):
        lab = self.lab
        lab.set_ping_sockets(True)
        lab.write_hosts(self.names)
        targets = self.targets[:3]
        for options in ([], ["-j"], ["-P", "3"]):
            with self.subTest(options=options):
                result = self.run_limited("ulimit -v 65536", "-c", "1", "-w", "2000", *options,
                                          *targets)
                if options == ["-j"]:
                    self.assertEqual((result.status, result.err), (0, b""), result)
                    lines = result.out.splitlines()
                    self.assertEqual(len(lines), 3, result)
                    for line, target in zip(lines, targets):
                        self.assertIn(b'"name":"%s"' % self.names[target], line)
                else:
                    self.check_named(result, targets)


if __name__ == "__main__":
    netlab.main(needs=["setcap", "setpriv"])
