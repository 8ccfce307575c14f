"""The table of budgets that the user's runs share is kept only where the
user alone can write.  Whatever else is at its place (a link, a folder of
another user, a file that is not a table) is never followed or written, and
the trace is as right as ever: the run keeps its budgets to itself.  A
namespace made again never takes the table of the one gone, and a table cut
short under a run does not end it."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import netlab


class SharedTableSafetyTest(netlab.LabTestCase):
    routers = 2

    def runtime(self, owner=0):
        folder = tempfile.mkdtemp(prefix="hopscope-runtime-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chown(folder, owner, owner)
        return folder

    def trace_with(self, runtime, user=None):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        result = self.lab.tool("-n", "-c", "1", self.lab.dst, env=env, user=user)
        self.check_document(self.only_document(result), self.lab.dst,
                            self.expected_route(self.lab, names=False), probes=1)

    COOKIE = ("import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
              "print(int.from_bytes(s.getsockopt(socket.SOL_SOCKET, 71, 8), 'little'))")

    @classmethod
    def table_name(cls, namespace):
        """budgets-netINODE-COOKIE-BOOT of a namespace under /run/netns."""
        inode = os.stat("/run/netns/" + namespace).st_ino
        cookie = netlab.run(["ip", "netns", "exec", namespace, "python3", "-c", cls.COOKIE])
        with open("/proc/sys/kernel/random/boot_id") as boot:
            boot_id = boot.read().strip()
        return "budgets-net%d-%d-%s" % (inode, int(cookie.stdout), boot_id)

    def room_name(self):
        return self.table_name(self.lab.ns("src"))

    @staticmethod
    def listing(folder):
        return sorted(os.listdir(folder))

    def test_the_room_is_the_users_own_file_in_the_users_own_folder(self):
        runtime = self.runtime()
        self.trace_with(runtime)
        folder = os.path.join(runtime, "hopscope")
        self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700)
        self.assertEqual(self.listing(folder), [self.room_name()])
        room = os.stat(os.path.join(folder, self.room_name()))
        self.assertEqual((room.st_uid, room.st_mode & 0o7777), (0, 0o600))

    def test_a_link_or_a_folder_of_another_user_is_never_followed_or_written(self):
        elsewhere = self.runtime()
        linked = self.runtime()
        os.symlink(elsewhere, os.path.join(linked, "hopscope"))
        self.trace_with(linked)
        self.assertEqual(self.listing(elsewhere), [])

        theirs = self.runtime()
        folder = os.path.join(theirs, "hopscope")
        os.mkdir(folder, 0o700)
        os.chown(folder, netlab.NOBODY, netlab.NOBODY)
        self.trace_with(theirs)
        self.assertEqual(self.listing(folder), [])

        # The room file itself a link to a file elsewhere.
        runtime = self.runtime()
        os.mkdir(os.path.join(runtime, "hopscope"), 0o700)
        target = os.path.join(elsewhere, "target")
        os.symlink(target, os.path.join(runtime, "hopscope", self.room_name()))
        self.trace_with(runtime)
        self.assertFalse(os.path.lexists(target))

    def test_a_table_that_does_not_parse_is_ignored_and_left_as_it_is(self):
        runtime = self.runtime()
        os.mkdir(os.path.join(runtime, "hopscope"), 0o700)
        path = os.path.join(runtime, "hopscope", self.room_name())
        for garbage in (b"not a table", b"\xff" * 200000):
            with self.subTest(size=len(garbage)):
                with open(path, "wb") as room:
                    room.write(garbage)
                os.chmod(path, 0o600)
                self.trace_with(runtime)
                with open(path, "rb") as room:
                    self.assertEqual(room.read(), garbage)

    def test_two_users_never_share_one(self):
        self.can_run_as_nobody()
        self.lab.set_ping_sockets(True)
        self.addCleanup(self.lab.set_ping_sockets, False)
        runtime = self.runtime()
        self.trace_with(runtime)
        # Another user given this user's folder keeps its budgets to itself;
        # in a folder of its own it has a room of its own.
        self.trace_with(runtime, user=netlab.NOBODY)
        self.assertEqual(self.listing(os.path.join(runtime, "hopscope")), [self.room_name()])
        theirs = self.runtime(owner=netlab.NOBODY)
        os.chmod(theirs, 0o700)
        self.trace_with(theirs, user=netlab.NOBODY)
        room = os.stat(os.path.join(theirs, "hopscope", self.room_name()))
        self.assertEqual(room.st_uid, netlab.NOBODY)

    def test_a_namespace_made_again_starts_a_table_of_its_own(self):
        # The kernel gives a deleted namespace's inode number to the next one
        # made: each round's namespace has a table of its own, and the table
        # of a namespace gone is removed once its inode is seen again.
        namespace = self.lab.tag + "-again"
        self.addCleanup(netlab.remove_namespace, namespace)
        runtime = self.runtime()
        folder = os.path.join(runtime, "hopscope")
        for round in range(4):
            with self.subTest(round=round):
                netlab.run(["ip", "netns", "add", namespace])
                try:
                    netlab.run(["ip", "-n", namespace, "link", "set", "lo", "up"])
                    inode = os.stat("/run/netns/" + namespace).st_ino
                    before = set(self.listing(folder)) if os.path.isdir(folder) else set()
                    command = ["ip", "netns", "exec", namespace, netlab.TOOL, "-n", "-c", "1",
                               "127.0.0.1"]
                    result = netlab.run(command, check=False,
                                        env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    after = self.listing(folder)
                    self.assertEqual(sorted(set(after) - before), [self.table_name(namespace)])
                    self.assertEqual([name for name in after
                                      if name.startswith("budgets-net%d-" % inode)],
                                     [self.table_name(namespace)])
                finally:
                    netlab.remove_namespace(namespace)
                # The kernel frees a namespace's number a moment after it goes.
                time.sleep(0.2)

    def test_a_table_cut_short_under_a_run_does_not_end_it(self):
        # Once the probe to the silent hop is out, the table is cut to
        # nothing: the run books that silence in it, also from a trace
        # thread of its own (-P).
        lab = self.lab
        for options, hosts in ([], 1), (["-P", "2"], 2):
            with self.subTest(options=options):
                runtime = self.runtime()
                env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
                self.trace_with(runtime)
                self.addCleanup(lab.clear_faults)
                lab.silence(2)
                args = options + ["-n", "-w", "2000"] + [lab.dst] * hosts
                child = lab.start_tool(*args, env=env)
                deadline = time.monotonic() + 20
                while (lab.dropped("r2") < hosts and child.poll() is None and
                       time.monotonic() < deadline):
                    time.sleep(0.02)
                folder = os.path.join(runtime, "hopscope")
                for name in self.listing(folder):
                    os.truncate(os.path.join(folder, name), 0)
                out, err = netlab.finish(child, 30, "hopscope")
                lab.clear_faults()
                self.assertEqual((child.returncode, err), (0, b""))
                route = self.expected_route(lab, names=False)[:1] + [(2, "error", None, 0)]
                documents = netlab.split_documents(out)
                self.assertEqual(len(documents), hosts, out)
                for document in documents:
                    self.check_document(document, lab.dst, route, ending="error")
    def lock_word_at(self, path):
        """Offset of the table's lock word: the robust futex word right after
        the field that names the PID namespace of the lock's last taker."""
        with open(path, "rb") as table:
            header = table.read(512)
        pids = os.stat("/proc/self/ns/pid").st_ino.to_bytes(8, "little")
        at = header.find(pids)
        self.assertGreater(at, 0, "no PID namespace in the header")
        return at + 8

    def test_a_lock_held_by_a_stopped_or_a_gone_holder_holds_no_run_up(self):
        # The lock word given the TID of a process that is stopped, or of one
        # that has ended without the kernel marking the lock (a table kept
        # over a crash): every run still traces its route, in a bound far
        # from the 0.2 s it waits; a gone holder's lock is taken over.
        for holder_state in ("stopped", "gone"):
            with self.subTest(holder=holder_state):
                runtime = self.runtime()
                self.trace_with(runtime)
                path = os.path.join(runtime, "hopscope", self.room_name())
                at = self.lock_word_at(path)
                holder = subprocess.Popen(["sleep", "60"])
                self.addCleanup(holder.kill)
                if holder_state == "stopped":
                    os.kill(holder.pid, signal.SIGSTOP)
                else:
                    holder.kill()
                    holder.wait()
                with open(path, "r+b") as table:
                    table.seek(at)
                    table.write(holder.pid.to_bytes(4, "little"))
                started = time.monotonic()
                for _ in range(3):
                    self.trace_with(runtime)
                self.assertLess(time.monotonic() - started, 20)
                with open(path, "rb") as table:
                    table.seek(at)
                    word = int.from_bytes(table.read(4), "little")
                # A stopped holder keeps its lock; a gone one's is free again.
                self.assertEqual(word & 0x3FFFFFFF, holder.pid if holder_state == "stopped" else 0)


if __name__ == "__main__":
    netlab.main()
