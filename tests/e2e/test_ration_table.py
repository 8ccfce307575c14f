"""The table of budgets that the user's runs share is kept only where the
user alone can write.  Whatever else is at its place (a link, a folder of
another user, a file that is not a table) is never followed or written, and
the trace is as right as ever: the run keeps its budgets to itself."""

import os
import shutil
import tempfile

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

    def room_name(self):
        inode = os.stat("/run/netns/" + self.lab.ns("src")).st_ino
        return "budgets-net%d" % inode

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


if __name__ == "__main__":
    netlab.main()
