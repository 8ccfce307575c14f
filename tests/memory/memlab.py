"""What both memory tests set up: a lab of the class's `routers` carrying
IPv4 and IPv6 (every hop named in both), built once for the class, a
scratch folder beside it, and the source's ping sockets and the
destination's echo replies put back after every test."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import netlab  # noqa: E402


class MemoryCase(netlab.LabTestCase):
    scratch_prefix = "hopscope-memory-"
    ipv6 = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        names = dict(cls.lab.hosts)
        names.update({cls.lab.near6[k]: b"r%d.six.test" % k for k in cls.lab.near6})
        names[cls.lab.dst6] = b"dst6.six.test"
        cls.lab.write_hosts(names)
        cls.scratch = tempfile.mkdtemp(prefix=cls.scratch_prefix)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def tearDown(self):
        self.lab.set_ping_sockets(False)
        self.lab.ignore_echo(False)
